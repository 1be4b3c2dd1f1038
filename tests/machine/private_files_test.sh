#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The service program's private files on a real machine, run as an ordinary
# user (nobody) through setpriv, with a third user (uid 1234) planting links
# and folders where everyone may write:
#   - under umask 000 every folder it makes is 0700 and every file 0600;
#   - a state folder reached through another user's link, or another user's
#     folder, or a home open to others' writing, is refused in one line
#     naming the path, with status 1, and nothing is written there;
#   - a CA file others may write to is made again;
#   - a CA folder its owner made read-only is used as it is when its CA is
#     sound, and is status 1 when the CA would need making; it stays 0500;
#   - with neither HOME nor XDG_CACHE_HOME, the home comes from the password
#     database; without an entry there, one line and status 2.
#
#   private_files_test.sh SERVICE
#
# Exits 77 (skipped) when not run as root.
set -euo pipefail
# shellcheck source=tests/harness/harness.sh
. "$(dirname "${BASH_SOURCE[0]}")/../harness/harness.sh"
service_built=${1:?usage: $0 SERVICE}

if [ "$(id -u)" != 0 ]; then
    echo "SKIP: needs root, to run the service as other users" >&2
    exit 77
fi

make_work_dir
# Reachable by the users below; everything in it is made for one of them.
chmod 0755 "$work"
export LC_ALL=C.UTF-8
unset XDG_CACHE_HOME
MY_WEATHER_KEY=$(random_key)
export MY_WEATHER_KEY
# A copy the other users can run whatever the build folder's modes.
service="$work/weather-service"
install -m 0755 "$service_built" "$service"
other_uid=1234

as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups)

# A home of nobody's own.
nobody_home="$work/home-nobody"
install -d -m 0700 -o nobody -g nogroup "$nobody_home"

# mode PATH: its permission bits in octal.
mode() { stat -c '%a' "$1"; }

# refused NAME STATUS PATH COMMAND...: runs the service to its end; it must
# exit with STATUS, print nothing on stdout and one line on stderr that
# names PATH.
refused() {
    local name=$1 want=$2 path=$3 status=0
    shift 3
    timeout 60 "$@" >"$work/$name.out" 2>"$work/$name.err" || status=$?
    [ "$status" = "$want" ] \
        || fail "$name: exit status $status, not $want: $(cat "$work/$name.err")"
    [ ! -s "$work/$name.out" ] || fail "$name: it printed $(cat "$work/$name.out")"
    [ "$(wc -l <"$work/$name.err")" = 1 ] || fail "$name: not one line: $(cat "$work/$name.err")"
    grep -qF "$path" "$work/$name.err" || fail "$name: $path not named: $(cat "$work/$name.err")"
}

# serves NAME COMMAND...: starts the service and stops it once it listens.
serves() {
    local name=$1
    shift
    mkdir -p "$work/$name"
    chmod 0755 "$work/$name"
    start_service "$work/$name" "$@" || fail "$name: the service did not start"
    stop_process "$SERVICE_PID"
}

# 1. umask 000, the default folder: nothing open to anyone else.
(umask 000 && serves umask env HOME="$nobody_home" "${as_nobody[@]}" "$service")
cache="$nobody_home/.cache"
for folder in "$cache" "$cache/zorvane-weather" "$cache/zorvane-weather/local-ca"; do
    [ "$(mode "$folder")" = 700 ] || fail "umask 000: $folder is $(mode "$folder"), not 700"
done
for file in ca.pem ca.key server.pem server.key; do
    path="$cache/zorvane-weather/local-ca/$file"
    [ "$(mode "$path")" = 600 ] || fail "umask 000: $path is $(mode "$path"), not 600"
done
[ "$(handover_value "$work/umask/service.out" ca)" = "$cache/zorvane-weather/local-ca/ca.pem" ] \
    || fail "umask 000: the CA is not where returning users have theirs"

