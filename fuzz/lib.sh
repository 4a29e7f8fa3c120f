# Shared by smoke.sh and long.sh: builds the targets through the fuzz preset (build/fuzz) and
# runs one of them on a copy of its seed corpus, then prints one line: executions, time, result.
FUZZ_SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
FUZZ_REPO=$(dirname "$FUZZ_SRC")
FUZZ_BIN=${FUZZ_BIN:-$FUZZ_REPO/build/fuzz/fuzz}
FUZZ_TARGETS=(fuzz_line_buffer fuzz_dial_reader fuzz_call_tracker fuzz_variant)

fuzz_build() {
  local log=$FUZZ_REPO/build/fuzz-build.log
  mkdir -p "$FUZZ_REPO/build"
  if (cd "$FUZZ_REPO" && { [ -f build/fuzz/build.ninja ] || cmake --preset fuzz >"$log" 2>&1; } &&
      cmake --build --preset fuzz >>"$log" 2>&1); then
    return 0
  fi
  cat "$log" >&2
  echo "fuzz: build failed" >&2
  return 1
}

# fuzz_run <target> <corpus dir> <run dir> <workers> <libFuzzer flags...>
# The corpus grows in <corpus dir>/<target> (the seeds are copied in, nothing is taken out); logs
# and reproducers of this run go to <run dir>/logs/<target> and <run dir>/artifacts/<target>.
fuzz_run() {
  local t=$1 corpus=$2/$1 logs=$3/logs/$1 art=$3/artifacts/$1 workers=$4
  shift 4
  rm -rf "$logs" "$art"
  mkdir -p "$corpus" "$logs" "$art"
  local seed
  for seed in "$FUZZ_SRC/corpus/$t/"*; do
    [ -e "$corpus/${seed##*/}" ] || cp "$seed" "$corpus/"
  done
  local start=$SECONDS rc=0
  if [ "$workers" -gt 1 ]; then
    (cd "$logs" && "$FUZZ_BIN/$t" -jobs="$workers" -workers="$workers" "$@" \
      -artifact_prefix="$art/" "$corpus" >"$logs/parent.log" 2>&1) || rc=$?
  else
    (cd "$logs" && "$FUZZ_BIN/$t" "$@" -artifact_prefix="$art/" "$corpus" \
      >"$logs/fuzz-0.log" 2>&1) || rc=$?
  fi
  local took=$((SECONDS - start))

  # Every job must have finished its runs ("Done N runs"); any report is a failure.
  local runs=0 jobs=0 done=0 n
  for f in "$logs"/fuzz-*.log; do
    [ -f "$f" ] || continue
    jobs=$((jobs + 1))
    n=$(sed -n 's/^Done \([0-9]*\) runs in .*/\1/p' "$f" | tail -n 1)
    if [ -n "$n" ]; then
      runs=$((runs + n))
      done=$((done + 1))
    fi
  done
  local found
  found=$(cat "$logs"/*.log | grep -E -m 1 \
    'ERROR: (libFuzzer|AddressSanitizer|LeakSanitizer)|runtime error:|invariant broken|Sanitizer CHECK failed' \
    || true)
  local crashes
  crashes=$(find "$art" -type f | head -n 1)
  local result=ok
  if [ "$rc" -ne 0 ] || [ -n "$found" ] || [ -n "$crashes" ] || [ "$jobs" -eq 0 ] ||
     [ "$done" -ne "$jobs" ]; then
    result="FAILED (exit $rc) ${found:-no report line}; reproducer: ${crashes:-none}; logs: $logs"
  fi
  printf '%-17s %11d runs in %5d s  (%d job(s), corpus %d files)  %s\n' "$t" "$runs" "$took" \
    "$jobs" "$(find "$corpus" -type f | wc -l)" "$result"
  [ "$result" = ok ]
}

# Replays the saved reproducers of found faults; each must run clean once its fault is fixed.
fuzz_regressions() {
  local t=$1 dir=$FUZZ_SRC/regressions/$1
  [ -d "$dir" ] && [ -n "$(ls -A "$dir")" ] || return 0
  if "$FUZZ_BIN/$t" "$dir"/* >"$FUZZ_BIN/regressions-$t.log" 2>&1; then
    echo "$t regressions: $(ls "$dir" | wc -l) inputs ok"
  else
    echo "$t regressions: FAILED, see $FUZZ_BIN/regressions-$t.log"
    return 1
  fi
}

# Shrinks a grown corpus to the inputs that still add coverage (parallel jobs save many alike).
fuzz_minimize() { # <target> <corpus dir>
  local t=$1 corpus=$2/$1 small=$2/$1.min
  rm -rf "$small"
  mkdir -p "$small"
  if "$FUZZ_BIN/$t" -merge=1 "$small" "$corpus" >"$FUZZ_BIN/merge-$t.log" 2>&1; then
    rm -rf "$corpus"
    mv "$small" "$corpus"
  else
    rm -rf "$small"
    echo "$t: corpus merge failed, see $FUZZ_BIN/merge-$t.log" >&2
  fi
}
