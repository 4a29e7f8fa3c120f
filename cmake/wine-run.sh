#!/usr/bin/env bash
# Runs a Windows program headless under Wine, with the prefix inside the build tree.
here=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX="${WINEPREFIX:-$here/build/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export DISPLAY=
mkdir -p "$WINEPREFIX"
exec wine "$@"
