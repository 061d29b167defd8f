#!/usr/bin/env bash
# Start-up benchmark: the real program against the bare page loader, and
# the second-start hand-over. Builds nothing; see bench/README.md.
#   startup_bench.sh BUILD_DIR [PAIRS]
# Environment: BENCH_RUNS (30 pairs), BENCH_WARMUP (1 per program, not
# counted), BENCH_SECOND_RUNS (10 per kind of second start; 0 skips them),
# BENCH_TIMEOUT (seconds per run, 30), BENCH_RAW (file for the raw figures),
# BENCH_SAME_NAME=1 (run the program under its own name, see below).
set -u

usage() { echo "usage: $0 BUILD_DIR [RUNS]" >&2; exit 2; }
[ $# -ge 1 ] || usage
build=$(cd "$1" 2>/dev/null && pwd) || { echo "no build folder: $1" >&2; exit 2; }
runs=${2:-${BENCH_RUNS:-30}}
warmup=${BENCH_WARMUP:-1}
second_runs=${BENCH_SECOND_RUNS:-10}
limit=${BENCH_TIMEOUT:-30}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
real_bin=$build/torvik-mail
bare_bin=$build/bench/bare_loader
for b in "$real_bin" "$bare_bin"; do
  [ -x "$b" ] || { echo "missing $b: build it with ninja -C $build benchmarks" >&2; exit 2; }
done
case $runs in ''|*[!0-9]*|0) usage ;; esac
case $second_runs in ''|*[!0-9]*) usage ;; esac

# The front end both programs serve: the build's QDX_WEB_DIR, carried in
# both executables as the same compressed table.
web_dir=$(sed -n 's/^QDX_WEB_DIR:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null)
if [ -d "$web_dir" ]; then
  web_desc="$(find "$web_dir" -type f | wc -l) files, $(find "$web_dir" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }') bytes, from $web_dir"
else
  web_desc="unknown (no QDX_WEB_DIR in $build/CMakeCache.txt)"
fi

# One display and one session bus for the whole bench, so that every run
# meets the same X server and the same bus.
if [ -z "${BENCH_INNER:-}" ]; then
  BENCH_INNER=1 exec bash "$here/../tests/peers/with-display.sh" bash "${BASH_SOURCE[0]}" "$build" "$runs"
fi

tmp=$(mktemp -d)
# A start without a request waits while another process of the same name
# and user exists, so any torvik-mail of someone else on this machine (a
# test run, a second helper) would stall the runs by up to 5 s. Started
# through a link of another name, the program does the same /proc scan and
# finds only its own kind. The binary is the same file.
if [ -z "${BENCH_SAME_NAME:-}" ]; then
  ln -s "$real_bin" "$tmp/qdx-bench-real"
  real_bin=$tmp/qdx-bench-real
fi
primary="" primary_drain=""
cleanup() {
  [ -n "$primary" ] && stop_tree "$primary" "$primary_drain"
  rm -rf "$tmp"
}
trap cleanup EXIT
raw=${BENCH_RAW:-$tmp/raw.tsv}
printf 'kind\trun\tcheck_s\tfirst_ipc_s\tui_hwm_kb\ttree_hwm_kb\n' > "$raw"

secs() { awk -v a="${1/,/.}" -v b="${2/,/.}" 'BEGIN { printf "%.3f", b - a }'; }

# The process and all its descendants (the web and network processes).
tree() {
  local p=$1 c
  echo "$p"
  for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do tree "$c"; done
}
hwm() { awk '/^VmHWM:/ { print $2 }' /proc/"$1"/status 2>/dev/null; }

# Stops a process we started and what it started, by PID only.
stop_tree() {
  local p=$1 drain=${2:-} kids k
  kids=$(tree "$p" | tail -n +2)
  kill -TERM "$p" 2>/dev/null
  wait "$p" 2>/dev/null
  # WebKit's helpers end with their parent's socket; make sure of it, but
  # only for PIDs that are still WebKit's (no reused numbers).
  for _ in $(seq 1 40); do
    local left=""
    for k in $kids; do
      [ -r /proc/"$k"/comm ] || continue
      case $(cat /proc/"$k"/comm 2>/dev/null) in WebKit*) ;; *) continue ;; esac
      [ "$(awk '{ print $3 }' /proc/"$k"/stat 2>/dev/null)" = Z ] && continue
      left="$left $k"
    done
    [ -z "$left" ] && break
    sleep 0.05
  done
  for k in $left; do kill -KILL "$k" 2>/dev/null; done
  # The drain ends with the last writer.
  [ -n "$drain" ] && wait "$drain" 2>/dev/null
  return 0
}

