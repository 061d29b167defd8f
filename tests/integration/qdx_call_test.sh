#!/usr/bin/env bash
# qdx-call against the real command table: unknown names, argument errors,
# raw payloads (also from a file), ids, clear_temp_files inside a private
# cache folder, and opening and local editing with a recording opener.
set -euo pipefail

. "$(dirname "$0")/qdx_call_home.sh"
export XDG_CONFIG_HOME="$tmp/config"
# The speech model's host is a closed loopback port: no call here leaves
# the machine.
export QDX_DICTATION_MODEL_URL="https://127.0.0.1:1/ggml-base-q5_1.bin"

base="$XDG_CACHE_HOME/quendarimox.app"
for d in quendarimox-anhaenge quendarimox-ausschnitt quendarimox-bearbeiten quendarimox-ziehen; do
  mkdir -p "$base/$d/sub"
  echo data >"$base/$d/sub/file.txt"
done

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
# The text's own repeated key, which its parsed value no longer shows.
expect 'ews_http {"request":{"url":"https://localhost/","method":"GET","method":"POST"}}' \
  '{"err":"invalid args `request` for command `ews_http`: duplicate field `method`"}'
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
# Not packaged: no silent update, and no look at the network for one.
expect 'linux_silent_update_available' '{"ok":false}'
expect 'linux_silent_update' '{"err":"keine Paket-Installation"}'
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

# Raw bodies read from a file, and the local-editing commands, with the
# real opener: a recorder is the default program in the private XDG folders.
mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >>"%s"\n' "$tmp/launched" >"$tmp/record.sh"
chmod +x "$tmp/record.sh"
printf '[Desktop Entry]\nType=Application\nName=Recorder\nExec=%s %%f\nMimeType=text/plain;\n' "$tmp/record.sh" \
  >"$XDG_DATA_HOME/applications/recorder.desktop"
printf '[Default Applications]\ntext/plain=recorder.desktop\n' >"$XDG_CONFIG_HOME/mimeapps.list"
launched() {  # launched N: the recorder's lines once there are N (5 s at most)
  for _ in $(seq 100); do
    [[ -f "$tmp/launched" && $(wc -l <"$tmp/launched") -ge $1 ]] && break
    sleep 0.05
  done
  cat "$tmp/launched" 2>/dev/null
}
ok_text() { sed -n 's/^{"ok":"\(.*\)"}$/\1/p' <<<"$1"; }
calls() { printf '%s\n' "$@" | GIO_USE_VFS=local "$QDX_CALL"; }

printf 'Inhalt\n' >"$tmp/body.txt"
got=$(calls "open_attachment @<$tmp/body.txt x-file-name=notiz%20A.txt")
copy=$(ok_text "$got")
if [[ "$copy" != "$base/quendarimox-anhaenge/"*"/notiz A.txt" || "$(cat "$copy" 2>/dev/null)" != Inhalt ]]; then
  echo "FAIL: open_attachment @<FILE answered: $got"
  fail=1
fi
expect "open_attachment @<$tmp/none.txt x-file-name=a.txt" \
  "{\"err\":\"qdx-call: cannot read $tmp/none.txt: No such file or directory\"}"
expect "open_attachment @<$tmp/body.txt x-file-name=setup.exe" '{"err":"blocked"}'

got=$(calls 'local_edit_open {"name":"Brief: 1.txt","bytes":[104,105]}')
edit=$(ok_text "$got")
if [[ "$edit" != "$base/quendarimox-bearbeiten/"*"/Brief_ 1.txt" || "$(cat "$edit" 2>/dev/null)" != hi ]]; then
  echo "FAIL: local_edit_open answered: $got"
  fail=1
fi
if [[ "$(launched 2)" != "$copy"$'\n'"$edit" ]]; then
  echo "FAIL: the recorder was started with: $(launched 2)"
  fail=1
fi
expect 'local_edit_open {"name":"tool.sh","bytes":[]}' '{"err":"blocked"}'
touch -d @1700000000.25 "$edit"
expect "local_edit_read {\"path\":\"$edit\",\"withBytes\":true}" '{"ok":{"bytes":[104,105],"modified":1700000000250}}'
expect "local_edit_done {\"path\":\"$edit\"}" '{"ok":null}'
[[ ! -e "$(dirname "$edit")" ]] || { echo "FAIL: local_edit_done left $(dirname "$edit")"; fail=1; }
expect "local_edit_read {\"path\":\"$edit\",\"withBytes\":false}" '{"err":"No such file or directory (os error 2)"}'

# Empty input: nothing to answer, exit 0 at once.
out=$("$QDX_CALL" </dev/null)
[[ -z "$out" ]] || { echo "FAIL: output for empty input: $out"; fail=1; }

[[ $fail == 0 && ${skip:-0} == 1 ]] && exit 77
exit "$fail"
