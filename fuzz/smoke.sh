#!/usr/bin/env bash
# CI smoke run: the fuzz workflow (configure, build, and one ctest entry per target, which calls
# this script with --run). Each target runs for a short while from its seed corpus (a fresh
# copy), then its saved reproducers. Non-zero on any crash, leak or sanitizer report.
#   fuzz/smoke.sh                  the workflow
#   fuzz/smoke.sh --run TARGET...  those targets, already built
set -euo pipefail
. "$(dirname "$0")/lib.sh"
if [ "${1:-}" != --run ]; then
  cd "$FUZZ_REPO"
  exec cmake --workflow --preset fuzz
fi
shift
work=$FUZZ_BIN/smoke
status=0
for t in "$@"; do
  rm -rf "$work/corpus/$t"
  fuzz_regressions "$t" || status=1
  fuzz_run "$t" "$work/corpus" "$work" 1 -runs=200000 -max_total_time=20 -timeout=20 -print_final_stats=1 ||
    status=1
done
exit $status
