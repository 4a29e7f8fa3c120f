#!/usr/bin/env bash
# One entry point: ./run.sh test | demo | bench | dist | fuzz | build
# Each command first installs what is missing (scripts/setup.sh), then builds what it needs. The
# builds are CMake presets (CMakePresets.json); each preset's configure, build and test is its
# workflow: `cmake --workflow --preset P`, which is all `test` runs per preset.
set -euo pipefail
cd "$(dirname "$0")"
cmd=${1:-test}
shift || true
jobs=$(nproc)
# The presets name no job count, so that the machine's own is used.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$jobs}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$jobs}

# A tree configured from another source folder (the fuzz targets were once a project of their
# own in build/fuzz) cannot be configured again: it is made anew.
fresh_tree() { # preset
  local cache=build/$1/CMakeCache.txt
  if [ -f "$cache" ] && ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$PWD" "$cache"; then
    rm -rf "build/$1"
  fi
}
configure() { # preset
  fresh_tree "$1"
  [ -f "build/$1/build.ninja" ] || cmake --preset "$1" >/dev/null
}
build() { configure "$1"; cmake --build --preset "$1" "${@:2}"; }
# workflow PRESET [ctest args...]: the preset's workflow; ctest arguments (-R name) need its
# steps one by one, since a workflow takes none.
workflow() {
  fresh_tree "$1"
  if [ $# -eq 1 ]; then
    cmake --workflow --preset "$1"
  else
    cmake --preset "$1" >/dev/null && cmake --build --preset "$1" && ctest --preset "$@"
  fi
}
wine_env() { (. cmake/wine-env.sh && "$@"); }
# One wineserver, Wine's own service processes and its desktop, for the whole run. Those processes
# start with the first Wine program that needs them and inherit its stderr: were that a test's,
# ctest would wait on its output pipe until they ended and time the test out after it had passed
# (the demo's output goes through a pipe too). So: create the prefix (its first start takes a
# while), let the server wineboot left idle out, start a persistent one, start the services on
# /dev/null, and keep the desktop open with a program that holds a window until the server goes.
wine_hold() {
  wine_env wineboot -i >/dev/null 2>&1 || true
  # A server still up here would stay the run's server, and not a persistent one: end it.
  wine_env timeout 60 wineserver -w >/dev/null 2>&1 || wine_env wineserver -k >/dev/null 2>&1 || true
  wine_env timeout 30 wineserver -w >/dev/null 2>&1 || true
  wine_env wineserver -p >/dev/null 2>&1 || true
  trap 'wine_env wineserver -k >/dev/null 2>&1 || true' EXIT
  wine_env wine cmd /c exit </dev/null >/dev/null 2>&1 || true
  local holder=build/hold_wine_desktop.exe ready=build/hold_wine_desktop.out
  [ "$holder" -nt scripts/hold_wine_desktop.c ] ||
    x86_64-w64-mingw32-gcc -O2 -static -o "$holder" scripts/hold_wine_desktop.c
  : >"$ready"
  wine_env wine "$holder" </dev/null >"$ready" 2>/dev/null &
  for _ in $(seq 600); do
    grep -q . "$ready" && break
    sleep 0.1
  done
  grep -q "^ready" "$ready" || echo "run.sh: Wine's desktop did not come up: $(cat "$ready")" >&2
}

case "$cmd" in
  setup) bash scripts/setup.sh ;;
  build)
    bash scripts/setup.sh
    for p in native asan tsan win32 win64; do build "$p"; done ;;
  test)
    bash scripts/setup.sh
    presets=${DORVEX_PRESETS:-native asan tsan win32 win64}
    wine_hold
    passed=0 failed=0
    step() { if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi; }
    for p in $presets; do
      echo "== $p (at ${SECONDS} s)"
      step workflow "$p" "$@"
    done
    if [[ " $presets " == *" win32 "* && " $presets " == *" win64 "* && " $presets " == *" native "* ]]; then
      echo "== package (at ${SECONDS} s)"
      step workflow package
    fi
    if [ -z "${DORVEX_NO_FUZZ:-}" ]; then
      echo "== fuzz smoke (at ${SECONDS} s)"
      step workflow fuzz
    fi
    echo "suites: $passed passed, $failed failed (after ${SECONDS} s)"
    [ "$failed" -eq 0 ] ;;
  demo)
    bash scripts/setup.sh
    build native --target fake_exchange console_host DorvexDll
    build win32 --target console_host DorvexDll
    wine_hold
    bash tools/demo.sh "$@" ;;
  bench)
    bash scripts/setup.sh
    build native
    for b in build/native/bench/bench_*; do [ -x "$b" ] && "$b" "$@"; done ;;
  dist)
    bash scripts/setup.sh
    build win32 --target DorvexDll
    build win64 --target DorvexDll
    build native --target DorvexDll
    bash scripts/package.sh "$@" ;;
  fuzz) # [seconds per target]; default: 10 million executions per target
    bash scripts/setup.sh
    fresh_tree fuzz
    exec bash fuzz/long.sh "$@" ;;
  *) echo "usage: $0 test|demo|bench|dist|fuzz|build|setup" >&2; exit 2 ;;
esac
