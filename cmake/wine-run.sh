#!/usr/bin/env bash
# Runs a Windows program headless under Wine, with the prefix inside the build tree.
# shellcheck source=cmake/wine-env.sh
. "$(dirname "$0")/wine-env.sh"
# The test listing ctest reads (gtest_discover_tests) wants Unix lines, not the console's CRLF.
for arg in "$@"; do
  if [ "$arg" = --gtest_list_tests ]; then
    set -o pipefail
    wine "$@" | tr -d '\r'
    exit
  fi
done
# Now and then Wine fails to start a program at all ("ShellExecuteEx failed"), before any of its
# code has run (seen about once in 2 500 starts). Such a start is tried once more; anything the
# program itself did, failures included, stands as it is. Wine's message comes with empty lines
# (CRLF) after it, which are not the program's.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
for attempt in 1 2; do
  wine "$@" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  if [ "$rc" -ne 0 ] && [ "$attempt" -eq 1 ] && grep -q "ShellExecuteEx failed" "$log" &&
     [ "$(grep -cv -e "ShellExecuteEx failed" -e "Application could not be started" \
          -e '^[[:space:]]*$' "$log")" -eq 0 ]; then
    echo "wine-run.sh: Wine did not start the program; starting it again" >&2
    continue
  fi
  exit "$rc"
done
