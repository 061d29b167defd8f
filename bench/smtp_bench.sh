#!/usr/bin/env bash
# Sending a 20 MiB mail with attachments to the aiosmtpd peer, set against
# curl --upload-file of the same bytes (bench/smtp_bench.cpp). Builds
# nothing; see bench/README.md.
#   smtp_bench.sh BUILD_DIR [PAIRS] [MIB]
set -u
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [PAIRS] [MIB]" >&2; exit 2; }
build=$(cd "$1" 2>/dev/null && pwd) || { echo "no build folder: $1" >&2; exit 2; }
pairs=${2:-7}
mib=${3:-20}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bin=$build/bench/smtp_bench
[ -x "$bin" ] || { echo "missing $bin: build it with ninja -C $build mail-benchmarks" >&2; exit 2; }
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 2; }

tmp=$(mktemp -d)
cleanup() {
  bash "$here/../tests/peers/smtp.sh" stop "$tmp/smtp" >/dev/null 2>&1
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=localhost" \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
bash "$here/../tests/peers/smtp.sh" start "$tmp/smtp" "$tmp/cert.pem" "$tmp/key.pem" >/dev/null ||
  { echo "smtp.sh start failed" >&2; exit 1; }
# shellcheck disable=SC1091
. "$tmp/smtp/env"
export SSL_CERT_FILE=$tmp/cert.pem
"$bin" gen "$tmp/mail.eml" "$mib" >/dev/null || exit 1
"$bin" run "$tmp/mail.eml" "$SMTPS_PORT" "$tmp/cert.pem" "$pairs"
