#!/usr/bin/env bash
# Builds the add-in package from the win32 and win64 builds, unpacks it, checks MANIFEST.XML
# against the files, and loads each DLL from the unpacked package through the host-side ABI test
# of its bitness under Wine. Each DLL must be a release DLL: no debug sections (its debug
# information stays in the build, in <dll>.debug, which its .gnu_debuglink names and whose CRC it
# carries), and a version resource whose FileVersion is the project version of CMakeLists.txt, as
# the console host reads it through Windows' version API.
# Usage: tests/package/check_package.sh [WIN32_BUILD WIN64_BUILD]  (the package is made from them)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
b32=${1:-$root/build/win32}
b64=${2:-$root/build/win64}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package check: $*" >&2; exit 1; }

# The project version, in the four parts of a Windows FileVersion (1.1.0 -> 1.1.0.0).
version=$(sed -n 's/^project(DorvexDll VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || fail "CMakeLists.txt names no project version"
file_version=$version
while [ "$(tr -cd . <<<"$file_version" | wc -c)" -lt 3 ]; do file_version+=.0; done

# What ships is stripped, carries the version, and has its debug information in the build.
# release_check DLL NAME BUILD
release_check() {
  local dll=$1 name=$2 build=$3 headers texts links sections debug link crc have
  headers=$(objdump -h "$dll")
  sections=$(awk '$2 ~ /^\.debug/ { printf "%s ", $2 }' <<<"$headers")
  [ -z "$sections" ] || fail "$name carries debug sections (${sections% }); the package ships stripped DLLs"
  awk '$2 == ".rsrc" { found = 1 } END { exit !found }' <<<"$headers" ||
    fail "$name has no resources, so no version resource"
  # The version strings as Windows' file properties show them: UTF-16 texts, each key followed
  # by its value.
  texts=$(strings -el "$dll")
  value() { awk -v key="$1" 'want { print; exit } $0 == key { want = 1 }' <<<"$texts"; }
  have=$(value FileVersion)
  [ "$have" = "$file_version" ] || fail "$name: FileVersion is '$have', the project version is $file_version"
  have=$(value ProductVersion)
  [ "$have" = "$version" ] || fail "$name: ProductVersion is '$have', the project version is $version"
  have=$(value ProductName)
  [ "$have" = DorvexDll ] || fail "$name: ProductName is '$have'"
  [ -n "$(value FileDescription)" ] || fail "$name has no FileDescription"
  # The debug file beside the build is the one for this very DLL (the CRC of .gnu_debuglink is
  # the CRC-32 that gzip stores too).
  links=$(objdump -Wk "$dll" 2>/dev/null)
  link=$(sed -n 's/^ *Separate debug info file: //p' <<<"$links")
  [ "$link" = "$name.debug" ] || fail "$name links to debug file '$link', expected $name.debug"
  debug=$build/$name.debug
  [ -f "$debug" ] || fail "$debug, the debug file of $name, is missing"
  crc=$(sed -n 's/^ *CRC value: 0x0*//p' <<<"$links")
  have=$(gzip -c "$debug" | tail -c8 | od -An -tx4 -N4 | tr -d ' ' | sed 's/^0*//')
  [ "$have" = "$crc" ] || fail "$debug does not belong to the packaged $name (CRC $have, the DLL expects $crc)"
}

DORVEX_WIN32_BUILD=$b32 DORVEX_WIN64_BUILD=$b64 bash "$root/scripts/package.sh" "$work/DorvexDll.zip" >/dev/null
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
  release_check "$work/unpacked/$path" "$path" "$build"
  # The version as a Windows host reads it, through the console host that loads the DLL.
  if ! "$root/cmake/wine-run.sh" "$build/tools/console_host/console_host.exe" \
      --dll "$work/unpacked/$path" --list >"$work/$path.host.log" 2>&1; then
    cat "$work/$path.host.log" >&2
    fail "the console host does not load $path from the package"
  fi
  grep -q "^DorvexDll $file_version (" <(tr -d '\r' <"$work/$path.host.log") ||
    fail "the console host does not read version $file_version from $path"
  # Everything but the 10 s re-login: that is the same code, already run by the build's own tests.
  if ! DORVEX_ADDIN_DLL="$work/unpacked/$path" "$root/cmake/wine-run.sh" \
      "$build/tests/abi/shipped_abi_test.exe" --gtest_filter='-*Dropped*' >"$work/$path.log" 2>&1; then
    cat "$work/$path.log" >&2
    fail "$path from the package does not pass the host-side test"
  fi
  echo "package check: $path ($arch) $file_version, stripped, loads and works: $(grep -o '[0-9]* tests\? from [0-9]* test suites\? ran' "$work/$path.log")"
done <<<"$components"

for f in "$work"/unpacked/*; do
  n=$(basename "$f")
  [ "$n" = MANIFEST.XML ] || [ -n "${named[$n]:-}" ] || fail "$n is in the package but not in MANIFEST.XML"
done
[ ${#named[@]} -eq 2 ] || fail "expected a 32-bit and a 64-bit DLL, found ${#named[@]}"
echo "package check: passed"
