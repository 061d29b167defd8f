#!/usr/bin/env bash
# The mail commands through qdx-call against a real Dovecot: mail_call over
# implicit TLS and STARTTLS, a refused password, mail_diagnose, mail_watch
# with a message delivered by another client (the "mail-imap-push" event),
# and mail_forget.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
peers=${QDX_PEERS:-$here/../peers}
QDX_CALL=${QDX_CALL:-$here/../../build/qdx-call}
# Cannot run without root: reported as skipped (77), not as passed.
if [ "$(id -u)" -ne 0 ]; then
  echo "needs root: Dovecot's mail processes run as uid 65534; skipped"
  exit 77
fi
command -v dovecot >/dev/null || { echo "FAIL: dovecot is not installed (tools/install-deps.sh installs it)"; exit 1; }
[ -x "$QDX_CALL" ] || { echo "FAIL: no qdx-call at $QDX_CALL"; exit 1; }

tmp=$(mktemp -d)
chmod 755 "$tmp"  # mail runs as uid 65534 and must reach into it
dir=$tmp/dovecot
export HOME="$tmp/home" XDG_CACHE_HOME="$tmp/cache" XDG_CONFIG_HOME="$tmp/config" \
  XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
call_pid=""
cleanup() {
  exec 3>&- 2>/dev/null
  if [ -n "$call_pid" ] && kill -0 "$call_pid" 2>/dev/null; then kill "$call_pid" 2>/dev/null; fi
  bash "$peers/smtp.sh" stop "$tmp/smtp" >/dev/null 2>&1
  bash "$peers/dovecot.sh" stop "$dir" >/dev/null 2>&1
  rm -rf "$tmp"
}
trap cleanup EXIT

bash "$peers/dovecot.sh" start "$dir" || { echo "FAIL: dovecot.sh start"; exit 1; }
. "$dir/env"
# verify tests SMTP after IMAP: aiosmtpd with Dovecot's certificate (alice
# and bob with their Dovecot passwords).
bash "$peers/smtp.sh" start "$tmp/smtp" "$dir/ca/server.crt" "$dir/ca/server.key" >/dev/null
rc=$?
[ $rc -eq 77 ] && { echo "FAIL: python3-aiosmtpd missing (tools/install-deps.sh installs it)"; exit 1; }
[ $rc -eq 0 ] || { echo "FAIL: smtp.sh start"; exit 1; }
SMTPS_PORT=$(sed -n 's/^SMTPS_PORT=//p' "$tmp/smtp/env")

# One qdx-call for the whole test, fed through a FIFO so that the watcher
# lives across calls; its output lines (answers and events) go to a file.
mkfifo "$tmp/in"
SSL_CERT_FILE=$CA_FILE "$QDX_CALL" <"$tmp/in" >"$tmp/out" 2>"$tmp/err" &
call_pid=$!
exec 3>"$tmp/in"

fail=0
send() { printf '%s\n' "$1" >&3; }
# The answer line of call #ID, waiting at most about 10 s.
answer() {  # answer ID
  local i line
  for i in $(seq 1 200); do
    line=$(grep -m1 "^{\"id\":\"$1\"," "$tmp/out") && { printf '%s\n' "$line"; return 0; }
    sleep 0.05
  done
  echo "(no answer to #$1)"
  return 1
}
expect_has() {  # expect_has NAME TEXT NEEDLE
  if [[ "$2" != *"$3"* ]]; then
    echo "FAIL: $1: missing '$3' in: $2"
    fail=1
  fi
}

acct() {  # acct USER PASS PORT SECURE
  printf '{"user":"%s","pass":"%s","imap":{"host":"%s","port":%s,"secure":%s},"smtp":{"host":"%s","port":%s,"secure":true}}' \
    "$1" "$2" "$IMAP_HOST" "$3" "$4" "$IMAP_HOST" "$SMTPS_PORT"
}
alice=$(acct "$ALICE_USER" "$ALICE_PASS" "$IMAPS_PORT" true)
bob_starttls=$(acct "$BOB_USER" "$BOB_PASS" "$IMAP_PORT" false)
wrong=$(acct "$BOB_USER" "not-the-password" "$IMAPS_PORT" true)
reduced=$(acct "$BOB_USER" "$BOB_PASS" "$IMAPS_REDUCED_PORT" true)

send "#1 mail_call {\"route\":\"capabilities\",\"body\":{},\"account\":$alice}"
out=$(answer 1)
expect_has "capabilities over TLS" "$out" '"ok":{"condstore":true,"idle":true,'
expect_has "capabilities over TLS" "$out" '"special_use":true'

send "#2 mail_call {\"route\":\"verify\",\"body\":null,\"account\":$bob_starttls}"
expect_has "verify over STARTTLS" "$(answer 2)" '{"id":"2","ok":{"ok":true}}'

