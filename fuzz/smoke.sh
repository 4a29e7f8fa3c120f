#!/usr/bin/env bash
# CI smoke run: builds the fuzz targets and runs each for a short while from its seed corpus
# (a fresh copy), then the saved reproducers. Non-zero on any crash, leak or sanitizer report.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
fuzz_build
work=$FUZZ_BIN/smoke
rm -rf "$work"
status=0
for t in "${FUZZ_TARGETS[@]}"; do
  fuzz_regressions "$t" || status=1
  fuzz_run "$t" "$work/corpus" "$work" 1 -runs=200000 -max_total_time=20 -timeout=20 -print_final_stats=1 ||
    status=1
done
exit $status
