#!/usr/bin/env bash
# The Debian package on this machine: installs it with dpkg -i, checks the installed files,
# starts the installed executable in browser mode against the installed reference cloud
# service and signs in, turns start at login on as the Settings switch does (browser mode
# never registers it by itself) and checks the entry written, then purges the package
# and checks that nothing of it is left in the system folders and that the entry left in
# the user's folder starts nothing. The package is removed again on every way out.
# Needs root (or password-less sudo); refuses to run where dosarin is already installed.
# Usage: install_test.sh PATH/TO/dosarin_VERSION_ARCH.deb
set -uo pipefail

deb=$(realpath "${1:?usage: install_test.sh PATH/TO/dosarin.deb}")
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo -n"; fi

passed=0 failed=0
ok() { passed=$((passed + 1)); }
bad() {
    failed=$((failed + 1))
    echo "FAIL: $*" >&2
}
check() { # check DESCRIPTION COMMAND...
    local what=$1
    shift
    if "$@"; then ok; else bad "$what"; fi
}
die() {
    echo "install_test: $*" >&2
    exit 1
}

# One package test at a time on a machine (other work trees may run theirs).
exec 9>/tmp/dosarin-package-test.lock
flock -w 900 9 || die "another package test holds the lock"

if dpkg-query -W -f='${Status}' dosarin 2>/dev/null | grep -q "ok installed"; then
    die "dosarin is already installed here; remove it first (dpkg --purge dosarin)"
fi

work=$(mktemp -d)
installed=0
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
    if ((installed)); then dpkg_locked --purge dosarin >/dev/null 2>&1 || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

dpkg_locked() { # dpkg_locked ARGS...: dpkg, waiting while another dpkg or apt holds its lock
    local i out
    for ((i = 0; i < 60; i++)); do
        out=$($SUDO dpkg "$@" 2>&1) && return 0
        grep -q "lock" <<<"$out" || break
        sleep 5
    done
    echo "$out" >&2
    return 1
}

# What the system folders hold with our name before the package comes.
system_dirs=(/usr /etc /opt /var/lib /var/cache)
leftovers() { find "${system_dirs[@]}" -iname '*dosarin*' -not -path '/var/lib/dpkg/*' 2>/dev/null | sort; }
leftovers >"$work/before"

version=$(dpkg-deb -f "$deb" Version)
upstream=${version%-*}
# Marked before dpkg starts: a stop while it runs must still purge what it put in place.
installed=1
dpkg_locked -i "$deb" || die "dpkg -i failed"
dpkg -L dosarin | sort >"$work/files"

# ------------------------------------------------------------------ installed files
check "dosarin on PATH is the installed one" test "$(command -v dosarin)" = /usr/bin/dosarin
check "dosarin --version prints the package's version" \
    test "$(/usr/bin/dosarin --version)" = "dosarin $upstream"
check "dosarin-cloud installed" test -x /usr/bin/dosarin-cloud
desktop=/usr/share/applications/com.dosarin.Dosarin.desktop
check "the launcher is installed" test -f "$desktop"
if command -v desktop-file-validate >/dev/null; then
    check "the launcher is valid" desktop-file-validate "$desktop"
fi
check "the launcher starts the installed command" grep -qx 'Exec=dosarin' "$desktop"
check "the launcher names the icon" grep -qx 'Icon=com.dosarin.Dosarin' "$desktop"
check "the launcher's window class is the application id" \
    grep -qx 'StartupWMClass=com.dosarin.Dosarin' "$desktop"
metainfo=/usr/share/metainfo/com.dosarin.Dosarin.metainfo.xml
check "the AppStream file is installed" test -f "$metainfo"
if command -v appstreamcli >/dev/null; then
    check "the AppStream file is valid" appstreamcli validate --no-net --pedantic "$metainfo"
fi
check "the AppStream release is the package's version" grep -q "version=\"$upstream\"" "$metainfo"
check "the SVG icon is installed" test -f /usr/share/icons/hicolor/scalable/apps/com.dosarin.Dosarin.svg
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{print $3 * 256 + $4 "x" $7 * 256 + $8}'; }
for size in 48 64 128 256; do
    png=/usr/share/icons/hicolor/${size}x${size}/apps/com.dosarin.Dosarin.png
    check "the ${size}px icon is ${size}x${size}" test "$(png_size "$png" 2>/dev/null)" = "${size}x${size}"
done
check "nothing installed starts the reference cloud service" \
    bash -c '! dpkg -L dosarin | grep -Eq "systemd|/etc/|autostart|\.service$"'

