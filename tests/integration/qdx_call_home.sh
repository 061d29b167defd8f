# Sourced by the qdx-call scripts: a private home in a temporary folder
# ($tmp, removed on exit), so that no call reads or writes the caller's
# files, and expect() to compare answers.
#
#   . "$(dirname "$0")/qdx_call_home.sh"
#
# Sets HOME, XDG_CACHE_HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR under $tmp
# and leaves XDG_CONFIG_HOME unset (so it is $HOME/.config); a script that
# wants its own sets it after sourcing. fail is 0 until an expect() fails.
# shellcheck shell=bash

: "${QDX_CALL:?QDX_CALL must name the qdx-call binary}"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home" XDG_CACHE_HOME="$tmp/cache" XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/run"
unset XDG_CONFIG_HOME
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"

fail=0
expect() {  # expect "<input lines>" "<expected output lines>"
  local got
  got=$(printf '%s\n' "$1" | "$QDX_CALL")
  if [[ "$got" != "$2" ]]; then
    echo "FAIL for input: $1"
    echo "  expected: $2"
    echo "  got:      $got"
    fail=1
  fi
}
