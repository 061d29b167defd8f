#!/usr/bin/env bash
# A private Dovecot on loopback for tests: own CA, users, config, ports and
# processes, everything inside DIR. Needs root (mail runs as uid 65534), and
# DIR's parents must be traversable by uid 65534.
#
#   dovecot.sh start DIR               set DIR up and start; writes DIR/env
#   dovecot.sh stop DIR                stop by PID, wait until the instance is gone
#   dovecot.sh token DIR USER [TTL]    print a signed JWT for XOAUTH2/OAUTHBEARER
#                                      (TTL in seconds, default 3600; negative = expired)
#   dovecot.sh caps DIR "CAP ..."      change what the reduced listeners advertise
#                                      ("+CAP" = Dovecot's defaults plus CAP)
#   dovecot.sh user DIR NAME [SEP] [noquota]
#                                      add the user NAME@example.test, password
#                                      pw-NAME, mail in DIR/mail/NAME, rawlog on;
#                                      SEP "/" (default) or "." as the namespace
#                                      separator; noquota: without the quota
#                                      plugin (see cmd_user); prints USER, PASS,
#                                      HOME, MAILDIR, RAWLOG_DIR, SEPARATOR as
#                                      NAME=value
#   dovecot.sh seed DIR USER SPEC|-    write the user's Maildir folders from a JSON
#                                      input (seed_maildir.py) and index them; prints
#                                      the UIDs written
#   dovecot.sh rawlog DIR USER         print every line the user's clients sent
#                                      after login, connection by connection,
#                                      without Dovecot's time stamps
#
# Two instances run, sharing users and mail:
#   full:    IMAPS, IMAP+STARTTLS, POP3+STLS, POP3S on 127.0.0.1, with every
#            extension, plus IMAP/POP3 on 127.0.0.3 where plaintext login is
#            refused (Dovecot trusts a connection only when the client address
#            equals the server address; the kernel picks 127.0.0.1 as source).
#   reduced: IMAPS and IMAP+STARTTLS advertising only $QDX_REDUCED_CAPS
#            (default "IMAP4rev1"), no SPECIAL-USE flags, no QUOTA, for the
#            client's fallback paths.
# and one IMAPS listener per hidden extension, each on its own loopback
# address (the certificate names them) with every other extension announced:
#   NOMOVE, NOUIDPLUS, NOCONDSTORE (CONDSTORE and QRESYNC), NOLISTSTATUS,
#   NOLITERALPLUS, NOSPECIALUSE, NOQUOTA, NOUNSELECT.
# What a hidden extension really means here (checked by hand against 2.3.19):
# Dovecot still accepts what it does not announce (UID MOVE, UID EXPUNGE,
# {n+} literals, SELECT (CONDSTORE), LIST RETURN (STATUS), UNSELECT) and still
# sends COPYUID and APPENDUID; a fallback test checks what the client sent
# (rawlog), not what the server refused. Only two are really gone: NOQUOTA
# runs without the quota commands (GETQUOTAROOT is BAD), and NOSPECIALUSE is
# served by the reduced instance, whose folders carry no special-use flags
# (the full instance lists \Sent and the rest whether announced or not).
# The separator is a per-user setting (userdb), so both kinds of users share
# every listener.
#
# DIR/env (shell syntax) holds: CA_FILE, CA_DIR (hashed, for SSL_CERT_DIR or a
# CA path), IMAP_HOST, TLS_HOST (the certificate's name), IMAPS_PORT, IMAP_PORT,
# POP3_PORT, POP3S_PORT, IMAPS_REDUCED_PORT, IMAP_REDUCED_PORT, REDUCED_CAPS,
# LOGINDISABLED_HOST, IMAP_LOGINDISABLED_PORT, POP3_LOGINDISABLED_PORT,
# LISTENERS (the names above) and per listener <NAME>_HOST and <NAME>_PORT, the
# users ALICE_USER/ALICE_PASS (SHA512-CRYPT, quota 100M), BOB_USER/BOB_PASS
# (PLAIN), CAROL_USER (token only), DORA_USER/DORA_PASS (quota 2K), USERS_FILE
# (passwd-file, re-read on change, but looked at no more than once a second;
# 'user' writes a file of its own per user instead), DOVECOT_CONF and DOVECOT_REDUCED_CONF (for
# `doveadm -c`), SEED_SCRIPT, logs, master PIDs and instance names.
# Variables reach DIR/env through ${!name}; the state file is sourced.
# shellcheck disable=SC2034,SC1090
set -euo pipefail

