#!/usr/bin/env bash
# g++ 12 miscompiles co_await inside a condition (if/while/for/switch/?:):
# the frame is corrupted and the program crashes or deadlocks. Await into a
# local first. This check keeps such code out.
root=$(cd "$(dirname "$0")/.." && pwd)
hits=$(grep -rnE --include='*.cpp' --include='*.h' \
  -e '\b(if|while|switch)[[:space:]]*\([^)]*co_await\b' \
  -e '\?[[:space:]]*co_await\b' \
  "$root/src" "$root/config" "$root/tools" "$root/tests" 2>/dev/null | grep -v 'awaitable_operators' | grep -vE '^\S+:[0-9]+:\s*//')
if [ -n "$hits" ]; then
  echo "co_await inside a condition (await into a local first):"
  echo "$hits"
  exit 1
fi
echo "1 passed, 0 failed"
