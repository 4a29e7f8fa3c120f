# shellcheck shell=bash
# Sourced: the environment every Wine program of this tree runs in, headless, with the prefix
# inside the build tree unless the caller names another.
_dorvex_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEPREFIX="${WINEPREFIX:-$_dorvex_root/build/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export DISPLAY=
mkdir -p "$WINEPREFIX"
unset _dorvex_root
