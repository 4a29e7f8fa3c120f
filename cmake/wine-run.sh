#!/usr/bin/env bash
# Runs a Windows program headless under Wine, with the prefix inside the build tree.
# shellcheck source=cmake/wine-env.sh
. "$(dirname "$0")/wine-env.sh"
exec wine "$@"
