#!/usr/bin/env bash
# The Windows installer: its size and the installed size; then, under Wine, the installed
# dosarin.exe's start as the desktop starts it (process start -> its page served at the address
# it hands the browser, a stand-in registered as Edge) against the same program's browser mode
# (dosarin.exe --serve: process start -> its page served at the address it prints), in
# alternating runs, in one throwaway prefix with its windows on an Xvfb display.
#
#   bash bench/windows_install_bench.sh [INSTALLER]   default build/package-windows/Dosarin-Setup-*.exe
#   WINBENCH_RUNS=N                                     runs per form (default 7)
#
# Needs the Windows test build's tools (scripts/build-windows: stand_in_browser.exe,
# tray_command.exe in build/windows). Without an installer the bench says so and stops; make
# one with scripts/package-windows. "Served" is the index page answered whole: for the window
# after the launch address's redirect, with its cookie.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
runs=${WINBENCH_RUNS:-7}
installer=${1:-$(ls build/package-windows/Dosarin-Setup-*.exe 2>/dev/null | head -n1 || true)}
tools=${DOSARIN_WINDOWS_BUILD:-build/windows}
if [[ -z $installer || ! -f $installer ]]; then
    echo "windows_install_bench: no installer; make one with scripts/package-windows" >&2
    exit 0
fi
for tool in stand_in_browser tray_command; do
    [[ -f $tools/$tool.exe ]] || { echo "windows_install_bench: no $tools/$tool.exe; run scripts/build-windows" >&2; exit 0; }
done
installer=$(realpath "$installer")
wine=/usr/lib/wine/wine64
work=$(mktemp -d)
xvfb=""
cleanup() {
    WINEPREFIX=$work/prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
    [[ -n $xvfb ]] && kill "$xvfb" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
say() { printf '%s\n' "$*"; }

say "== installer $(basename "$installer")"
say "installer size: $(stat -c %s "$installer") bytes ($(du -k "$installer" | cut -f1) KiB)"

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
export DISPLAY=:$(cat "$work/display") WINEPREFIX=$work/prefix WINEDEBUG=-all WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml="
"$wine" wineboot --init >"$work/wineboot.log" 2>&1
/usr/lib/wine/wineserver -w
/usr/lib/wine/wineserver -p
profile=$WINEPREFIX/drive_c/users/$(ls "$WINEPREFIX/drive_c/users" | grep -v '^Public$' | head -n1)
"$wine" "Z:${installer//\//\\}" /S
dir=$profile/AppData/Local/Programs/Dosarin
say "installed size: $(du -k --apparent-size "$dir" | cut -f1) KiB ($(du -bc "$dir"/* | tail -n1 | cut -f1) bytes: $(cd "$dir" && ls | tr '\n' ' '))"
program="C:\\users\\${profile##*/}\\AppData\\Local\\Programs\\Dosarin\\dosarin.exe"

mkdir -p "$WINEPREFIX/drive_c/tools" "$work/run"
cp "$tools"/{stand_in_browser,tray_command}.exe "$WINEPREFIX/drive_c/tools/"
"$wine" reg add 'HKLM\Software\Microsoft\Windows\CurrentVersion\App Paths\msedge.exe' /ve \
    /d 'C:\tools\stand_in_browser.exe' /f >/dev/null
export DOSARIN_STAND_IN_LOG="Z:${work//\//\\}\\opened.txt"
# No cloud: the page opens the sign-in screen; nothing leaves the machine.
echo '{"api_url": "http://127.0.0.1:9/api", "probe_url": "http://127.0.0.1:9/"}' >"$work/run/config.json"

now_ms() { local t=$EPOCHREALTIME; echo "${t/./}" | cut -c1-13; }
# served <url>: the index page answered whole, following the launch address's redirect.
served() { curl -sfL -c "$work/jar" -b "$work/jar" -o "$work/page.html" "$1" && grep -q '</html>' "$work/page.html"; }

window_ms() {
    : >"$work/opened.txt"
    rm -f "$work/jar"
    local start pid address="" i
    start=$(now_ms)
    (cd "$work/run" && exec "$wine" "$program" >>"$work/window.log" 2>&1) &
    pid=$!
    for ((i = 0; i < 3000; i++)); do
        address=$(grep -o 'http://127\.0\.0\.1:[0-9]*/?launch=[0-9a-f]*' "$work/opened.txt" 2>/dev/null || true)
        [[ -n $address ]] && served "$address" && break
        sleep 0.01
    done
    echo $(($(now_ms) - start))
    "$wine" 'C:\tools\tray_command.exe' quit
    wait "$pid"
}

serve_ms() {
    local start pid address="" i
    : >"$work/serve.out"
    start=$(now_ms)
    (cd "$work/run" && exec "$wine" "$program" --serve >"$work/serve.out" 2>>"$work/serve.log") &
    pid=$!
    for ((i = 0; i < 3000; i++)); do
        address=$(grep -o 'http://127\.0\.0\.1:[0-9]*/?token=[0-9a-f]*' "$work/serve.out" 2>/dev/null || true)
        [[ -n $address ]] && served "$address" && break
        sleep 0.01
    done
    echo $(($(now_ms) - start))
    kill -INT "$pid"
    wait "$pid"
}

median() { sort -n | awk '{v[NR] = $1} END {if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }

load_before=$(uptime)
window_ms >/dev/null # the first start of each warms the prefix and the file cache
serve_ms >/dev/null
window_times=() serve_times=()
for ((r = 1; r <= runs; r++)); do
    window_times+=("$(window_ms)")
    serve_times+=("$(serve_ms)")
done
say ""
say "== under Wine: process start -> the page served"
say "installed, as the desktop starts it: ${window_times[*]} ms (median $(printf '%s\n' "${window_times[@]}" | median))"
say "dosarin.exe --serve:                 ${serve_times[*]} ms (median $(printf '%s\n' "${serve_times[@]}" | median))"
say "load before: $load_before"
say "load after:  $(uptime)"
