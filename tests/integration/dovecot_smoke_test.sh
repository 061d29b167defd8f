#!/usr/bin/env bash
# The Dovecot test peer itself: logins over implicit TLS and STARTTLS with the
# test CA, XOAUTH2 with a locally signed token, what the reduced and the
# plaintext-refusing listeners advertise, and that stop leaves no process.
set -uo pipefail

peers=${QDX_PEERS:-$(cd "$(dirname "$0")/../peers" && pwd)}
dovecot_sh=$peers/dovecot.sh
# Cannot run without root: reported as skipped (77), not as passed.
if [ "$(id -u)" -ne 0 ]; then
  echo "needs root: Dovecot's mail processes run as uid 65534; skipped"
  exit 77
fi
command -v dovecot >/dev/null || { echo "FAIL: dovecot is not installed (tools/install-deps.sh installs it)"; exit 1; }

tmp=$(mktemp -d)
chmod 755 "$tmp"  # mail runs as uid 65534 and must reach into it
dir=$tmp/dovecot
cleanup() {
  bash "$dovecot_sh" stop "$dir" >/dev/null 2>&1
  rm -rf "$tmp"
}
trap cleanup EXIT

bash "$dovecot_sh" start "$dir" || { echo "FAIL: dovecot.sh start"; exit 1; }
. "$dir/env"

fail=0
expect_has() {  # expect_has NAME OUTPUT NEEDLE
  if [[ "$2" != *"$3"* ]]; then
    echo "FAIL: $1: missing '$3' in:"
    printf '%s\n' "$2" | sed 's/^/  | /'
    fail=1
  fi
}
expect_lacks() {  # expect_lacks NAME OUTPUT NEEDLE
  if [[ "$2" == *"$3"* ]]; then
    echo "FAIL: $1: unexpected '$3' in:"
    printf '%s\n' "$2" | sed 's/^/  | /'
    fail=1
  fi
}

# tls PORT [s_client args...] < commands: an IMAP/POP3 session over TLS that
# verifies the server against the test CA for the name localhost.
tls() {
  local port=$1
  shift
  timeout 10 openssl s_client -connect "127.0.0.1:$port" -verify_hostname localhost \
    -verify_return_error -quiet "$@" 2>&1 | tr -d '\r'
}

# Plain TCP: send the lines, read until the server closes.
plain() {  # plain HOST PORT < commands
  timeout 10 bash -c 'exec 3<>"/dev/tcp/$0/$1"; cat >&3; cat <&3' "$1" "$2" | tr -d '\r'
}

out=$(printf 'a1 LOGIN %s %s\r\na2 LOGOUT\r\n' "$ALICE_USER" "$ALICE_PASS" |
  SSL_CERT_FILE=$CA_FILE tls "$IMAPS_PORT")
expect_has "IMAPS login (SHA512-CRYPT, CA from SSL_CERT_FILE)" "$out" "a1 OK"
expect_has "IMAPS post-login capabilities" "$out" "CONDSTORE QRESYNC"
expect_has "IMAPS post-login capabilities" "$out" "SPECIAL-USE QUOTA"

out=$(printf 'a1 LOGIN %s %s\r\na2 LIST "" "*" RETURN (SPECIAL-USE)\r\na3 LOGOUT\r\n' \
  "$BOB_USER" "$BOB_PASS" | tls "$IMAP_PORT" -CAfile "$CA_FILE" -starttls imap)
expect_has "STARTTLS login (PLAIN scheme)" "$out" "a1 OK"
expect_has "special-use folders" "$out" '* LIST (\Sent) "/" Sent'
expect_has "special-use folders" "$out" '* LIST (\Archive) "/" Archive'

out=$(printf 'USER %s\r\nPASS %s\r\nSTAT\r\nQUIT\r\n' "$BOB_USER" "$BOB_PASS" |
  tls "$POP3S_PORT" -CAfile "$CA_FILE")
expect_has "POP3S login" "$out" "+OK 0 0"

