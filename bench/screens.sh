#!/usr/bin/env bash
# Every screen at 50,000 patients, 100,000 reminders and 2,000 of today's calls, in the real
# window under Xvfb and in headless Chromium (browser mode), each figure beside its baselines
# from the same run:
#   screens   each screen's first content drawn (dashboard, Patients, a patient's detail,
#             Reminders, Calls, Sync, Settings) beside "static" (the same HTML drawn from
#             memory) and "calls alone" (the screen's bridge calls made from the page without
#             drawing); goal: <= 100 ms and <= 1.5 x (static + calls alone)
#             (bench/window/screens.js);
#   patients  one keystroke in the Patients search (goal: 50 ms) and the page's memory after
#             paging through 50 pages (goal: within 10 MB of the first page): Chromium's heap,
#             the window's web process (bench/window/patients_screen.js, and in Chromium
#             bench/patients_screen.mjs with the finder's own timings);
#   alarm     the test alarm's event to the alarm panel drawn (goal in the window: 100 ms)
#             (bench/window/reminders_page.js);
#   start     process start to the first content drawn in the window against the bare GTK +
#             WebKitGTK program showing a static page (goal: 1.2 x);
#   channel   the window's 2.1 MB answer (GetPatients at 10,000 patients, a store of its own)
#             through the page's channel against the bare program handing over the same text
#             through each channel it has; goal: 1.5 x the best (bench/window/winbench.js).
#
#   bash bench/screens.sh [part...]   builds into build/winbench, then measures every part,
#                                     or those named
#   SCREENS_BENCH_RUNS=N              measurements per figure (default 5)
#   SCREENS_BENCH_BUILD=DIR           measure DIR/dosarin as built there (no build)
#   SCREENS_BENCH_HOSTS="window"      the hosts to measure in (default "chromium window")
#
# The application runs as built; bench/window/winbench_preload.so injects the bench scripts
# into the window's page (see that file). Everything listens on and talks to 127.0.0.1 only;
# every process started here is stopped on exit.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=$(realpath -m "${SCREENS_BENCH_BUILD:-$root/build/winbench}")
runs=${SCREENS_BENCH_RUNS:-5}
parts=${*:-screens patients alarm start channel}
patients=50000
todays_calls=2000
channel_patients=10000
hosts=${SCREENS_BENCH_HOSTS:-chromium window}
part() { [[ " $parts " == *" $1 "* ]]; }
host() { [[ " $hosts " == *" $1 "* ]]; }

source "$root/bench/window/processes.sh"

# ------------------------------------------------------------------ build
bench_programs "${SCREENS_BENCH_BUILD:-}"
build_bare_window "$build/window/bare_window"
bare=$build/window/bare_window

load_before=$(uptime)

# ------------------------------------------------------------------ cloud, session, stores
start_cloud
bench_home

serve() { # serve [ENV=VALUE...]: starts browser mode; sets serve_pid and url
    : >"$work/serve.out"
    (cd "$work/run" && exec env "$@" "$app" --serve --port 0 >"$work/serve.out" 2>>"$work/serve.log") &
    serve_pid=$!
    pids+=("$serve_pid")
    url=$(wait_line "$work/serve.out" 'http://127\.0\.0\.1:[0-9]+/\?token=[A-Za-z0-9._~%-]+' 60) ||
        { tail -5 "$work/serve.log" >&2; return 1; }
    url=$(grep -Eo 'http://127\.0\.0\.1:[0-9]+/\?token=[A-Za-z0-9._~%-]+' <<<"$url")
}
bridge() { # bridge NAME ARGS-JSON: one call through browser mode, the answer on stdout
    curl -sf -H "Authorization: Bearer ${url##*token=}" -H 'Content-Type: application/json' \
        -d "{\"name\":\"$1\",\"args\":$2}" "${url%%/\?token=*}/bridge/call"
}
# The bench patients "Bench<x> Patient" up to COUNT patients in all, the newest change first
# from the highest x, every third with an address, all marked as synchronised (as
# bench/patients_screen.sh fills them, so the keystrokes of "7234" change the rows shown).
fill_patients() { # fill_patients DB COUNT
    sqlite3 "$1" "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n
        WHERE x < $2 - (SELECT count(*) FROM patients))
      INSERT INTO patients (first_name, last_name, phone, phone_hash, address, created_at, updated_at, synced_at)
      SELECT 'Bench' || x, 'Patient', printf('+234***%04d', x), 'bench-' || x,
             CASE WHEN x % 3 = 0 THEN x || ' Marina Road, Lagos' ELSE '' END,
             strftime('%Y-%m-%dT%H:%M:%SZ', '2027-01-01', '+' || x || ' seconds'),
             strftime('%Y-%m-%dT%H:%M:%SZ', '2027-01-01', '+' || x || ' seconds'), CURRENT_TIMESTAMP FROM n;
      UPDATE reminders SET is_active = 0;"
}

