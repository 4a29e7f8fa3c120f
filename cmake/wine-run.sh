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
exec wine "$@"
