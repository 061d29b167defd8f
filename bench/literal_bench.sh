#!/usr/bin/env bash
# One large message (50 MiB by default) fetched over TLS from a private
# Dovecot on loopback: through the IMAP client into memory and through a body
# sink into a file in the app cache folder, set against a bare OpenSSL client
# doing the same. Builds nothing; see bench/README.md.
#   literal_bench.sh BUILD_DIR [literal_bench options, e.g. --runs 7 --mib 50]
# Needs root (Dovecot's mail runs as uid 65534) and dovecot installed.
set -u

[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [literal_bench options]" >&2; exit 2; }
build=$(cd "$1" 2>/dev/null && pwd) || { echo "no build folder: $1" >&2; exit 2; }
shift
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
peers=$here/../tests/peers
bench_bin=$build/bench/literal_bench
[ -x "$bench_bin" ] || { echo "missing $bench_bin: build it with ninja -C $build mail-benchmarks" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "needs root (Dovecot runs mail as uid 65534)" >&2; exit 2; }
command -v dovecot >/dev/null || { echo "dovecot is not installed (tools/install-deps.sh)" >&2; exit 2; }

tmp=$(mktemp -d)
chmod 755 "$tmp"  # uid 65534 must reach the mail homes inside
dir=$tmp/dovecot
export HOME=$tmp/home XDG_CACHE_HOME=$tmp/cache XDG_CONFIG_HOME=$tmp/config \
  XDG_DATA_HOME=$tmp/data XDG_RUNTIME_DIR=$tmp/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

dovecot_pids=""
cleanup() {
  bash "$peers/dovecot.sh" stop "$dir" >/dev/null 2>&1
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
"$bench_bin" --host "$IMAP_HOST" --tls-host "$TLS_HOST" --port "$IMAPS_PORT" \
  --user "$BOB_USER" --pass "$BOB_PASS" "$@"
