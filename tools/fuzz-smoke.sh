#!/usr/bin/env bash
# Builds the fuzz targets with clang (when installed) and runs each briefly
# over a copy of its seed corpus. A crash fails; no clang skips.
#   fuzz-smoke.sh BUILD_DIR [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?build folder}
seconds=${2:-20}
if ! command -v clang++ >/dev/null; then
  echo "clang++ not installed: fuzz targets skipped"
  echo "0 passed, 0 failed, 1 skipped"
  exit 0
fi
cmake -S "$root/tests/fuzz" -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$(command -v ninja)" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" >/dev/null
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp "$root"/tests/fuzz/corpus/imap_response/* "$corpus"/
"$build/imap_response_fuzz" -max_total_time="$seconds" -print_final_stats=0 "$corpus" 2>&1 | tail -3
echo "1 passed, 0 failed"
