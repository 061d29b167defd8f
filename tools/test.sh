#!/usr/bin/env bash
# Builds everything and runs every test tier: unit, gui (Xvfb) and
# integration (real peers started by the project's own scripts). A skipped
# test fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QDX_BUILD_DIR:-$root/build}
bash "$root/tools/build.sh"
cd "$build"
# One test more than processors: many tests spend part of their time
# waiting on a peer or a window, and on two processors the third keeps
# them busy meanwhile (a tenth off the run).
exec bash "$root/tools/run-ctest.sh" -j "$(( $(nproc) + 1 ))" --timeout 900 "$@"
