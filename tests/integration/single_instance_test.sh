#!/usr/bin/env bash
# Second starts over the session bus: only the same user may hand a start
# over to the running instance. Uses a bus that lets other users connect.
set -u
: "${QDX_BIN:?}" "${QDX_PEERS:?}"
if [ "$(id -u)" -ne 0 ]; then
  echo "needs root to act as another user; skipped"
  exit 77
fi
command -v setpriv >/dev/null || { echo "FAIL: no setpriv (util-linux) to act as another user"; exit 1; }
bash "$QDX_PEERS/with-display.sh" --check || exit 1
work=$(mktemp -d)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT

cat > "$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF

cat > "$work/inner.sh" <<'INNER'
set -u
work=$1
dbus-daemon --config-file="$work/bus.conf" --nofork --print-pid > "$work/bus.pid" 2>/dev/null &
for _ in $(seq 1 50); do [ -S "$work/bus" ] && break; sleep 0.05; done
chmod 777 "$work/bus"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus"
export HOME="$work/home" XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$work/data"
mkdir -p "$HOME"
# With a request the start does not wait for other instances of the name
# (parallel tests run some).
"$QDX_BIN" mailto:start@example.test > /dev/null 2>&1 &
pid=$!
call() {
  gdbus call --session --dest app.quendarimox.desktop --object-path /app/quendarimox/desktop/SingleInstance \
    --method app.quendarimox.SingleInstance.Forward "['torvik-mail', 'mailto:a@example.test']" "/" 2>&1
}
for _ in $(seq 1 300); do
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner app.quendarimox.desktop 2>/dev/null | grep -q true && break
  sleep 0.1
done
call > "$work/same.out"
export -f call
setpriv --reuid=65534 --regid=65534 --clear-groups bash -c call > "$work/other.out"
kill $pid; wait $pid 2>/dev/null
kill "$(cat "$work/bus.pid")" 2>/dev/null
INNER
QDX_BIN="$QDX_BIN" bash "$QDX_PEERS/with-display.sh" bash "$work/inner.sh" "$work" 2>/dev/null

fail=0
if grep -q "(true,)" "$work/same.out"; then echo "ok   same user hands over"; else echo "FAIL same user: $(cat "$work/same.out")"; fail=1; fi
if grep -q "AccessDenied" "$work/other.out"; then echo "ok   other user refused"; else echo "FAIL other user: $(cat "$work/other.out")"; fail=1; fi
exit $fail
