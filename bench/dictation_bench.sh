#!/usr/bin/env bash
# Local transcription against whisper-cli built from the same whisper.cpp
# sources with the same ggml flags (a bench-only build of the example).
#   bench/dictation_bench.sh BUILD_DIR [RUNS]
# Environment: BENCH_THREADS (2), BENCH_SECONDS (10), BENCH_NT (0; 1 passes
# -nt to whisper-cli, which then decodes without timestamp tokens, unlike
# the command, and the token check fails), OMP_WAIT_POLICY (passive, for
# both sides: on a shared machine, OpenMP threads that spin at barriers
# while another process holds their processor swing single runs tenfold).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?build folder}" && pwd)
runs=${2:-7}
threads=${BENCH_THREADS:-2}
seconds=${BENCH_SECONDS:-10}
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive}
src=$build/_deps/whisper/whisper.cpp
[ -f "$src/CMakeLists.txt" ] || { echo "no whisper.cpp sources in $build (configure first)"; exit 1; }

ninja -C "$build" -j2 dictation_bench >/dev/null
cli_build=$build/whisper-cli-build
# The same options as cmake/whisper.cmake, plus the example.
cmake -S "$src" -B "$cli_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
  -DWHISPER_BUILD_EXAMPLES=ON -DWHISPER_BUILD_TESTS=OFF -DWHISPER_BUILD_SERVER=OFF \
  -DWHISPER_ALL_WARNINGS=OFF -DWHISPER_CURL=OFF -DWHISPER_SDL2=OFF -DGGML_CCACHE=OFF >/dev/null
ninja -C "$cli_build" -j2 whisper-cli >/dev/null
cli=$cli_build/bin/whisper-cli

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/dictation_bench" prepare "$work" "$seconds"
model=$work/data/app.quendarimox.desktop/whisper/ggml-base-q5_1.bin

# Both on the same processors; ours takes as many threads as it may use.
cpus=$(python3 -c "import os; print(','.join(map(str, sorted(os.sched_getaffinity(0))[:$threads])))")
nt=()
[ "${BENCH_NT:-0}" = 1 ] && nt=(-nt)
ours=() theirs=()
for i in $(seq "$runs"); do
  read -r ms tok text < <(taskset -c "$cpus" "$build/bench/dictation_bench" run "$work")
  ours+=("$ms")
  out=$(taskset -c "$cpus" "$cli" -m "$model" -f "$work/audio.wav" -t "$threads" -l en -bs 1 -bo 1 -nfa -ng \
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
python3 - "$seconds" "$threads" "$tok" "${ours[*]}" "${theirs[*]}" <<'PY'
import statistics, sys
seconds, threads, tokens = float(sys.argv[1]), sys.argv[2], sys.argv[3]
ours = [float(x) for x in sys.argv[4].split()]
theirs = [float(x) for x in sys.argv[5].split()]
mo, mt = statistics.median(ours), statistics.median(theirs)
pairs = statistics.median(o / t for o, t in zip(ours, theirs))
print(f"{seconds:g} s of audio, {threads} threads, {len(ours)} runs each, {tokens} tokens on both sides")
print(f"dictation transcribe: median {mo:.0f} ms, real-time factor {mo / 1000 / seconds:.3f}")
print(f"whisper-cli:          median {mt:.0f} ms, real-time factor {mt / 1000 / seconds:.3f}")
print(f"ratio ours / whisper-cli: {mo / mt:.2f} of the medians, {pairs:.2f} median of the pairs (target <= 1.1)")
PY
