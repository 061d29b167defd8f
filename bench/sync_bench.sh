#!/usr/bin/env bash
# Synchronisation routes against a private Dovecot on loopback, set against
# a bare TLS client sending the same IMAP commands (bench/sync_bench.cpp).
# Builds nothing; see bench/README.md.
#   sync_bench.sh BUILD_DIR [--pairs N] [--count N] [--steps first,same,ids,sizes]
# --count seeds that many messages (default 10,000); a million take about
# two minutes to seed and index, and need some 4 GB of disk.
# Needs root (Dovecot's mail runs as uid 65534) and dovecot installed.
# BENCH_BEFORE=BIN: a sync_bench built from an earlier state runs against
# the same seeded folder, BENCH_ROUNDS times (default 3) each, alternating
# with this one, which goes first in odd rounds: before and after in one run.
# A first run right after seeding is uncounted (BENCH_WARM=0 skips it): in
# the first process after seeding, the route's unchanged delta took four to
# five times its later time on every pair (100,000 messages).
set -u

usage() { echo "usage: $0 BUILD_DIR [--pairs N] [--count N] [--steps a,b]" >&2; exit 2; }
[ $# -ge 1 ] || usage
build=$(cd "$1" 2>/dev/null && pwd) || { echo "no build folder: $1" >&2; exit 2; }
shift
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
peers=$here/../tests/peers
bench_bin=$build/bench/sync_bench
[ -x "$bench_bin" ] || { echo "missing $bench_bin: build it with ninja -C $build mail-benchmarks" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "needs root (Dovecot runs mail as uid 65534)" >&2; exit 2; }
command -v dovecot >/dev/null || { echo "dovecot is not installed (tools/install-deps.sh)" >&2; exit 2; }

tmp=$(mktemp -d)
chmod 755 "$tmp"  # uid 65534 must reach the mail homes inside
dir=$tmp/dovecot
export HOME=$tmp/home XDG_CACHE_HOME=$tmp/cache XDG_CONFIG_HOME=$tmp/config XDG_DATA_HOME=$tmp/data
mkdir -p "$HOME"
cleanup() {
  bash "$peers/dovecot.sh" stop "$dir" >/dev/null 2>&1
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bash "$peers/dovecot.sh" start "$dir" >/dev/null || { echo "dovecot.sh start failed" >&2; exit 1; }
# shellcheck disable=SC1091
. "$dir/env"
export SSL_CERT_FILE=$CA_FILE
eval "$(bash "$peers/dovecot.sh" user "$dir" syncbench | sed 's/^/BENCH_/')"
count=10000
args=("$@")
for ((i = 0; i + 1 < ${#args[@]}; i++)); do [ "${args[i]}" = --count ] && count=${args[i+1]}; done
seeding='{"folders": [{"path": "INBOX", "generate": {"count": '"$count"',
  "body": "Hallo {n},\r\nhier ist der Text der Nachricht.\r\n\r\n> zitiert\r\n-- \r\nSignatur\r\n"}}]}'
t0=$(date +%s%N)
echo "$seeding" | bash "$peers/dovecot.sh" seed "$dir" "$BENCH_USER" - >/dev/null || { echo "seeding failed" >&2; exit 1; }
echo "Dovecot $(dovecot --version 2>/dev/null | head -n1); $count messages seeded in $(( ($(date +%s%N) - t0) / 1000000 )) ms"
run() {
  "$1" --host "$TLS_HOST" --port "$IMAPS_PORT" --user "$BENCH_USER" --pass "$BENCH_PASS" \
    --rawlog "bash $peers/dovecot.sh rawlog $dir $BENCH_USER" "${@:2}"
}
if [ "${BENCH_WARM:-1}" != 0 ]; then
  run "$bench_bin" "$@" --pairs 1 >/dev/null || { echo "the warm-up run failed" >&2; exit 1; }
fi
if [ -z "${BENCH_BEFORE:-}" ]; then
  run "$bench_bin" "$@"
  exit
fi
[ -x "$BENCH_BEFORE" ] || { echo "BENCH_BEFORE is no program: $BENCH_BEFORE" >&2; exit 2; }
status=0
for ((r = 1; r <= ${BENCH_ROUNDS:-3}; r++)); do
  order=("$bench_bin" "$BENCH_BEFORE")
  [ $((r % 2)) -eq 0 ] && order=("$BENCH_BEFORE" "$bench_bin")
  for b in "${order[@]}"; do
    if [ "$b" = "$bench_bin" ]; then echo "-- round $r: after ($b)"; else echo "-- round $r: before ($b)"; fi
    run "$b" "$@" || status=1
  done
done
exit $status