send "#3 mail_call {\"route\":\"Send\",\"body\":{},\"account\":$alice}"
expect_has "unknown route" "$(answer 3)" \
  '{"id":"3","err":{"kind":"unsupported","message":"Unbekannter Aufruf","status":404}}'

send "#4 mail_call {\"route\":\"capabilities\",\"account\":$alice}"
expect_has "body must be present" "$(answer 4)" "missing required key body"

send "#5 mail_call {\"route\":\"capabilities\",\"body\":{},\"account\":$wrong}"
out=$(answer 5)
expect_has "refused password" "$out" '"kind":"auth"'
expect_has "refused password" "$out" '"status":401'

send "#6 mail_diagnose {\"account\":$alice}"
out=$(answer 6)
expect_has "diagnosis from the cache" "$out" '{"id":"6","ok":{"backoff":null,"caps":{"condstore":true,"idle":true,'
expect_has "diagnosis without watcher" "$out" '"idle":null,"native":true,"routes":["verify","folders",'
expect_has "diagnosis routes" "$out" '"pop3list","pop3fetch"]}}'

send "#7 mail_watch {\"account\":$alice,\"on\":true}"
out=$(answer 7)
id=$(printf '%s' "$out" | sed -n 's/.*"ok":"\([0-9a-f]\{16\}\)".*/\1/p')
[ -n "$id" ] || { echo "FAIL: mail_watch answered no short id: $out"; fail=1; }

# Wait until the watcher sits in IDLE on INBOX.
n=100 active=""
for i in $(seq 1 50); do
  send "#$n mail_diagnose {\"account\":$alice}"
  out=$(answer "$n")
  n=$((n + 1))
  if [[ "$out" == *'"idle":{"active":true,"error":null,"pushes":0,"supported":true}'* ]]; then
    active=yes
    break
  fi
  sleep 0.1
done
[ -n "$active" ] || { echo "FAIL: watcher did not become active: $out"; fail=1; }
sleep 0.3  # from EXAMINE's answer to IDLE's continuation

printf 'From: test@example.test\nTo: %s\nSubject: push\n\nHallo\n' "$ALICE_USER" |
  doveadm -c "$DOVECOT_CONF" save -u "$ALICE_USER" || { echo "FAIL: doveadm save"; fail=1; }
pushed=""
for i in $(seq 1 100); do
  if grep -q "^{\"event\":\"mail-imap-push\",\"payload\":\"$id\"}$" "$tmp/out"; then
    pushed=yes
    break
  fi
  sleep 0.05
done
[ -n "$pushed" ] || { echo "FAIL: no mail-imap-push event for $id"; fail=1; }

send "#8 mail_diagnose {\"account\":$alice}"
expect_has "push counted" "$(answer 8)" '"idle":{"active":true,"error":null,"pushes":1,"supported":true}'

# A server without IDLE: the watcher logs out and ends with supported false.
send "#9 mail_watch {\"account\":$reduced,\"on\":true}"
answer 9 >/dev/null
unsupported=""
for i in $(seq 1 50); do
  send "#$n mail_diagnose {\"account\":$reduced}"
  out=$(answer "$n")
  n=$((n + 1))
  if [[ "$out" == *'"idle":{"active":false,"error":null,"pushes":0,"supported":false}'* ]]; then
    unsupported=yes
    break
  fi
  sleep 0.1
done
[ -n "$unsupported" ] || { echo "FAIL: reduced server not reported without IDLE: $out"; fail=1; }

send "#10 mail_watch {\"account\":$alice,\"on\":false}"
expect_has "watch off" "$(answer 10)" "{\"id\":\"10\",\"ok\":\"$id\"}"
send "#11 mail_forget {\"account\":$alice}"
expect_has "forget" "$(answer 11)" '{"id":"11","ok":null}'
send "#12 mail_diagnose {\"account\":$alice}"
expect_has "no watcher after forget" "$(answer 12)" '"idle":null'
send "#13 mail_forget {\"account\":$reduced}"
answer 13 >/dev/null

# Input ends: qdx-call answers what is open and exits.
exec 3>&-
for i in $(seq 1 100); do
  kill -0 "$call_pid" 2>/dev/null || break
  sleep 0.05
done
if kill -0 "$call_pid" 2>/dev/null; then
  echo "FAIL: qdx-call did not end after its input"
  fail=1
else
  wait "$call_pid" || { echo "FAIL: qdx-call exit status"; fail=1; }
fi
call_pid=""

if [ "$fail" -ne 0 ]; then
  echo "--- qdx-call output"
  cat "$tmp/out" "$tmp/err"
fi
[ "$fail" -eq 0 ] && echo "mail dovecot: ok"
exit "$fail"
