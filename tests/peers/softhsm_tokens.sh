#!/usr/bin/env bash
# SoftHSM tokens for the smart-card tests, in DIR (made anew):
#   qtest    PIN 1234: alice's RSA key and certificate (CKA_ID 01); bob's and
#            carol's keys (CKA_ID 02, 03) with their certificates stored
#            without a CKA_ID: whichever key a search lists first, it is
#            the wrong one for at least one of them
#   second   PIN 1234: alice's key and certificate again (the same PIN,
#            since the proxy may list either token first)
#   "Trust Anchors"  PIN 1234: a certificate only, never listed
# DIR/softhsm2.conf is the configuration; DIR/{alice,bob,carol}.{crt,key}.pem the
# files. Prints nothing on success.
set -euo pipefail
dir=$1
rm -rf "$dir"
mkdir -p "$dir/tokens"
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n' \
  "$dir" > "$dir/softhsm2.conf"
export SOFTHSM2_CONF=$dir/softhsm2.conf
mod=/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so
cd "$dir"
for who in alice bob carol; do
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=$who@example.test" \
    -keyout $who.key.pem -out $who.crt.pem 2>/dev/null
  openssl pkey -in $who.key.pem -outform DER -out $who.key.der
  openssl x509 -in $who.crt.pem -outform DER -out $who.crt.der
done
q() { softhsm2-util "$@" >/dev/null; }
p() { pkcs11-tool --module $mod "$@" >/dev/null 2>&1; }
q --init-token --free --label qtest --so-pin 12345678 --pin 1234
q --init-token --free --label second --so-pin 12345678 --pin 1234
q --init-token --free --label "Trust Anchors" --so-pin 12345678 --pin 1234
p --token-label qtest --login --pin 1234 --write-object alice.key.der --type privkey --id 01 --usage-sign --usage-decrypt
p --token-label qtest --login --pin 1234 --write-object alice.crt.der --type cert --id 01
p --token-label qtest --login --pin 1234 --write-object bob.key.der --type privkey --id 02 --usage-sign --usage-decrypt
p --token-label qtest --login --pin 1234 --write-object bob.crt.der --type cert
p --token-label qtest --login --pin 1234 --write-object carol.key.der --type privkey --id 03 --usage-sign --usage-decrypt
p --token-label qtest --login --pin 1234 --write-object carol.crt.der --type cert
p --token-label second --login --pin 1234 --write-object alice.key.der --type privkey --id 01 --usage-sign --usage-decrypt
p --token-label second --login --pin 1234 --write-object alice.crt.der --type cert --id 01
p --token-label "Trust Anchors" --login --pin 1234 --write-object bob.crt.der --type cert --id 09
