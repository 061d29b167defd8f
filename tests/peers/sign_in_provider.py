#!/usr/bin/env python3
"""An OAuth provider stand-in for the sign-in window's tests.

    sign_in_provider.py PORT CERT KEY     serves HTTPS on 127.0.0.1:PORT

/v1/authorize?...            302 to the return address with code and state
/v1/authorize?...&mode=stay  a page that stays (the user signs in slowly)
/v1/authorize?...&mode=script  a page that moves on by script
/v1/authorize?...&mode=command a page that tries a command of the program,
                               then returns with probe=allowed|refused
/v1/authorize?...&mode=popup   a page that tries to open a window, then
                               returns with probe=opened|blocked
"""
import ssl
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

RETURN = "https://quendarimox.app/?code=abc&state=s1"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def page(self, html):
        body = html.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        mode = urllib.parse.parse_qs(url.query).get("mode", [""])[0]
        if mode == "stay":
            self.page("<!doctype html><title>Anmelden</title><p>Bitte anmelden")
        elif mode == "command":
            self.page("<!doctype html><script>(async () => { let r = 'refused';"
                      " try { await window.__QDX__.invoke('oauth_loopback_listen', {}); r = 'allowed'; }"
                      " catch (e) {} location.href = 'https://quendarimox.app/?probe=' + r; })();</script>")
        elif mode == "popup":
            self.page("<!doctype html><script>const w = window.open('https://127.0.0.1/v1/authorize?mode=stay');"
                      " location.href = 'https://quendarimox.app/?probe=' + (w ? 'opened' : 'blocked');</script>")
        elif mode == "script":
            self.page("<!doctype html><script>location.href = %r;</script>" % RETURN)
        else:
            self.send_response(302)
            self.send_header("Location", RETURN)
            self.send_header("Content-Length", "0")
            self.end_headers()


port, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]
server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print("ready", flush=True)
server.serve_forever()
