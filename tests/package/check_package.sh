#!/usr/bin/env bash
# Builds the add-in package from the win32 and win64 builds, unpacks it, checks MANIFEST.XML
# against the files, and loads each DLL from the unpacked package through the host-side ABI test
# of its bitness under Wine. Usage: tests/package/check_package.sh [WIN32_BUILD WIN64_BUILD]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
b32=${1:-$root/build/win32}
b64=${2:-$root/build/win64}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package check: $*" >&2; exit 1; }

bash "$root/scripts/package.sh" "$work/DorvexDll.zip" >/dev/null
mkdir "$work/unpacked"
(cd "$work/unpacked" && unzip -q ../DorvexDll.zip)

manifest=$work/unpacked/MANIFEST.XML
[ -f "$manifest" ] || fail "no MANIFEST.XML in the package"
grep -q '<bundle xmlns="http://v8.1c.ru/8.2/addin/bundle">' "$manifest" || fail "MANIFEST.XML is not an add-in bundle"

declare -A named
components=$(grep -o '<component [^>]*/>' "$manifest")
[ -n "$components" ] || fail "MANIFEST.XML names no component"
while IFS= read -r c; do
  attr() { sed -n "s/.* $1=\"\([^\"]*\)\".*/\1/p" <<<"$c"; }
  os=$(attr os); path=$(attr path); type=$(attr type); arch=$(attr arch)
  [ "$os" = Windows ] || fail "$path: os is '$os'"
  [ "$type" = native ] || fail "$path: type is '$type'"
  [ -f "$work/unpacked/$path" ] || fail "MANIFEST.XML names $path, which the package lacks"
  format=$(objdump -f "$work/unpacked/$path" 2>/dev/null | sed -n 's/.*file format \(.*\)/\1/p')
  case "$arch" in
    i386) [ "$format" = pei-i386 ] || fail "$path is $format, the manifest says i386"; build=$b32 ;;
    x86_64) [ "$format" = pei-x86-64 ] || fail "$path is $format, the manifest says x86_64"; build=$b64 ;;
    *) fail "$path: unknown arch '$arch'" ;;
  esac
  named[$path]=1
  # Everything but the 10 s re-login: that is the same code, already run by the build's own tests.
  if ! DORVEX_ADDIN_DLL="$work/unpacked/$path" "$root/cmake/wine-run.sh" \
      "$build/tests/abi/shipped_abi_test.exe" --gtest_filter='-*Dropped*' >"$work/$path.log" 2>&1; then
    cat "$work/$path.log" >&2
    fail "$path from the package does not pass the host-side test"
  fi
  echo "package check: $path ($arch) loads and works: $(grep -o '[0-9]* tests\? from [0-9]* test suites\? ran' "$work/$path.log")"
done <<<"$components"

for f in "$work"/unpacked/*; do
  n=$(basename "$f")
  [ "$n" = MANIFEST.XML ] || [ -n "${named[$n]:-}" ] || fail "$n is in the package but not in MANIFEST.XML"
done
[ ${#named[@]} -eq 2 ] || fail "expected a 32-bit and a 64-bit DLL, found ${#named[@]}"
echo "package check: passed"
