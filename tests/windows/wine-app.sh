#!/usr/bin/env bash
# dosarin.exe under Wine, started the way the browser tests start the Linux program
# (tests/e2e/harness.mjs: HOME names the user's home, arguments and working directory as
# given), for scripts/test-windows:
#   DOSARIN_WINE_EXE          the program, as a Linux path
#   DOSARIN_WINE_PREFIX       a prepared Wine prefix (booted, trusting the test authority,
#                             its registry written to its files, which are what is copied)
#   DOSARIN_WINE_PREFIXES     where each home's own prefix is made
#   DOSARIN_WINE_PROFILE      the user's profile folder inside a prefix ("drive_c/users/NAME")
#   DOSARIN_WINE_DETACHED     set: started with no console and no standard handles, through
#                             run_detached.exe beside the program
# Wine takes the profile folder from the prefix, whatever the environment says, so every home
# gets a prefix of its own: a hard-link copy of the prepared one (registry files copied
# whole, since Wine rewrites them), whose profile's .dosarin is $HOME/.dosarin. Each prefix
# keeps one Wine server until scripts/test-windows stops it. The program replaces this
# script, so the signals the tests send reach it.
set -euo pipefail
prefix=$DOSARIN_WINE_PREFIXES/$(printf '%s' "$HOME" | sha1sum | cut -c1-16)
if [ ! -d "$prefix" ]; then
    cp -al "$DOSARIN_WINE_PREFIX" "$prefix.new"
    for reg in "$DOSARIN_WINE_PREFIX"/*.reg; do
        cp --remove-destination "$reg" "$prefix.new/${reg##*/}"
    done
    mkdir -p -m 700 "$HOME/.dosarin"
    ln -s "$HOME/.dosarin" "$prefix.new/$DOSARIN_WINE_PROFILE/.dosarin"
    mv "$prefix.new" "$prefix"
    WINEPREFIX=$prefix /usr/lib/wine/wineserver -p
fi
export WINEPREFIX=$prefix
if [[ -n ${DOSARIN_WINE_DETACHED:-} ]]; then
    exec /usr/lib/wine/wine64 "${DOSARIN_WINE_EXE%\\*}\\run_detached.exe" "$DOSARIN_WINE_EXE" "$@"
fi
exec /usr/lib/wine/wine64 "$DOSARIN_WINE_EXE" "$@"
