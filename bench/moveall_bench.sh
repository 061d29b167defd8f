#!/usr/bin/env bash
# moveall on one huge folder against a private Dovecot on loopback, set
# against a bare client sending the same commands (bench/moveall_bench.py).
# Builds nothing; see bench/README.md.
#   moveall_bench.sh BUILD_DIR [--count N] [--modes move,copy] [--sides route,bare]
# move: the server's MOVE; copy: the NOMOVE listener (UID COPY, UID STORE,
# UID EXPUNGE). Each side of each mode gets a user of its own without
# Dovecot's quota plugin (see tests/peers/dovecot.sh user), seeded with
# --count messages (default 200,000; a million take about a minute and 4 GB).
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bench_path=qdx-call
# shellcheck source=bench_peer.sh
. "$here/bench_peer.sh" "$@"
shift
usage() { echo "usage: $0 BUILD_DIR [--count N] [--modes move,copy] [--sides route,bare]" >&2; exit 2; }
count=200000 modes=move,copy sides=route,bare
while [ $# -gt 0 ]; do
  case $1 in
    --count) count=$2; shift 2 ;;
    --modes) modes=$2; shift 2 ;;
    --sides) sides=$2; shift 2 ;;
    *) usage ;;
  esac
done
echo "Dovecot $(dovecot --version 2>/dev/null | head -n1); $count messages per folder"
seeding='{"folders": [{"path": "INBOX", "generate": {"count": '"$count"'}}, {"path": "Ziel", "messages": []}]}'

# One qdx-call with the given mail_call lines; prints "SECONDS PEAK_KB" and
# leaves its answers in $tmp/answer.
timed_call() {  # timed_call LINE...
  printf '%s\n' "$@" | /usr/bin/time -f '%e %M' -o "$tmp/time" "$bench_bin" >"$tmp/answer" 2>"$tmp/err"
  cat "$tmp/time"
}

fail=0
for mode in ${modes//,/ }; do
  case $mode in
    move) host=$TLS_HOST port=$IMAPS_PORT ;;
    copy) host=$NOMOVE_HOST port=$NOMOVE_PORT ;;
    *) usage ;;
  esac
  for side in ${sides//,/ }; do
    name=mv$side$mode
    eval "$(bash "$peers/dovecot.sh" user "$dir" "$name" / noquota | sed 's/^/U_/')"
    t0=$(date +%s)
    echo "$seeding" | bash "$peers/dovecot.sh" seed "$dir" "$U_USER" - >/dev/null || { echo "seeding failed" >&2; exit 1; }
    echo "$mode/$side: seeded in $(( $(date +%s) - t0 )) s"
    account=$(printf '{"user":"%s","pass":"%s","imap":{"host":"%s","port":%s,"secure":true},"smtp":{"host":"%s","port":465,"secure":true}}' \
      "$U_USER" "$U_PASS" "$host" "$port" "$host")
    if [ "$side" = route ]; then
      # The same process doing one route that logs in and sends nothing:
      # the RSS the moveall route adds to.
      base=$(timed_call "mail_call {\"route\":\"capabilities\",\"body\":{},\"account\":$account}")
      got=$(timed_call "mail_call {\"route\":\"moveall\",\"body\":{\"path\":\"INBOX\",\"destination\":\"Ziel\"},\"account\":$account}")
      answer=$(cat "$tmp/answer")
      read -r secs peak <<<"$got"
      read -r _ base_peak <<<"$base"
      echo "$mode/route: $secs s, peak RSS $((peak / 1024)) MiB, over the idle route $(( (peak - base_peak) / 1024 )) MiB; $answer"
      [[ $answer == *"\"count\":$count"* ]] || fail=1
    else
      secs=$(python3 "$here/moveall_bench.py" "$host" "$port" "$U_USER" "$U_PASS" "$mode") || fail=1
      echo "$mode/bare: $secs s"
    fi
    counts=$(python3 "$here/moveall_bench.py" "$host" "$port" "$U_USER" "$U_PASS" status | tr '\n' ' ')
    echo "$mode/$side: after: $counts"
    [ "$counts" = "INBOX 0 Ziel $count " ] || fail=1
    rm -rf "$U_MAILDIR"  # 4 GB a million
  done
done
exit $fail
