#!/usr/bin/env bash
# The screenshot commands through the real command table: the raw answer
# form, nothing captured as an empty body, and a cancel of a waiting tool.
# The tool is a script on PATH; there is no session bus, so no portal.
set -euo pipefail

. "$(dirname "$0")/qdx_call_home.sh"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-bus" PATH="$tmp/bin:$PATH"
unset XDG_CURRENT_DESKTOP
mkdir -p "$tmp/bin"

tool() {  # tool BODY: gnome-screenshot runs BODY with $out its output file
  printf '#!/bin/sh\nfor out; do :; done\n%s\n' "$1" >"$tmp/bin/gnome-screenshot"
  chmod +x "$tmp/bin/gnome-screenshot"
}

check() {  # check WHAT GOT WANT
  if [[ "$2" != "$3" ]]; then
    echo "FAIL: $1"
    echo "  expected: $3"
    echo "  got:      $2"
    fail=1
  fi
}

tool "printf '\\211PNG' >\"\$out\""
check "image" "$(echo 'snip_system {"mode":"area"}' | "$QDX_CALL")" '{"bytes":"iVBORw=="}'
tool 'exit 0'
check "nothing captured" "$(echo 'snip_system {"mode":"area"}' | "$QDX_CALL")" '{"bytes":""}'
tool 'exit 2'
check "tool failed" "$(echo 'snip_system {"mode":"area"}' | "$QDX_CALL")" '{"err":"failed"}'

tool "touch '$tmp/started'; sleep 300"
start=$SECONDS
# Answers come in completion order. The second call and the cancel go in
# once the tool runs (on a busy machine the program may start later than
# any pause); the guard ends a run whose cancel did not work.
got=$({ echo '#1 snip_system {"mode":"area"}'; for _ in $(seq 2400); do [[ -e $tmp/started ]] && break; sleep 0.05; done
  echo '#2 snip_system {"mode":"area"}'; sleep 0.3; echo '#3 snip_cancel'; } | timeout 120 "$QDX_CALL" | sort) || true
check "busy, cancel" "$got" $'{"id":"1","bytes":""}\n{"id":"2","err":"busy"}\n{"id":"3","ok":null}'
(( SECONDS - start < 120 )) || { echo "FAIL: the cancel took $((SECONDS - start)) s"; fail=1; }
left=$(find "$XDG_CACHE_HOME" -name 'qdx-ausschnitt-*' | wc -l)
check "files left in the screenshot folder" "$left" 0

exit "$fail"
