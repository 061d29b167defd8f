#!/usr/bin/env bash
# "--minimized" hides the main window only while a tray host is registered;
# the icon waits for a host that appears later.
set -u
: "${QDX_BIN:?}" "${QDX_PEERS:?}"
bash "$QDX_PEERS/with-display.sh" --check || exit 1
command -v xwininfo >/dev/null || { echo "FAIL: needs xwininfo (x11-utils, tools/install-deps.sh) to see the window"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat > "$work/inner.sh" <<'INNER'
set -u
work=$1 peers=$2
export HOME="$work/home" XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$work/data"
mkdir -p "$HOME"
map_state() { # waits for the page, then prints the main window's map state
  local log=$1
  for _ in $(seq 1 300); do
    grep -q "QDX-CHECK" "$log" 2>/dev/null && break
    sleep 0.1
  done
  xwininfo -root -tree 2>/dev/null | grep -q '"Quendarimox.app"' || { echo none; return; }
  xwininfo -name "Quendarimox.app" 2>/dev/null | sed -n 's/.*Map State: //p' | head -1
}
run_case() { # name args...
  local name=$1; shift
  QDX_DEBUG_CONSOLE=1 "$QDX_BIN" "$@" > /dev/null 2> "$work/err.$name" &
  local pid=$!
  echo "$name $(map_state "$work/err.$name")" >> "$work/states"
  kill $pid; wait $pid 2>/dev/null
}
# Without a tray host "--minimized" still shows the window; a panel that
# starts later still gets the icon.
QDX_DEBUG_CONSOLE=1 "$QDX_BIN" --minimized > /dev/null 2> "$work/err.no-host" &
pid=$!
echo "no-host $(map_state "$work/err.no-host")" >> "$work/states"
/usr/bin/python3 "$peers/fake_tray_watcher.py" > "$work/late.out" 2>&1 &
lpid=$!
for _ in $(seq 1 100); do grep -q "^item " "$work/late.out" && break; sleep 0.1; done
grep -q "^item " "$work/late.out" && echo "late-host registered" >> "$work/states"
kill $pid; wait $pid 2>/dev/null
kill $lpid; wait $lpid 2>/dev/null
/usr/bin/python3 "$peers/fake_tray_watcher.py" > "$work/watcher.out" 2>&1 &
wpid=$!
for _ in $(seq 1 50); do grep -q ready "$work/watcher.out" && break; sleep 0.1; done
run_case host-minimized --minimized
run_case host-normal
kill $wpid; wait $wpid 2>/dev/null
INNER
bash "$QDX_PEERS/with-display.sh" bash "$work/inner.sh" "$work" "$QDX_PEERS" 2>/dev/null
cat "$work/states"
fail=0
grep -qx "no-host IsViewable" "$work/states" || { echo "FAIL no tray host: window must show"; fail=1; }
grep -qx "late-host registered" "$work/states" || { echo "FAIL a tray host started later never got the icon"; fail=1; }
grep -qE "^host-minimized (none|IsUnMapped)$" "$work/states" || { echo "FAIL tray host + --minimized: window must stay hidden"; fail=1; }
grep -qx "host-normal IsViewable" "$work/states" || { echo "FAIL tray host without --minimized: window must show"; fail=1; }
exit $fail
