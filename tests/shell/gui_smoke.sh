#!/usr/bin/env bash
# Smoke test of the real window under Xvfb: the application starts, the page loads from
# the embedded files and makes a bound call through its custom scheme, and
# SIGTERM shuts it down cleanly with status 0.
# Usage: gui_smoke.sh PATH/TO/dosarin
set -uo pipefail

bin=$(realpath "${1:?usage: gui_smoke.sh PATH/TO/dosarin}")
if ! command -v xvfb-run >/dev/null; then
    echo "gui_smoke: xvfb-run is not installed" >&2
    exit 1
fi

work=$(mktemp -d)
pid=
cleanup() {
    [[ -n "$pid" ]] && kill -KILL "$pid" 2>/dev/null
    [[ -n "${KEEP:-}" ]] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home" "$work/cache" "$work/data" "$work/config" "$work/run"
# The cloud and the probe point at a closed local port: nothing leaves the machine.
echo '{"api_url": "http://127.0.0.1:9/api", "probe_url": "http://127.0.0.1:9/"}' \
    >"$work/run/config.json"

export HOME="$work/home" XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$work/data"
export XDG_CONFIG_HOME="$work/config" DOSARIN_TRACE_CALLS=1
# GTK and WebKit keep caches that leak checking would report as leaks.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

log="$work/stderr.log"

# With the reference cloud service beside the binary, sign in first (through browser mode),
# so the page must act on a call's answer: with a cached session it opens the dashboard,
# which asks for the counts.
cloud_bin="$(dirname "$bin")/cloud/dosarin-cloud"
cloud_pid=
expect_call="AuthService.GetCachedAuth"
if [[ -x "$cloud_bin" ]] && command -v curl >/dev/null; then
    "$cloud_bin" --port 0 --data "$work/cloud.db" >"$work/cloud.out" 2>"$work/cloud.log" &
    cloud_pid=$!
    trap 'kill -TERM "$cloud_pid" 2>/dev/null; cleanup' EXIT
    for ((i = 0; i < 100; i++)); do
        cloud_url=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$work/cloud.out" | head -n1)
        [[ -n "$cloud_url" ]] && break
        sleep 0.1
    done
    [[ -n "$cloud_url" ]] || { echo "gui_smoke: the cloud service did not start" >&2; exit 1; }
    echo "{\"api_url\": \"$cloud_url/api\", \"probe_url\": \"http://127.0.0.1:9/\"}" \
        >"$work/run/config.json"

    (cd "$work/run" && exec "$bin" --serve >"$work/serve.out" 2>"$work/serve.log") &
    serve_pid=$!
    for ((i = 0; i < 100; i++)); do
        url=$(grep -o 'http://127\.0\.0\.1:[0-9]*/?token=[0-9a-f]*' "$work/serve.out" | head -n1)
        [[ -n "$url" ]] && break
        sleep 0.1
    done
    [[ -n "$url" ]] || { echo "gui_smoke: browser mode did not start" >&2; exit 1; }
    base=${url%%/\?*}
    token=${url##*token=}
    answer=$(curl -s -H "Authorization: Bearer $token" -H "Content-Type: application/json" \
        -d '{"name":"AuthService.Login","args":["demo@pharmacy.test","DEMO-APP-2026"]}' \
        "$base/bridge/call")
    kill -TERM "$serve_pid"
    wait "$serve_pid"
    [[ "$answer" == *'"is_logged_in":true'* ]] || {
        echo "gui_smoke: demo sign-in failed" >&2
        exit 1
    }
    expect_call="PatientService.GetPatientCount"
fi
# A private session bus, so the window registers as the one instance there.
session=()
command -v dbus-run-session >/dev/null && session=(dbus-run-session --)
(cd "$work/run" &&
    exec "${session[@]}" xvfb-run -a -s "-screen 0 1600x1200x24" \
        bash -c 'echo "$DISPLAY" >"$1.display"; echo "$XAUTHORITY" >"$1.xauth"
                 echo "${DBUS_SESSION_BUS_ADDRESS:-}" >"$1.bus"; echo $$ >"$1"
                 exec "$0"' "$bin" "$work/pid" >"$work/stdout.log" 2>"$log") &
runner=$!

wait_for() { # wait_for TEXT SECONDS
    local i
    for ((i = 0; i < $2 * 10; i++)); do
        grep -qF -- "$1" "$log" 2>/dev/null && return 0
        kill -0 "$runner" 2>/dev/null || break
        sleep 0.1
    done
    grep -qF -- "$1" "$log" 2>/dev/null
}

fail() {
    echo "gui_smoke: $*" >&2
    echo "--- stderr of the application:" >&2
    cat "$log" >&2
    exit 1
}

for ((i = 0; i < 100; i++)); do
    [[ -s "$work/pid" ]] && break
    sleep 0.1
done
pid=$(cat "$work/pid" 2>/dev/null)
[[ -n "$pid" ]] || fail "the application did not start"

wait_for "Dosarin started successfully" 60 || fail "no start-up line"
# Xvfb's GL is Mesa's software rasterizer: the page is drawn in software there.
grep -qF "[Shell] the display has no graphics driver for GL: the page is drawn in software" "$log" ||
    fail "software drawing was not chosen under Xvfb"
# The page asks for the cached session as soon as it has loaded; signed in, it then opens
# the dashboard.
wait_for "[Shell] call AuthService.GetCachedAuth" 60 || fail "the page made no bound call"
wait_for "[Shell] call $expect_call" 60 || fail "the page did not act on the answer"

# The window as the window manager sees it: title, size and minimum size.
if command -v xwininfo >/dev/null && command -v xprop >/dev/null; then
    export DISPLAY=$(cat "$work/pid.display") XAUTHORITY=$(cat "$work/pid.xauth")
    info=$(xwininfo -name Dosarin 2>&1) || fail "no window titled Dosarin: $info"
    grep -q "Width: 1280" <<<"$info" || fail "window width: $info"
    grep -q "Height: 800" <<<"$info" || fail "window height: $info"
    hints=$(xprop -name Dosarin WM_NORMAL_HINTS 2>&1)
    grep -q "minimum size: 1024 by 700" <<<"$hints" || fail "minimum size: $hints"
    # The task bar groups the window under the installed launcher (its StartupWMClass) and
    # shows the window's own icon.
    launcher="$(dirname "$0")/../../packaging/linux/com.dosarin.Dosarin.desktop"
    wm_class=$(sed -n 's/^StartupWMClass=//p' "$launcher")
    class=$(xprop -name Dosarin WM_CLASS 2>&1)
    [[ -n $wm_class && $class == *"\"$wm_class\", \"$wm_class\""* ]] ||
        fail "WM_CLASS is not the launcher's StartupWMClass ($wm_class): $class"
    icon=$(xprop -name Dosarin _NET_WM_ICON 2>&1 | grep -o 'Icon ([0-9]* x [0-9]*)' | sort -u)
    grep -q "Icon (48 x 48)" <<<"$icon" && grep -q "Icon (128 x 128)" <<<"$icon" ||
        fail "the window has no icon of its own: $icon"
fi

# A second start hands over to the running window and ends at once: on the session bus it
# asks the first to show its window; without one, the data directory's lock stops it.
bus=$(cat "$work/pid.bus" 2>/dev/null)
second_log="$work/second.log"
(cd "$work/run" && DISPLAY=$(cat "$work/pid.display") XAUTHORITY=$(cat "$work/pid.xauth") \
    DBUS_SESSION_BUS_ADDRESS="$bus" timeout 60 "$bin" >/dev/null 2>"$second_log")
second=$?
if [[ -n "$bus" ]]; then
    [[ $second -eq 0 ]] || fail "second start: exit status $second: $(cat "$second_log")"
    grep -qF "Dosarin is already running; its window was brought to the front" "$second_log" ||
        fail "second start did not hand over: $(cat "$second_log")"
else
    [[ $second -eq 1 ]] || fail "second start without a bus: exit status $second"
    grep -qF "already running on the data directory" "$second_log" ||
        fail "second start without a bus: $(cat "$second_log")"
fi
kill -0 "$pid" 2>/dev/null || fail "the first window ended when a second start came"
[[ $(grep -cF "Dosarin started successfully" "$log") -eq 1 ]] || fail "a second instance started"

kill -TERM "$pid"
wait "$runner"
status=$?
pid=
[[ $status -eq 0 ]] || fail "exit status $status after SIGTERM"
grep -qF "Dosarin shutdown complete" "$log" || fail "no shut-down line"
[[ $(grep -cF "Dosarin shutdown complete" "$log") -eq 1 ]] || fail "shut down more than once"
echo "gui_smoke: ok"
