#!/bin/bash
# arrows_generated_test.sh SOURCE_ROOT: a library that names one declared
# further down gets its arrow in arrows.txt, and the arrow check refuses it.
set -u
root=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
if ! cmake -S "$root/tests/support/arrows_project" -B "$dir" -G Ninja -DQDX_SOURCE="$root" >"$dir/log" 2>&1; then
  cat "$dir/log"
  exit 1
fi
want=$'src/base=\nsrc/mail/routes=src/trust/dns,src/base\nsrc/trust/dns=src/base'
got=$(cat "$dir/arrows.txt")
if [ "$got" != "$want" ]; then
  printf 'arrows.txt:\n%s\nwanted:\n%s\n' "$got" "$want"
  exit 1
fi
out=$(python3 "$root/tools/check-arrows.py" --arrows "$dir/arrows.txt")
rc=$?
if [ $rc != 1 ] || ! grep -q '^src/mail/routes -> src/trust/dns: a forbidden arrow' <<<"$out"; then
  printf 'the forward arrow passed the check (exit %s):\n%s\n' "$rc" "$out"
  exit 1
fi
echo "the forward arrow is refused"
