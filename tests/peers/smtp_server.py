#!/usr/bin/python3
"""The SMTP test peer: aiosmtpd on two loopback ports, STARTTLS (required)
and implicit TLS, AUTH PLAIN/LOGIN, every message into a spool folder.

    smtp_server.py STARTTLS_PORT SMTPS_PORT SPOOL CERT KEY PIDFILE USERS

USERS is a file of "user:password" lines. Strict on line length like
Postfix: a DATA line of more than 998 bytes before its CRLF draws
"500 Line too long". Recipients whose local part is
temp4xx draw 451 4.3.0, perm5xx 550 5.1.1. Each message is written as
NNNNNN.json (envelope, login, TLS) and then NNNNNN.eml (the bytes as
received, dot-stuffing removed) by rename, so the .eml appears last.
"""
import asyncio
import json
import os
import signal
import ssl
import sys
import threading
import warnings

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

warnings.filterwarnings("ignore")
# RFC 5322 2.1.1: 998 bytes and CRLF (aiosmtpd lets one byte more through).
SMTP.line_length_limit = 1000

starttls_port, smtps_port = int(sys.argv[1]), int(sys.argv[2])
spool, cert, key, pidfile, users_file = sys.argv[3:8]
os.makedirs(spool, exist_ok=True)
lock = threading.Lock()
counter = [len([n for n in os.listdir(spool) if n.endswith(".eml")])]


def users():
    out = {}
    with open(users_file) as f:
        for line in f:
            line = line.rstrip("\n")
            if ":" in line:
                u, p = line.split(":", 1)
                out[u] = p
    return out


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = False
    if isinstance(auth_data, LoginPassword):
        u = auth_data.login.decode("utf-8", "replace")
        p = auth_data.password.decode("utf-8", "replace")
        ok = users().get(u) == p
    return AuthResult(success=ok, handled=False, auth_data=auth_data)


class Handler:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        local = address.split("@", 1)[0]
        if local == "temp4xx":
            return "451 4.3.0 Try again later"
        if local == "perm5xx":
            return "550 5.1.1 No such user here"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with lock:
            counter[0] += 1
            n = counter[0]
        base = os.path.join(spool, "%06d" % n)
        tls = server.transport.get_extra_info("ssl_object") is not None
        login = session.auth_data.login.decode() if isinstance(session.auth_data, LoginPassword) else None
        meta = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "mail_options": envelope.mail_options,
            "auth_login": login,
            "tls": tls,
        }
        with open(base + ".json.tmp", "w") as f:
            json.dump(meta, f)
        os.rename(base + ".json.tmp", base + ".json")
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content)
        os.rename(base + ".eml.tmp", base + ".eml")
        return "250 2.0.0 Ok: queued as %06d" % n


ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(cert, key)
common = dict(authenticator=authenticator, auth_required=True, hostname="127.0.0.1",
              server_hostname="localhost", data_size_limit=64 * 1024 * 1024, decode_data=False,
              enable_SMTPUTF8=True)
plain = Controller(Handler(), port=starttls_port, tls_context=ctx, require_starttls=True,
                   auth_require_tls=True, **common)
implicit = Controller(Handler(), port=smtps_port, ssl_context=ctx, auth_require_tls=False, **common)
plain.start()
implicit.start()
with open(pidfile + ".tmp", "w") as f:
    f.write(str(os.getpid()))
os.rename(pidfile + ".tmp", pidfile)
print("smtp ready: %d %d" % (starttls_port, smtps_port), flush=True)

stop = threading.Event()
signal.signal(signal.SIGTERM, lambda *_: stop.set())
signal.signal(signal.SIGINT, lambda *_: stop.set())
while not stop.wait(0.2):
    pass
implicit.stop()
plain.stop()
