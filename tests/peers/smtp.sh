#!/usr/bin/env bash
# A private SMTP peer on loopback for tests (python3-aiosmtpd under Debian's
# /usr/bin/python3: the pyenv python on PATH lacks the module).
#
#   smtp.sh start DIR CERT KEY   start on two free ports; writes DIR/env
#   smtp.sh stop DIR             stop by PID and wait until it is gone
#
# DIR/env (shell syntax): SMTP_HOST, STARTTLS_PORT (STARTTLS required before
# AUTH and MAIL), SMTPS_PORT (TLS from the first byte), SPOOL (NNNNNN.json
# then NNNNNN.eml per message), SMTP_PID, and the users ALICE_USER/ALICE_PASS
# and BOB_USER/BOB_PASS (PLAIN and LOGIN). Recipients temp4xx@... draw 451,
# perm5xx@... 550; a DATA line over 998 bytes draws 500. Exit 77 when
# aiosmtpd is not installed.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cmd=${1:-}
DIR=${2:-}
[ -n "$cmd" ] && [ -n "$DIR" ] || { echo "usage: smtp.sh start|stop DIR [CERT KEY]" >&2; exit 2; }

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

case "$cmd" in
  start)
    CERT=${3:?cert}; KEY=${4:?key}
    /usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null || { echo "smtp.sh: python3-aiosmtpd missing" >&2; exit 77; }
    mkdir -p "$DIR/spool"
    printf 'alice@example.test:secret1\nbob@example.test:secret2\n' > "$DIR/users"
    for attempt in 1 2 3; do
      p1=$(free_port); p2=$(free_port)
      [ "$p1" != "$p2" ] || continue
      rm -f "$DIR/smtp.pid"
      /usr/bin/python3 "$here/smtp_server.py" "$p1" "$p2" "$DIR/spool" "$CERT" "$KEY" "$DIR/smtp.pid" "$DIR/users" \
        > "$DIR/smtp.log" 2>&1 &
      pid=$!
      for _ in $(seq 1 100); do
        grep -q "smtp ready" "$DIR/smtp.log" 2>/dev/null && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
      done
      if grep -q "smtp ready" "$DIR/smtp.log"; then
        cat > "$DIR/env" <<ENV
SMTP_HOST=127.0.0.1
STARTTLS_PORT=$p1
SMTPS_PORT=$p2
SPOOL=$DIR/spool
SMTP_PID=$pid
ALICE_USER=alice@example.test
ALICE_PASS=secret1
BOB_USER=bob@example.test
BOB_PASS=secret2
ENV
        exit 0
      fi
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    done
    echo "smtp.sh: the peer did not start" >&2
    cat "$DIR/smtp.log" >&2 || true
    exit 1
    ;;
  stop)
    [ -s "$DIR/smtp.pid" ] || exit 0
    pid=$(cat "$DIR/smtp.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || exit 0
      sleep 0.05
    done
    kill -9 "$pid" 2>/dev/null || true
    ;;
  *)
    echo "smtp.sh: unknown command $cmd" >&2; exit 2 ;;
esac
