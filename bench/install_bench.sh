#!/usr/bin/env bash
# The package: its size and installed size, and the installed executable's start-up
# (process start -> the page's load event, in the window under Xvfb) against the build
# tree's executable from the same build, in alternating runs.
#
#   bash bench/install_bench.sh [DEB]     DEB defaults to build/package/dosarin_*.deb
#   INSTALLBENCH_RUNS=N                    start-up runs per executable (default 7)
#
# The installed executable is /usr/bin/dosarin when the package is installed; otherwise the
# package is unpacked (dpkg-deb -x) into a temporary folder and its executable is measured
# there: the same bytes, and nothing on the system changes. Without a package the bench
# says so and stops. The start-up clock is the window benchmark's (bench/window).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
runs=${INSTALLBENCH_RUNS:-7}
deb=${1:-$(ls build/package/dosarin_*.deb 2>/dev/null | head -n1 || true)}
if [[ -z $deb || ! -f $deb ]]; then
    echo "install_bench: no package; build one with scripts/package" >&2
    exit 0
fi
deb=$(realpath "$deb")
tree_app=$(dirname "$deb")/dosarin

source "$root/bench/window/processes.sh"

say "== package $(basename "$deb")"
say "package size: $(stat -c %s "$deb") bytes ($(du -k "$deb" | cut -f1) KiB)"
say "installed size: $(dpkg-deb -f "$deb" Installed-Size) KiB (Installed-Size)"
say "depends: $(dpkg-deb -f "$deb" Depends)"

if [[ -x /usr/bin/dosarin ]] && dpkg-query -W -f='${Version}' dosarin >/dev/null 2>&1; then
    installed_app=/usr/bin/dosarin
    say "installed executable: /usr/bin/dosarin (package $(dpkg-query -W -f='${Version}' dosarin) installed)"
else
    dpkg-deb -x "$deb" "$work/unpacked"
    installed_app=$work/unpacked/usr/bin/dosarin
    say "installed executable: the package unpacked into a temporary folder (not installed)"
fi
say "executable sizes: build tree $(stat -c %s "$tree_app") bytes, package $(stat -c %s "$installed_app") bytes"

build_preload "$work/preload.so"

mkdir -p "$work/run" "$work/home" "$work/cache" "$work/data" "$work/config"
# No cloud: the page opens the sign-in screen; nothing leaves the machine.
echo '{"api_url": "http://127.0.0.1:9/api", "probe_url": "http://127.0.0.1:9/"}' >"$work/run/config.json"
export HOME=$work/home XDG_CACHE_HOME=$work/cache XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY

Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=("$!")
for ((i = 0; i < 300; i++)); do
    grep -Eq '^[0-9]+$' "$work/display" 2>/dev/null && break
    sleep 0.1
done
export DISPLAY=:$(cat "$work/display")

loaded_ms() { # loaded_ms PROGRAM: one start, the load event's time in ms
    local out=$work/win.out i pid
    : >"$out"
    (cd "$work/run" && WINBENCH_T0=$EPOCHREALTIME WINBENCH_MODE=load WINBENCH_OUT=$out \
        WINBENCH_SCRIPT=$root/bench/window/winbench.js LD_PRELOAD=$work/preload.so \
        exec "$1" >>"$work/win.log" 2>&1) &
    pid=$!
    pids+=("$pid")
    for ((i = 0; i < 900; i++)); do
        grep -q '^loaded_ms=' "$out" 2>/dev/null && break
        sleep 0.1
    done
    grep -m1 '^loaded_ms=' "$out" | cut -d= -f2 || { echo "no load event from $1" >&2; tail -5 "$work/win.log" >&2; }
    stop "$pid"
}
median() { sort -n | awk '{v[NR] = $1} END {if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }

load_before=$(uptime)
tree_times=() installed_times=()
loaded_ms "$tree_app" >/dev/null # warm the file cache for both
loaded_ms "$installed_app" >/dev/null
for ((r = 1; r <= runs; r++)); do
    tree_times+=("$(loaded_ms "$tree_app")")
    installed_times+=("$(loaded_ms "$installed_app")")
done
tree_median=$(printf '%s\n' "${tree_times[@]}" | median)
installed_median=$(printf '%s\n' "${installed_times[@]}" | median)
say ""
say "== start-up under Xvfb: process start -> the page's load event"
say "build tree: ${tree_times[*]} ms (median $tree_median)"
say "installed:  ${installed_times[*]} ms (median $installed_median)"
say "difference of medians: $(awk -v a="$installed_median" -v b="$tree_median" 'BEGIN {printf "%+.0f", a - b}') ms"
say "load before: $load_before"
say "load after:  $(uptime)"
