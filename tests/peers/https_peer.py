#!/usr/bin/env python3
"""A loopback HTTPS server for the HTTP module's tests and benchmark.

    https_peer.py CERT KEY [ROOT]    prints the port it listens on, then serves

Routes: /hello, /echo (method, path, headers, body as JSON), /status/CODE,
/redirect?to=URL&code=C, /setcookie?NAME=VALUE, /sessioncookie?NAME=VALUE, /cookies, /chunked?n=BYTES,
/big?n=BYTES (with Content-Length), /stall (a head and 5 bytes, then
silence), /stallhead (silence before the head), /lying?n=BYTES (announces
more than it sends), /file/NAME (a file from ROOT; ?chunked=1 without a
Content-Length), /requests (the paths asked for so far, as JSON).

/stall, /stallhead and /lying also answer below their path (/stall/NAME),
and any path ending in NAME.sha256 serves that file when ROOT holds it
(?type=T as its Content-Type): a download and its digest file side by
side, the download misbehaving.
"""
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BLOCK = bytes(range(256)) * 4096  # 1 MiB
REQUESTS = []
REQUESTS_LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, code, body, ctype="text/plain", extra=()):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def stream(self, n, chunked, data=None):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(n))
        self.end_headers()
        left = n
        while left > 0:
            if data is None:
                part = BLOCK[: min(left, len(BLOCK))]
            else:
                part = data[n - left:n - left + len(BLOCK)]
            if chunked:
                self.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
            else:
                self.wfile.write(part)
            left -= len(part)
        if chunked:
            self.wfile.write(b"0\r\n\r\n")

    def root_file(self, name):
        name = os.path.basename(urllib.parse.unquote(name))
        if not ROOT or not name:
            return None
        try:
            with open(os.path.join(ROOT, name), "rb") as f:
                return f.read()
        except OSError:
            return None

    @staticmethod
    def under(p, route):
        return p == route or p.startswith(route + "/")

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query))
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        p = url.path
        if p == "/requests":
            with REQUESTS_LOCK:
                seen = list(REQUESTS)
            return self.send_body(200, json.dumps(seen).encode(), "application/json")
        with REQUESTS_LOCK:
            REQUESTS.append(self.path)
        if p.endswith(".sha256"):
            digest = self.root_file(p.rsplit("/", 1)[-1])
            if digest is not None:
                return self.send_body(200, digest, q.get("type", "text/plain; charset=utf-8"))
        if p == "/hello":
            return self.send_body(200, b"hello", extra=[("X-Test", "eins")])
        if p == "/echo":
            out = {"method": self.command, "path": self.path,
                   "headers": [[k.lower(), v] for k, v in self.headers.items()],
                   "body": body.decode("latin-1")}
            return self.send_body(200, json.dumps(out).encode(), "application/json")
        if p.startswith("/status/"):
            code = int(p[len("/status/"):])
            return self.send_body(code, b"status %d" % code)
        if p == "/oddhead":
            # Field lines a careless server writes: names that are no
            # tokens, a bare CR inside a value.
            return self.send_body(200, b"odd", extra=[("Se(-Cookie", "s=1"), ("", "leer"), ("X Y", "z"),
                                                      ("X-Cr", "a\rb"), ("X-Ok", "ja")])
        if p == "/redirect":
            code = int(q.get("code", "302"))
            return self.send_body(code, b"moved", extra=[("Location", q["to"])])
        if p == "/setcookie":
            extra = [("Set-Cookie", "%s=%s; Max-Age=3600; Path=/; Secure" % (k, v)) for k, v in q.items()]
            return self.send_body(200, b"set", extra=extra)
        if p == "/sessioncookie":
            extra = [("Set-Cookie", "%s=%s; Path=/; Secure" % (k, v)) for k, v in q.items()]
            return self.send_body(200, b"set", extra=extra)
        if p == "/cookies":
            return self.send_body(200, (self.headers.get("Cookie") or "").encode())
        if p == "/chunked":
            return self.stream(int(q.get("n", "100000")), True)
        if p == "/big":
            return self.stream(int(q.get("n", "1048576")), False)
        if self.under(p, "/stall"):
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"12345")
            self.wfile.flush()
            time.sleep(30)
            return
        if self.under(p, "/stallhead"):
            time.sleep(30)
            return
        if self.under(p, "/lying"):
            n = int(q.get("n", "1000"))
            self.send_response(200)
            self.send_header("Content-Length", str(n * 2))
            self.end_headers()
            self.wfile.write(BLOCK[:n])
            self.wfile.flush()
            self.close_connection = True
            return
        if p.startswith("/file/") and ROOT:
            data = self.root_file(p[len("/file/"):])
            if data is None:
                return self.send_body(404, b"missing")
            if q.get("chunked"):
                return self.stream(len(data), True, data)
            return self.send_body(200, data, "application/octet-stream")
        return self.send_body(404, b"not found")

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that hang up early are part of the tests


ROOT = sys.argv[3] if len(sys.argv) > 3 else None


def main():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    srv = Server(("127.0.0.1", 0), Handler)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print(srv.server_address[1], flush=True)
    # Ends with its parent: the test closes our stdin when it is done.
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    srv.serve_forever()


if __name__ == "__main__":
    main()
