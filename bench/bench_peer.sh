# Sourced by the route benchmarks' scripts: checks the build folder and
# the machine, starts a private Dovecot in a temporary folder with HOME and
# XDG_* inside it, points SSL_CERT_FILE at its CA, and on exit stops the
# benchmark and Dovecot by PID and removes the folder. Builds nothing.
#   bench_name=folders_bench; . "$here/bench_peer.sh" "$@"
# (bench_path=qdx-call instead names a program of the build folder itself.)
# Afterwards: $build, $tmp, $dir (the instance, see tests/peers/dovecot.sh),
# $peers, $bench_bin and the instance's env file sourced; the caller's own
# options stay in "$@" after a `shift`.
# Needs root (Dovecot's mail runs as uid 65534) and dovecot installed.

[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [$bench_name options]" >&2; exit 2; }
build=$(cd "$1" 2>/dev/null && pwd) || { echo "no build folder: $1" >&2; exit 2; }
peers=$here/../tests/peers
bench_bin=$build/${bench_path:-bench/$bench_name}
[ -x "$bench_bin" ] || { echo "missing $bench_bin: build it with ninja -C $build ${bench_path:-mail-benchmarks}" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "needs root (Dovecot runs mail as uid 65534)" >&2; exit 2; }
command -v dovecot >/dev/null || { echo "dovecot is not installed (tools/install-deps.sh)" >&2; exit 2; }

tmp=$(mktemp -d)
chmod 755 "$tmp"  # uid 65534 must reach the mail homes inside
dir=$tmp/dovecot
export HOME=$tmp/home XDG_CACHE_HOME=$tmp/cache XDG_CONFIG_HOME=$tmp/config \
  XDG_DATA_HOME=$tmp/data XDG_RUNTIME_DIR=$tmp/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

bench_pid="" dovecot_pids=""
bench_cleanup() {
  if [ -n "$bench_pid" ] && kill -0 "$bench_pid" 2>/dev/null; then
    kill "$bench_pid" 2>/dev/null
    wait "$bench_pid" 2>/dev/null
  fi
  bash "$peers/dovecot.sh" stop "$dir" >/dev/null 2>&1
  local p
  for p in $dovecot_pids; do
    kill -0 "$p" 2>/dev/null && kill -KILL "$p" 2>/dev/null
  done
  rm -rf "$tmp"
}
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

bash "$peers/dovecot.sh" start "$dir" >/dev/null || { echo "dovecot.sh start failed" >&2; exit 1; }
# shellcheck disable=SC1091
. "$dir/env"
dovecot_pids="$DOVECOT_PID ${DOVECOT_REDUCED_PID:-}"
export SSL_CERT_FILE=$CA_FILE

# Runs the benchmark in the background, so that a signal reaches the trap,
# and exits with its status.
run_bench() {
  "$bench_bin" "$@" &
  bench_pid=$!
  wait "$bench_pid"
  local rc=$?
  bench_pid=""
  exit "$rc"
}
