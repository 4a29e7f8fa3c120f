#!/usr/bin/env bash
# The demo: a fake exchange on loopback, and the console host loading the shipped add-in as the
# 1C host does: it logs in, turns the call journal on, asks for a call, and prints the
# incoming-call event the component raises and the journal's records. The exchange plays two
# whole calls as Asterisk 22 sends them: the click-to-call of the Originate (101 rings and
# answers, then 102 rings, answers and talks), and a call from 103 that 102 misses. First the
# 32-bit DLL under Wine (the events raised from its message loop), then the Linux .so natively against a
# second exchange (the events from the component's own thread). Both programs' output is shown
# as it comes, labelled. Exits with the first failing console host's code, or 1 if a host printed
# the secret or missed a call's journal line. `./run.sh demo` builds what it needs and calls this.
# DORVEX_NATIVE_BUILD / DORVEX_WIN32_BUILD choose other build directories.
# With --tls each exchange speaks AMI over TLS: a TLS front with a self-signed certificate made
# for this run (tools/tls_front) sits before it, and the hosts pin that certificate.
set -uo pipefail
tls=0
for arg in "$@"; do
  case "$arg" in
    --tls) tls=1 ;;
    *) echo "usage: demo.sh [--tls]" >&2; exit 2 ;;
  esac
done
root=$(cd "$(dirname "$0")/.." && pwd)
native=${DORVEX_NATIVE_BUILD:-$root/build/native}
win32=${DORVEX_WIN32_BUILD:-$root/build/win32}
exchange=$native/tools/fake_exchange/fake_exchange
win_host=$win32/tools/console_host/console_host.exe
dll=$win32/DorvexDll.dll
linux_host=$native/tools/console_host/console_host
so=$native/DorvexDll.so
secret=demo-secret
for f in "$exchange" "$win_host" "$dll" "$linux_host" "$so"; do
  if [ ! -f "$f" ]; then
    echo "demo: $f is missing (./run.sh demo builds it)" >&2
    exit 1
  fi
done

tmp=$(mktemp -d)
exchange_pid=
tail_pid=
front_pid=
stop_exchange() {
  if [ -n "$front_pid" ]; then
    kill "$front_pid" 2>/dev/null
    wait "$front_pid" 2>/dev/null
    front_pid=
  fi
  if [ -n "$exchange_pid" ]; then
    kill "$exchange_pid" 2>/dev/null
    wait "$exchange_pid" 2>/dev/null
  fi
  # The labelling tail follows the exchange and ends with it, after its last lines.
  [ -n "$tail_pid" ] && wait "$tail_pid" 2>/dev/null
  exchange_pid=
  tail_pid=
}
cleanup() {
  stop_exchange
  rm -rf "$tmp"
}
trap cleanup EXIT

# Starts a fake exchange whose output is shown labelled; sets `port`. Each call whole, as a
# current Asterisk sends it (Newchannel to Hangup): the Originate's, and 103's 3 s after the login.
start_exchange() { # log file
  "$exchange" --port 0 --login demo --secret "$secret" --whole-originate --originate-ring 1 \
    --ring-for 1 --talk-for 1 --play-call 3 103 102 missed >"$1" 2>&1 &
  exchange_pid=$!
  port=
  for _ in $(seq 100); do
    port=$(sed -n 's/^listening on \([0-9][0-9]*\)$/\1/p' "$1" | head -n 1)
    [ -n "$port" ] && break
    kill -0 "$exchange_pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ -z "$port" ]; then
    echo "demo: the fake exchange did not start:" >&2
    cat "$1" >&2
    return 1
  fi
  tail -n +1 -s 0.1 --pid="$exchange_pid" -f "$1" | sed -u 's/^/[exchange] /' &
  tail_pid=$!
  host=127.0.0.1
  [ "$tls" = 1 ] || return 0
  # The exchange's TLS side; the hosts connect to it and pin its certificate.
  python3 "$root/tools/tls_front/tls_front.py" --listen 0 --upstream "$port" >"$1.tls" 2>&1 &
  front_pid=$!
  local tls_port= fingerprint=
  for _ in $(seq 200); do
    tls_port=$(sed -n 's/^listening on \([0-9][0-9]*\)$/\1/p' "$1.tls" | head -n 1)
    fingerprint=$(sed -n 's/^sha256 \([0-9A-F:]*\)$/\1/p' "$1.tls" | head -n 1)
    [ -n "$tls_port" ] && [ -n "$fingerprint" ] && break
    kill -0 "$front_pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ -z "$tls_port" ] || [ -z "$fingerprint" ]; then
    echo "demo: the TLS front did not start:" >&2
    cat "$1.tls" >&2
    return 1
  fi
  echo "[demo]     TLS front on 127.0.0.1:$tls_port before the exchange, certificate sha256 $fingerprint"
  port=$tls_port
  host="tls://127.0.0.1?sha256=$fingerprint"
}

# Runs one console host against the exchange; its lines labelled, kept in a log as well.
run_host() { # log file, command...
  local log=$1
  shift
  # English whatever the system speaks: the checks below read the lines.
  "$@" --lang en "$host" "$port" demo "$secret" 102 --originate 101 102 from-internal --track --seconds 6 2>&1 |
    sed -u 's/\r$//' | tee "$log" | sed -u 's/^/[host]     /'
  return "${PIPESTATUS[0]}"
}

status=0
start_exchange "$tmp/exchange.log" || exit 1
echo "[demo]     fake exchange reached at $host, port $port; console host under Wine with $dll"
run_host "$tmp/windows.log" "$root/cmake/wine-run.sh" "$win_host" --dll "$dll"
windows_status=$?
echo "[demo]     console host exited with $windows_status"
stop_exchange
[ "$status" -ne 0 ] || status=$windows_status

start_exchange "$tmp/exchange-linux.log" || exit 1
echo "[demo]     fake exchange reached at $host, port $port; console host on Linux with $so"
run_host "$tmp/linux.log" "$linux_host" --dll "$so"
linux_status=$?
echo "[demo]     console host exited with $linux_status"
stop_exchange
[ "$status" -ne 0 ] || status=$linux_status

# Each host heard both calls end: one journal line per call, shown again as the summary.
for log in "$tmp/windows.log" "$tmp/linux.log"; do
  # An ended call's line goes on after its outcome (times, cause); ringing and answered do not.
  ended=$(grep '^journal: ' "$log" | grep -v '^journal: unreadable' |
    grep -v ': \(ringing\|answered\)$')
  run=$(basename "$log" .log)
  echo "$ended" | sed '/^$/d; s/^/[demo]     '"$run"' /'
  count=$(echo "$ended" | sed '/^$/d' | wc -l)
  if [ "$count" -ne 2 ]; then
    echo "[demo]     $run: $count ended calls in the journal, not 2" >&2
    [ "$status" -ne 0 ] || status=1
  fi
done
if grep -q -- "$secret" "$tmp/windows.log" "$tmp/linux.log"; then
  echo "[demo]     a console host printed the secret" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
