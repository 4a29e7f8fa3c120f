#!/usr/bin/env bash
# Builds the add-in package: a ZIP with the 32-bit and the 64-bit DLL, the Linux x86-64 .so and
# MANIFEST.XML, the form a 1C configuration loads from a template. Usage: scripts/package.sh [OUT.zip]
# The files come from build/win32, build/win64 and build/native (DORVEX_WIN32_BUILD,
# DORVEX_WIN64_BUILD and DORVEX_NATIVE_BUILD name other build directories). Only the three named
# here go in: the stripped files the build leaves; their debug files beside them
# (DorvexDll.dll.debug, DorvexDll64.dll.debug, DorvexDll.so.debug) never do.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$here/dist/DorvexDll.zip}
dll32=${DORVEX_WIN32_BUILD:-$here/build/win32}/DorvexDll.dll
dll64=${DORVEX_WIN64_BUILD:-$here/build/win64}/DorvexDll64.dll
so64=${DORVEX_NATIVE_BUILD:-$here/build/native}/DorvexDll.so
for f in "$dll32" "$dll64" "$so64"; do
  [ -f "$f" ] || { echo "package: $f is missing; build the win32, win64 and native presets first" >&2; exit 1; }
done
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp "$here/package/MANIFEST.XML" "$dll32" "$dll64" "$so64" "$stage/"
mkdir -p "$(dirname "$out")"
rm -f "$out"
(cd "$stage" && zip -q -X "$out" MANIFEST.XML DorvexDll.dll DorvexDll64.dll DorvexDll.so)
echo "package: $out"
