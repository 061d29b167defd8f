#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs the IMAP response fuzzer over
# a copy of its seed corpus with its dictionary. Crash files go into
# BUILD_DIR/artifacts; their paths are printed and any of them fails the
# run. Without clang the run is skipped (exit 77).
#   fuzz-smoke.sh BUILD_DIR [SECONDS] [more libFuzzer flags, e.g. -jobs=1]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?build folder}
seconds=${2:-20}
shift $(( $# >= 2 ? 2 : 1 ))
if ! command -v clang++ >/dev/null; then
  echo "clang++ not installed: fuzz targets skipped"
  exit 77
fi
cmake -S "$root/tests/fuzz" -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$(command -v ninja)" \
  -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" >/dev/null
build=$(cd "$build" && pwd)

artifacts="$build/artifacts"
rm -rf "$artifacts"
mkdir -p "$artifacts"
echo "crash files go to $artifacts/"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus"
cp "$root"/tests/fuzz/corpus/imap_response/* "$work/corpus"/

status=0
(cd "$work" && "$build/imap_response_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
  -dict="$root/tests/fuzz/imap.dict" -artifact_prefix="$artifacts/" "$@" corpus) >"$work/out.log" 2>&1 || status=$?
# With -jobs the worker writes its own log.
cat "$work"/fuzz-*.log >>"$work/out.log" 2>/dev/null || true
grep -E "^(stat::number_of_executed_units|stat::average_exec_per_sec|Done [0-9]+ runs)" "$work/out.log" |
  awk '!seen[$0]++' || true

crashes=$(find "$artifacts" -type f | sort)
if [ -n "$crashes" ]; then
  tail -40 "$work/out.log"
  echo "crash files:"
  echo "$crashes"
  exit 1
fi
if [ "$status" -ne 0 ]; then
  tail -40 "$work/out.log"
  echo "fuzzer exited with $status"
  exit 1
fi
echo "ran ${seconds}s clean"
