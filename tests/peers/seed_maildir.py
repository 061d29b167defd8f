#!/usr/bin/python3
"""Writes Maildir folders for a Dovecot test user directly: message files with
chosen flags, keywords, sizes and INTERNALDATE (the file's mtime), fixed UIDs
and UIDVALIDITY (dovecot-uidlist), nested folders and subscriptions. Standard
library only; 10,000 messages take about a second.

    seed_maildir.py [--uid N] [--separator /|.] MAILDIR SPEC.json|-

MAILDIR is the user's ~/Maildir (created when missing). The layout is
Dovecot's Maildir++: INBOX is MAILDIR itself, folder "A/B" lives in
MAILDIR/.A.B with its name in modified UTF-7. With the separator "/" a
folder name may not contain "." (Maildir++ keeps "." as its own hierarchy
character on disk).

SPEC (JSON):
  {"folders": [FOLDER, ...], "subscribe": ["A/B", ...]}
FOLDER:
  {"path": "INBOX" | "A/B",        (with the user's separator)
   "uidvalidity": 1000,            (default 1000 + position in the list)
   "add": false,                   (true: keep the folder and its messages;
                                    Dovecot gives the new files the next
                                    UIDs when it next looks, "uid" is not
                                    used and none are printed)
   "messages": [MESSAGE, ...],
   "generate": {"count": 10000, "first": N, ... MESSAGE fields}}
                                   (after "messages"; N defaults to one
                                    above their count)
MESSAGE (every field optional):
  "uid": 7                 (default: one above the previous UID, from 1)
  "flags": ["\\\\Seen", "\\\\Flagged", "\\\\Answered", "\\\\Draft", "\\\\Deleted", "$Keyword"]
  "date": "2024-03-05T14:04:05Z" or seconds since 1970: INTERNALDATE
          (default 2024-01-01 00:00 UTC plus n minutes)
  "raw": the whole message as text (UTF-8; line ends kept as written)
  "raw_base64": the whole message as bytes
  otherwise built: "subject", "from", "to", "cc", "message_id",
  "in_reply_to", "references", "header_date", "content_type", "headers"
  ([[name, value], ...] after the standard ones), "body", and "size": the
  exact RFC822.SIZE (CRLF counted), reached by padding the body.
In built messages "{n}" in any text is the message's number in its folder
(1-based, "messages" first, then "generate"); the default Message-ID is
<seed.F.n@example.test> with F the folder's position in the input.

Prints {"folders": [{"path", "uidvalidity", "uids": [...]}]} on stdout.
Run as root: files are chowned to --uid (default 65534, Dovecot's mail user
here). Seed a folder before any session has selected it; Dovecot's index of
a replaced folder is removed so that it is built anew from these files.
"""

import base64
import calendar
import json
import os
import re
import shutil
import sys
import time

BASE_DATE = calendar.timegm((2024, 1, 1, 0, 0, 0))
SYSTEM_FLAGS = {"\\Draft": "D", "\\Flagged": "F", "\\Answered": "R", "\\Seen": "S", "\\Deleted": "T"}
RFC3339 = re.compile(
    r"^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(\.\d+)?([Zz]|([+-])(\d{2}):(\d{2}))$")
MONTHS = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()
DAYS = "Mon Tue Wed Thu Fri Sat Sun".split()


class SpecError(Exception):
    pass


def mutf7(name):
    """Modified UTF-7 of RFC 3501 5.1.3, as Dovecot names folders on disk."""
    out, run = [], []

    def flush():
        if run:
            units = "".join(run).encode("utf-16-be")
            out.append("&" + base64.b64encode(units).decode().rstrip("=").replace("/", ",") + "-")
            run.clear()

    for ch in name:
        if 0x20 <= ord(ch) <= 0x7E:
            flush()
            out.append("&-" if ch == "&" else ch)
        else:
            run.append(ch)
    flush()
    return "".join(out)


def parse_date(value):
    if isinstance(value, (int, float)):
        return int(value)
    m = RFC3339.match(value)
    if not m:
        raise SpecError("unreadable date: %r" % value)
    y, mo, d, h, mi, s = (int(x) for x in m.groups()[:6])
    t = calendar.timegm((y, mo, d, h, mi, s))
    if m.group(9):
        off = (int(m.group(10)) * 60 + int(m.group(11))) * 60
        t -= off if m.group(9) == "+" else -off
    return t


