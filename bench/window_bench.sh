#!/usr/bin/env bash
# Window benchmark: bound-call round trips from the page's JavaScript (in the real window
# under Xvfb and in browser mode), start-up to the page's load event against a bare
# GTK + WebKitGTK program, and idle memory with 10,000 patients in the store. The large
# answer (GetPatients, 10,000 patients) in the window is measured against the bare program
# handing the same answer text to the same bench script through the same channel, in the
# same run; idle memory is also taken before and after ten large answers.
#
#   bash bench/window_bench.sh            builds into build/winbench, then measures
#   WINBENCH_RUNS=N                        start-up runs per program (default 5)
#
# The application is measured as built, unmodified: bench/window/winbench_preload.so is
# preloaded into it (and into the bare program) to inject the bench script into the page and
# to timestamp the page's messages in the host; see that file. Everything listens on and
# talks to 127.0.0.1 only; every process started here is stopped on exit.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=$root/build/winbench
runs=${WINBENCH_RUNS:-5}
patients=10000

source "$root/bench/window/processes.sh"

# ------------------------------------------------------------------ build
bench_programs
build_bare_window "$build/window/bare_window"
bare=$build/window/bare_window
script=$root/bench/window/winbench.js

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
# Descendants of PID as "pid comm" lines (the web and network processes).
descendants() {
    local parent=$1 line pid ppid comm
    for stat in /proc/[0-9]*/stat; do
        line=$(cat "$stat" 2>/dev/null) || continue
        pid=${line%% *}
        comm=${line#*(}
        comm=${comm%)*}
        ppid=${line##*) }
        ppid=$(awk '{print $2}' <<<"$ppid")
        if [[ $ppid == "$parent" ]]; then
            echo "$pid $comm"
            descendants "$pid"
        fi
    done
}
memory_line() { # memory_line LABEL PID
    local out="$1: ui=$(($(rss_kib "$2") / 1024)) MiB" pid comm
    while read -r pid comm; do
        case $comm in
        WebKitWebProces*) out+=" web=$(($(rss_kib "$pid") / 1024)) MiB" ;;
        WebKitNetworkPr*) out+=" network=$(($(rss_kib "$pid") / 1024)) MiB" ;;
        esac
    done < <(descendants "$2")
    say "$out"
}

load_before=$(uptime)

# ------------------------------------------------------------------ cloud with 10,000 patients
start_cloud # a new data file gets the demo pharmacy and its demo patients
stop "$cloud_pid"
sqlite3 "$work/cloud.db" "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n
    WHERE x < $patients - (SELECT count(*) FROM patients))
  INSERT INTO patients (pharmacy_id, first_name, last_name, phone, created_at, updated_at)
  SELECT 'PH-DEMO-001', 'Bench' || x, 'Patient', printf('+4479009%05d', x),
         '2026-01-12T09:15:00Z', '2026-01-12T09:15:00Z' FROM n;"
start_cloud
bench_home

# ------------------------------------------------------------------ browser mode
say "== browser mode (dosarin --serve, headless Chromium)"
(cd "$work/run" && exec "$app" --serve --port 0 >"$work/serve.out" 2>"$work/serve.log") &
serve_pid=$!
pids+=("$serve_pid")
url=$(wait_line "$work/serve.out" 'http://127\.0\.0\.1:[0-9]+/\?token=[A-Za-z0-9._~%-]+' 30)
url=$(grep -Eo 'http://127\.0\.0\.1:[0-9]+/\?token=[A-Za-z0-9._~%-]+' <<<"$url")
t=$EPOCHREALTIME
say "sign-in import: $(timeout 120 node bench/window/browser.mjs login "$url")" \
    "in $(awk -v a="$t" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.1f", b - a}') s"
sleep 2
memory_line "idle memory, browser mode, $patients patients" "$serve_pid"
timeout 180 node bench/window/browser.mjs calls "$url"
# The large answer's text as the application writes it, for the bare program to hand over.
base=${url%%/\?token=*}
curl -sf -H "Authorization: Bearer ${url##*token=}" -H 'Content-Type: application/json' \
    -d '{"name":"PatientService.GetPatients","args":[]}' "$base/bridge/call" >"$work/patients.json"
stop "$serve_pid"

# ------------------------------------------------------------------ Xvfb
Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=("$!")
display=$(wait_line "$work/display" '^[0-9]+$' 30)
export DISPLAY=:$display