# A fresh home for every start, so no run finds caches of the one before.
fresh_env() {
  local d=$1
  mkdir -p "$d"/{home,config,data,cache,state,runtime,tmp}
  chmod 700 "$d/runtime"
  env_args=(HOME="$d/home" XDG_CONFIG_HOME="$d/config" XDG_DATA_HOME="$d/data" XDG_CACHE_HOME="$d/cache"
    XDG_STATE_HOME="$d/state" XDG_RUNTIME_DIR="$d/runtime" TMPDIR="$d/tmp" QDX_DEBUG_CONSOLE=1)
}

# Starts a program and reads its merged output until the page's check line.
# Sets r_check r_first r_ui r_tree r_pid r_drain; leaves the program running.
start_until_check() {
  local bin=$1 d=$2 line t0 t fd
  fresh_env "$d"
  mkfifo "$d/out"
  # Held open for reading and writing, so the program's open never blocks
  # and no late write meets a closed pipe.
  exec {fd}<>"$d/out"
  t0=$EPOCHREALTIME
  env "${env_args[@]}" "$bin" >"$d/out" 2>&1 {fd}<&- &
  r_pid=$!
  r_check="" r_first="" r_ui="" r_tree=""
  local deadline=$((SECONDS + limit)) partial=""
  while :; do
    if IFS= read -r -t 1 -u "$fd" line; then
      # A timeout can cut a line that was arriving; its start is kept.
      line=$partial$line partial=""
      case $line in
        *BENCH-FIRST-IPC*) t=$EPOCHREALTIME; r_first=$(secs "$t0" "$t") ;;
        *QDX-CHECK*) t=$EPOCHREALTIME; r_check=$(secs "$t0" "$t"); break ;;
      esac
      echo "$line" >> "$d/log"
    else
      partial=$partial$line
      kill -0 "$r_pid" 2>/dev/null || break
    fi
    [ "$SECONDS" -ge "$deadline" ] && break
  done
  # From here on the output only needs draining, so that a full pipe never
  # blocks the program.
  cat "$d/out" >> "$d/log" {fd}<&- &
  r_drain=$!
  exec {fd}<&-
  if [ -n "$r_check" ]; then
    local p sum=0 v
    r_ui=$(hwm "$r_pid")
    for p in $(tree "$r_pid"); do v=$(hwm "$p"); sum=$((sum + ${v:-0})); done
    r_tree=$sum
  fi
}

run_startup() { # kind bin index
  local kind=$1 bin=$2 i=$3 d="$tmp/$1-$3"
  start_until_check "$bin" "$d"
  stop_tree "$r_pid" "$r_drain"
  if [ -z "$r_check" ]; then
    echo "$kind run $i: no QDX-CHECK within ${limit}s; output:" >&2
    tail -20 "$d/log" >&2
    return 1
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$kind" "$i" "$r_check" "${r_first:--}" "$r_ui" "$r_tree" >> "$raw"
  printf '  %-4s %2s  check %ss%s  rss %s kB (all %s kB)\n' "$kind" "$i" "$r_check" \
    "${r_first:+  first-ipc ${r_first}s}" "$r_ui" "$r_tree" >&2
  rm -rf "$d"
}

load0=$(cut -d' ' -f1-3 /proc/loadavg)
echo "front end: $web_desc" >&2
echo "start-up: $runs pairs, alternating, $warmup warm-up each (not counted)" >&2
for i in $(seq 1 "$warmup"); do
  run_startup warm-real "$real_bin" "$i" || exit 1
  run_startup warm-bare "$bare_bin" "$i" || exit 1
done
for i in $(seq 1 "$runs"); do
  # Alternate which goes first, so that neither always follows the other.
  if [ $((i % 2)) -eq 1 ]; then
    run_startup real "$real_bin" "$i" || exit 1
    run_startup bare "$bare_bin" "$i" || exit 1
  else
    run_startup bare "$bare_bin" "$i" || exit 1
    run_startup real "$real_bin" "$i" || exit 1
  fi
done

# Second start: hands over to the running primary and ends. "--minimized"
# alone carries no launch request, so that start first waits for the older
# process of its name (about 5 s, by design); a start with a request skips
# that wait and shows the hand-over itself.
if [ "$second_runs" -gt 0 ]; then
echo "second start: $second_runs runs each, against one running primary" >&2
pd="$tmp/primary"
start_until_check "$real_bin" "$pd"
primary=$r_pid primary_drain=$r_drain
[ -n "$r_check" ] || { echo "primary did not start" >&2; tail -20 "$pd/log" >&2; exit 1; }
fresh_env "$pd"
second() { # kind args...
  local kind=$1 i t0 t1 rc s; shift
  for i in $(seq 1 "$second_runs"); do
    t0=$EPOCHREALTIME
    env "${env_args[@]}" timeout "$limit" "$real_bin" "$@" >/dev/null 2>&1
    rc=$?
    t1=$EPOCHREALTIME
    s=$(secs "$t0" "$t1")
    printf '%s\t%s\t%s\t%s\t-\t-\n' "$kind" "$i" "$s" "$rc" >> "$raw"
    printf '  %-16s %2s  %ss  exit %s\n' "$kind" "$i" "$s" "$rc" >&2
  done
}
second second-minimized --minimized
second second-request mailto:bench@example.invalid
kill -0 "$primary" 2>/dev/null || echo "the primary ended during the hand-over runs" >&2
stop_tree "$primary" "$primary_drain"
primary=""
fi

