#!/usr/bin/env bash
# Builds the add-in package: a ZIP with the 32-bit and the 64-bit DLL and MANIFEST.XML, the form
# a 1C configuration loads from a template. Usage: scripts/package.sh [OUT.zip]
# The DLLs come from build/win32 and build/win64 (DORVEX_WIN32_BUILD / DORVEX_WIN64_BUILD name
# other build directories). Only the two DLLs named here go in: the stripped DLLs the build
# leaves; their debug files beside them (DorvexDll.dll.debug, DorvexDll64.dll.debug) never do.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$here/dist/DorvexDll.zip}
dll32=${DORVEX_WIN32_BUILD:-$here/build/win32}/DorvexDll.dll
dll64=${DORVEX_WIN64_BUILD:-$here/build/win64}/DorvexDll64.dll
for f in "$dll32" "$dll64"; do
  [ -f "$f" ] || { echo "package: $f is missing; build the win32 and win64 presets first" >&2; exit 1; }
done
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp "$here/package/MANIFEST.XML" "$dll32" "$dll64" "$stage/"
mkdir -p "$(dirname "$out")"
rm -f "$out"
(cd "$stage" && zip -q -X "$out" MANIFEST.XML DorvexDll.dll DorvexDll64.dll)
echo "package: $out"
