#!/usr/bin/env bash
# IMAP session-layer benchmark against a private Dovecot on loopback: pooled
# routes, session opening, quiet IDLE wake-ups and IDLE push, set against a
# bare TLS client.
# Builds nothing; see bench/README.md.
#   mail_bench.sh BUILD_DIR [mail_bench options ...]
# Needs root (Dovecot's mail runs as uid 65534) and dovecot installed.
# Environment: BENCH_RAW (file for the per-call figures, TSV).
set -u

usage() { echo "usage: $0 BUILD_DIR [mail_bench options]" >&2; exit 2; }
[ $# -ge 1 ] || usage
build=$(cd "$1" 2>/dev/null && pwd) || { echo "no build folder: $1" >&2; exit 2; }
shift
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
peers=$here/../tests/peers
bench_bin=$build/bench/mail_bench
call_bin=$build/qdx-call
for b in "$bench_bin" "$call_bin"; do
  [ -x "$b" ] || { echo "missing $b: build it with ninja -C $build mail-benchmarks" >&2; exit 2; }
done
[ "$(id -u)" -eq 0 ] || { echo "needs root (Dovecot runs mail as uid 65534)" >&2; exit 2; }
command -v dovecot >/dev/null || { echo "dovecot is not installed (tools/install-deps.sh)" >&2; exit 2; }

tmp=$(mktemp -d)
chmod 755 "$tmp"  # uid 65534 must reach the mail homes inside
dir=$tmp/dovecot
export HOME=$tmp/home XDG_CACHE_HOME=$tmp/cache XDG_CONFIG_HOME=$tmp/config \
  XDG_DATA_HOME=$tmp/data XDG_RUNTIME_DIR=$tmp/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

bench_pid="" dovecot_pids=""
cleanup() {
  if [ -n "$bench_pid" ] && kill -0 "$bench_pid" 2>/dev/null; then
    kill "$bench_pid" 2>/dev/null
    wait "$bench_pid" 2>/dev/null
  fi
  bash "$peers/dovecot.sh" stop "$dir" >/dev/null 2>&1
  # dovecot.sh stops the masters by PID; make sure they are gone.
  local p
  for p in $dovecot_pids; do
    kill -0 "$p" 2>/dev/null && kill -KILL "$p" 2>/dev/null
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bash "$peers/dovecot.sh" start "$dir" || { echo "dovecot.sh start failed" >&2; exit 1; }
# shellcheck disable=SC1091
. "$dir/env"
dovecot_pids="$DOVECOT_PID $DOVECOT_REDUCED_PID"
export SSL_CERT_FILE=$CA_FILE

echo "Dovecot $(dovecot --version 2>/dev/null | head -n1), IMAPS on $IMAP_HOST:$IMAPS_PORT"
raw_args=()
[ -n "${BENCH_RAW:-}" ] && raw_args=(--raw "$BENCH_RAW")
# bob's password is stored in plain text, alice's and dora's as SHA512-CRYPT:
# opening is measured for each, routes and pushes on bob. The quiet IDLE part
# watches every login on both server names, over TLS and STARTTLS.
"$bench_bin" --host "$IMAP_HOST" --alt-host "$TLS_HOST" --port "$IMAPS_PORT" --starttls-port "$IMAP_PORT" \
  --account "$BOB_USER:$BOB_PASS" --account "$ALICE_USER:$ALICE_PASS" --account "$DORA_USER:$DORA_PASS" \
  --qdx-call "$call_bin" "${raw_args[@]}" "$@" &
bench_pid=$!
wait "$bench_pid"
rc=$?
bench_pid=""
exit "$rc"
