#!/usr/bin/env bash
# Runs a command on a private X display (Xvfb) with a private session bus,
# unless a display is already there. Stops the server by PID afterwards.
#   with-display.sh COMMAND [ARGS...]
#   with-display.sh --check     exit 1 when no display can be had
# Without Xvfb or dbus-run-session, which tools/install-deps.sh installs, the
# command fails: exit 1.
set -u

missing=""
command -v dbus-run-session >/dev/null || missing="dbus-run-session"
if [ -z "${QDX_USE_DISPLAY:-}" ] || [ -z "${DISPLAY:-}" ]; then
  command -v Xvfb >/dev/null || missing="$missing Xvfb"
fi
if [ -n "$missing" ]; then
  echo "no display server here (missing: ${missing# }; tools/install-deps.sh installs them)"
  exit 1
fi
[ "${1:-}" = "--check" ] && exit 0

if [ -n "${QDX_USE_DISPLAY:-}" ] && [ -n "${DISPLAY:-}" ]; then
  exec dbus-run-session -- "$@"
fi

tmp=$(mktemp -d)
exec 3> "$tmp/displayfd"
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp -nolisten unix >/dev/null 2>"$tmp/xvfb.log" &
xvfb_pid=$!
exec 3>&-
cleanup() {
  kill "$xvfb_pid" 2>/dev/null
  wait "$xvfb_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

for _ in $(seq 1 100); do
  [ -s "$tmp/displayfd" ] && break
  sleep 0.05
done
num=$(tr -dc '0-9' < "$tmp/displayfd")
if [ -z "$num" ]; then
  echo "Xvfb did not start:" >&2
  cat "$tmp/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$num"
unset WAYLAND_DISPLAY
dbus-run-session -- "$@"
