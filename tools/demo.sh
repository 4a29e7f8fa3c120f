#!/usr/bin/env bash
# The demo: a fake exchange on loopback, and the console host under Wine loading the shipped
# DLL as the 1C host does: it logs in, asks for a call, and prints the incoming-call event the
# component raises from its timer ticks. Both programs' output is shown as it comes, labelled.
# Exits with the console host's code. `./run.sh demo` builds what it needs and calls this.
# DORVEX_NATIVE_BUILD / DORVEX_WIN32_BUILD choose other build directories.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
native=${DORVEX_NATIVE_BUILD:-$root/build/native}
win32=${DORVEX_WIN32_BUILD:-$root/build/win32}
exchange=$native/tools/fake_exchange/fake_exchange
host=$win32/tools/console_host/console_host.exe
dll=$win32/DorvexDll.dll
for f in "$exchange" "$host" "$dll"; do
  if [ ! -f "$f" ]; then
    echo "demo: $f is missing (./run.sh demo builds it)" >&2
    exit 1
  fi
done

tmp=$(mktemp -d)
exchange_pid=
tail_pid=
cleanup() {
  if [ -n "$exchange_pid" ]; then
    kill "$exchange_pid" 2>/dev/null
    wait "$exchange_pid" 2>/dev/null
  fi
  # The labelling tail follows the exchange and ends with it, after its last lines.
  [ -n "$tail_pid" ] && wait "$tail_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# One event per call: the exchange announces it as a current Asterisk does (DialBegin).
"$exchange" --port 0 --login demo --secret demo-secret --call-after-originate --dial-style new \
  >"$tmp/exchange.log" 2>&1 &
exchange_pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^listening on \([0-9][0-9]*\)$/\1/p' "$tmp/exchange.log" | head -n 1)
  [ -n "$port" ] && break
  kill -0 "$exchange_pid" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$port" ]; then
  echo "demo: the fake exchange did not start:" >&2
  cat "$tmp/exchange.log" >&2
  exit 1
fi
tail -n +1 -s 0.1 --pid="$exchange_pid" -f "$tmp/exchange.log" | sed -u 's/^/[exchange] /' &
tail_pid=$!

echo "[demo]     fake exchange on 127.0.0.1:$port; console host under Wine with $dll"
"$root/cmake/wine-run.sh" "$host" --dll "$dll" 127.0.0.1 "$port" demo demo-secret 102 \
  --originate 101 102 from-internal --seconds 5 2>&1 | sed -u 's/\r$//; s/^/[host]     /'
status=${PIPESTATUS[0]}
echo "[demo]     console host exited with $status"
exit "$status"