token=$(bash "$dovecot_sh" token "$dir" "$CAROL_USER")
xo=$(printf 'user=%s\001auth=Bearer %s\001\001' "$CAROL_USER" "$token" | base64 -w0)
expired=$(bash "$dovecot_sh" token "$dir" "$CAROL_USER" -120)
xo_expired=$(printf 'user=%s\001auth=Bearer %s\001\001' "$CAROL_USER" "$expired" | base64 -w0)
# After a refused token the server sends a "+ <json>" challenge; the client
# answers with an empty line.
out=$(printf 'a1 AUTHENTICATE XOAUTH2 %s\r\n\r\na2 AUTHENTICATE XOAUTH2 %s\r\na3 LOGOUT\r\n' \
  "$xo_expired" "$xo" | tls "$IMAPS_PORT" -CAfile "$CA_FILE")
expect_has "XOAUTH2 expired token refused" "$out" "a1 NO [AUTHENTICATIONFAILED]"
expect_has "XOAUTH2 token accepted" "$out" "a2 OK [CAPABILITY"

out=$(printf 'a1 CAPABILITY\r\na2 LOGIN %s %s\r\na3 CAPABILITY\r\na4 LOGOUT\r\n' \
  "$BOB_USER" "$BOB_PASS" | plain 127.0.0.1 "$IMAP_REDUCED_PORT")
expect_has "reduced listener greeting" "$out" \
  "* OK [CAPABILITY $REDUCED_CAPS STARTTLS AUTH=PLAIN AUTH=LOGIN AUTH=XOAUTH2 AUTH=OAUTHBEARER]"
expect_has "reduced listener after login" "$out" $'* CAPABILITY '"$REDUCED_CAPS"$'\na3 OK'
for cap in IDLE CONDSTORE QRESYNC MOVE UIDPLUS SPECIAL-USE LITERAL+ QUOTA; do
  expect_lacks "reduced listener hides $cap" "$out" " $cap"
done
out=$(printf 'a1 LOGIN %s %s\r\na2 LOGOUT\r\n' "$ALICE_USER" "$ALICE_PASS" |
  tls "$IMAPS_REDUCED_PORT" -CAfile "$CA_FILE")
expect_has "reduced IMAPS login" "$out" "a1 OK [CAPABILITY $REDUCED_CAPS] Logged in"

out=$(printf 'a1 LOGIN %s %s\r\na2 LOGOUT\r\n' "$BOB_USER" "$BOB_PASS" |
  plain "$LOGINDISABLED_HOST" "$IMAP_LOGINDISABLED_PORT")
expect_has "LOGINDISABLED advertised" "$out" "STARTTLS LOGINDISABLED]"
expect_has "plaintext LOGIN refused" "$out" "a1 NO [PRIVACYREQUIRED]"

# Everything of both instances, before stopping.
pids="$DOVECOT_PID $DOVECOT_REDUCED_PID $(pgrep -f "^dovecot-($DOVECOT_INSTANCE|$DOVECOT_REDUCED_INSTANCE)/" | tr '\n' ' ')"
bash "$dovecot_sh" stop "$dir" || { echo "FAIL: dovecot.sh stop"; fail=1; }
running() {  # exists and is no zombie (PID 1 may reap orphans late)
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}
for p in $pids; do
  if running "$p"; then
    echo "FAIL: process $p ($(tr '\0' ' ' </proc/"$p"/cmdline 2>/dev/null)) survived stop"
    fail=1
  fi
done
left=$(pgrep -f "^dovecot-($DOVECOT_INSTANCE|$DOVECOT_REDUCED_INSTANCE)/")
if [ -n "$left" ]; then
  echo "FAIL: instance processes left after stop: $left"
  fail=1
fi
for port in "$IMAPS_PORT" "$IMAP_PORT" "$POP3_PORT" "$POP3S_PORT" "$IMAPS_REDUCED_PORT" "$IMAP_REDUCED_PORT"; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "FAIL: port $port still accepts after stop"
    fail=1
  fi
done
# A second stop is harmless.
bash "$dovecot_sh" stop "$dir" || { echo "FAIL: second stop"; fail=1; }

[ "$fail" -eq 0 ] && echo "dovecot smoke: ok"
exit "$fail"