# The table. Load from other work on the machine drifts over seconds, so
# the headline is the median of the ratios of each run pair (a real and a
# bare start right after one another), with the spread of those ratios.
awk -F'\t' -v runs="$runs" -v second_runs="$second_runs" -v cores="$(nproc)" -v load0="$load0" \
    -v load="$(cut -d' ' -f1-3 /proc/loadavg)" -v web="$web_desc" '
  function sorted(v, n,    i, j, t) {
    for (i = 2; i <= n; i++) { t = v[i]; for (j = i - 1; j >= 1 && v[j] > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
  }
  function med(v, n) { return n == 0 ? 0 : n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2 }
  # Nearest rank: the smallest value with at least p of all at or below it.
  function pct(v, n, p,    k) { if (n == 0) return 0; k = int(p * n + 0.999999); if (k < 1) k = 1; return v[k] }
  function collect(kind, col, v,    n, i) {
    n = 0
    for (i = 1; i <= rows; i++) if (K[i] == kind && C[i, col] != "-") v[++n] = C[i, col] + 0
    sorted(v, n)
    return n
  }
  function median(kind, col,    v, n) { n = collect(kind, col, v); return med(v, n) }
  function minimum(kind, col,    v, n) { n = collect(kind, col, v); return n ? v[1] : 0 }
  function count(kind, col, want,    i, n) {
    n = 0
    for (i = 1; i <= rows; i++) if (K[i] == kind && C[i, col] == want) n++
    return n
  }
  NR > 1 { rows++; K[rows] = $1; R[rows] = $2; for (c = 3; c <= 6; c++) C[rows, c] = $c }
  END {
    for (i = 1; i <= rows; i++) {
      if (K[i] == "real") real[R[i]] = C[i, 3]
      if (K[i] == "bare") bare[R[i]] = C[i, 3]
    }
    n = 0
    for (r in real) if ((r in bare) && bare[r] > 0) q[++n] = real[r] / bare[r]
    sorted(q, n)
    rc = median("real", 3); bc = median("bare", 3)
    printf "\n%d pairs on %d cores; load average %s at the start, %s at the end\n", n, cores, load0, load
    printf "front end: %s\n", web
    printf "%-42s %13s %13s\n", "", "torvik-mail", "bare_loader"
    printf "%-42s %12.3fs %12.3fs\n", "spawn until QDX-CHECK, median", rc, bc
    printf "%-42s %12.3fs %12.3fs\n", "spawn until QDX-CHECK, fastest", minimum("real", 3), minimum("bare", 3)
    printf "%-42s %13s %12.3fs\n", "spawn until the first IPC request, median", "(no marker)", median("bare", 4)
    printf "%-42s %9.1f MiB %9.1f MiB\n", "peak RSS of the UI process (VmHWM)", median("real", 5) / 1024, median("bare", 5) / 1024
    printf "%-42s %9.1f MiB %9.1f MiB\n", "sum of VmHWM, UI + web + network process", median("real", 6) / 1024, median("bare", 6) / 1024
    printf "%-42s %13.3f   (target <= 1.1)\n", "real/bare: median of the pair ratios", med(q, n)
    printf "%-42s %6.3f / %.3f\n", "real/bare: pair ratios p10 / p90", pct(q, n, 0.10), pct(q, n, 0.90)
    printf "%-42s %6.3f / %.3f\n", "real/bare: pair ratios min / max", q[1], q[n]
    printf "%-42s %13.3f\n", "real/bare: ratio of the medians", rc / bc
    printf "%-42s %13.3f\n", "real/bare: ratio of the fastest runs", minimum("real", 3) / minimum("bare", 3)
    if (second_runs > 0) {
      printf "%-42s %12.3fs   exit 0 in %d of %d\n", "second start --minimized, until exit", median("second-minimized", 3), count("second-minimized", 4, "0"), second_runs
      printf "%-42s %12.3fs   exit 0 in %d of %d\n", "second start with a mailto: request", median("second-request", 3), count("second-request", 4, "0"), second_runs
    }
  }' "$raw"
[ -n "${BENCH_RAW:-}" ] && echo "raw figures: $raw" >&2
exit 0