# Sign in once (the session is cached in the store); the channel's store is a copy of the
# signed-in one. Then the stores are filled while the application is stopped.
serve
timeout 120 node bench/window/browser.mjs login "$url" >/dev/null
stop "$serve_pid"
cp -a "$work/home" "$work/home-channel"
db=$work/home/.dosarin/dosarin.db
fill_patients "$work/home-channel/.dosarin/dosarin.db" "$channel_patients"
fill_patients "$db" "$patients"
# One medication per bench patient with a follow-up reminder (dated, long past, rung and
# switched off) and a refill reminder dated over the 60 days past (rung and switched off)
# and the 30 to come (switched on), never today: none rings during the measurement. The
# follow-ups of the first 2,000 rang today and have no outcome: today's calls. 200,000 call
# outcomes over the 90 days before today.
today_stamp=$(date +%Y-%m-%dT00:00:01%:z)
sqlite3 "$db" "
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
    SELECT id, patient_id, 'Refill needed: AMLODIPINE 5MG TAB', '09:00', d, d > date('now', 'localtime'),
           CASE WHEN d < date('now', 'localtime') THEN d || 'T09:00:05Z' END,
           '2024-12-01T09:00:00Z', CURRENT_TIMESTAMP
    FROM (SELECT id, patient_id,
                 date('now', 'localtime', (CASE WHEN patient_id % 90 = 30 THEN 1 ELSE 30 - patient_id % 90 END)
                      || ' days') AS d
          FROM medications WHERE name = 'AMLODIPINE 5MG TAB');
  UPDATE reminders SET last_triggered = '$today_stamp'
    WHERE id IN (SELECT id FROM reminders WHERE title LIKE 'Follow-up:%' ORDER BY id LIMIT $todays_calls);
  WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k < 199999)
  INSERT INTO call_outcomes (patient_id, reminder_id, outcome, account_email, created_at)
    SELECT (SELECT min(id) FROM patients WHERE phone_hash LIKE 'bench-%') + (k * 7919) % ($patients - 100), 0,
           CASE k % 5 WHEN 1 THEN 'Reached' WHEN 2 THEN 'Call back later' WHEN 4 THEN 'Wrong number'
                ELSE 'No answer' END,
           'bench@pharmacy.test',
           strftime('%Y-%m-%dT', 'now', 'localtime', '-' || (1 + k % 90) || ' days')
             || printf('%02d:%02d:00Z', 8 + k % 10, k % 60)
    FROM n;
  "
detail_patient=$(sqlite3 "$db" "SELECT min(id) FROM patients WHERE phone_hash LIKE 'bench-%'")

# The first readings after a bulk write build what the back-end keeps (the finder's keys and
# text index, the late list): done here once, before anything is timed, and reported.
serve
say "== store: $(sqlite3 "$db" "SELECT (SELECT count(*) FROM patients) || ' patients, ' ||
    (SELECT count(*) FROM reminders) || ' reminders, ' || (SELECT count(*) FROM call_outcomes) || ' call outcomes'")"
for call in 'PatientService.FindPatients [{"text":"","sort":"name","page_size":25,"page":1}]' \
    'CallService.GetLateList [0,1]' 'CallService.GetTodaysCallsPage [0,1]'; do
    t=$EPOCHREALTIME
    answer=$(bridge ${call% *} "${call#* }")
    say "first ${call% *} after the fill: $(awk -v a="$t" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.0f", (b - a) * 1000}') ms"
done
say "today's calls: $(grep -Eo '"total":[0-9]+' <<<"$answer" | cut -d: -f2)"
stop "$serve_pid"

# ------------------------------------------------------------------ headless Chromium
chromium_script() { # chromium_script SCRIPT MODE [ENV=VALUE...]: one page session in browser mode
    local script=$1 mode=$2
    shift 2
    serve "$@"
    timeout 1200 node bench/window/browser.mjs script "$url" "$script" "$mode" || say "chromium run failed"
    stop "$serve_pid"
}
say ""
host chromium && say "== headless Chromium against browser mode (dosarin --serve)"
if host chromium && part screens; then
    say "-- screens, $runs runs each"
    chromium_script bench/window/screens.js "screens:$runs:$detail_patient" | tee "$work/chromium-screens.txt"
