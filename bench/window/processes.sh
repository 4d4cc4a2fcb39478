# Shared by the window benchmarks (bench/*.sh source it): output helpers, a temporary work
# folder, the background processes started there and their clean stop on every way out,
# waiting for a line in a log, and the preload library that times the window.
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
