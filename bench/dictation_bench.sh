#!/usr/bin/env bash
# Local transcription against whisper-cli built from the same whisper.cpp
# sources with the same ggml flags and libgomp (a bench-only build of the
# example). Both run as shipped: the OpenMP settings of the caller's shell
# are dropped and none are set, so each side waits at its barriers the way
# it does on a user's desktop. Two phases: an idle machine, then one busy
# loop per processor, started and stopped by PID.
#   bench/dictation_bench.sh BUILD_DIR [RUNS]
# Environment: BENCH_THREADS (2; the processors both sides may use), BENCH_SECONDS (10), BENCH_LOADED_RUNS (5;
# 0 skips the loaded phase), BENCH_FIFO (0; 1 runs the first phase under
# SCHED_FIFO, a stand-in for an idle machine on a shared one: both sides
# then take their processors from every other program; needs root),
# BENCH_NT (0; 1 passes -nt to whisper-cli, which then decodes without
# timestamp tokens, unlike the command, and the token check fails).
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
runs=${2:-7}
threads=${BENCH_THREADS:-2}
seconds=${BENCH_SECONDS:-10}
loaded_runs=${BENCH_LOADED_RUNS:-5}
unset OMP_WAIT_POLICY GOMP_SPINCOUNT
src=$build/_deps/whisper/whisper.cpp
[ -f "$src/CMakeLists.txt" ] || { echo "no whisper.cpp sources in $build (configure first)"; exit 1; }

ninja -C "$build" -j2 dictation_bench >/dev/null
cli_build=$build/whisper-cli-build
# The same options as cmake/whisper.cmake, plus the example.
gomp=$(sed -n 's/^OpenMP_gomp_LIBRARY:FILEPATH=//p' "$build/CMakeCache.txt")
cmake -S "$src" -B "$cli_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
  -DWHISPER_BUILD_EXAMPLES=ON -DWHISPER_BUILD_TESTS=OFF -DWHISPER_BUILD_SERVER=OFF \
  -DWHISPER_ALL_WARNINGS=OFF -DWHISPER_CURL=OFF -DWHISPER_SDL2=OFF -DGGML_CCACHE=OFF \
  -DOpenMP_gomp_LIBRARY="$gomp" >/dev/null
ninja -C "$cli_build" -j2 whisper-cli >/dev/null
cli=$cli_build/bin/whisper-cli

work=$(mktemp -d)
load_pids=()
stop_load() {
  for pid in "${load_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${load_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  load_pids=()
}
trap 'stop_load; rm -rf "$work"' EXIT
"$build/bench/dictation_bench" prepare "$work" "$seconds"
model=$work/data/app.quendarimox.desktop/whisper/ggml-base-q5_1.bin

# Both on the same processors; each takes its own default number of
# threads: ours as many as it may use, at most 4, whisper-cli 4 (its -t
# default) or fewer when fewer processors are given. BENCH_CLI_THREADS
# gives whisper-cli another number.
all_cpus=$(python3 -c "import os; print(' '.join(map(str, sorted(os.sched_getaffinity(0)))))")
cpus=$(tr ' ' '\n' <<<"$all_cpus" | head -n "$threads" | paste -sd,)
cli_threads=${BENCH_CLI_THREADS:-$((threads < 4 ? threads : 4))}
nt=()
[ "${BENCH_NT:-0}" = 1 ] && nt=(-nt)
rt=()
if [ "${BENCH_FIFO:-0}" = 1 ]; then
  chrt -f 10 true || { echo "BENCH_FIFO=1: cannot run under SCHED_FIFO here"; exit 1; }
  rt=(chrt -f 10)
fi

# phase NAME RUNS [PREFIX...]: alternating runs, each side started through
# PREFIX, then one summary line per side.
phase() {
  local name=$1 n=$2 ours=() theirs=() i ms tok text out load total cli_text cli_tok
  shift 2
  local load_before
  load_before=$(cut -d' ' -f1 /proc/loadavg)
  for i in $(seq "$n"); do
    read -r ms tok text < <("$@" taskset -c "$cpus" "$build/bench/dictation_bench" run "$work")
    ours+=("$ms")
    out=$("$@" taskset -c "$cpus" "$cli" -m "$model" -f "$work/audio.wav" -t "$cli_threads" -l en -bs 1 -bo 1 -nfa -ng \
      "${nt[@]}" -otxt -of "$work/cli" 2>&1)
    load=$(sed -n 's/.*load time = *\([0-9.]*\) ms/\1/p' <<<"$out")
    total=$(sed -n 's/.*total time = *\([0-9.]*\) ms/\1/p' <<<"$out")
    theirs+=("$(python3 -c "print($total - $load)")")
    cli_text=$(tr '\n' ' ' <"$work/cli.txt")
    cli_tok=$(tr -cd 'w' <<<"$cli_text" | wc -c)
    if [ "$tok" != "$cli_tok" ]; then
      echo "token counts differ: ours $tok ($text), whisper-cli $cli_tok ($cli_text)"
      exit 1
    fi
  done
  python3 - "$name" "$load_before" "$(cut -d' ' -f1 /proc/loadavg)" "$tok" "${ours[*]}" "${theirs[*]}" <<'PY'
import statistics, sys
name, before, after, tokens = sys.argv[1:5]
ours = [float(x) for x in sys.argv[5].split()]
theirs = [float(x) for x in sys.argv[6].split()]
mo, mt = statistics.median(ours), statistics.median(theirs)
pairs = statistics.median(o / t for o, t in zip(ours, theirs))
print(f"{name}: {len(ours)} runs each, {tokens} tokens on both sides, load average {before} -> {after}")
print(f"  dictation transcribe: median {mo:.0f} ms (min {min(ours):.0f}, max {max(ours):.0f})")
print(f"  whisper-cli:          median {mt:.0f} ms (min {min(theirs):.0f}, max {max(theirs):.0f})")
print(f"  ratio ours / whisper-cli: {mo / mt:.2f} of the medians, {pairs:.2f} median of the pairs")
PY
}

echo "$seconds s of audio on processors $cpus, whisper-cli with $cli_threads threads"
phase "no background load${rt:+, SCHED_FIFO} (target: ratio <= 1.1)" "$runs" "${rt[@]}"
if [ "$loaded_runs" -gt 0 ]; then
  for cpu in $all_cpus; do
    taskset -c "$cpu" sh -c 'while :; do :; done' &
    load_pids+=($!)
  done
  sleep 1
  phase "one busy loop on each of the ${#load_pids[@]} processors" "$loaded_runs"
  stop_load
fi
