#!/usr/bin/env bash
# tools/run-ctest.sh on a hand-written CTest folder: passing tests pass,
# a skipped or a missing test fails the run, and so does a failing one.
set -euo pipefail
runner=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
run() {  # run EXPECTED TESTS...
  local want=$1; shift
  printf '%s\n' "$@" > "$dir/CTestTestfile.cmake"
  local got=0
  (cd "$dir" && bash "$runner" >/dev/null 2>&1) || got=1
  if [ "$got" != "$want" ]; then
    echo "expected exit status class $want, got $got for:"; cat "$dir/CTestTestfile.cmake"; exit 1
  fi
}
pass='add_test(pass true)'
skip='add_test(skip sh -c "exit 77")
set_tests_properties(skip PROPERTIES SKIP_RETURN_CODE 77)'
run 0 "$pass"
run 1 "$pass" "$skip"
run 1 "$pass" 'add_test(missing /nonexistent/program)'
run 1 "$pass" 'add_test(fails false)'
run 1 ''
echo ok