# 2. A folder open to all, as /tmp is, where uid 1234 plants things.
shared="$work/shared"
install -d -m 1777 "$shared"
install -d -m 0777 -o "$other_uid" "$work/theirs"
ln -s "$work/theirs" "$shared/link"
chown -h "$other_uid" "$shared/link"
refused foreign_link 1 "$shared/link" "${as_nobody[@]}" "$service" --state-dir "$shared/link"
install -d -m 0777 -o "$other_uid" "$shared/planted"
refused foreign_folder 1 "$shared/planted" "${as_nobody[@]}" "$service" --state-dir "$shared/planted/state"
[ -z "$(find "$work/theirs" "$shared/planted" -mindepth 1)" ] || fail "files were written into another user's folder"
# A home others may write to: anyone could have planted its .cache.
open_home="$work/home-open"
install -d -m 0777 -o nobody "$open_home"
refused open_home 1 "$open_home" env HOME="$open_home" "${as_nobody[@]}" "$service"
[ -z "$(ls -A "$open_home")" ] || fail "files were written into a home open to all"

# 3. A CA certificate others may write to is never handed out: made again.
ca_folder="$cache/zorvane-weather/local-ca"
before=$(sha256sum <"$ca_folder/ca.pem")
chmod 0666 "$ca_folder/ca.pem"
serves open_ca env HOME="$nobody_home" "${as_nobody[@]}" "$service"
[ "$(sha256sum <"$ca_folder/ca.pem")" != "$before" ] || fail "a CA others could write to was kept"
[ "$(mode "$ca_folder/ca.pem")" = 600 ] || fail "the new CA is $(mode "$ca_folder/ca.pem")"

# 4. The owner made the CA's folder read-only: a sound CA is used without
# writing a thing, said once; one that would need making is status 1.
listing() { ls -la --time-style=+%s.%N "$ca_folder"; sha256sum "$ca_folder"/*; }
chmod 0500 "$ca_folder"
was=$(listing)
serves read_only env HOME="$nobody_home" "${as_nobody[@]}" "$service"
[ "$(mode "$ca_folder")" = 500 ] || fail "read-only: the folder was made $(mode "$ca_folder")"
[ "$(listing)" = "$was" ] || fail "read-only: the folder was written to"
[ "$(grep -c "$ca_folder" "$work/read_only/service.log")" = 1 ] \
    || fail "read-only: not said once: $(cat "$work/read_only/service.log")"
chmod 0700 "$ca_folder"
rm "$ca_folder/server.pem"
chmod 0500 "$ca_folder"
was=$(listing)
refused read_only_unsound 1 "$ca_folder" env HOME="$nobody_home" "${as_nobody[@]}" "$service"
[ "$(mode "$ca_folder")" = 500 ] && [ "$(listing)" = "$was" ] || fail "read-only: the folder was changed"

# 5. No HOME nor XDG_CACHE_HOME: the home in the password database, for a
# user made for this test; none for a uid without an entry: status 2.
user="zw-test-$$"
useradd --no-create-home --home-dir "$work/home-$user" --shell /usr/sbin/nologin "$user"
trap 'userdel "$user" 2>/dev/null || true; clean_work_dir' EXIT
install -d -m 0700 -o "$user" "$work/home-$user"
serves passwd_home env -u HOME -u XDG_CACHE_HOME \
    setpriv --reuid="$user" --regid=nogroup --clear-groups "$service"
[ "$(handover_value "$work/passwd_home/service.out" ca)" \
    = "$work/home-$user/.cache/zorvane-weather/local-ca/ca.pem" ] \
    || fail "no HOME: the CA is at $(handover_value "$work/passwd_home/service.out" ca)"
refused no_home 2 "weather-service" env -u HOME -u XDG_CACHE_HOME \
    setpriv --reuid=4242 --regid=4242 --clear-groups "$service"
[ ! -e /.cache/zorvane-weather ] || fail "no home: something was made in /.cache"

echo "PASS: private files"