# ------------------------------------------------------------------ browser mode, installed
mkdir -p "$work/home" "$work/config" "$work/cache" "$work/data" "$work/run"
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache XDG_DATA_HOME=$work/data
wait_for() { # wait_for FILE REGEX SECONDS
    local i
    for ((i = 0; i < $3 * 10; i++)); do
        grep -Eq -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}
(cd "$work" && exec /usr/bin/dosarin-cloud --host 127.0.0.1 --port 0 --data "$work/cloud.db" \
    >"$work/cloud.out" 2>"$work/cloud.log") &
pids+=("$!")
wait_for "$work/cloud.out" 'http://127\.0\.0\.1:[0-9]+' 30 || die "the installed cloud service did not start"
cloud_url=$(grep -Eo 'http://127\.0\.0\.1:[0-9]+' "$work/cloud.out" | head -n1)
printf '{"api_url": "%s/api", "probe_url": "%s/"}\n' "$cloud_url" "$cloud_url" >"$work/run/config.json"

(cd "$work/run" && exec /usr/bin/dosarin --serve >"$work/serve.out" 2>"$work/serve.log") &
serve_pid=$!
pids+=("$serve_pid")
wait_for "$work/serve.out" 'token=[0-9a-f]+' 30 || die "the installed executable did not start: $(cat "$work/serve.log")"
url=$(grep -Eo 'http://127\.0\.0\.1:[0-9]+/\?token=[0-9a-f]+' "$work/serve.out" | head -n1)
base=${url%%/\?*}
token=${url##*token=}
check "the page is served" bash -c "curl -sf '$url' | grep -q '<script'"
answer=$(curl -s -H "Authorization: Bearer $token" -H "Content-Type: application/json" \
    -d '{"name":"AuthService.Login","args":["demo@pharmacy.test","DEMO-APP-2026"]}' "$base/bridge/call")
check "sign-in against the reference cloud service" grep -q '"is_logged_in":true' <<<"$answer"
version_answer=$(curl -s -H "Authorization: Bearer $token" -H "Content-Type: application/json" \
    -d '{"name":"UpdateService.GetCurrentVersion","args":[]}' "$base/bridge/call")
check "the update check's version is the package's" test "$version_answer" = "{\"result\":\"$upstream\"}"
autostart_answer=$(curl -s -H "Authorization: Bearer $token" -H "Content-Type: application/json" \
    -d '{"name":"SystemAutostart.TurnOn","args":[]}' "$base/bridge/call")
check "start at login turned on as the Settings switch does" test "$autostart_answer" = '{}'
enabled_answer=$(curl -s -H "Authorization: Bearer $token" -H "Content-Type: application/json" \
    -d '{"name":"SystemAutostart.IsEnabled","args":[]}' "$base/bridge/call")
check "start at login then reads as on" test "$enabled_answer" = '{"result":true}'
wait_for "$work/serve.log" 'Dosarin started successfully' 30
kill -TERM "$serve_pid"
wait "$serve_pid"
check "browser mode stops with status 0" test $? -eq 0

# ------------------------------------------------------------------ start at login
entry=$XDG_CONFIG_HOME/autostart/dosarin.desktop
check "the installed executable wrote its start-at-login entry" test -f "$entry"
check "the entry starts the installed executable" grep -qx 'Exec="/usr/bin/dosarin"' "$entry"
check "the entry runs only while the executable exists" grep -qx 'TryExec=/usr/bin/dosarin' "$entry"
# The session's own reading of the entry: systemd's XDG autostart generator makes a unit of
# it while the program is installed, and none once it is gone.
generator=/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator
autostart_units() {
    rm -rf "$work/units"
    mkdir -p "$work/units"
    XDG_CONFIG_DIRS=$work/none "$generator" "$work/units" "$work/units" "$work/units" 2>/dev/null
    find "$work/units" -name 'app-dosarin@autostart.service' -type f | wc -l
}
if [[ -x $generator ]]; then
    check "the session would start the installed program at login" test "$(autostart_units)" = 1
fi

# ------------------------------------------------------------------ removal
dpkg_locked --purge dosarin || die "dpkg --purge failed"
installed=0
gone=1
while read -r path; do
    [[ -f $path || -L $path ]] && { gone=0; echo "left behind: $path" >&2; }
done <"$work/files"
check "every file of the package is gone" test $gone -eq 1
leftovers >"$work/after"
check "nothing named dosarin is left in the system folders" diff "$work/before" "$work/after"
if [[ -x $generator ]]; then
    check "the entry left in the user's folder starts nothing" test "$(autostart_units)" = 0
fi

echo "install_test: $passed passed, $failed failed"
((failed == 0))
