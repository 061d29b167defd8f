#!/usr/bin/env bash
# The fetched whisper.cpp tarball passes the pinned integrity check; the same
# tarball with one byte more fails it and is removed, so it is never built.
#   whisper_integrity_test.sh cmake/whisper_integrity.cmake TARBALL
set -euo pipefail
module=$1
tarball=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$tarball" "$work/good.tgz"
cmake -DQDX_CHECK="$work/good.tgz" -P "$module"
[ -f "$work/good.tgz" ] || { echo "the pinned tarball was removed"; exit 1; }
cp "$tarball" "$work/bad.tgz"
printf x >>"$work/bad.tgz"
if cmake -DQDX_CHECK="$work/bad.tgz" -P "$module" 2>"$work/err"; then
  echo "a changed tarball passed the check"
  exit 1
fi
grep -q "the file was removed" "$work/err" || { cat "$work/err"; exit 1; }
[ ! -e "$work/bad.tgz" ] || { echo "a changed tarball was kept"; exit 1; }
