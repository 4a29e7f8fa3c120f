#!/usr/bin/env bash
# Installs what the build, the tests and the demo need on a Debian 12 machine, and fetches the
# PCRE2 source every build links statically. Does nothing when everything is already there.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
deps="$here/build/deps"

packages=(cmake ninja-build make g++ pkg-config libgtest-dev libgmock-dev googletest libbenchmark-dev
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-i686
  binutils-mingw-w64-x86-64 wine wine64 wine32:i386 clang libclang-rt-14-dev zip unzip valgrind
  xz-utils dpkg-dev ca-certificates libssl-dev openssl python3 libgnutls30 libgnutls30:i386)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

updated=0
apt_update() { [ "$updated" = 1 ] || { as_root apt-get update -qq; updated=1; }; }

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    as_root dpkg --add-architecture i386
  fi
  apt_update
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# PCRE2 source for MinGW: there is no binary package, so take Debian's own source package.
if [ ! -f "$deps/pcre2-src/CMakeLists.txt" ]; then
  srcs=/etc/apt/sources.list.d/dorvex-deb-src.sources
  if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ /etc/apt/sources.list 2>/dev/null ||
     ! apt-cache showsrc pcre2 2>/dev/null | grep -q '^Package: pcre2'; then
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      # Copy the stanza that serves bookworm (not the security one) as a source stanza.
      awk 'BEGIN{RS=""; ORS="\n\n"} /Suites:[^\n]*bookworm/ && !/security/ {sub(/Types: *[^\n]*/, "Types: deb-src"); print}' \
        /etc/apt/sources.list.d/debian.sources > /tmp/dorvex-deb-src.sources
    else
      grep -E '^deb [^ ]+ bookworm( |$)' /etc/apt/sources.list | sed 's/^deb /deb-src /' > /tmp/dorvex-deb-src.list
    fi
    if [ -s /tmp/dorvex-deb-src.sources ]; then as_root cp /tmp/dorvex-deb-src.sources "$srcs"; fi
    if [ -s /tmp/dorvex-deb-src.list ]; then as_root cp /tmp/dorvex-deb-src.list /etc/apt/sources.list.d/dorvex-deb-src.list; fi
    updated=0
    apt_update
  fi
  mkdir -p "$deps/download"
  (cd "$deps/download" && apt-get source --download-only -qq pcre2)
  tarball=$(ls "$deps"/download/pcre2_*.orig.tar.* | head -n 1)
  rm -rf "$deps/pcre2-src.tmp" && mkdir -p "$deps/pcre2-src.tmp"
  tar -xf "$tarball" -C "$deps/pcre2-src.tmp" --strip-components=1
  rm -rf "$deps/pcre2-src" && mv "$deps/pcre2-src.tmp" "$deps/pcre2-src"
fi
echo "setup: ready"