fi
if host chromium && part patients; then
    say "-- Patients: keystrokes and 50 pages (bench/patients_screen.mjs)"
    serve
    timeout 1200 node bench/patients_screen.mjs "$url" "$runs" || say "chromium run failed"
    stop "$serve_pid"
fi
if host chromium && part alarm; then
    say "-- the test alarm (bench/window/reminders_page.js)"
    chromium_script bench/window/reminders_page.js alarm DOSARIN_ALARM_CHECK_MS=5000
fi

# ------------------------------------------------------------------ the window under Xvfb
if ! host window; then
    say ""
    say "load before: $load_before"
    say "load after:  $(uptime)"
    exit 0
fi
Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=("$!")
export DISPLAY=:$(wait_line "$work/display" '^[0-9]+$' 30)

# in_window NAME SCRIPT MODE [ENV=VALUE...] -- PROGRAM [ARGS...]: starts PROGRAM in the window
# with the preload library and the bench script; sets win_pid and win_out. The clock starts
# just before exec.
in_window() {
    local name=$1 script=$2 mode=$3
    shift 3
    local env=()
    while [ "$1" != -- ]; do env+=("$1"); shift; done
    shift
    win_out=$work/$name.out
    : >"$win_out"
    (cd "$work/run" && exec env "${env[@]}" WINBENCH_T0="$EPOCHREALTIME" WINBENCH_MODE="$mode" \
        WINBENCH_OUT="$win_out" WINBENCH_SCRIPT="$root/$script" LD_PRELOAD="$preload" \
        "$@" >>"$work/$name.log" 2>&1) &
    win_pid=$!
    pids+=("$win_pid")
}
# Waits for the page's "done" (or an error) and prints the result lines.
window_results() { # window_results SECONDS REGEX
    wait_line "$win_out" '^(done|error)' "$1" >/dev/null ||
        { say "no result from the window (last lines follow)"; tail -5 "$win_out" "${win_out%.out}.log" || true; }
    grep -E "$2" "$win_out" || true
    stop "$win_pid"
}

say ""
say "== the window (GTK + WebKitGTK) under Xvfb"
if part screens; then
    say "-- screens, $runs runs each"
    in_window screens bench/window/screens.js "screens:$runs:$detail_patient" -- "$app"
    window_results 1200 '^(result|error)' | tee "$work/window-screens.txt"
fi
if part patients; then
    say "-- Patients: keystrokes and 50 pages, $runs runs"
    in_window patients bench/window/patients_screen.js "patients:$runs" -- "$app"
    window_results $((120 + runs * 60)) '^(run|rss|error)'
    say "web process after 50 pages, against the first page (goal: within 10 MB):" \
        "$(awk '/^rss paging before/ {match($0, /web_kib=[0-9]+/); b = substr($0, RSTART + 8, RLENGTH - 8)}
                /^rss paging after/ {match($0, /web_kib=[0-9]+/); a = substr($0, RSTART + 8, RLENGTH - 8);
                                     printf "%+.1f MB ", (a - b) * 1024 / 1e6}' "$win_out")"
fi
if part alarm; then
    say "-- the test alarm (bench/window/reminders_page.js)"
    in_window alarm bench/window/reminders_page.js alarm DOSARIN_ALARM_CHECK_MS=5000 -- "$app"
    window_results 900 '^(result|error|#)'
fi

