#!/usr/bin/env bash
# The long run: each target for 10 million executions in all (split over FUZZ_WORKERS parallel
# jobs, 8 by default), or, given a number, for that many seconds, built through the fuzz preset.
# The corpus grows in build/fuzz/fuzz/corpus-work (merged down to what adds coverage after each
# target); the seed corpus in fuzz/corpus is only read.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
seconds=${1:-}
workers=${FUZZ_WORKERS:-8}
total_runs=${FUZZ_RUNS:-10000000}
if [ -n "$seconds" ]; then
  limit=(-max_total_time="$seconds")
else
  limit=(-runs=$(((total_runs + workers - 1) / workers)))
fi
fuzz_build
status=0
for t in "${FUZZ_TARGETS[@]}"; do
  fuzz_regressions "$t" || status=1
  fuzz_run "$t" "$FUZZ_BIN/corpus-work" "$FUZZ_BIN" "$workers" "${limit[@]}" -timeout=20 \
    -print_final_stats=1 || status=1
  fuzz_minimize "$t" "$FUZZ_BIN/corpus-work"
done
exit $status
