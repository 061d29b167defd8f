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
#
# Two instances run, sharing users and mail:
#   full:    IMAPS, IMAP+STARTTLS, POP3+STLS, POP3S on 127.0.0.1, with every
#            extension, plus IMAP/POP3 on 127.0.0.3 where plaintext login is
#            refused (Dovecot trusts a connection only when the client address
#            equals the server address; the kernel picks 127.0.0.1 as source).
#   reduced: IMAPS and IMAP+STARTTLS advertising only $QDX_REDUCED_CAPS
#            (default "IMAP4rev1"), no SPECIAL-USE flags, no QUOTA, for the
#            client's fallback paths. Dovecot still accepts what it hides.
#
# DIR/env (shell syntax) holds: CA_FILE, CA_DIR (hashed, for SSL_CERT_DIR or a
# CA path), IMAP_HOST, TLS_HOST (the certificate's name), IMAPS_PORT, IMAP_PORT,
# POP3_PORT, POP3S_PORT, IMAPS_REDUCED_PORT, IMAP_REDUCED_PORT, REDUCED_CAPS,
# LOGINDISABLED_HOST, IMAP_LOGINDISABLED_PORT, POP3_LOGINDISABLED_PORT, the
# users ALICE_USER/ALICE_PASS (SHA512-CRYPT, quota 100M), BOB_USER/BOB_PASS
# (PLAIN), CAROL_USER (token only), DORA_USER/DORA_PASS (quota 2K), USERS_FILE
# (passwd-file, re-read on change), DOVECOT_CONF and DOVECOT_REDUCED_CONF (for
# `doveadm -c`), logs, master PIDs and instance names.
# Variables reach DIR/env through ${!name}; the state file is sourced.
# shellcheck disable=SC2034,SC1090
set -euo pipefail

# Debian's python has jwt and cryptography; a python3 earlier on PATH may not.
PY=/usr/bin/python3
REDUCED_CAPS_DEFAULT="IMAP4rev1"
LOGINDISABLED_HOST=127.0.0.3

die() { echo "dovecot.sh: $*" >&2; exit 1; }

usage() {
  sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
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
  [ -s "$d/server.crt" ] && [ -s "$d/ca.crt" ] && return 0
  mkdir -p "$d"
  (
    cd "$d"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
      -subj "/CN=Quendarimox Test CA" -keyout ca.key -out ca.crt \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=localhost" \
      -keyout server.key -out server.csr
    printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1,IP:$LOGINDISABLED_HOST" \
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

# write_conf FILE KIND BASE INSTANCE LOG  (KIND: full | reduced); ports come from globals.
write_conf() {
  local file=$1 kind=$2 base=$3 inst=$4 log=$5
  local protocols="imap pop3" caps_line="" quota_plugin=" imap_quota"
  if [ "$kind" = reduced ]; then
    protocols="imap"
    caps_line="  imap_capability = ${REDUCED_CAPS}"
    quota_plugin=""
  fi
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
passdb {
  driver = oauth2
  mechanisms = xoauth2 oauthbearer
  args = $DIR/oauth2.conf.ext
}
userdb {
  driver = passwd-file
  args = username_format=%u $DIR/users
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
protocol imap {
  mail_plugins = \$mail_plugins$quota_plugin
$caps_line
}
# Repeated failed logins from one address would otherwise be delayed for seconds.
service anvil {
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
EOF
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
}
EOF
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
      DOVECOT_REDUCED_PID DOVECOT_INSTANCE DOVECOT_REDUCED_INSTANCE; do
      printf '%s=%q\n' "$v" "${!v}"
    done
  } >"$f.tmp"
  mv "$f.tmp" "$f"
}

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
  mkdir -p "$DIR/log" "$DIR/mail" "$DIR/state-full" "$DIR/state-reduced"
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
    read -r IMAPS_PORT IMAP_PORT POP3_PORT POP3S_PORT IMAPS_REDUCED_PORT IMAP_REDUCED_PORT \
      IMAP_LOGINDISABLED_PORT POP3_LOGINDISABLED_PORT < <(pick_ports 127.0.0.1 127.0.0.1 \
      127.0.0.1 127.0.0.1 127.0.0.1 127.0.0.1 $LOGINDISABLED_HOST $LOGINDISABLED_HOST)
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

  local lo=127.0.0.1 ld=$LOGINDISABLED_HOST
  wait_ready 10 "$lo:$IMAP_PORT:greet" "$lo:$POP3_PORT:greet" "$lo:$IMAP_REDUCED_PORT:greet" \
    "$ld:$IMAP_LOGINDISABLED_PORT:greet" "$ld:$POP3_LOGINDISABLED_PORT:greet" \
    "$lo:$IMAPS_PORT:tls" "$lo:$POP3S_PORT:tls" "$lo:$IMAPS_REDUCED_PORT:tls" ||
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
      REDUCED_CAPS IMAPS_REDUCED_PORT IMAP_REDUCED_PORT; do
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

[ $# -ge 2 ] || usage
case "$1" in
  start) cmd_start "$2" ;;
  stop) cmd_stop "$2" ;;
  token) [ $# -ge 3 ] || usage; cmd_token "$2" "$3" "${4:-3600}" ;;
  caps) [ $# -ge 3 ] || usage; cmd_caps "$2" "$3" ;;
  *) usage ;;
esac