# Debian's python has jwt and cryptography; a python3 earlier on PATH may not.
PY=/usr/bin/python3
REDUCED_CAPS_DEFAULT="IMAP4rev1"
LOGINDISABLED_HOST=127.0.0.3
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SEED_SCRIPT=$HERE/seed_maildir.py
# What Dovecot 2.3.19 announces after login; the listeners of hidden
# extensions announce this without theirs.
FULL_CAPS="IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT SORT=DISPLAY THREAD=REFERENCES THREAD=REFS \
THREAD=ORDEREDSUBJECT MULTIAPPEND URL-PARTIAL CATENATE UNSELECT CHILDREN NAMESPACE UIDPLUS LIST-EXTENDED \
I18NLEVEL=1 CONDSTORE QRESYNC ESEARCH ESORT SEARCHRES WITHIN CONTEXT=SEARCH LIST-STATUS BINARY MOVE \
SNIPPET=FUZZY PREVIEW=FUZZY PREVIEW STATUS=SIZE SAVEDATE LITERAL+ NOTIFY SPECIAL-USE QUOTA"
# name:address:hidden capabilities (comma-separated). NOSPECIALUSE lives in
# the reduced instance, the others in the full one.
LISTENER_TABLE="NOMOVE:127.0.0.11:MOVE NOUIDPLUS:127.0.0.12:UIDPLUS NOCONDSTORE:127.0.0.13:CONDSTORE,QRESYNC \
NOLISTSTATUS:127.0.0.14:LIST-STATUS NOLITERALPLUS:127.0.0.15:LITERAL+ NOSPECIALUSE:127.0.0.16:SPECIAL-USE \
NOQUOTA:127.0.0.17:QUOTA NOUNSELECT:127.0.0.18:UNSELECT"
LISTENERS=""
for _l in $LISTENER_TABLE; do LISTENERS="$LISTENERS ${_l%%:*}"; done
LISTENERS=${LISTENERS# }
unset _l

die() { echo "dovecot.sh: $*" >&2; exit 1; }

usage() {
  sed -n '2,26p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

listener_host() {
  local l
  for l in $LISTENER_TABLE; do
    if [ "${l%%:*}" = "$1" ]; then l=${l#*:}; echo "${l%%:*}"; fi
  done
}
listener_hidden() {
  local l
  for l in $LISTENER_TABLE; do
    if [ "${l%%:*}" = "$1" ]; then echo "${l##*:}"; fi
  done
}
# FULL_CAPS without the comma-separated names in $1.
caps_without() {
  local w out="" hide=",$1,"
  for w in $FULL_CAPS; do
    case "$hide" in *",$w,"*) ;; *) out="$out $w" ;; esac
  done
  echo "${out# }"
}

abs_dir() { mkdir -p "$1" && (cd "$1" && pwd -P); }

# A process that exists and is not a zombie. Orphans are reparented to PID 1,
# which may reap them only later; a zombie has stopped all the same.
pid_alive() {
  [ -n "${1:-}" ] && kill -0 "$1" 2>/dev/null || return 1
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# The master of BASE is alive and still the one started with CONF (not a
# reused PID from an earlier run).
master_running() {  # master_running BASE CONF
  local pid args
  pid=$(pid_of "$1/master.pid")
  pid_alive "$pid" || return 1
  mapfile -d '' args 2>/dev/null <"/proc/$pid/cmdline" || return 1
  [ "${args[*]: -2}" = "-c $2" ]
}

pid_of() {  # pid_of PIDFILE
  local p=""
  [ -s "$1" ] && read -r p 2>/dev/null <"$1"
  echo "${p//[!0-9]/}"
}

# Processes of one instance: Dovecot titles every child "dovecot-INSTANCE/…";
# the master still shows its command line with CONF. (One pgrep: forks are slow.)
instance_pids() {  # instance_pids INSTANCE CONF
  pgrep -f -- "^dovecot-$1/|(^|/)dovecot -c $2\$" || true
}

# Waits until every listener accepts and the plaintext ones greet as ready:
# right after start the greeting is "Waiting for authentication process".
wait_ready() {  # wait_ready TIMEOUT_S HOST:PORT:KIND ...  (KIND: greet | tls)
  "$PY" - "$@" <<'EOF'
import socket, sys, time
deadline = time.time() + float(sys.argv[1])
for spec in sys.argv[2:]:
    host, port, kind = spec.split(":")
    while True:
        try:
            with socket.create_connection((host, int(port)), timeout=2) as s:
                if kind == "tls":
                    break
                f = s.makefile("rb")
                line = f.readline()
                while line.startswith(b"* OK Waiting"):
                    line = f.readline()
                if b"ready." in line:
                    break
        except OSError:
            pass
        if time.time() > deadline:
            sys.exit("no ready listener on %s:%s" % (host, port))
        time.sleep(0.02)
EOF
}

# Free TCP ports, one per HOST argument, all distinct. They are held open
# together so that the same port is not handed out twice.
pick_ports() {
  "$PY" - "$@" <<'EOF'
import socket, sys
held = []
for host in sys.argv[1:]:
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((host, 0))
    held.append(s)
print(" ".join(str(s.getsockname()[1]) for s in held))
EOF
}

make_ca() {  # make_ca CADIR
  local d=$1
  local sans="DNS:localhost,IP:127.0.0.1,IP:::1,IP:$LOGINDISABLED_HOST" l
  for l in $LISTENERS; do sans="$sans,IP:$(listener_host "$l")"; done
  [ -s "$d/server.crt" ] && [ -s "$d/ca.crt" ] && grep -qF "$sans" "$d/server.ext" 2>/dev/null && return 0
  rm -rf "$d"
  mkdir -p "$d"
  (
    cd "$d"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
      -subj "/CN=Quendarimox Test CA" -keyout ca.key -out ca.crt \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=localhost" \
      -keyout server.key -out server.csr
    printf '%s\n' "subjectAltName=$sans" \
      'basicConstraints=CA:FALSE' 'keyUsage=critical,digitalSignature,keyEncipherment' \
      'extendedKeyUsage=serverAuth' >server.ext
    openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 825 \
      -extfile server.ext -out server.crt
    mkdir -p hashed && cp ca.crt hashed/ && openssl rehash hashed
  ) >/dev/null 2>&1 || die "could not create the test CA in $d"
  # Dovecot reads the key as root before dropping privileges; keep it private.
  chmod 600 "$d/ca.key" "$d/server.key"
}

make_users() {  # make_users DIR
  local dir=$1 users=$1/users hash
  [ -s "$users" ] && return 0
  hash=$(openssl passwd -6 secret1)
  # Fields: user:password:uid:gid:gecos:home:shell:extra. carol has no password
  # that can match ("*" is no crypt output): she logs in with a token only.
  cat >"$users.tmp" <<EOF
alice@example.test:{SHA512-CRYPT}$hash:65534:65534::$dir/mail/alice@example.test::userdb_quota_rule=*:storage=100M
bob@example.test:{PLAIN}secret2:65534:65534::$dir/mail/bob@example.test::
carol@example.test:{CRYPT}*:65534:65534::$dir/mail/carol@example.test::
dora@example.test:{PLAIN}secret4:65534:65534::$dir/mail/dora@example.test::userdb_quota_rule=*:storage=2K
EOF
  mv "$users.tmp" "$users"
  chmod 644 "$users"
}

make_jwt_key() {  # make_jwt_key DIR
  local f=$1/keys/default/HS256/default
  [ -s "$f" ] && return 0
  mkdir -p "${f%/*}"
  "$PY" -c 'import os, base64; print(base64.b64encode(os.urandom(32)).decode())' >"$f"
  # The auth process runs as the dovecot user and must read the key.
  chmod -R a+rX "$1/keys"
}

# One long-lived login process per protocol, connected to auth before the first
# client: a login process forked per connection greets with "Waiting for
# authentication process to respond.." now and then, which makes tests flaky.
LOGIN_PROCESS='  service_count = 0
  process_min_avail = 1'

# A filter for connections to ADDRESS: its capabilities (empty: Dovecot's
# own) and whether the quota commands are there. mail_plugins is set only in
# these filters: Dovecot refuses a setting in both "protocol imap" and a
# "local" filter.
local_filter() {  # local_filter ADDRESS CAPS QUOTA(yes|no)
  local plugins="quota"
  [ "$3" = yes ] && plugins="quota imap_quota"
  printf 'local %s {\n  protocol imap {\n    mail_plugins = %s\n' "$1" "$plugins"
  if [ -n "$2" ]; then printf '    imap_capability = %s\n' "$2"; fi
  printf '  }\n}\n'
}

# The IMAPS listener of one hidden extension.
listener_block() {  # listener_block NAME
  local port_var=$1_PORT
  printf '  inet_listener imaps_%s {\n    address = %s\n    port = %s\n    ssl = yes\n  }\n' \
    "${1,,}" "$(listener_host "$1")" "${!port_var}"
}
listener_kind() { if [ "$1" = NOSPECIALUSE ]; then echo reduced; else echo full; fi; }

# write_conf FILE KIND BASE INSTANCE LOG  (KIND: full | reduced); ports come from globals.
write_conf() {
  local file=$1 kind=$2 base=$3 inst=$4 log=$5
  local protocols="imap pop3" l quota
  [ "$kind" = reduced ] && protocols="imap"
  {
    cat <<EOF
# Written by dovecot.sh; rewritten on every start.
protocols = $protocols
listen = 127.0.0.1
base_dir = $base
state_dir = $DIR/state-$kind
instance_name = $inst
log_path = $log
info_log_path = $log
first_valid_uid = 65534
mail_location = maildir:~/Maildir
mail_plugins = \$mail_plugins quota
# The imap process of a folder of a million messages needs more than the
# default 256M of address space (the client then sees ECONNRESET).
default_vsz_limit = 4G
# Test mail need not survive a crash; copying 200,000 messages with an
# fsync for each takes minutes.
mail_fsync = never
ssl = yes
ssl_cert = <$DIR/ca/server.crt
ssl_key = <$DIR/ca/server.key
ssl_min_protocol = TLSv1.2
auth_mechanisms = plain login xoauth2 oauthbearer
auth_failure_delay = 0
auth_verbose = yes
passdb {
  driver = passwd-file
  args = scheme=SHA512-CRYPT username_format=%u $DIR/users
  mechanisms = plain login
}
# Users made by 'user', one file each: Dovecot looks at a changed
# passwd-file at most once a second, a file it has not read yet at once.
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $DIR/users.d/%u
  mechanisms = plain login
}
passdb {
  driver = oauth2
  mechanisms = xoauth2 oauthbearer
  args = $DIR/oauth2.conf.ext
}
userdb {
  driver = passwd-file
  args = username_format=%u $DIR/users
}
userdb {
  driver = passwd-file
  args = username_format=%u $DIR/users.d/%u
}
namespace inbox {
  inbox = yes
  separator = /
EOF
    local box
    for box in Sent Drafts Trash Junk Archive; do
      printf '  mailbox %s {\n' "$box"
      if [ "$kind" = full ]; then printf '    special_use = \\%s\n' "$box"; fi
      printf '    auto = subscribe\n  }\n'
    done
    cat <<EOF
}
plugin {
  quota = count:User quota
  quota_vsizes = yes
  quota_rule = *:storage=1G
}
# Repeated failed logins from one address would otherwise be delayed for seconds.
service anvil {
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
EOF
    if [ "$kind" = full ]; then
      local_filter 127.0.0.1 "" yes
      local_filter "$LOGINDISABLED_HOST" "" yes
    else
      local_filter 127.0.0.1 "$REDUCED_CAPS" no
    fi
    for l in $LISTENERS; do
      [ "$(listener_kind "$l")" = "$kind" ] || continue
      quota=yes
      [ "$l" = NOQUOTA ] && quota=no
      local_filter "$(listener_host "$l")" "$(caps_without "$(listener_hidden "$l")")" "$quota"
    done
    if [ "$kind" = full ]; then
      cat <<EOF
service imap-login {
$LOGIN_PROCESS
  inet_listener imap {
    address = 127.0.0.1
    port = $IMAP_PORT
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = $IMAPS_PORT
    ssl = yes
  }
  inet_listener imap_logindisabled {
    address = $LOGINDISABLED_HOST
    port = $IMAP_LOGINDISABLED_PORT
  }
EOF
      for l in $LISTENERS; do
        if [ "$(listener_kind "$l")" = full ]; then listener_block "$l"; fi
      done
      cat <<EOF
}
service pop3-login {
$LOGIN_PROCESS
  inet_listener pop3 {
    address = 127.0.0.1
    port = $POP3_PORT
  }
  inet_listener pop3s {
    address = 127.0.0.1
    port = $POP3S_PORT
    ssl = yes
  }
  inet_listener pop3_logindisabled {
    address = $LOGINDISABLED_HOST
    port = $POP3_LOGINDISABLED_PORT
  }
}
EOF
    else
      cat <<EOF
service imap-login {
$LOGIN_PROCESS
  inet_listener imap {
    address = 127.0.0.1
    port = $IMAP_REDUCED_PORT
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = $IMAPS_REDUCED_PORT
    ssl = yes
  }
EOF
      for l in $LISTENERS; do
        if [ "$(listener_kind "$l")" = reduced ]; then listener_block "$l"; fi
      done
      echo "}"
    fi
  } >"$file.tmp"
  mv "$file.tmp" "$file"
}

write_env() {
  local f=$DIR/env
  {
    echo "# Written by dovecot.sh start; source it."
    local v
    for v in DOVECOT_DIR CA_FILE CA_DIR IMAP_HOST TLS_HOST IMAPS_PORT IMAP_PORT POP3_PORT POP3S_PORT \
      IMAPS_REDUCED_PORT IMAP_REDUCED_PORT REDUCED_CAPS LOGINDISABLED_HOST IMAP_LOGINDISABLED_PORT \
      POP3_LOGINDISABLED_PORT ALICE_USER ALICE_PASS BOB_USER BOB_PASS CAROL_USER DORA_USER DORA_PASS \
      USERS_FILE DOVECOT_CONF DOVECOT_REDUCED_CONF DOVECOT_LOG DOVECOT_REDUCED_LOG DOVECOT_PID \
      DOVECOT_REDUCED_PID DOVECOT_INSTANCE DOVECOT_REDUCED_INSTANCE SEED_SCRIPT LISTENERS \
      $(listener_vars); do
      printf '%s=%q\n' "$v" "${!v}"
    done
  } >"$f.tmp"
  mv "$f.tmp" "$f"
}

listener_vars() { local l; for l in $LISTENERS; do printf '%s_HOST %s_PORT ' "$l" "$l"; done; }

load_state() {
  DIR=$(abs_dir "$1")
  STATE=$DIR/.state
  [ -f "$STATE" ] && . "$STATE"
  return 0
}

# Unix socket paths are limited to 108 bytes; long DIRs get a short base_dir in /tmp.
choose_base() {  # choose_base NAME -> path
  local want=$DIR/run-$1
  if [ ${#want} -le 60 ]; then
    echo "$want"
  else
    mktemp -d /tmp/qdx-dovecot.XXXXXX
  fi
}

# A start that fails half-way must not leave an instance behind.
fail_start() {
  cmd_stop "$DIR" >/dev/null 2>&1 || true
  die "$@"
}

start_instance() {  # start_instance CONF PIDFILE -> 0 when listening
  local conf=$1 pidfile=$2
  doveconf -c "$conf" -n >/dev/null 2>"$DIR/log/doveconf.err" ||
    fail_start "config check failed for $conf: $(cat "$DIR/log/doveconf.err")"
  dovecot -c "$conf" 2>>"$DIR/log/start.err" || return 1
  local i
  for i in $(seq 1 100); do
    [ -s "$pidfile" ] && return 0
    sleep 0.02
  done
  return 1
}

cmd_start() {
  load_state "$1"
  if master_running "${BASE_FULL:-}" "${DOVECOT_CONF:-}" &&
    master_running "${BASE_REDUCED:-}" "${DOVECOT_REDUCED_CONF:-}" && [ -s "$DIR/env" ]; then
    return 0  # already running
  fi
  [ "$(id -u)" -eq 0 ] || die "must run as root"
  command -v dovecot >/dev/null || die "dovecot not installed (dovecot-core dovecot-imapd dovecot-pop3d)"
  "$PY" -c 'import jwt' 2>/dev/null || die "$PY lacks the jwt module (python3-jwt)"
  cmd_stop "$DIR" >/dev/null 2>&1 || true  # half-started leftovers

  # uid 65534 must reach the mail homes, the dovecot user the keys and users.
  chmod a+rx "$DIR"
  setpriv --reuid=65534 --regid=65534 --clear-groups test -x "$DIR" ||
    die "$DIR is not reachable for uid 65534 (a parent folder lacks o+x)"
  mkdir -p "$DIR/log" "$DIR/mail" "$DIR/state-full" "$DIR/state-reduced" "$DIR/users.d"
  chmod 755 "$DIR/users.d"
  chown 65534:65534 "$DIR/mail"
  make_ca "$DIR/ca"
  make_users "$DIR"
  make_jwt_key "$DIR"
  cat >"$DIR/oauth2.conf.ext" <<EOF
introspection_mode = local
local_validation_key_dict = fs:posix:prefix=$DIR/keys/
username_attribute = sub
EOF

  REDUCED_CAPS=${QDX_REDUCED_CAPS:-$REDUCED_CAPS_DEFAULT}
  local hash attempt
  hash=$(printf '%s' "$DIR" | md5sum | cut -c1-8)
  INST_FULL=qdx-dc-$hash-f
  INST_REDUCED=qdx-dc-$hash-r
  [ -n "${BASE_FULL:-}" ] && [ -d "$BASE_FULL" ] || BASE_FULL=$(choose_base full)
  [ -n "${BASE_REDUCED:-}" ] && [ -d "$BASE_REDUCED" ] || BASE_REDUCED=$(choose_base reduced)
  mkdir -p "$BASE_FULL" "$BASE_REDUCED"
  rm -f "$BASE_FULL/master.pid" "$BASE_REDUCED/master.pid"
  DOVECOT_CONF=$DIR/dovecot.conf
  DOVECOT_REDUCED_CONF=$DIR/dovecot-reduced.conf
  DOVECOT_LOG=$DIR/log/dovecot.log
  DOVECOT_REDUCED_LOG=$DIR/log/dovecot-reduced.log
  : >"$DIR/log/start.err"

  # Another program may take a picked port before Dovecot binds it: retry.
  for attempt in 1 2 3; do
    local hosts="" l ports
    for l in $LISTENERS; do hosts="$hosts $(listener_host "$l")"; done
    ports=$(pick_ports 127.0.0.1 127.0.0.1 127.0.0.1 127.0.0.1 127.0.0.1 127.0.0.1 \
      $LOGINDISABLED_HOST $LOGINDISABLED_HOST $hosts)
    read -r IMAPS_PORT IMAP_PORT POP3_PORT POP3S_PORT IMAPS_REDUCED_PORT IMAP_REDUCED_PORT \
      IMAP_LOGINDISABLED_PORT POP3_LOGINDISABLED_PORT ports <<<"$ports"
    for l in $LISTENERS; do
      printf -v "${l}_HOST" '%s' "$(listener_host "$l")"
      printf -v "${l}_PORT" '%s' "${ports%% *}"
      ports=${ports#* }
    done
    write_conf "$DOVECOT_CONF" full "$BASE_FULL" "$INST_FULL" "$DOVECOT_LOG"
    write_conf "$DOVECOT_REDUCED_CONF" reduced "$BASE_REDUCED" "$INST_REDUCED" "$DOVECOT_REDUCED_LOG"
    save_state
    if start_instance "$DOVECOT_CONF" "$BASE_FULL/master.pid" &&
      start_instance "$DOVECOT_REDUCED_CONF" "$BASE_REDUCED/master.pid"; then
      break
    fi
    [ "$attempt" -lt 3 ] || fail_start "dovecot did not start: $(cat "$DIR/log/start.err")"
    cmd_stop "$DIR" >/dev/null 2>&1 || true
    mkdir -p "$BASE_FULL" "$BASE_REDUCED"
  done
  DOVECOT_PID=$(pid_of "$BASE_FULL/master.pid")
  DOVECOT_REDUCED_PID=$(pid_of "$BASE_REDUCED/master.pid")
  save_state

  local lo=127.0.0.1 ld=$LOGINDISABLED_HOST extra=() h p
  for l in $LISTENERS; do
    h=${l}_HOST p=${l}_PORT
    extra+=("${!h}:${!p}:tls")
  done
  wait_ready 10 "$lo:$IMAP_PORT:greet" "$lo:$POP3_PORT:greet" "$lo:$IMAP_REDUCED_PORT:greet" \
    "$ld:$IMAP_LOGINDISABLED_PORT:greet" "$ld:$POP3_LOGINDISABLED_PORT:greet" \
    "$lo:$IMAPS_PORT:tls" "$lo:$POP3S_PORT:tls" "$lo:$IMAPS_REDUCED_PORT:tls" "${extra[@]}" ||
    fail_start "dovecot does not answer; see $DOVECOT_LOG"

  DOVECOT_DIR=$DIR
  CA_FILE=$DIR/ca/ca.crt
  CA_DIR=$DIR/ca/hashed
  IMAP_HOST=127.0.0.1
  TLS_HOST=localhost
  ALICE_USER=alice@example.test ALICE_PASS=secret1
  BOB_USER=bob@example.test BOB_PASS=secret2
  CAROL_USER=carol@example.test
  DORA_USER=dora@example.test DORA_PASS=secret4
  USERS_FILE=$DIR/users
  DOVECOT_INSTANCE=$INST_FULL DOVECOT_REDUCED_INSTANCE=$INST_REDUCED
  write_env
}

save_state() {
  local v
  {
    for v in BASE_FULL BASE_REDUCED INST_FULL INST_REDUCED DOVECOT_CONF DOVECOT_REDUCED_CONF \
      REDUCED_CAPS IMAPS_REDUCED_PORT IMAP_REDUCED_PORT $(listener_vars); do
      printf '%s=%q\n' "$v" "${!v:-}"
    done
  } >"$STATE"
}

stop_instance_signal() {  # stop_instance_signal BASE CONF
  if master_running "$1" "$2"; then
    kill -TERM "$(pid_of "$1/master.pid")" 2>/dev/null || true
  fi
}

cmd_stop() {
  load_state "$1"
  [ -n "${INST_FULL:-}" ] || return 0  # never started here
  local p left i
  stop_instance_signal "${BASE_FULL:-/nonexistent}" "$DOVECOT_CONF"
  stop_instance_signal "${BASE_REDUCED:-/nonexistent}" "$DOVECOT_REDUCED_CONF"
  # The master exits after its children; wait for the whole instance.
  for i in $(seq 1 300); do
    left=$(instance_pids "$INST_FULL" "$DOVECOT_CONF"; instance_pids "$INST_REDUCED" "$DOVECOT_REDUCED_CONF")
    [ -z "$left" ] && break
    sleep 0.05
  done
  if [ -n "$left" ]; then
    # Only this instance's own processes, by PID.
    for p in $left; do kill -KILL "$p" 2>/dev/null || true; done
    sleep 0.1
    echo "dovecot.sh: instance did not stop in time; killed $left" >&2
  fi
  rm -f "${BASE_FULL:-/nonexistent}/master.pid" "${BASE_REDUCED:-/nonexistent}/master.pid"
  local b
  for b in "${BASE_FULL:-}" "${BASE_REDUCED:-}"; do
    case "$b" in /tmp/qdx-dovecot.*) rm -rf "$b" ;; esac
  done
  return 0
}

cmd_token() {
  load_state "$1"
  local user=$2 ttl=${3:-3600}
  local key=$DIR/keys/default/HS256/default
  [ -s "$key" ] || die "no signing key in $DIR (run start first)"
  "$PY" - "$key" "$user" "$ttl" <<'EOF'
import base64, sys, time
import jwt
key_file, user, ttl = sys.argv[1], sys.argv[2], int(sys.argv[3])
# Dovecot decodes the key file from base64 and uses the raw bytes as HMAC key.
key = base64.b64decode(open(key_file).read().strip())
now = int(time.time())
claims = {"sub": user, "exp": now + ttl}
if ttl > 0:
    claims["iat"] = now
print(jwt.encode(claims, key, algorithm="HS256"))
EOF
}

cmd_caps() {
  load_state "$1"
  local caps=$2
  master_running "${BASE_REDUCED:-}" "${DOVECOT_REDUCED_CONF:-}" || die "not running"
  case "$caps" in *$'\n'* | "") die "capabilities must be one non-empty line" ;; esac
  . "$DIR/env"
  REDUCED_CAPS=$caps
  write_conf "$DOVECOT_REDUCED_CONF" reduced "$BASE_REDUCED" "$INST_REDUCED" "$DOVECOT_REDUCED_LOG"
  save_state
  write_env
  kill -HUP "$(pid_of "$BASE_REDUCED/master.pid")"
  # The reload is asynchronous: wait until a new connection shows the new list.
  "$PY" - "$IMAP_REDUCED_PORT" "$caps" <<'EOF' || die "reduced listener did not pick up the new capabilities"
import socket, sys, time
port, want = int(sys.argv[1]), sys.argv[2]
deadline = time.time() + 10
while time.time() < deadline:
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            greeting = s.makefile("rb").readline().decode()
            # "+CAPS" means Dovecot's defaults plus CAPS.
            if want.startswith("+"):
                if (" " + want[1:] + " ") in greeting:
                    sys.exit(0)
            elif ("[CAPABILITY " + want + " ") in greeting:
                sys.exit(0)
    except OSError:
        pass
    time.sleep(0.05)
sys.exit(1)
EOF
}

# The passwd-file line of USER (NAME or NAME@example.test).
user_line() {  # user_line USER
  local u=$1
  [[ "$u" == *@* ]] || u=$u@example.test
  if [ -f "$DIR/users.d/$u" ]; then
    head -n1 "$DIR/users.d/$u"
  else
    grep -m1 -F -- "$u:" "$DIR/users" | grep -m1 -- "^${u//./\\.}:" || die "no user $u"
  fi
}
user_field() { cut -d: -f"$2" <<<"$1"; }  # user_field LINE N

cmd_user() {  # cmd_user DIR NAME [SEP] [noquota]
  load_state "$1"
  local name=$2 sep=${3:-/} quota=${4:-}
  [[ "$name" =~ ^[a-z0-9][a-z0-9._-]*$ ]] || die "user names are lower-case letters, digits, '.', '_' and '-'"
  [ "$sep" = / ] || [ "$sep" = . ] || die "the separator is / or ."
  [ -z "$quota" ] || [ "$quota" = noquota ] || die "the fourth argument is noquota or nothing"
  [ -s "$DIR/users" ] || die "not started in $DIR"
  local user=$name@example.test home=$DIR/mail/$name
  local extra="userdb_rawlog_dir=$home/rawlog"
  # The separator is a namespace setting that userdb may override per user.
  [ "$sep" = . ] && extra="$extra userdb_namespace/inbox/separator=."
  # Dovecot 2.3's quota plugin makes moving a huge folder quadratic: the
  # count backend recounts every folder (reading each Maildir directory) at
  # each of MOVE's commits of 1,000 messages, and a UID COPY looks up each
  # copied file's size by walking the list of those saved before it. With a
  # million messages that is over an hour. An empty list cannot be written
  # here (a bare "key=" reads as "yes"); notify does nothing on its own.
  [ "$quota" = noquota ] && extra="$extra userdb_mail_plugins=notify"
  mkdir -p "$DIR/users.d"
  local file=$DIR/users.d/$user
  if [ -e "$file" ] || grep -q -- "^${user//./\\.}:" "$DIR/users"; then die "user $user exists"; fi
  mkdir -p "$home/rawlog"
  chown -R 65534:65534 "$home"
  printf '%s:{PLAIN}pw-%s:65534:65534::%s::%s\n' "$user" "$name" "$home" "$extra" >"$file.tmp"
  chmod 644 "$file.tmp"
  mv "$file.tmp" "$file"
  printf 'USER=%s\nPASS=pw-%s\nHOME=%s\nMAILDIR=%s\nRAWLOG_DIR=%s\nSEPARATOR=%s\n' \
    "$user" "$name" "$home" "$home/Maildir" "$home/rawlog" "$sep"
}

cmd_seed() {  # cmd_seed DIR USER SPEC|-
  load_state "$1"
  . "$DIR/env"
  local line sep=/ home user
  line=$(user_line "$2")
  user=$(user_field "$line" 1)
  home=$(user_field "$line" 6)
  [[ "$line" == *"userdb_namespace/inbox/separator=."* ]] && sep=.
  "$PY" "$SEED_SCRIPT" --separator "$sep" "$home/Maildir" "$3" || die "seeding $user failed"
  # The first status builds Dovecot's index of every folder, so that the
  # first route does not pay for it.
  doveadm -c "$DOVECOT_CONF" mailbox status -u "$user" messages '*' >/dev/null ||
    die "doveadm could not index the folders of $user"
}

cmd_rawlog() {  # cmd_rawlog DIR USER
  load_state "$1"
  local line dir f
  line=$(user_line "$2")
  dir=$(grep -o 'userdb_rawlog_dir=[^ ]*' <<<"$line") || die "no rawlog for $2 (made by 'user'?)"
  dir=${dir#userdb_rawlog_dir=}
  # One pair of files per connection, named by time and process.
  for f in "$dir"/*.in; do
    [ -e "$f" ] || continue
    echo "== ${f##*/}"
    sed 's/^[0-9]*\.[0-9]* //' "$f"
  done
}

[ $# -ge 2 ] || usage
case "$1" in
  start) cmd_start "$2" ;;
  stop) cmd_stop "$2" ;;
  token) [ $# -ge 3 ] || usage; cmd_token "$2" "$3" "${4:-3600}" ;;
  caps) [ $# -ge 3 ] || usage; cmd_caps "$2" "$3" ;;
  user) [ $# -ge 3 ] || usage; cmd_user "$2" "$3" "${4:-/}" "${5:-}" ;;
  seed) [ $# -ge 4 ] || usage; cmd_seed "$2" "$3" "$4" ;;
  rawlog) [ $# -ge 3 ] || usage; cmd_rawlog "$2" "$3" ;;
  *) usage ;;
esac
