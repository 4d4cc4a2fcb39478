# Shared by the window benchmarks (bench/*.sh source it): output helpers, a temporary work
# folder, the background processes started there and their clean stop on every way out,
# waiting for a line in a log, the preload library that times the window, the bare program,
# the reference cloud service and a home of the bench's own, and a run of the window under
# Xvfb with an in-page measurement.
say() { printf '%s\n' "$*"; }
note() { printf '# %s\n' "$*" >&2; }

work=$(mktemp -d)
pids=() # background processes to stop at exit
stop() { # stop PID: SIGTERM, then SIGKILL after 15 s
    local pid=$1 i
    kill -TERM "$pid" 2>/dev/null || return 0
    for ((i = 0; i < 150; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}
cleanup() {
    local pid
    for pid in "${pids[@]}"; do stop "$pid"; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_line() { # wait_line FILE REGEX SECONDS -> prints the first matching line
    local i
    for ((i = 0; i < $3 * 10; i++)); do
        if grep -Eq -- "$2" "$1" 2>/dev/null; then
            grep -Em1 -- "$2" "$1"
            return 0
        fi
        sleep 0.1
    done
    note "timed out after $3 s waiting for /$2/ in $(basename "$1")"
    return 1
}

build_preload() { # build_preload OUT.so: the LD_PRELOAD library with the window's clock
    local webkit_flags
    webkit_flags=$(pkg-config --cflags --libs webkit2gtk-4.1)
    # shellcheck disable=SC2086
    cc -O2 -Wall -Wextra -Werror -shared -fPIC -o "$1" bench/window/winbench_preload.c \
        $webkit_flags -ldl
}

bench_programs() { # bench_programs [PREBUILT]: dosarin and dosarin-cloud built optimised into
    # $build (not when PREBUILT, a bench's *_BUILD setting, is given: measured as built there),
    # and the preload library beside them; sets app, cloud and preload
    if [ -z "${1:-}" ]; then
        cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOSARIN_TESTS=OFF >/dev/null
        cmake --build "$build" --target dosarin dosarin-cloud -j2 >/dev/null
    fi
    mkdir -p "$build/window"
    build_preload "$build/window/winbench_preload.so"
    app=$build/dosarin
    cloud=$build/cloud/dosarin-cloud
    preload=$build/window/winbench_preload.so
}

build_bare_window() { # build_bare_window OUT: the bare GTK + WebKitGTK program the window is held to
    local webkit_flags
    webkit_flags=$(pkg-config --cflags --libs webkit2gtk-4.1)
    # shellcheck disable=SC2086
    cc -O2 -Wall -Wextra -Werror -o "$1" bench/window/bare_window.c $webkit_flags
}

start_cloud() { # start_cloud: the reference cloud service ($cloud) on 127.0.0.1 with its store
    # and log in $work, kept when it is started again; sets cloud_pid and cloud_url
    : >"$work/cloud.out"
    "$cloud" --host 127.0.0.1 --port 0 --data "$work/cloud.db" >"$work/cloud.out" 2>>"$work/cloud.log" &
    cloud_pid=$!
    pids+=("$cloud_pid")
    cloud_url=$(wait_line "$work/cloud.out" 'listening on http://127\.0\.0\.1:[0-9]+' 30)
    cloud_url=${cloud_url#listening on }
}

bench_home() { # the application's configuration in $work/run, pointing at $cloud_url, and a
    # home, caches, data and configuration of the bench's own under $work, with no session bus
    mkdir -p "$work/run" "$work/home" "$work/cache" "$work/data" "$work/config"
    printf '{"api_url": "%s/api", "probe_url": "%s/"}\n' "$cloud_url" "$cloud_url" >"$work/run/config.json"
    export HOME=$work/home XDG_CACHE_HOME=$work/cache XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
    unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
}

window_bench() { # window_bench MODE SCRIPT SECONDS LINES: the window ($app, from $work/run, timed
    # by the preload library $preload) on an Xvfb display of its own, with SCRIPT injected in
    # WINBENCH_MODE MODE, until the page reports done or SECONDS pass; prints the page's lines
    # that match the pattern LINES
    local out=$work/window.out pid
    if [ ! -s "$work/display" ]; then  # one display for the whole script
        Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
        pids+=("$!")
        DISPLAY=:$(wait_line "$work/display" '^[0-9]+$' 30)
        export DISPLAY
    fi
    : >"$out"
    (cd "$work/run" && WINBENCH_MODE=$1 WINBENCH_OUT=$out WINBENCH_SCRIPT=$2 LD_PRELOAD=$preload \
        exec "$app" >>"$work/window.log" 2>&1) &
    pid=$!
    pids+=("$pid")
    if wait_line "$out" '^(done|error)' "$3" >/dev/null; then
        grep -E "$4" "$out" || true
    else
        say "no result from the window (last lines of its output follow)"
        tail -5 "$out" "$work/window.log" || true
    fi
    stop "$pid"
}
