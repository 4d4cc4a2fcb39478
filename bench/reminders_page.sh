#!/usr/bin/env bash
# Reminders and alarm panel benchmark, in the real window under Xvfb (and the alarm part in
# headless Chromium against browser mode as well):
#   - the test alarm: from the event "reminder:alarm" reaching the page to the first frame
#     drawn with the alarm panel, for the first alarm after start and for later ones (goal:
#     100 ms), and from that frame to the tone's start (goal: 50 ms);
#   - 50 reminders falling due at one check of the scheduler (its period shortened to 5 s):
#     from the first alarm's arrival to the frame with all 50 in the panel (goal: 200 ms);
#   - the reminders screen opened with 10,000 reminders in the store: from the change of
#     location to the first frame with cards (goal: under 300 ms), and from scrolling to the
#     end of the cards drawn to the next ones.
#
#   bash bench/reminders_page.sh [alarm] [reminders]   builds into build/winbench, then
#                                                      measures both parts, or those named
#
# The application runs as built; bench/window/winbench_preload.so injects
# bench/window/reminders_page.js into its page (see those files). Everything listens on and
# talks to 127.0.0.1 only; every process started here is stopped on exit.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=$root/build/winbench
reminders=10000
parts=${*:-alarm reminders}

source "$root/bench/window/processes.sh"

bench_programs
script=$root/bench/window/reminders_page.js

load_before=$(uptime)
start_cloud
bench_home

# Sign in once through browser mode, so the window opens signed in with the demo pharmacy.
(cd "$work/run" && exec "$app" --serve --port 0 >"$work/serve.out" 2>"$work/serve.log") &
serve_pid=$!
pids+=("$serve_pid")
url=$(wait_line "$work/serve.out" 'http://127\.0\.0\.1:[0-9]+/\?token=[A-Za-z0-9._~%-]+' 30)
url=$(grep -Eo 'http://127\.0\.0\.1:[0-9]+/\?token=[A-Za-z0-9._~%-]+' <<<"$url")
say "sign-in: $(timeout 120 node bench/window/browser.mjs login "$url")"
stop "$serve_pid"

Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=("$!")
export DISPLAY=:$(wait_line "$work/display" '^[0-9]+$' 30)

run_window() { # run_window MODE: runs the window until the page reports done; prints results
    local mode=$1 out=$work/$1.out
    : >"$out"
    (cd "$work/run" && WINBENCH_MODE=$mode WINBENCH_OUT=$out WINBENCH_SCRIPT=$script \
        DOSARIN_ALARM_CHECK_MS=5000 LD_PRELOAD=$preload exec "$app" >>"$work/$mode.log" 2>&1) &
    local pid=$!
    pids+=("$pid")
    wait_line "$out" '^(done|error)' 600 >/dev/null || true
    grep -E '^(result|error|#)' "$out" || say "no results (see $work/$mode.log)"
    stop "$pid"
}

if [[ " $parts " == *" alarm "* ]]; then
    say ""
    say "== alarm: test alarm -> alarm panel drawn, window under Xvfb (goal: under 100 ms)"
    run_window alarm
    say ""
    say "== alarm: the same in the window without any audio facility (no tone)"
    run_window alarm-silent
    say ""
    say "== alarm: the same in headless Chromium against browser mode"
    (cd "$work/run" && DOSARIN_ALARM_CHECK_MS=5000 exec "$app" --serve --port 0 >"$work/serve2.out" 2>"$work/serve2.log") &
    serve_pid=$!
    pids+=("$serve_pid")
    url=$(wait_line "$work/serve2.out" 'http://127\.0\.0\.1:[0-9]+/\?token=[A-Za-z0-9._~%-]+' 30)
    url=$(grep -Eo 'http://127\.0\.0\.1:[0-9]+/\?token=[A-Za-z0-9._~%-]+' <<<"$url")
    timeout 600 node bench/window/browser.mjs script "$url" "$script" alarm || say "chromium run failed"
    stop "$serve_pid"
fi
[[ " $parts " == *" reminders "* ]] || exit 0

db=$work/home/.dosarin/dosarin.db
sqlite3 "$db" "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < $reminders)
  INSERT INTO reminders (medication_id, patient_id, title, reminder_time, repeat_pattern,
                         is_active, last_triggered, created_at)
  SELECT (SELECT min(id) FROM medications) + x % (SELECT count(*) FROM medications),
         (SELECT min(id) FROM patients) + x % (SELECT count(*) FROM patients),
         'Bench reminder ' || x, printf('%02d:%02d', x % 24, x % 60),
         CASE x % 3 WHEN 0 THEN 'daily' WHEN 1 THEN 'weekly' ELSE 'once' END,
         x % 2, '2999-01-01T00:00:00Z', '2026-01-12T09:15:00Z' FROM n;"
say ""
say "== reminders screen with $(sqlite3 "$db" 'SELECT count(*) FROM reminders') reminders, window under Xvfb (goal: first paint under 300 ms)"
run_window reminders

say ""
say "load before: $load_before"
say "load after:  $(uptime)"
say "cpus: $(nproc)"
