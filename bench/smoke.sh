#!/usr/bin/env bash
# Starts one benchmark once at a tiny size, so that a benchmark that no
# longer runs fails the tests (CTest's bench.smoke.* entries). A smoke run
# is no timing: its figures mean nothing, only that the bench got through.
#   bench/smoke.sh BUILD_DIR NAME
# Exits 77 (skipped, which fails CI) when the machine lacks what the bench
# needs (root for Dovecot and namespaces).
set -uo pipefail
[ $# -eq 2 ] || { echo "usage: $0 BUILD_DIR NAME" >&2; exit 2; }
build=$(cd "$1" 2>/dev/null && pwd) || { echo "no build folder: $1" >&2; exit 2; }
name=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
display=(bash "$here/../tests/peers/with-display.sh")

needs_root() {
  [ "$(id -u)" -eq 0 ] || { echo "$name needs root"; exit 77; }
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_CACHE_HOME=$work/cache XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
mkdir -p "$HOME"

case $name in
  startup_bench)
    BENCH_WARMUP=0 BENCH_SECOND_RUNS=0 bash "$here/startup_bench.sh" "$build" 1 ;;
  desktop_bench)
    "${display[@]}" "$build/bench/desktop_bench" "$build/torvik-mail" 1 ;;
  window_query_bench)
    "${display[@]}" "$build/bench/window_query_bench" 1 ;;
  json_body_bench)
    "${display[@]}" "$build/bench/json_body_bench" 1000 1 ;;
  default_mail_bench)
    "$build/bench/default_mail_bench" 1 ;;
  mime_bench)
    "$build/bench/mime_bench" 1 ;;
  json_text_bench)
    "$build/bench/json_text_bench" 1 ;;
  http_fetch_bench)
    "$build/bench/http_fetch_bench" 1 1 ;;
  import_bench)
    "$build/bench/import_bench" 1 1 ;;
  attachment_open_bench)
    "$build/bench/attachment_open_bench" "$build/qdx-call" 1 1 ;;
  dictation_bench)
    # The program's side only: whisper-cli, the baseline, is a build of its
    # own that the bench script makes.
    "$build/bench/dictation_bench" prepare "$work/d" 1 && "$build/bench/dictation_bench" run "$work/d" ;;
  smtp_bench)
    bash "$here/smtp_bench.sh" "$build" 1 1 ;;
  trust_bench)
    needs_root
    "$build/bench/trust_bench" 1 ;;
  mail_bench)
    needs_root
    bash "$here/mail_bench.sh" "$build" --calls 20 --opens 2 --pushes 2 --watchers 2 --quiet 1 --pipe-calls 20 ;;
  sync_bench)
    needs_root
    BENCH_WARM=0 bash "$here/sync_bench.sh" "$build" --count 600 --pairs 1 ;;
  folders_bench)
    needs_root
    BENCH_TOP=2 BENCH_CHILDREN=3 bash "$here/folders_bench.sh" "$build" --runs 1 --fallback-runs 1 ;;
  reading_bench)
    needs_root
    bash "$here/reading_bench.sh" "$build" --runs 1 --rounds 1 --huge-mib 30 ;;
  literal_bench)
    needs_root
    bash "$here/literal_bench.sh" "$build" --runs 1 --mib 1 ;;
  pop3_bench)
    needs_root
    bash "$here/pop3_bench.sh" "$build" --pairs 1 ;;
  moveall_bench)
    needs_root
    bash "$here/moveall_bench.sh" "$build" --count 50 ;;
  *)
    echo "no smoke run for $name" >&2
    exit 2 ;;
esac
