#!/usr/bin/env bash
# Builds the Debian package from a finished build, unpacks it into a scratch
# root and checks it as a desktop would use it: the menu entry validates, its
# program and icon are where it says, the dependencies come from the binary,
# and the installed program still insists on its two settings. Also checks that
# a plain `cmake --install` puts the same files in the same places.
#
#   test_package.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)

for tool in cpack dpkg-deb dpkg-shlibdeps desktop-file-validate; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/deps.sh test installs it)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 \
    || { cat "$work/cpack.log" >&2; fail "cpack could not build the package"; }
debs=("$work"/out/*.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, found: ${debs[*]}"
deb=${debs[0]}
echo "package $(basename "$deb"): $(stat -c %s "$deb") bytes"

# Dependencies: versioned ones, as only dpkg-shlibdeps writes them, covering
# every Qt library the program links.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libc6 libstdc++6 libqt5core5a libqt5gui5 libqt5widgets5 libqt5network5; do
    [[ ",$depends," =~ [,\ ]"$lib"\ \(\>=\ [^\)]+\) ]] || fail "Depends lacks a versioned $lib"
done
recommends=$(dpkg-deb -f "$deb" Recommends)
[[ $recommends == *fonts-arphic-uming* ]] || fail "Recommends names no Song font: $recommends"

root="$work/root"
dpkg-deb -x "$deb" "$root"
entry="$root/usr/share/applications/zorvane-weather.desktop"
[ -f "$entry" ] || fail "no desktop entry at /usr/share/applications"
validation=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $validation"
# Hints are allowed (two main categories are asked for); warnings are not.
if grep -q -E ': (error|warning):' <<<"$validation"; then fail "desktop-file-validate: $validation"; fi

key() { sed -n "s/^$1=//p" "$entry" | head -n 1; }
for k in Name 'Name\[zh_CN\]' Comment 'Comment\[zh_CN\]'; do
    [ -n "$(key "$k")" ] || fail "the entry has no $k"
done
[ "$(key Categories)" = "Network;Utility;" ] || fail "Categories is '$(key Categories)'"

# Exec's program: an absolute path inside the package, or a name found in /usr/bin.
exec_program=$(key Exec | awk '{ print $1 }')
case "$exec_program" in
    /*) program="$root$exec_program" ;;
    *) program="$root/usr/bin/$exec_program" ;;
esac
[ -f "$program" ] && [ -x "$program" ] || fail "Exec names $exec_program, which the package does not install"

# Icon: a theme name resolved in hicolor, or an absolute path.
icon=$(key Icon)
case "$icon" in
    /*) icon_file="$root$icon" ;;
    *) icon_file="$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ;;
esac
[ -f "$icon_file" ] || fail "Icon $icon is not in the package's hicolor theme"
grep -q '<svg' "$icon_file" || fail "the icon is not an SVG"

# Without its settings the installed program opens nothing and says why.
status=0
env -u WEATHER_API_BASE -u MY_WEATHER_KEY -u DISPLAY -u WAYLAND_DISPLAY "$program" >"$work/run.log" 2>&1 || status=$?
[ "$status" = 2 ] && grep -q -E 'WEATHER_API_BASE|MY_WEATHER_KEY' "$work/run.log" \
    || fail "the installed program without settings exited $status: $(cat "$work/run.log")"

# The same layout from cmake --install under another prefix.
cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in bin/zorvane-weather share/applications/zorvane-weather.desktop \
         share/icons/hicolor/scalable/apps/zorvane-weather.svg; do
    [ -f "$work/prefix/$f" ] || fail "cmake --install did not put $f in place"
done
echo "PASS"
