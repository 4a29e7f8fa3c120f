#!/usr/bin/env bash
# A Linux client without OpenSSL: the console host, with tls_refuse_openssl preloaded, logs in to
# tls://127.0.0.1 on a port that listens, and the component says why in the host's language.
# Usage: check_no_tls_library.sh CONSOLE_HOST ADDIN REFUSE_OPENSSL_LIBRARY
set -euo pipefail
host=$1 addin=$2 refuse=$3
fail() { echo "no-TLS-library check: $*" >&2; exit 1; }

# A listener that greets as a manager port does; its port on the first line it prints.
exec 3< <(python3 -c '
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(8)
print(s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept(); c.sendall(b"Asterisk Call Manager/7.0.3\r\n")
')
listener=$!
trap 'kill "$listener" 2>/dev/null || true' EXIT
read -r port <&3

for lang in ru en; do
  out=$(LD_PRELOAD=$refuse ASAN_OPTIONS=verify_asan_link_order=0 \
    "$host" --lang "$lang" --dll "$addin" tls://127.0.0.1 "$port" onec not-shown 102 2>&1) && rc=0 || rc=$?
  case $lang in
    ru) want="ошибка: 1003 Внешняя компонента: TLS: в системе нет библиотеки TLS (нужна libssl 3 или 1.1)" ;;
    en) want="error: 1003 Внешняя компонента: TLS: no TLS library on this system (libssl 3 or 1.1 is needed)" ;;
  esac
  grep -qF -- "$want" <<<"$out" || fail "--lang $lang: no '$want' in:"$'\n'"$out"
  [ "$rc" -eq 1 ] || fail "--lang $lang: exit code $rc, a refused login gives 1"
done
echo "no-TLS-library check: passed"