def rfc2822_date(t):
    tm = time.gmtime(t)
    return "%s, %02d %s %04d %02d:%02d:%02d +0000" % (
        DAYS[tm.tm_wday], tm.tm_mday, MONTHS[tm.tm_mon - 1], tm.tm_year, tm.tm_hour, tm.tm_min, tm.tm_sec)


def fill(text, n):
    return text.replace("{n}", str(n)) if isinstance(text, str) else text


def build_message(msg, n, folder_index, internal):
    """The message bytes: raw as given, or a plain text mail with CRLF."""
    if "raw_base64" in msg:
        return base64.b64decode(msg["raw_base64"])
    if "raw" in msg:
        return fill(msg["raw"], n).encode("utf-8")
    headers = [
        ("From", fill(msg.get("from", "Absender <sender@example.test>"), n)),
        ("To", fill(msg.get("to", "Empfang <rcpt@example.test>"), n)),
    ]
    if "cc" in msg:
        headers.append(("Cc", fill(msg["cc"], n)))
    headers += [
        ("Subject", fill(msg.get("subject", "Nachricht {n}"), n)),
        ("Date", fill(msg.get("header_date", rfc2822_date(internal)), n)),
        ("Message-ID", fill(msg.get("message_id", "<seed.%d.{n}@example.test>" % folder_index), n)),
    ]
    for key, name in (("in_reply_to", "In-Reply-To"), ("references", "References")):
        if key in msg:
            headers.append((name, fill(msg[key], n)))
    headers += [("MIME-Version", "1.0"),
                ("Content-Type", fill(msg.get("content_type", "text/plain; charset=utf-8"), n))]
    for name, value in msg.get("headers", []):
        headers.append((name, fill(value, n)))
    head = "".join("%s: %s\r\n" % hv for hv in headers).encode("utf-8") + b"\r\n"
    body = fill(msg.get("body", "Text {n}\r\n"), n).encode("utf-8")
    size = msg.get("size")
    if size is None:
        return head + body
    room = size - len(head) - len(body)
    if room < 0:
        raise SpecError("message %d: headers and body take %d bytes, more than size %d" %
                        (n, len(head) + len(body), size))
    # Lines of 76 "x" and CRLF, then a last shorter line; CRLF only where it fits.
    pad = bytearray()
    while room > 0:
        if room <= 2:
            pad += b"x" * room
            room = 0
        else:
            line = min(76, room - 2)
            pad += b"x" * line + b"\r\n"
            room -= line + 2
    return head + body + bytes(pad)


def virtual_size(data):
    """RFC822.SIZE as Dovecot counts it: every bare LF becomes CRLF."""
    return len(data) + data.count(b"\n") - data.count(b"\r\n")


def flag_letters(flags, keywords):
    letters = []
    for f in flags:
        if f in SYSTEM_FLAGS:
            letters.append(SYSTEM_FLAGS[f])
        elif f.startswith("\\"):
            raise SpecError("unknown system flag %r" % f)
        else:
            if f not in keywords:
                if len(keywords) >= 26:
                    raise SpecError("more than 26 keywords in one folder")
                keywords.append(f)
            letters.append(chr(ord("a") + keywords.index(f)))
    return "".join(sorted(set(letters)))


def folder_dir(maildir, path, separator):
    if path.upper() == "INBOX":
        return maildir
    parts = path.split(separator)
    if any(p == "" for p in parts):
        raise SpecError("empty level in folder %r" % path)
    if separator == "/" and any("." in p for p in parts):
        raise SpecError("folder %r: '.' is not possible in a name with the separator '/'" % path)
    if parts[0].upper() == "INBOX":
        parts[0] = "INBOX"
    return os.path.join(maildir, "." + ".".join(mutf7(p) for p in parts))


def chown_tree(path, uid, written):
    """Everything below path, but for the message files in written (owned
    already): a folder of 200,000 messages would cost as many calls again."""
    os.chown(path, uid, uid)
    for root, dirs, files in os.walk(path):
        for d in dirs:
            os.chown(os.path.join(root, d), uid, uid)
        skip = written.get(root, ())
        for f in files:
            if f not in skip:
                os.chown(os.path.join(root, f), uid, uid)


def clear_index(d):
    for name in os.listdir(d):
        if name.startswith("dovecot.index") or name in ("dovecot-uidlist", "dovecot-keywords"):
            os.unlink(os.path.join(d, name))


