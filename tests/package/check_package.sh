#!/usr/bin/env bash
# Builds the add-in package from the win32, win64 and native builds, unpacks it, checks
# MANIFEST.XML against the files, and loads each add-in from the unpacked package through the
# host-side ABI test of its platform: the DLLs under Wine, the Linux .so natively. Each must be a
# release file: no debug sections (its debug information stays in the build, in <file>.debug,
# which its .gnu_debuglink names and whose CRC it carries). Each DLL has a version resource whose
# FileVersion is the project version of CMakeLists.txt, as the console host reads it through
# Windows' version API; the .so passes the symbol checks of tests/abi/check_elf.cmake (the C
# library's files only, no symbol version above GLIBC_2.17, exactly the five entry points).
# Usage: tests/package/check_package.sh [WIN32_BUILD WIN64_BUILD [NATIVE_BUILD]]
#        (the package is made from them)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
b32=${1:-$root/build/win32}
b64=${2:-$root/build/win64}
bn=${3:-$root/build/native}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package check: $*" >&2; exit 1; }

# The project version, in the four parts of a Windows FileVersion (1.1.0 -> 1.1.0.0).
version=$(sed -n 's/^project(DorvexDll VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || fail "CMakeLists.txt names no project version"
file_version=$version
while [ "$(tr -cd . <<<"$file_version" | wc -c)" -lt 3 ]; do file_version+=.0; done

# The debug file beside the build is the one for this very file (the CRC of .gnu_debuglink is
# the CRC-32 that gzip stores too). debug_link_check FILE NAME BUILD
debug_link_check() {
  local file=$1 name=$2 build=$3 links link debug crc have
  links=$(objdump -Wk "$file" 2>/dev/null)
  link=$(sed -n 's/^ *Separate debug info file: //p' <<<"$links")
  [ "$link" = "$name.debug" ] || fail "$name links to debug file '$link', expected $name.debug"
  debug=$build/$name.debug
  [ -f "$debug" ] || fail "$debug, the debug file of $name, is missing"
  crc=$(sed -n 's/^ *CRC value: 0x0*//p' <<<"$links")
  have=$(gzip -c "$debug" | tail -c8 | od -An -tx4 -N4 | tr -d ' ' | sed 's/^0*//')
  [ "$have" = "$crc" ] || fail "$debug does not belong to the packaged $name (CRC $have, the file expects $crc)"
}

# What ships is stripped, carries the version, and has its debug information in the build.
# release_check DLL NAME BUILD
release_check() {
  local dll=$1 name=$2 build=$3 headers texts sections have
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
  debug_link_check "$dll" "$name" "$build"
}

DORVEX_WIN32_BUILD=$b32 DORVEX_WIN64_BUILD=$b64 DORVEX_NATIVE_BUILD=$bn \
  bash "$root/scripts/package.sh" "$work/DorvexDll.zip" >/dev/null
mkdir "$work/unpacked"
(cd "$work/unpacked" && unzip -q ../DorvexDll.zip)

manifest=$work/unpacked/MANIFEST.XML
[ -f "$manifest" ] || fail "no MANIFEST.XML in the package"
grep -q '<bundle xmlns="http://v8.1c.ru/8.2/addin/bundle">' "$manifest" || fail "MANIFEST.XML is not an add-in bundle"

declare -A named
components=$(grep -o '<component [^>]*/>' "$manifest")
[ -n "$components" ] || fail "MANIFEST.XML names no component"
# windows_check PATH ARCH: the DLL from the package, loaded by the console host and the ABI test
# of its bitness under Wine.
windows_check() {
  local path=$1 arch=$2 format build
  format=$(objdump -f "$work/unpacked/$path" 2>/dev/null | sed -n 's/.*file format \(.*\)/\1/p')
  case "$arch" in
    i386) [ "$format" = pei-i386 ] || fail "$path is $format, the manifest says i386"; build=$b32 ;;
    x86_64) [ "$format" = pei-x86-64 ] || fail "$path is $format, the manifest says x86_64"; build=$b64 ;;
    *) fail "$path: unknown arch '$arch'" ;;
  esac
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
}

# linux_check PATH ARCH: the .so from the package, its symbols, and the native ABI test.
linux_check() {
  local path=$1 arch=$2 format file=$work/unpacked/$1 test=$bn/tests/abi/shipped_abi_test
  format=$(objdump -f "$file" 2>/dev/null | sed -n 's/.*file format \(.*\)/\1/p')
  [ "$arch" = x86_64 ] || fail "$path: arch '$arch', the Linux add-in is built for x86_64 only"
  [ "$format" = elf64-x86-64 ] || fail "$path is $format, the manifest says x86_64"
  if ! cmake -DREADELF=readelf -DOBJDUMP=objdump -DSO="$file" -DSTRIPPED=1 \
      -P "$root/tests/abi/check_elf.cmake" >"$work/$path.elf.log" 2>&1; then
    cat "$work/$path.elf.log" >&2
    fail "$path does not pass the symbol checks"
  fi
  debug_link_check "$file" "$path" "$bn"
  [ -x "$test" ] || fail "$test is missing; build the native preset first"
  if ! DORVEX_ADDIN_DLL="$file" "$test" >"$work/$path.log" 2>&1; then
    cat "$work/$path.log" >&2
    fail "$path from the package does not pass the host-side test"
  fi
  echo "package check: $path ($arch), stripped, $(sed -n 's/.*: \(needs .*\); exports.*/\1/p' "$work/$path.elf.log"), loads and works: $(grep -o '[0-9]* tests\? from [0-9]* test suites\? ran' "$work/$path.log")"
}

while IFS= read -r c; do
  attr() { sed -n "s/.* $1=\"\([^\"]*\)\".*/\1/p" <<<"$c"; }
  os=$(attr os); path=$(attr path); type=$(attr type); arch=$(attr arch)
  [ "$type" = native ] || fail "$path: type is '$type'"
  [ -f "$work/unpacked/$path" ] || fail "MANIFEST.XML names $path, which the package lacks"
  [ -z "${named[$path]:-}" ] || fail "MANIFEST.XML names $path twice"
  named[$path]=$os/$arch
  case "$os" in
    Windows) windows_check "$path" "$arch" ;;
    Linux) linux_check "$path" "$arch" ;;
    *) fail "$path: os is '$os'" ;;
  esac
done <<<"$components"

for f in "$work"/unpacked/*; do
  n=$(basename "$f")
  [ "$n" = MANIFEST.XML ] || [ -n "${named[$n]:-}" ] || fail "$n is in the package but not in MANIFEST.XML"
done
platforms=$(printf '%s\n' "${named[@]}" | sort | tr '\n' ' ')
[ "$platforms" = "Linux/x86_64 Windows/i386 Windows/x86_64 " ] ||
  fail "expected a 32-bit and a 64-bit DLL and a Linux x86-64 .so, found: $platforms"
echo "package check: passed"
