#!/usr/bin/env bash
# The real program under Xvfb: start-up, the embedded page's bridge checks,
# the start-up clean-up, the second-start hand-over and the install mode's
# argument test.
set -u
: "${QDX_BIN:?path of the program}"
: "${QDX_PEERS:?folder of the peer scripts}"

bash "$QDX_PEERS/with-display.sh" --check || exit 1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
check() { # name condition...
  local name=$1; shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fail=1; fi
}

# Install mode: argv[1] only, the user test first.
out=$("$QDX_BIN" --qdx-install-update 2>&1 >/dev/null); code=$?
if [ "$(id -u)" -eq 0 ]; then
  check "install mode without package" [ "$out" = "Quendarimox.app-Update: kein Paket angegeben" -a $code -eq 1 ]
  if command -v setpriv >/dev/null; then
    out=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$QDX_BIN" --qdx-install-update /x.deb 2>&1 >/dev/null); code=$?
    check "install mode as a normal user" [ "$out" = "Quendarimox.app-Update: nur über pkexec" -a $code -eq 1 ]
  else
    check "setpriv (util-linux) for install mode as a normal user" false
  fi
else
  check "install mode as a normal user" [ "$out" = "Quendarimox.app-Update: nur über pkexec" -a $code -eq 1 ]
fi

cat > "$work/inner.sh" <<'INNER'
set -u
work=$1
export HOME="$work/home" XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
mkdir -p "$HOME" "$XDG_CACHE_HOME/quendarimox.app/quendarimox-anhaenge" "$XDG_DATA_HOME/app.quendarimox.desktop"
touch "$XDG_CACHE_HOME/quendarimox.app/quendarimox-anhaenge/alt.pdf"
chmod 755 "$XDG_DATA_HOME/app.quendarimox.desktop"
QDX_DEBUG_CONSOLE=1 "$QDX_BIN" > "$work/out.log" 2> "$work/err.log" &
pid=$!
for _ in $(seq 1 600); do
  grep -q "QDX-CHECK" "$work/err.log" 2>/dev/null && break
  kill -0 $pid 2>/dev/null || break
  sleep 0.1
done
# WebKit writes the page's console to standard error.
grep -o 'QDX-CHECK .*' "$work/err.log" | head -1 | sed 's/^QDX-CHECK //' > "$work/check.json"
cp /proc/$pid/maps "$work/maps" 2>/dev/null
stat -c %a "$XDG_DATA_HOME/app.quendarimox.desktop" > "$work/datamode"
[ -e "$XDG_CACHE_HOME/quendarimox.app/quendarimox-anhaenge/alt.pdf" ] && echo yes > "$work/leftover"
start=$(date +%s%N)
# A start with a request does not wait for an older instance to end.
timeout 20 "$QDX_BIN" "mailto:anna@example.test" > /dev/null 2>&1
echo $? > "$work/second.code"
echo $(( ($(date +%s%N) - start) / 1000000 )) > "$work/second.ms"
kill -0 $pid 2>/dev/null && echo yes > "$work/first.alive"
kill $pid 2>/dev/null
wait $pid 2>/dev/null
INNER
QDX_BIN="$QDX_BIN" bash "$QDX_PEERS/with-display.sh" bash "$work/inner.sh" "$work" 2>/dev/null

check "page reported its checks" [ -s "$work/check.json" ]
if [ -s "$work/check.json" ]; then
  /usr/bin/python3 - "$work/check.json" <<'PY' || fail=1
import json, sys
r = {x["name"]: x for x in json.load(open(sys.argv[1]))}
want = {
    "name": (True, "quendarimox.app"),
    "version": (True, "0.25.6"),
    "spellcheck": (True, None),
    "missing-key": (False, "invalid args `enabled` for command `spellcheck_configure`: "
                           "command spellcheck_configure missing required key enabled"),
    "unknown": (False, "Command Mail_call not found"),
    "acl": (False, "Command plugin:window|set_title not allowed by ACL"),
    "event": (True, {"n": 1, "text": "Grüße"}),
}
bad = 0
for k, (ok, value) in want.items():
    got = r.get(k)
    good = got is not None and got["ok"] == ok and got["value"] == value
    print(("ok   " if good else "FAIL ") + "bridge " + k + ("" if good else f": {got}"))
    bad |= not good
sys.exit(bad)
PY
fi
# What a start without a transfer never uses is not loaded: libcurl and the
# TLS, SSH and LDAP libraries behind it cost megabytes.
no_curl_at_start() { [ -s "$work/maps" ] && ! grep -qE '/lib(curl|gnutls)\.so' "$work/maps"; }
check "no libcurl or GnuTLS loaded at start" no_curl_at_start
# Exported symbols of our own cost every start their pages and look-ups.
check "the program exports none of its own symbols" [ "$(nm -D --defined-only "$QDX_BIN" | grep -c ' _ZN3qdx')" = 0 ]
check "attachment folder cleaned at start" [ ! -e "$work/leftover" ]
check "data folder mode 0700" [ "$(cat "$work/datamode" 2>/dev/null)" = "700" ]
check "second start exits 0" [ "$(cat "$work/second.code" 2>/dev/null)" = "0" ]
check "first instance keeps running" [ -e "$work/first.alive" ]
echo "second-start hand-over: $(cat "$work/second.ms" 2>/dev/null) ms"
[ $fail -eq 0 ] || { echo "--- stderr of the program"; cat "$work/err.log" 2>/dev/null | tail -20; }
exit $fail
