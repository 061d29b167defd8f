#!/usr/bin/env bash
# qdx-call against the real command table: unknown names, argument errors,
# raw payloads, ids, and clear_temp_files inside a private cache folder.
set -euo pipefail

: "${QDX_CALL:?QDX_CALL must name the qdx-call binary}"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home" XDG_CACHE_HOME="$tmp/cache" XDG_CONFIG_HOME="$tmp/config" \
  XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
# The speech model's host is a closed loopback port: no call here leaves
# the machine.
export QDX_DICTATION_MODEL_URL="https://127.0.0.1:1/ggml-base-q5_1.bin"

base="$XDG_CACHE_HOME/quendarimox.app"
for d in quendarimox-anhaenge quendarimox-ausschnitt quendarimox-bearbeiten quendarimox-ziehen; do
  mkdir -p "$base/$d/sub"
  echo data >"$base/$d/sub/file.txt"
done

fail=0
expect() {  # expect "<input lines>" "<expected output lines>"
  local got
  got=$(printf '%s\n' "$1" | "$QDX_CALL")
  if [[ "$got" != "$2" ]]; then
    echo "FAIL for input: $1"
    echo "  expected: $2"
    echo "  got:      $got"
    fail=1
  fi
}

expect 'no_such_command {}' '{"err":"Command no_such_command not found"}'
expect '#7 Mail_call' '{"id":"7","err":"Command Mail_call not found"}'
expect 'spellcheck_configure {"enabled": true, "languages": []}' \
  '{"err":"current webview is not a WebviewWindow"}'
expect 'spellcheck_configure @AQID' \
  '{"err":"current webview is not a WebviewWindow"}'
expect 'spellcheck_configure not json' '{"err":"qdx-call: invalid JSON payload"}'
# An error object keeps its keys in the order written.
expect 'ews_http {"request":{"url":"https://localhost:444/","method":"GET"}}' \
  '{"err":{"status":400,"kind":"bad","message":"Port nicht erlaubt"}}'
expect $'#a clear_temp_files @AQID x-file-name=a.txt\n#b clear_temp_files' \
  $'{"id":"a","ok":null}\n{"id":"b","ok":null}'
expect 'dictation_local_status {}' '{"ok":{"supported":true,"ready":false,"sizeMb":57}}'
expect 'dictation_local_download {}' '{"err":"Server nicht erreichbar"}'

for d in quendarimox-anhaenge quendarimox-ausschnitt quendarimox-bearbeiten; do
  if [[ -e "$base/$d/sub/file.txt" ]]; then
    echo "FAIL: $d/sub/file.txt survived clear_temp_files"
    fail=1
  fi
done
if [[ ! -e "$base/quendarimox-ziehen/sub/file.txt" ]]; then
  echo "FAIL: clear_temp_files removed the drag-out folder"
  fail=1
fi

# Every command of the table finds the states the program manages. Rows
# with whole arguments must get past their readers too; the others run
# with {} and may stop at their first argument.
declare -A full=(
  [mail_window_remember]='{"on":false}'
  [mail_window_restore]='{"host":"h"}'
  [launch_read]='{"index":0}'
)
names=$("$QDX_CALL" --commands)
[[ $(wc -l <<<"$names") -ge 20 ]] || { echo "FAIL: --commands listed too little: $names"; fail=1; }
for name in $names; do
  payload=${full[$name]:-'{}'}
  got=$(printf '%s %s\n' "$name" "$payload" | DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent timeout 60 "$QDX_CALL")
  if [[ "$got" == *"state not managed"* || -z "$got" ]]; then
    echo "FAIL: $name $payload answered: $got"
    fail=1
  fi
  if [[ -n "${full[$name]:-}" && "$got" == *"invalid args"* ]]; then
    echo "FAIL: $name $payload did not pass its readers: $got"
    fail=1
  fi
done
expect 'mail_window_remember {"on":false}' '{"ok":null}'

# The desktop commands through the real table; the policy file only inside
# a private mount namespace with an overlay over /etc.
expect 'desktop_info' '{"ok":{"os":"linux","bundle":null}}'
expect 'quick_actions_set {"labels": ["a", "b", "c"]}' '{"err":"Beschriftungen ungültig"}'
expect 'default_mail_mapi {"action": "x"}' '{"err":"nicht unterstützt"}'
if [[ $(id -u) == 0 ]] && unshare -m true 2>/dev/null; then
  mkdir -p "$tmp/upper" "$tmp/work"
  got=$(unshare -m bash -c '
    mount --make-rprivate / &&
    mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/upper,workdir=$1/work" /etc &&
    mkdir -p /etc/quendarimox && printf "{\"a\":1}" >/etc/quendarimox/richtlinie.json &&
    chmod 644 /etc/quendarimox/richtlinie.json && echo read_policy_file | "$2"' _ "$tmp" "$QDX_CALL")
  want='{"ok":"{\"a\":1}"}'
  [[ "$got" == "$want" ]] || { echo "FAIL: read_policy_file in the namespace: $got"; fail=1; }
else
  echo "no root or mount namespace: policy file through the table not tested"
  skip=1
fi

# Empty input: nothing to answer, exit 0 at once.
out=$("$QDX_CALL" </dev/null)
[[ -z "$out" ]] || { echo "FAIL: output for empty input: $out"; fail=1; }

[[ $fail == 0 && ${skip:-0} == 1 ]] && exit 77
exit "$fail"