# run_window NAME MODE PROGRAM [ARGS...]: starts PROGRAM with the preload library; sets
# win_pid and win_out. The clock starts just before exec.
run_window() {
    local name=$1 mode=$2
    shift 2
    win_out=$work/$name.out
    : >"$win_out"
    (cd "$work/run" && WINBENCH_T0=$EPOCHREALTIME WINBENCH_MODE=$mode WINBENCH_OUT=$win_out \
        WINBENCH_SCRIPT=$script LD_PRELOAD=$preload exec "$@" >>"$work/$name.log" 2>&1) &
    win_pid=$!
    pids+=("$win_pid")
}
median() { sort -n | awk '{v[NR] = $1} END {if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }
static_page=$work/static.html
echo '<!doctype html><html><head><meta charset="utf-8"><title>bare</title></head><body><p>A static page.</p></body></html>' >"$static_page"
loaded_ms() { wait_line "$win_out" '^loaded_ms=' 90 | cut -d= -f2; }

say ""
say "== start-up under Xvfb: process start -> the page's load event (no session bus, so no desktop portal)"
app_times=() bare_times=()
for ((r = 1; r <= runs; r++)); do
    run_window bare "load" "$bare" "file://$static_page"
    bare_times+=("$(loaded_ms)")
    if ((r == runs)); then
        sleep 5
        bare_memory=$(memory_line "idle memory, bare program, static page" "$win_pid")
    fi
    stop "$win_pid"
    run_window app "load" "$app"
    app_times+=("$(loaded_ms)")
    if ((r == runs)); then
        sleep 5
        app_memory=$(memory_line "idle memory, window, dashboard, $patients patients" "$win_pid")
    fi
    stop "$win_pid"
done
bare_median=$(printf '%s\n' "${bare_times[@]}" | median)
app_median=$(printf '%s\n' "${app_times[@]}" | median)
say "bare program: ${bare_times[*]} ms (median $bare_median)"
say "application:  ${app_times[*]} ms (median $app_median)"
say "difference of medians: $(awk -v a="$app_median" -v b="$bare_median" 'BEGIN {printf "%+.0f", a - b}') ms (goal: within +300 ms)"

say ""
say "== start-up with a session bus that has no desktop portal"
dbus-daemon --session --nofork --print-address=3 3>"$work/bus" >"$work/dbus.log" 2>&1 &
pids+=("$!")
export DBUS_SESSION_BUS_ADDRESS=$(wait_line "$work/bus" '^unix:' 30)
run_window bare-bus "load" "$bare" "file://$static_page"
bus_bare=$(loaded_ms)
stop "$win_pid"
run_window app-bus "load" "$app"
bus_app=$(loaded_ms)
stop "$win_pid"
unset DBUS_SESSION_BUS_ADDRESS
say "bare program: $bus_bare ms; application: $bus_app ms"

say ""
say "== memory (RSS), idle 5 s after the load event"
say "$bare_memory"
say "$app_memory"
run_window app-list "list" "$app"
loaded_ms >/dev/null
sleep 8
memory_line "idle memory, window, patient list open, $patients patients" "$win_pid"
stop "$win_pid"

say ""
say "== bound calls from the page's JavaScript in the window (host-side clock per call)"
run_window app-calls "calls" "$app"
loaded_ms >/dev/null
if wait_line "$win_out" '^(memory before|error)' 120 >/dev/null; then
    # The application's own figure first: walking the processes for the others is slow.
    before_ui=$(rss_kib "$win_pid")
    before=$(memory_line "idle memory before ten large answers" "$win_pid")
    wait_line "$win_out" '^(memory after|error)' 180 >/dev/null || true
    after_ui=$(rss_kib "$win_pid")
    after=$(memory_line "idle memory after ten large answers " "$win_pid")
fi
wait_line "$win_out" '^(done|error)' 180 >/dev/null || true
grep -E '^(result|error)' "$win_out" || say "no results (see $win_out)"
stop "$win_pid"
say "${before:-no memory figures}"
say "${after:-}"
[ -n "${before_ui:-}" ] &&
    say "growth of the application's process: $(((after_ui - before_ui) / 1024)) MiB" \
        "($before_ui -> $after_ui KiB; goal: at most 20 MiB)"

say ""
say "== the same large answer handed over by the bare program (bare_window --answer)"
say "answer: $(stat -c %s "$work/patients.json") bytes"
run_window bare-calls "bare-calls" "$bare" --answer "$work/patients.json"
loaded_ms >/dev/null
wait_line "$win_out" '^(done|error)' 180 >/dev/null || true
grep -E '^(result|error)' "$win_out" || say "no results (see $win_out)"
stop "$win_pid"
cp "$win_out" "$work/bare-fetch.out"

say ""
say "== the same answer through the bare program's script channel (the window's former channel)"
run_window bare-script "bare-script-calls" "$bare" --answer "$work/patients.json"
loaded_ms >/dev/null
wait_line "$win_out" '^(done|error)' 180 >/dev/null || true
grep -E '^(result|error)' "$win_out" || say "no results (see $win_out)"
stop "$win_pid"
p50() { grep -E "^result $1 " "$2" | grep -Eo 'p50_us=[0-9]+' | cut -d= -f2; }
app_p50=$(p50 patients "$work/app-calls.out")
bare_p50=$(p50 patients "$work/bare-fetch.out")
[ -n "$app_p50" ] && [ -n "$bare_p50" ] &&
    say "large answer p50: window $((app_p50 / 1000)) ms, bare $((bare_p50 / 1000)) ms," \
        "ratio $(awk -v a="$app_p50" -v b="$bare_p50" 'BEGIN {printf "%.2f", a / b}') (goal: at most 1.5)"
script_p50=$(p50 patients "$win_out")
[ -n "$script_p50" ] && say "bare program through the script channel: $((script_p50 / 1000)) ms"

say ""
say "load before: $load_before"
say "load after:  $(uptime)"
say "cpus: $(nproc)"
