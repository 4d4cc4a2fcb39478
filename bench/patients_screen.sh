#!/usr/bin/env bash
# Patient list benchmark with 50,000 patients in the store: the finder's answers through
# browser mode, opening "/patients" (from the dashboard) to the first page drawn, single
# keystrokes in the search box to the list redrawn and the page's heap after 50 pages, in
# browser mode (headless Chromium) and in the real window under Xvfb.
# The measurement runs inside the page: bench/window/patients_screen.js.
#
#   bash bench/patients_screen.sh            builds into build/winbench, then measures
#   PATIENTS_BENCH_RUNS=N                     measurements per host (default 5)
#   PATIENTS_BENCH_BUILD=DIR                  measure DIR/dosarin as built there (no build)
#   PATIENTS_BENCH_SHOTS=DIR                  also save screenshots of the list there
#   PATIENTS_BENCH_COUNT=N                    patients in the store (default 50000)
#   PATIENTS_BENCH_STORE=import               the patients come through a sign-in instead:
#                                             the reference cloud holds them and the sign-in
#                                             imports them (timed); each host then starts on
#                                             the store as the import left it, so its first
#                                             visit to Patients is the first after the import
#
# Each host's first visit to Patients after its start is reported on its own (in Chromium
# before any other call to the finder; in the window as run 1): with the store filled by SQL
# (the default) it includes the finder filling the name keys of every row, as for a store
# from an older version.
#
# Everything listens on and talks to 127.0.0.1 only; every process started here is stopped
# on exit.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=$(realpath -m "${PATIENTS_BENCH_BUILD:-$root/build/winbench}")
runs=${PATIENTS_BENCH_RUNS:-5}
patients=${PATIENTS_BENCH_COUNT:-50000}
store=${PATIENTS_BENCH_STORE:-sql}
case $store in sql | import) ;; *) echo "PATIENTS_BENCH_STORE: sql or import" >&2; exit 2 ;; esac

source "$root/bench/window/processes.sh"

# ------------------------------------------------------------------ build
# PATIENTS_BENCH_BUILD=<dir> measures the executables already built there instead.
bench_programs "${PATIENTS_BENCH_BUILD:-}"
script=$root/bench/window/patients_screen.js

load_before=$(uptime)

# ------------------------------------------------------------------ cloud, session, store
start_cloud
if [ "$store" = import ]; then
    # The demo pharmacy's patients in the cloud, "Bench<x> Patient" with a mobile number each,
    # written while the service is stopped; it then starts again on the same port.
    stop "$cloud_pid"
    sqlite3 "$work/cloud.db" "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n
        WHERE x < $patients - (SELECT count(*) FROM patients WHERE pharmacy_id = 'PH-DEMO-001'))
      INSERT INTO patients (pharmacy_id, first_name, last_name, phone, created_at, updated_at)
      SELECT 'PH-DEMO-001', 'Bench' || x, 'Patient', printf('+234803%07d', x),
             strftime('%Y-%m-%dT%H:%M:%SZ', '2027-01-01', '+' || x || ' seconds'),
             strftime('%Y-%m-%dT%H:%M:%SZ', '2027-01-01', '+' || x || ' seconds') FROM n;"
    start_cloud
fi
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

# Sign in once (the session is cached in the store), then fill the store while the
# application is stopped: "Bench<x> Patient", the newest change first from the highest x,
# every third with an address, all marked as synchronised. The imported demo reminders are
# switched off: they are dated in the past and would raise alarms during the measurement.
# With PATIENTS_BENCH_STORE=import the sign-in brings the patients in, and the store as it
# left them is kept to start each host on.
serve
signin_start=$(date +%s%N)
signin=$(timeout 600 node bench/window/browser.mjs login "$url")
signin_ms=$((($(date +%s%N) - signin_start) / 1000000))
stop "$serve_pid"
if [ "$store" = import ]; then
    say "== sign-in importing the cloud's patients: $signin, $signin_ms ms (the sign-in call, import included)"
    sqlite3 "$HOME/.dosarin/dosarin.db" "UPDATE reminders SET is_active = 0;"
    cp -a "$HOME/.dosarin" "$work/after-import"
fi
fresh_store() { # PATIENTS_BENCH_STORE=import: the store as the import left it
    [ "$store" = import ] || return 0
    rm -rf "$HOME/.dosarin"
    cp -a "$work/after-import" "$HOME/.dosarin"
}
[ "$store" = import ] || sqlite3 "$HOME/.dosarin/dosarin.db" "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n
    WHERE x < $patients - (SELECT count(*) FROM patients))
  INSERT INTO patients (first_name, last_name, phone, phone_hash, address, created_at, updated_at, synced_at)
  SELECT 'Bench' || x, 'Patient', printf('+234***%04d', x), 'bench-' || x,
         CASE WHEN x % 3 = 0 THEN x || ' Marina Road, Lagos' ELSE '' END,
         strftime('%Y-%m-%dT%H:%M:%SZ', '2027-01-01', '+' || x || ' seconds'),
         strftime('%Y-%m-%dT%H:%M:%SZ', '2027-01-01', '+' || x || ' seconds'), CURRENT_TIMESTAMP FROM n;
  UPDATE reminders SET is_active = 0;"

# ------------------------------------------------------------------ browser mode
say "== browser mode (dosarin --serve), headless Chromium"
fresh_store
serve
timeout 600 node bench/patients_screen.mjs "$url" "$runs"
stop "$serve_pid"

# ------------------------------------------------------------------ the window under Xvfb
say ""
say "== the window (GTK + WebKitGTK) under Xvfb, $runs runs"
fresh_store
window_bench "patients:$runs" "$script" $((60 + runs * 30)) '^(run|error)'

say ""
say "load before: $load_before"
say "load after:  $(uptime)"
say "cpus: $(nproc)"