def seed_folder(maildir, index, folder, separator, uid_owner, stamp, written):
    path = folder.get("path")
    if not isinstance(path, str) or not path:
        raise SpecError("folder without path")
    d = folder_dir(maildir, path, separator)
    add = bool(folder.get("add"))
    if not add and d != maildir and os.path.isdir(d):
        shutil.rmtree(d)
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(d, sub), exist_ok=True)
    if d != maildir:
        open(os.path.join(d, "maildirfolder"), "a").close()
    if not add:
        if d == maildir:
            for sub in ("cur", "new", "tmp"):
                for f in os.listdir(os.path.join(d, sub)):
                    os.unlink(os.path.join(d, sub, f))
        clear_index(d)

    messages = list(folder.get("messages", []))
    gen = folder.get("generate")
    if gen:
        first = int(gen.get("first", len(messages) + 1))
        template = {k: v for k, v in gen.items() if k not in ("count", "first")}
        messages += [dict(template, _n=first + i) for i in range(int(gen.get("count", 0)))]

    uidvalidity = int(folder.get("uidvalidity", 1000 + index))
    keywords = []
    records = []
    uid = 0
    cur = os.path.join(d, "cur")
    owned = written.setdefault(cur, set())
    pid = os.getpid()
    for pos, msg in enumerate(messages):
        n = msg.get("_n", pos + 1)
        uid = int(msg["uid"]) if "uid" in msg else uid + 1
        if records and uid <= records[-1][0]:
            raise SpecError("folder %r: UIDs must ascend (%d after %d)" % (path, uid, records[-1][0]))
        if not 1 <= uid <= 0xFFFFFFFE:
            raise SpecError("folder %r: UID %d out of range" % (path, uid))
        internal = parse_date(msg["date"]) if "date" in msg else BASE_DATE + 60 * n
        data = build_message(msg, n, index, internal)
        letters = flag_letters([fill(f, n) for f in msg.get("flags", [])], keywords)
        base = "%d.M%dP%d.seed,S=%d,W=%d" % (stamp, index * 10000000 + pos, pid, len(data), virtual_size(data))
        name = base + ":2," + letters
        fd = os.open(os.path.join(cur, name), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            os.write(fd, data)
            os.fchown(fd, uid_owner, uid_owner)
            os.utime(fd, (internal, internal))
        finally:
            os.close(fd)
        owned.add(name)
        records.append((uid, base))

    if not add:
        with open(os.path.join(d, "dovecot-uidlist"), "w") as f:
            f.write("3 V%d N%d\n" % (uidvalidity, (records[-1][0] if records else 0) + 1))
            for u, base in records:
                f.write("%d :%s\n" % (u, base))
        if keywords:
            with open(os.path.join(d, "dovecot-keywords"), "w") as f:
                for i, k in enumerate(keywords):
                    f.write("%d %s\n" % (i, k))
    elif keywords:
        raise SpecError("folder %r: keywords only for a folder written anew" % path)
    if add:
        return {"path": path, "uidvalidity": None, "uids": []}
    return {"path": path, "uidvalidity": uidvalidity, "uids": [r[0] for r in records]}


def main(argv):
    args = argv[1:]
    owner, separator = 65534, "/"
    while args and args[0].startswith("--"):
        opt = args.pop(0)
        if opt == "--uid":
            owner = int(args.pop(0))
        elif opt == "--separator":
            separator = args.pop(0)
        else:
            raise SpecError("unknown option %s" % opt)
    if len(args) != 2 or separator not in ("/", "."):
        sys.stderr.write(__doc__)
        return 2
    maildir, source = args
    seeding = json.load(sys.stdin if source == "-" else open(source))
    os.makedirs(maildir, exist_ok=True)
    stamp = int(time.time())
    written = {}  # folder's cur -> names of the message files written there
    out = [seed_folder(maildir, i, f, separator, owner, stamp, written)
           for i, f in enumerate(seeding.get("folders", []))]
    subscribe = seeding.get("subscribe", [])
    if subscribe:
        with open(os.path.join(maildir, "subscriptions"), "a") as f:
            # Levels joined by ".", the separator of Maildir++ on disk.
            for name in subscribe:
                f.write(".".join(mutf7(p) for p in name.split(separator)) + "\n")
    # The folder list is cached by Dovecot; rebuilt from the folders on disk.
    for name in os.listdir(maildir):
        if name.startswith("dovecot.list.index"):
            os.unlink(os.path.join(maildir, name))
    os.chown(os.path.dirname(os.path.abspath(maildir)), owner, owner)
    chown_tree(maildir, owner, written)
    json.dump({"folders": out}, sys.stdout)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except SpecError as e:
        sys.stderr.write("seed_maildir.py: %s\n" % e)
        sys.exit(1)
