#!/usr/bin/env bash
# Calls screen benchmark in browser mode (headless Chromium) and in the real window under Xvfb,
# at 50,000 patients, 100,000
# reminders (a follow-up and a course-end reminder per medication, the course ends spread
# over 60 days past and 30 to come) and 200,000 call records over 90 days:
#   - the late list opened (a change of location to the first frame with its first page
#     drawn; goal 100 ms),
#   - the report over the last 30 days opened (goal 300 ms),
#   - the CSV export of about 10,000 rows of the history, and of the whole late list, timed
#     as bound calls (goal 1 s for 10,000 rows), in browser mode.
# The drawn times are measured inside the page (bench/window/calls_screen.js). The store's
# first reading works the late list out from scratch: the first export in browser mode.
#
#   bash bench/calls_screen.sh            builds into build/winbench, then measures
#   CALLS_BENCH_RUNS=N                     measurements per figure (default 5)
#   CALLS_BENCH_BUILD=DIR                  measure DIR/dosarin as built there (no build)
#
# Everything listens on and talks to 127.0.0.1 only; every process started here is stopped
# on exit.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=$(realpath -m "${CALLS_BENCH_BUILD:-$root/build/winbench}")
runs=${CALLS_BENCH_RUNS:-5}

source "$root/bench/window/processes.sh"

bench_programs "${CALLS_BENCH_BUILD:-}"
load_before=$(uptime)

start_cloud
bench_home

serve() { # starts browser mode; sets serve_pid and url
    : >"$work/serve.out"
    (cd "$work/run" && exec "$app" --serve --port 0 >"$work/serve.out" 2>>"$work/serve.log") &
    serve_pid=$!
    pids+=("$serve_pid")
    url=$(wait_line "$work/serve.out" 'http://127\.0\.0\.1:[0-9]+/\?token=[A-Za-z0-9._~%-]+' 60) ||
        { tail -5 "$work/serve.log" >&2; return 1; }
    url=$(grep -Eo 'http://127\.0\.0\.1:[0-9]+/\?token=[A-Za-z0-9._~%-]+' <<<"$url")
}

# Sign in once (the session is cached), then fill the store while the application is
# stopped, everything marked as synchronised and every reminder off (none rings during the
# measurement; the late list reads what has rung).
serve
timeout 120 node bench/window/browser.mjs login "$url" >/dev/null
stop "$serve_pid"
sqlite3 "$HOME/.dosarin/dosarin.db" "
  WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 50000)
  INSERT INTO patients (first_name, last_name, phone, phone_hash, created_at, synced_at)
    SELECT 'Bench' || x, 'Patient', printf('+234***%04d', x % 10000), 'bench-' || x,
           '2024-01-01T08:00:00Z', CURRENT_TIMESTAMP FROM n;
  INSERT INTO medications (patient_id, name, created_at, synced_at)
    SELECT id, 'AMLODIPINE 5MG TAB', '2024-12-01T09:00:00Z', CURRENT_TIMESTAMP
    FROM patients WHERE phone_hash LIKE 'bench-%';
  INSERT INTO reminders (medication_id, patient_id, title, reminder_time, repeat_pattern, is_active,
                         last_triggered, created_at, synced_at)
    SELECT id, patient_id, 'Follow-up: AMLODIPINE 5MG TAB', '09:00', '2024-12-04', 0,
           '2024-12-04T09:00:05Z', '2024-12-01T09:00:00Z', CURRENT_TIMESTAMP
    FROM medications WHERE name = 'AMLODIPINE 5MG TAB';
  INSERT INTO reminders (medication_id, patient_id, title, reminder_time, repeat_pattern, is_active,
                         last_triggered, created_at, synced_at)
    SELECT id, patient_id, 'Refill needed: AMLODIPINE 5MG TAB', '09:00', d, 0,
           CASE WHEN d <= date('now', 'localtime') THEN d || 'T09:00:05Z' END,
           '2024-12-01T09:00:00Z', CURRENT_TIMESTAMP
    FROM (SELECT id, patient_id, date('now', 'localtime', (30 - patient_id % 90) || ' days') AS d
          FROM medications WHERE name = 'AMLODIPINE 5MG TAB');
  WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k < 199999)
  INSERT INTO call_outcomes (patient_id, reminder_id, outcome, account_email, created_at)
    SELECT (SELECT min(id) FROM patients WHERE phone_hash LIKE 'bench-%') + (k * 7919) % 50000, 0,
           CASE k % 5 WHEN 1 THEN 'Reached' WHEN 2 THEN 'Call back later' WHEN 4 THEN 'Wrong number'
                ELSE 'No answer' END,
           'bench@pharmacy.test',
           strftime('%Y-%m-%dT', 'now', 'localtime', '-' || (k % 90) || ' days')
             || printf('%02d:%02d:00Z', 8 + k % 10, k % 60)
    FROM n;
  UPDATE reminders SET is_active = 0;
  ANALYZE;"

say "== browser mode (dosarin --serve), headless Chromium, $runs runs"
serve
timeout 900 node bench/calls_screen.mjs "$url" "$runs"
stop "$serve_pid"

say ""
say "== the window (GTK + WebKitGTK) under Xvfb, $runs runs"
window_bench "calls:$runs" "$root/bench/window/calls_screen.js" $((60 + runs * 30)) '^(late|report|error)'

say ""
say "load before: $load_before"
say "load after:  $(uptime)"
say "cpus: $(nproc)"
