#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package from a finished build and checks it the way Debian
# and a desktop user meet it:
#   - lintian finds no error or warning, appstreamcli validates the metainfo;
#   - unpacked into a scratch root: the menu entry validates, its program and
#     icon are where it says, every program on PATH has a manual page, the
#     dependencies come from the binaries plus openssl, Qt's Wayland plugin
#     is recommended, the installed service
#     offers the live source only, and the window itself still insists on its
#     two settings;
#   - under a private Xvfb, the menu entry's command with no settings, against
#     a stand-in for Open-Meteo on 127.0.0.1: a click on the confirm button
#     fills the three weather lines, and closing the window stops the gateway;
#   - with a bad setting and no terminal, a dialog shows the program's line.
# Also checks that a plain `cmake --install` puts the same files in place.
#
#   test_package.sh BUILD_DIR WINDOW_PROBE X_CLOSE FAKE_OPEN_METEO
set -euo pipefail
# shellcheck source=tests/harness/harness.sh
. "$(dirname "${BASH_SOURCE[0]}")/../harness/harness.sh"
usage="usage: $0 BUILD_DIR WINDOW_PROBE X_CLOSE FAKE_OPEN_METEO"
build=$(cd "${1:?$usage}" && pwd)
probe=${2:?$usage}
x_close=${3:?$usage}
fake=${4:?$usage}

if absent=$(missing_tool cpack dpkg-deb dpkg-shlibdeps desktop-file-validate lintian appstreamcli \
                          Xvfb xdotool import setsid); then
    fail "$absent is missing (scripts/deps.sh test installs it)"
fi
make_work_dir

(cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 \
    || { cat "$work/cpack.log" >&2; fail "cpack could not build the package"; }
debs=("$work"/out/*.deb)
{ [ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ]; } || fail "expected one .deb, found: ${debs[*]}"
deb=${debs[0]}
echo "package $(basename "$deb"): $(stat -c %s "$deb") bytes"

# ---- Debian's own checker: infos and pedantic notes only.
lintian_status=0
lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 || lintian_status=$?
grep -v 'running with root privileges' "$work/lintian.log" | sed 's/^/  lintian: /' || true
[ "$lintian_status" = 0 ] || fail "lintian reports errors or warnings (status $lintian_status)"
echo "lintian: no errors, no warnings"

# Dependencies: versioned ones, as only dpkg-shlibdeps writes them, covering
# every Qt library the binaries link, of the Qt the build used and not of the
# other one, and openssl for the gateway's local CA.
qt_major=$(sed -n 's/^QT_MAJOR_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
case "$qt_major" in
    5) qt_libs=(libqt5core5a libqt5gui5 libqt5widgets5 libqt5network5) other_qt=libqt6 ;;
    6) qt_libs=(libqt6core6 libqt6gui6 libqt6widgets6 libqt6network6) other_qt=libqt5 ;;
    *) fail "$build/CMakeCache.txt names no Qt major version (QT_MAJOR_VERSION '$qt_major')" ;;
esac
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libc6 libstdc++6 "${qt_libs[@]}"; do
    [[ ",$depends," =~ [,\ ]"$lib"\ \(\>=\ [^\)]+\) ]] || fail "Depends lacks a versioned $lib"
done
[[ $depends != *"$other_qt"* ]] || fail "a Qt $qt_major package depends on $other_qt: $depends"
[[ ",$depends," =~ [,\ ]openssl[,\ ] ]] || fail "Depends lacks openssl"
recommends=$(dpkg-deb -f "$deb" Recommends)
[[ $recommends == *fonts-arphic-uming* ]] || fail "Recommends names no Song font: $recommends"
# Qt's Wayland plugin of the build's Qt, and not the other's.
case "$qt_major" in
    5) wayland_plugin=qtwayland5 other_wayland_plugin=qt6-wayland ;;
    6) wayland_plugin=qt6-wayland other_wayland_plugin=qtwayland5 ;;
esac
[[ ",$recommends," =~ [,\ ]"$wayland_plugin"[,\ ] ]] || fail "Recommends lacks $wayland_plugin: $recommends"
[[ $recommends$depends != *"$other_wayland_plugin"* ]] || fail "a Qt $qt_major package names $other_wayland_plugin"
echo "Recommends: $recommends"

root="$work/root"
dpkg-deb -x "$deb" "$root"

# ---- AppStream: valid, in English and Chinese, launching the menu entry.
metainfo=("$root"/usr/share/metainfo/*.metainfo.xml)
[ -f "${metainfo[0]}" ] || fail "no metainfo file in /usr/share/metainfo"
appstream_status=0
appstreamcli validate --no-net "${metainfo[0]}" >"$work/appstream.log" 2>&1 || appstream_status=$?
sed 's/^/  appstreamcli: /' "$work/appstream.log"
{ [ "$appstream_status" = 0 ] && ! grep -q -E '^[EW]:' "$work/appstream.log"; } \
    || fail "appstreamcli validate reports errors or warnings"
for tag in name summary p; do
    grep -q "<$tag xml:lang=\"zh-CN\">" "${metainfo[0]}" || fail "the metainfo has no Chinese <$tag>"
done
launchable=$(sed -n 's:.*<launchable type="desktop-id">\(.*\)</launchable>.*:\1:p' "${metainfo[0]}")
entry="$root/usr/share/applications/$launchable"
{ [ -n "$launchable" ] && [ -f "$entry" ]; } || fail "the metainfo launches '$launchable', which the package does not install"
[ "$(basename "${metainfo[0]}" .metainfo.xml).desktop" = "$launchable" ] \
    || fail "the metainfo's name and its launchable do not match"

# ---- The menu entry.
validation=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $validation"
# Hints are allowed (two main categories are asked for); warnings are not.
if grep -q -E ': (error|warning):' <<<"$validation"; then fail "desktop-file-validate: $validation"; fi
key() { sed -n "s/^$1=//p" "$entry" | head -n 1; }
for k in Name 'Name\[zh_CN\]' Comment 'Comment\[zh_CN\]'; do
    [ -n "$(key "$k")" ] || fail "the entry has no $k"
done
[ "$(key Categories)" = "Network;Utility;" ] || fail "Categories is '$(key Categories)'"

# Exec's program: an absolute path inside the package, or a name found in /usr/bin.
read -r -a exec_line <<<"$(key Exec)"
case "${exec_line[0]}" in
    /*) launcher="$root${exec_line[0]}" ;;
    *) launcher="$root/usr/bin/${exec_line[0]}" ;;
esac
{ [ -f "$launcher" ] && [ -x "$launcher" ]; } || fail "Exec names ${exec_line[0]}, which the package does not install"
exec_args=("${exec_line[@]:1}")
for arg in ${exec_args[@]+"${exec_args[@]}"}; do
    [[ $arg == %[fFuU] ]] || fail "Exec passes '$arg', which this test cannot run"
done

# Icon: a theme name resolved in hicolor, or an absolute path.
icon=$(key Icon)
case "$icon" in
    /*) icon_file="$root$icon" ;;
    *) icon_file="$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ;;
esac
[ -f "$icon_file" ] || fail "Icon $icon is not in the package's hicolor theme"
grep -q '<svg' "$icon_file" || fail "the icon is not an SVG"

# ---- Every program on PATH has a manual page; the rest stays off PATH.
for program in "$root"/usr/bin/*; do
    name=$(basename "$program")
    [ -f "$root/usr/share/man/man1/$name.1.gz" ] || fail "no manual page for /usr/bin/$name"
    gzip -t "$root/usr/share/man/man1/$name.1.gz" || fail "the manual page for $name is not gzip"
done
[ "$(ls "$root/usr/bin")" = zorvane-weather ] || fail "more than the launcher on PATH: $(ls "$root/usr/bin")"
program="$root/usr/libexec/zorvane-weather/zorvane-weather"
service="$root/usr/libexec/zorvane-weather/weather-live-service"
{ [ -x "$program" ] && [ -x "$service" ]; } || fail "the window or the service is not in /usr/libexec/zorvane-weather"

# ---- The installed service serves live weather only: no sample source, and
# none of the sample data in it.
status=0
MY_WEATHER_KEY=0123456789abcdef0123456789abcdef "$service" --source sample >/dev/null 2>"$work/sample.log" || status=$?
[ "$status" = 2 ] || fail "the installed service accepted --source sample (status $status)"
if grep -a -q -E 'guangzhou|shanghai' "$service"; then fail "the installed service carries the sample cities"; fi
status=0
env -u WEATHER_SOURCE "$launcher" --sample >"$work/launcher-sample.log" 2>&1 </dev/null || status=$?
[ "$status" = 2 ] || fail "the installed launcher accepted --sample (status $status): $(cat "$work/launcher-sample.log")"

# Without its settings the window itself opens nothing and says why.
status=0
env -u WEATHER_API_BASE -u MY_WEATHER_KEY -u DISPLAY -u WAYLAND_DISPLAY "$program" >"$work/run.log" 2>&1 || status=$?
{ [ "$status" = 2 ] && grep -q -E 'WEATHER_API_BASE|MY_WEATHER_KEY' "$work/run.log"; } \
    || fail "the installed program without settings exited $status: $(cat "$work/run.log")"

# ---- As a user meets it: the menu entry on an X server, no settings, live
# weather from a stand-in for Open-Meteo.
export LC_ALL=C.UTF-8 QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY WEATHER_API_BASE MY_WEATHER_KEY WEATHER_SOURCE SSL_CERT_FILE
start_xvfb "$work" || fail "Xvfb did not start"
pids+=("$XVFB_PID")

# Its requests go to upstream.log.
start_listener "The stand-in upstream" "$work/upstream" "$fake" "$work/upstream-ca" ok \
    || fail "the stand-in upstream did not start"
pids+=("$LISTENER_PID")
upstream=$LISTENER_ORIGIN
upstream_ca=$LISTENER_CA

# Started as a menu starts it: its own session, no terminal.
XDG_CACHE_HOME="$work/cache" WEATHER_GEOCODING_BASE="$upstream" WEATHER_FORECAST_BASE="$upstream" \
    WEATHER_UPSTREAM_CA="$upstream_ca" ZORVANE_LAUNCHER_DIALOG_LOG="$work/menu-dialog.txt" \
    setsid "$launcher" </dev/null >"$work/menu.log" 2>&1 &
menu_pid=$!
pids+=("$menu_pid")
window=$(wait_for_window 300 "$menu_pid" --all --onlyvisible --name '^Zorvane  ') \
    || fail "the menu entry showed no weather window: $(cat "$work/menu.log")"
grep -q '^Showing LIVE weather' "$work/menu.log" || fail "the launcher did not say LIVE: $(cat "$work/menu.log")"
port=$(sed -n 's/.*https:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/menu.log" | head -n 1)

click_probed "$window" "$probe" "$work/before" button 100 || fail "the window does not look like the weather window"
# shellcheck disable=SC2016  # an awk condition
probe_window "$window" "$probe" "$work/after" 300 '$1 == "line" && $2 >= 3 && ($8 == "red" || $8 == "blue")' 3 \
    || fail "the three weather lines did not fill within 30 s: $(cat "$work/after.txt" "$work/menu.log")"
sed 's/^/  /' "$work/after.txt"
grep -q '^/v1/forecast$' "$work/upstream.log" || fail "the weather did not come from the stand-in upstream"

# Closing the window ends the launcher with the window's status and stops
# the gateway.
"$x_close" "$window"
wait_for_exit 100 "$menu_pid" || true
[ "$EXIT_STATUS" = 0 ] || fail "after the window closed the launcher ended with '${EXIT_STATUS:-still running}': $(cat "$work/menu.log")"
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then fail "the gateway on port $port outlived the window"; fi
if grep -q -E '[0-9a-f]{32}' "$work/menu.log"; then fail "a key-like value was printed: $(cat "$work/menu.log")"; fi
[ ! -e "$work/menu-dialog.txt" ] || fail "a dialog appeared on a good run: $(cat "$work/menu-dialog.txt")"
echo "menu entry: live weather shown, gateway on port $port stopped with the window"

# ---- A bad setting with no terminal: the program's line, in a dialog.
WEATHER_API_BASE=http://weather.example.org MY_WEATHER_KEY=0123456789abcdef0123456789abcdef \
    ZORVANE_LAUNCHER_DIALOG_LOG="$work/dialog.txt" setsid "$launcher" </dev/null >"$work/bad.log" 2>&1 &
bad_pid=$!
pids+=("$bad_pid")
dialog=$(wait_for_window 200 "$bad_pid" --onlyvisible --name '^Zorvane Weather$') \
    || fail "the launcher showed no dialog: $(cat "$work/bad.log")"
said=$(cat "$work/dialog.txt")
{ [[ $said == WEATHER_API_BASE* ]] && grep -q -x -F "$said" "$work/bad.log"; } \
    || fail "the dialog says '$said'; stderr has: $(cat "$work/bad.log")"
if grep -q 0123456789abcdef "$work/dialog.txt" "$work/bad.log"; then fail "the key was shown"; fi
xdotool windowfocus --sync "$dialog"
xdotool key Return
wait_for_exit 100 "$bad_pid" || true
[ "$EXIT_STATUS" = 2 ] || fail "after the dialog the launcher ended with '${EXIT_STATUS:-still running}', not 2"
echo "bad setting, no terminal: dialog '$said'"

# ---- The same layout from cmake --install under another prefix.
cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in bin/zorvane-weather libexec/zorvane-weather/zorvane-weather \
         libexec/zorvane-weather/weather-live-service share/applications/"$launchable" \
         share/icons/hicolor/scalable/apps/zorvane-weather.svg share/man/man1/zorvane-weather.1.gz \
         share/metainfo/"$(basename "${metainfo[0]}")"; do
    [ -f "$work/prefix/$f" ] || fail "cmake --install did not put $f in place"
done
echo "PASS"
