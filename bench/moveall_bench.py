#!/usr/bin/env python3
"""The bare client of moveall_bench.sh: the commands moveall sends, over
TLS, nothing else; then the folder counts as STATUS reports them.

  moveall_bench.py HOST PORT USER PASS move|copy|status
"""
import socket
import ssl
import sys
import time


class Imap:
    def __init__(self, host, port):
        ctx = ssl.create_default_context()  # SSL_CERT_FILE names the test CA
        self.s = ctx.wrap_socket(socket.create_connection((host, port)), server_hostname=host)
        self.f = self.s.makefile("rb")
        self.n = 0
        self.f.readline()

    def run(self, command):
        self.n += 1
        tag = b"b%d" % self.n
        self.s.sendall(tag + b" " + command.encode() + b"\r\n")
        untagged = []
        while True:
            line = self.f.readline()
            if not line:
                raise SystemExit("connection closed during " + command[:40])
            if line.startswith(tag + b" "):
                if not line.startswith(tag + b" OK"):
                    raise SystemExit("refused: %s: %s" % (command[:40], line.decode(errors="replace")))
                return untagged
            # Only what is read from: SEARCH and STATUS answers.
            if line.startswith((b"* SEARCH", b"* STATUS")):
                untagged.append(line)


def uid_set(uids):
    out, i = [], 0
    while i < len(uids):
        j = i
        while j + 1 < len(uids) and uids[j + 1] == uids[j] + 1:
            j += 1
        out.append(str(uids[i]) if i == j else "%d:%d" % (uids[i], uids[j]))
        i = j + 1
    return ",".join(out)


def main():
    host, port, user, pw, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
    c = Imap(host, port)
    c.run('LOGIN "%s" "%s"' % (user, pw))
    if mode == "status":
        for folder in ("INBOX", "Ziel"):
            line = c.run('STATUS "%s" (MESSAGES)' % folder)[0].decode()
            print(folder, line.rsplit(" ", 1)[1].strip(" )\r\n"))
        return
    start = time.monotonic()
    # As the route selects: with CONDSTORE, UID STORE answers each message
    # with its MODSEQ, a million lines more on the copy path.
    c.run('SELECT "INBOX" (CONDSTORE)')
    if mode == "move":
        c.run('MOVE 1:* "Ziel"')
    else:
        uids = sorted({int(n) for line in c.run("UID SEARCH ALL") for n in line.split()[2:]})
        s = uid_set(uids)
        c.run('UID COPY %s "Ziel"' % s)
        c.run("UID STORE %s +FLAGS.SILENT (\\Deleted)" % s)
        c.run("UID EXPUNGE %s" % s)
    print("%.1f" % (time.monotonic() - start))


main()
