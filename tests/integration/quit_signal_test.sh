#!/usr/bin/env bash
# The real program under Xvfb ended by SIGTERM (a desktop session that
# ends), SIGINT (Ctrl-C) and SIGHUP (a closed terminal): each is a normal
# quit, so it exits with 0 and the exit clean-up removes the attachment and
# screenshot folders.
set -u
: "${QDX_BIN:?path of the program}"
: "${QDX_PEERS:?folder of the peer scripts}"

bash "$QDX_PEERS/with-display.sh" --check || exit 1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat > "$work/inner.sh" <<'INNER'
set -u
work=$1
export HOME="$work/home" XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
mkdir -p "$HOME"
cache="$XDG_CACHE_HOME/quendarimox.app"
for sig in TERM INT HUP; do
  QDX_DEBUG_CONSOLE=1 "$QDX_BIN" > /dev/null 2> "$work/err.$sig" &
  pid=$!
  for _ in $(seq 1 600); do
    grep -q "QDX-CHECK" "$work/err.$sig" 2>/dev/null && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  # What a session leaves there while it runs; the start-up clean-up is over.
  mkdir -p "$cache/quendarimox-anhaenge/1a" "$cache/quendarimox-ausschnitt"
  touch "$cache/quendarimox-anhaenge/1a/brief.pdf" "$cache/quendarimox-ausschnitt/bild.png"
  kill -$sig $pid
  for _ in $(seq 1 150); do
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 $pid 2>/dev/null; then
    kill -KILL $pid
    echo "$sig still-running" >> "$work/results"
  fi
  wait $pid
  code=$?
  left=""
  [ -e "$cache/quendarimox-anhaenge" ] && left="$left anhaenge"
  [ -e "$cache/quendarimox-ausschnitt" ] && left="$left ausschnitt"
  echo "$sig code=$code left=${left# }" >> "$work/results"
done
INNER
QDX_BIN="$QDX_BIN" bash "$QDX_PEERS/with-display.sh" bash "$work/inner.sh" "$work" 2>/dev/null

fail=0
for sig in TERM INT HUP; do
  if grep -qx "$sig code=0 left=" "$work/results" 2>/dev/null; then
    echo "ok   SIG$sig: exit 0, temporary folders removed"
  else
    echo "FAIL SIG$sig: $(grep "^$sig " "$work/results" 2>/dev/null | tr '\n' ' ')"
    fail=1
  fi
done
exit $fail
