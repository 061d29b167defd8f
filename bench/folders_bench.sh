#!/usr/bin/env bash
# The folder routes on a tree of 2,000 folders against a private Dovecot on
# loopback, set against a bare TLS client sending the same LIST and STATUS
# commands. Builds nothing; see bench/README.md.
#   folders_bench.sh BUILD_DIR [folders_bench options ...]
# Needs root (Dovecot's mail runs as uid 65534) and dovecot installed.
# Environment: BENCH_RAW (file for the per-call figures, TSV),
# BENCH_TOP and BENCH_CHILDREN (the tree: top-level folders, folders below
# each; 20 and 99 make 2,000).
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bench_name=folders_bench
# shellcheck source=bench_peer.sh
. "$here/bench_peer.sh" "$@"
shift

top=${BENCH_TOP:-20} children=${BENCH_CHILDREN:-99}
user_vars=$(bash "$peers/dovecot.sh" user "$dir" tree) || { echo "could not add the user" >&2; exit 1; }
user=$(sed -n 's/^USER=//p' <<<"$user_vars")
pass=$(sed -n 's/^PASS=//p' <<<"$user_vars")
# Every folder holds two messages, one of them seen.
/usr/bin/python3 - "$top" "$children" <<'PY' >"$tmp/tree.json"
import json, sys
top, children = int(sys.argv[1]), int(sys.argv[2])
msgs = [{"flags": ["\\Seen"]}, {}]
folders = [{"path": "INBOX", "messages": msgs}]
for t in range(top):
    folders.append({"path": "Projekt-%02d" % t, "messages": msgs})
    for c in range(children):
        folders.append({"path": "Projekt-%02d/Teil-%03d" % (t, c), "messages": msgs})
print(json.dumps({"folders": folders}))
PY
t0=$(date +%s%N)
bash "$peers/dovecot.sh" seed "$dir" "$user" "$tmp/tree.json" >/dev/null || { echo "seeding failed" >&2; exit 1; }
echo "Dovecot $(dovecot --version 2>/dev/null | head -n1): $((top * (children + 1))) folders seeded for $user in" \
  "$(( ($(date +%s%N) - t0) / 1000000 )) ms"

raw_args=()
[ -n "${BENCH_RAW:-}" ] && raw_args=(--raw "$BENCH_RAW")
run_bench --host "$IMAP_HOST" --port "$IMAPS_PORT" --fallback-host "$NOLISTSTATUS_HOST" \
  --fallback-port "$NOLISTSTATUS_PORT" --account "$user:$pass" --folders "$((top * (children + 1)))" \
  "${raw_args[@]}" "$@"
