#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each one over a copy of its
# seed corpus (tests/fuzz/corpus/NAME for NAME_fuzz) with its dictionary,
# SECONDS each; 0 runs each target over its seeds only (the tests' run).
# Crash files go into BUILD_DIR/artifacts/NAME; their paths are printed and
# any of them fails the run, and so does a missing clang (the install script
# provides it).
#   fuzz-smoke.sh BUILD_DIR [SECONDS] [more libFuzzer flags, e.g. -jobs=1]
# Runs every NAME_fuzz built; FUZZ_TARGETS="imap_client" only the named ones.
# FUZZ_OPT: the build's optimization (-O1; the tests' short run takes -O0).
# FUZZ_JOBS targets run at a time (2, as the build's jobs; more for long
# runs on a machine of their own).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?build folder}
seconds=${2:-10}
shift $(( $# >= 2 ? 2 : 1 ))
if ! command -v clang++ >/dev/null; then
  echo "clang++ not installed (tools/install-deps.sh installs clang): no fuzz targets"
  exit 1
fi
cmake -S "$root/tests/fuzz" -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$(command -v ninja)" \
  -DCMAKE_CXX_COMPILER=clang++ -DQDX_FUZZ_OPT="${FUZZ_OPT:--O1}" >/dev/null
# The machine is shared: two compile jobs, as everywhere else.
if ! cmake --build "$build" -j 2 >"$build/build.log" 2>&1; then
  tail -40 "$build/build.log"
  echo "fuzz targets did not build"
  exit 1
fi
build=$(cd "$build" && pwd)

# Target -> dictionary (none when empty).
declare -A dict=(
  [imap_response]=imap.dict
  [imap_client]=imap.dict
  [message]=mime.dict
  [mime_decode]=
  [utf7]=
  [html_entities]=
  [policy_text]=
  [desktop_entry_lines]=
  [file_name]=
  [summary_headers]=mime.dict
  [mime_builder]=mime.dict
  [folder_listing]=imap.dict
)
# Every NAME_fuzz the build made, unless named.
if [ -n "${FUZZ_TARGETS:-}" ]; then
  targets=$FUZZ_TARGETS
else
  targets=$(find "$build" -maxdepth 1 \( -type f -o -type l \) -name '*_fuzz' ! -name qdx_fuzz -printf '%f\n' | sed 's/_fuzz$//' | sort)
  if [ -z "$targets" ]; then
    echo "no fuzz targets built"
    exit 1
  fi
fi

artifacts="$build/artifacts"
rm -rf "$artifacts"
mkdir -p "$artifacts"
echo "crash files go to $artifacts/"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# FUZZ_JOBS targets at a time; reported in order.
jobs=${FUZZ_JOBS:-2}
run_target() {
  local name=$1 exe="$build/${1}_fuzz" status=0
  shift
  mkdir -p "$work/$name/corpus" "$artifacts/$name"
  if [ -d "$root/tests/fuzz/corpus/$name" ]; then cp -r "$root/tests/fuzz/corpus/$name"/. "$work/$name/corpus"/; fi
  # Without -print_funcs=0 most of a short run goes to printing the names
  # of newly covered functions.
  local flags=(-print_final_stats=1 -print_funcs=0 -artifact_prefix="$artifacts/$name/")
  if [ "$seconds" = 0 ]; then flags+=(-runs=0); else flags+=(-max_total_time="$seconds"); fi
  if [ -n "${dict[$name]:-}" ]; then flags+=(-dict="$root/tests/fuzz/${dict[$name]}"); fi
  (cd "$work/$name" && "$exe" "${flags[@]}" "$@" corpus) >"$work/$name/out.log" 2>&1 || status=$?
  # With -jobs the worker writes its own log.
  cat "$work/$name"/fuzz-*.log >>"$work/$name/out.log" 2>/dev/null || true
  echo "$status" >"$work/$name/status"
}

failed=0
running=0
for name in $targets; do
  if [ ! -x "$build/${name}_fuzz" ]; then continue; fi
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$name" "$@" &
  running=$((running + 1))
done
wait

for name in $targets; do
  if [ ! -x "$build/${name}_fuzz" ]; then
    echo "$name: not built"
    failed=1
    continue
  fi
  status=$(cat "$work/$name/status" 2>/dev/null || echo 1)
  echo "== $name"
  grep -E "^(stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb|Done [0-9]+ runs)" \
    "$work/$name/out.log" | awk '!seen[$0]++' || true
  crashes=$(find "$artifacts/$name" -type f | sort)
  if [ -n "$crashes" ]; then
    tail -40 "$work/$name/out.log"
    echo "crash files:"
    echo "$crashes"
    failed=1
  elif [ "$status" -ne 0 ]; then
    tail -40 "$work/$name/out.log"
    echo "$name: fuzzer exited with $status"
    failed=1
  else
    if [ "$seconds" = 0 ]; then echo "$name: ran its seeds clean"; else echo "$name: ran ${seconds}s clean"; fi
  fi
done
exit "$failed"
