#!/usr/bin/env bash
# The reading routes at their sizes against a private Dovecot on loopback,
# and the MIME decoders' throughput. Builds nothing; see bench/README.md.
#   reading_bench.sh BUILD_DIR [reading_bench options, e.g. --runs 9]
# Needs root (Dovecot's mail runs as uid 65534) and dovecot installed.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bench_name=reading_bench
# shellcheck source=bench_peer.sh
. "$here/bench_peer.sh" "$@"
shift

# A user of its own (rawlog on, which costs the server a little per line).
eval "$(bash "$peers/dovecot.sh" user "$dir" reader | sed 's/^/R_/')"
echo "Dovecot $(dovecot --version 2>/dev/null | head -n1), IMAPS on $IMAP_HOST:$IMAPS_PORT"
run_bench --host "$IMAP_HOST" --port "$IMAPS_PORT" --user "$R_USER" --pass "$R_PASS" \
  --seed "bash $peers/dovecot.sh seed $dir $R_USER" "$@"
