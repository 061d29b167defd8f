#!/usr/bin/env bash
# Runs a command in the network and mount namespace it is started in
# (unshare -m -n): loopback up, the sign-in hosts on 127.0.0.1 through a
# bound /etc/hosts, a CA bundle that also trusts a CA of its own, and the
# provider of sign_in_provider.py on port 443; an X server of its own (its
# socket a file: the abstract one of a display outside is out of reach
# here) and a private session bus.
#   unshare -m -n bash sign_in_netns.sh COMMAND [ARGS...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
ip link set lo up
tmp=$(mktemp -d)
cd "$tmp"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -subj "/CN=Sign-in Test CA" \
  -keyout ca.key -out ca.crt -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=webexapis.com" \
  -keyout server.key -out server.csr 2>/dev/null
printf 'subjectAltName=DNS:webexapis.com,DNS:slack.com,DNS:quendarimox.app,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > ext
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 -extfile ext -out server.crt 2>/dev/null
cat /etc/ssl/certs/ca-certificates.crt ca.crt > bundle.crt
printf '127.0.0.1 localhost webexapis.com slack.com quendarimox.app\n::1 localhost\n' > hosts
mount --bind hosts /etc/hosts
mount --bind bundle.crt /etc/ssl/certs/ca-certificates.crt
/usr/bin/python3 "$here/sign_in_provider.py" 443 server.crt server.key > provider.out &
provider=$!
for _ in $(seq 1 100); do grep -q ready provider.out 2>/dev/null && break; sleep 0.05; done
exec 3> displayfd
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp >/dev/null 2>xvfb.log &
xvfb=$!
exec 3>&-
for _ in $(seq 1 100); do [ -s displayfd ] && break; sleep 0.05; done
export DISPLAY=":$(tr -dc '0-9' < displayfd)"
unset WAYLAND_DISPLAY
set +e
dbus-run-session -- "$@"
rc=$?
kill $provider $xvfb
wait $provider $xvfb 2>/dev/null
cd /
rm -rf "$tmp"
exit $rc