median() { sort -n | awk '{v[NR] = $1} END {if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }
if part start; then
    say "-- start: process start -> load event and first content drawn, $runs runs each" \
        "(no session bus, so no desktop portal)"
    echo '<!doctype html><html><head><meta charset="utf-8"><title>bare</title></head><body><p>A static page.</p></body></html>' >"$work/static.html"
    bare_load=() bare_content=() app_load=() app_content=() app_view=() bare_view=()
    figure() { grep -E "^$1" "$win_out" | grep -Eo 'ms=[0-9.]+' | head -1 | cut -d= -f2; }
    # The page's steps (bench/window/screens.js), after the navigation's start on the host's
    # clock (the load event's time less its time on the page's clock).
    steps=()
    step_line() { # step_line PROGRAM RUN
        wait_line "$win_out" '^(steps|error)' 5 >/dev/null || true
        local line load nav
        line=$(grep -E '^steps ' "$win_out" | head -1) || return 0
        load=$(grep -Eo ' load=[0-9]+' <<<"$line" | cut -d= -f2)
        nav=$(awk -v a="$(figure loaded_ms)" -v b="$load" 'BEGIN {printf "%.0f", a - b}')
        steps+=("$1 run $2: page asked $(figure load_uri_ms) ms, navigation started $nav ms, then (ms after it) ${line#steps }")
    }
    for ((r = 1; r <= runs; r++)); do
        in_window start-bare bench/window/screens.js start -- "$bare" "file://$work/static.html"
        wait_line "$win_out" '^(mark content|error)' 90 >/dev/null || true
        bare_load+=("$(figure loaded_ms)") bare_content+=("$(figure 'mark content')") bare_view+=("$(figure load_uri_ms)")
        step_line "bare program" "$r"
        stop "$win_pid"
        in_window start-app bench/window/screens.js start -- "$app"
        wait_line "$win_out" '^(mark content|error)' 90 >/dev/null || true
        app_load+=("$(figure loaded_ms)") app_content+=("$(figure 'mark content')") app_view+=("$(figure load_uri_ms)")
        step_line "application" "$r"
        stop "$win_pid"
    done
    say "bare program: page asked for ${bare_view[*]} ms; load event ${bare_load[*]} ms; first content ${bare_content[*]} ms"
    say "application:  page asked for ${app_view[*]} ms; load event ${app_load[*]} ms; first content ${app_content[*]} ms"
    printf '%s\n' "${steps[@]}" | sort -s -k1,1 | while read -r line; do say "  $line"; done
    bl=$(printf '%s\n' "${bare_load[@]}" | median) bc=$(printf '%s\n' "${bare_content[@]}" | median)
    al=$(printf '%s\n' "${app_load[@]}" | median) ac=$(printf '%s\n' "${app_content[@]}" | median)
    say "result start first_content app=$ac bare=$bc ratio=$(awk -v a="$ac" -v b="$bc" 'BEGIN {printf "%.2f", a / b}')" \
        "(load event: app=$al bare=$bl ratio $(awk -v a="$al" -v b="$bl" 'BEGIN {printf "%.2f", a / b}'); goal: at most 1.2)"
fi

if part channel; then
    say "-- channel: GetPatients at $channel_patients patients, the page's channel against the bare program's"
    serve HOME="$work/home-channel"
    bridge PatientService.GetPatients '[]' >"$work/patients.json"
    stop "$serve_pid"
    say "answer: $(stat -c %s "$work/patients.json") bytes"
    # The gap between calls in a row, less the program's own work on each (host_p50_us):
    # what the channel itself takes. The application's own work is the operation.
    p50() { grep -E "^result patients " "$1" | grep -Eo ' p50_us=[0-9]+' | cut -d= -f2; }
    own() { grep -E "^result patients " "$1" | grep -Eo 'host_p50_us=[0-9]+' | cut -d= -f2; }
    in_window channel-app bench/window/winbench.js reply-calls HOME="$work/home-channel" -- "$app"
    window_results 300 '^(result|error)'
    app_p50=$(p50 "$win_out") app_own=$(own "$win_out")
    best=""
    for mode in bare-reply-calls bare-calls bare-script-calls; do
        in_window "channel-$mode" bench/window/winbench.js "$mode" -- "$bare" --answer "$work/patients.json"
        say "$mode:"
        window_results 300 '^(result|error)'
        p=$(p50 "$win_out")
        [ -n "$p" ] && { [ -z "$best" ] || ((p < best)); } && best=$p best_mode=$mode
    done
    ms() { awk -v u="$1" 'BEGIN {printf "%.1f", u / 1000}'; }
    [ -n "${app_p50:-}" ] && [ -n "$best" ] &&
        say "result channel app_p50_ms=$(ms "$app_p50") best_bare_p50_ms=$(ms "$best") ($best_mode)" \
            "ratio=$(awk -v a="$app_p50" -v b="$best" 'BEGIN {printf "%.2f", a / b}');" \
            "less the operation's own $(ms "${app_own:-0}") ms: $(ms $((app_p50 - ${app_own:-0}))) ms," \
            "ratio $(awk -v a=$((app_p50 - ${app_own:-0})) -v b="$best" 'BEGIN {printf "%.2f", a / b}') (goal: at most 1.5)"
fi

say ""
say "load before: $load_before"
say "load after:  $(uptime)"
say "cpus: $(nproc); pinned to: $(taskset -pc $$ | cut -d: -f2)"
