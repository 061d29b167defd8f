#!/usr/bin/env bash
# Runs ctest in the current folder (a build folder) with the arguments
# given. A test that did not run fails the run like a failed one: CTest
# itself counts skipped tests (exit 77) as no failure.
set -uo pipefail
log=$(mktemp)
trap 'rm -f "$log"' EXIT
ctest --output-on-failure --no-tests=error "$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
if grep -qE '\*\*\*Skipped|\*\*\*Not Run|\*\*\*Disabled|^The following tests did not run:' "$log"; then
  echo "run-ctest.sh: tests did not run (listed above); that fails the run" >&2
  exit 1
fi
exit "$status"
