#!/usr/bin/env python3
"""Writes a front-end folder of real size for the start-up benchmark.

    make_frontend.py OUT_DIR [--web WEB_DIR] [--size MB]

The folder holds the real web/ page and its scripts, plus the bulk a
single-page mail interface carries: a main bundle and a vendor bundle, a
style sheet, fonts and images that the start page loads, and lazy chunks, a
PDF viewer, locale files and legal texts that it does not. About 8 MB in all
(--size scales the bulk). The same arguments give the same bytes on every
machine: all "random" content comes from SHA-256 in counter mode.
"""
import argparse
import hashlib
import json
import os
import shutil
import struct
import sys
import zlib

WORDS = """
abholen absenden adresse anhang antwort archiv ausgang betreff empfang entwurf
filter gelesen konto kontakt markiert nachricht ordner papierkorb posteingang
signatur spam suche termin ungelesen verschieben weiterleiten zeitplan
account attach cache draft folder inbox label message offline outbox preview
reply search sender thread unread viewer window render update select toggle
""".split()
CSS_PROPS = [
    ("display", ["flex", "grid", "block", "inline-flex", "none"]),
    ("margin", ["0", "4px", "8px 12px", "0 auto", "2px 4px 6px"]),
    ("padding", ["0", "6px", "4px 8px", "12px 16px"]),
    ("color", None),
    ("background-color", None),
    ("border-radius", ["2px", "4px", "6px", "50%"]),
    ("font-size", ["12px", "13px", "14px", "0.875rem", "1.125rem"]),
    ("line-height", ["1.2", "1.4", "20px"]),
    ("gap", ["4px", "8px", "12px"]),
    ("align-items", ["center", "flex-start", "stretch"]),
    ("transition", ["opacity .15s ease", "transform .2s ease-out"]),
]


class Stream:
    """Deterministic bytes and choices from SHA-256 in counter mode."""

    def __init__(self, seed):
        self.seed = seed.encode()
        self.counter = 0
        self.buf = b""

    def bytes(self, n):
        while len(self.buf) < n:
            self.buf += hashlib.sha256(self.seed + struct.pack(">Q", self.counter)).digest()
            self.counter += 1
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def below(self, n):
        return int.from_bytes(self.bytes(4), "big") % n

    def pick(self, seq):
        return seq[self.below(len(seq))]

    def ident(self, prefix=""):
        # A leading underscore keeps every name clear of keywords.
        return "_" + prefix + self.pick("abcdefghijklmnopqrstuvwxyz") + self.bytes(3).hex()[: 1 + self.below(5)]


def js_module(s, name, size):
    """Plain script text of about `size` bytes: many small functions, as a
    minified bundle has them, registered on one object and mostly not run."""
    parts = [f"(function(){{'use strict';var R=(window.__bulk=window.__bulk||{{}});R['{name}']={{}};var M=R['{name}'];"]
    total = len(parts[0])
    n = 0
    while total < size:
        f = s.ident()
        a, b, c = s.ident("a"), s.ident("b"), s.ident("c")
        words = ",".join(json.dumps(s.pick(WORDS) + "-" + str(s.below(1000))) for _ in range(1 + s.below(4)))
        body = (
            f"M.{f}{n}=function({a},{b}){{var {c}=[{words}];"
            f"if({a}>{s.below(100)}){{return {c}[{a}%{c}.length]+{b}}}"
            f"for(var i=0;i<{c}.length;i++){{{b}=({b}*{1 + s.below(31)}+i)%{1000 + s.below(9000)}}}"
            f"return {{id:{s.below(1 << 20)},v:{b},k:{json.dumps(s.pick(WORDS))}}}}};"
        )
        parts.append(body)
        total += len(body)
        n += 1
    # A little work at load time, as a bundle's start-up code does.
    tail = f"var k=Object.keys(M);var z=0;for(var j=0;j<k.length;j+=97){{var r=M[k[j]](j,7);z+=r&&r.v||0}}R['{name}'].sum=z;}})();\n"
    parts.append(tail)
    return "".join(parts)


def css_sheet(s, size, fonts):
    out = []
    for i, f in enumerate(fonts):
        out.append(
            f"@font-face{{font-family:'Bulk{i}';src:url('/fonts/{f}') format('woff2');font-display:swap}}"
        )
    out.append("body{font-family:'Bulk0',sans-serif}h1{font-family:'Bulk1',sans-serif}")
    total = sum(len(x) for x in out)
    while total < size:
        sel = "." + s.ident()[1:] + ("-" + s.pick(WORDS) if s.below(2) else "")
        if s.below(3) == 0:
            sel += " ." + s.ident()[1:]
        decls = []
        for _ in range(2 + s.below(5)):
            prop, vals = s.pick(CSS_PROPS)
            val = "#" + s.bytes(3).hex() if vals is None else s.pick(vals)
            decls.append(f"{prop}:{val}")
        rule = sel + "{" + ";".join(decls) + "}\n"
        out.append(rule)
        total += len(rule)
    return "".join(out)


def png(s, w, h):
    """A valid RGBA PNG with noisy pixels (compresses as badly as a photo)."""
    raw = b"".join(b"\x00" + s.bytes(w * 4) for _ in range(h))

    def chunk(kind, data):
        c = kind + data
        return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)

    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
        + chunk(b"IDAT", zlib.compress(raw, 6))
        + chunk(b"IEND", b"")
    )


def locale(s, lang, size):
    entries = {}
    total = 0
    while total < size:
        key = ".".join(s.pick(WORDS) for _ in range(3)) + f".{len(entries)}"
        val = " ".join(s.pick(WORDS) for _ in range(3 + s.below(12)))
        entries[key] = val.capitalize() + f" ({lang})"
        total += len(key) + len(val) + 8
    return json.dumps(entries, ensure_ascii=False, indent=0)


def legal(s, title, size):
    paras = []
    total = 0
    while total < size:
        p = " ".join(s.pick(WORDS) for _ in range(40 + s.below(60)))
        paras.append(f"<p>{p.capitalize()}.</p>")
        total += len(p) + 8
    return f"<!doctype html><html lang=\"de\"><head><meta charset=\"utf-8\"><title>{title}</title></head><body><h1>{title}</h1>{''.join(paras)}</body></html>\n"


def name_with_hash(stem, ext, data):
    digest = hashlib.sha256(data if isinstance(data, bytes) else data.encode()).hexdigest()[:8]
    return f"{stem}-{digest}.{ext}"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out")
    ap.add_argument("--web", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "web"))
    ap.add_argument("--size", type=float, default=8.0, help="approximate total in MB (default 8)")
    args = ap.parse_args()
    scale = args.size / 8.0
    kb = lambda n: int(n * 1000 * scale)

    if os.path.exists(args.out):
        shutil.rmtree(args.out)
    os.makedirs(args.out)
    files = {}

    def put(rel, data):
        files[rel] = data.encode() if isinstance(data, str) else data

    # The real page: its scripts and styles stay as they are.
    for entry in sorted(os.listdir(args.web)):
        path = os.path.join(args.web, entry)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                put(entry, f.read())
    if "index.html" not in files or "app.js" not in files:
        sys.exit(f"{args.web}: no index.html and app.js")

    s = Stream("quendarimox-bench-frontend-1")
    fonts = []
    for i in range(6):
        data = b"wOF2" + s.bytes(kb(60) - 4)
        rel = "fonts/" + name_with_hash(f"font{i}", "woff2", data)
        put(rel, data)
        fonts.append(rel.split("/", 1)[1])
    icons = []
    for i in range(40):
        data = png(s, 64, 64 if i % 4 else 96)
        rel = "images/" + name_with_hash(f"icon{i}", "png", data)
        put(rel, data)
        icons.append(rel)
    vendor = js_module(s, "vendor", kb(1350))
    main_js = js_module(s, "index", kb(2400))
    css = css_sheet(s, kb(350), fonts[:2])
    vendor_rel = "assets/" + name_with_hash("vendor", "js", vendor)
    main_rel = "assets/" + name_with_hash("index", "js", main_js)
    css_rel = "assets/" + name_with_hash("index", "css", css)
    put(vendor_rel, vendor)
    put(main_rel, main_js)
    put(css_rel, css)
    for i in range(30):
        data = js_module(s, f"chunk{i}", kb(25))
        put("assets/" + name_with_hash(f"chunk{i}", "js", data), data)
    put("pdfjs/pdf.min.js", js_module(s, "pdf", kb(350)))
    put("pdfjs/pdf.worker.min.js", js_module(s, "pdfworker", kb(1000)))
    for lang in ["de", "en", "fr", "it", "es", "nl", "pl", "cs", "da", "sv", "pt", "tr"]:
        put(f"locales/{lang}/messages.json", locale(s, lang, kb(40)))
    for title in ["Impressum", "Datenschutz", "Lizenzen", "Nutzungsbedingungen"]:
        put(f"legal/{title.lower()}.html", legal(s, title, kb(40)))

    # The start page loads the bundles before its own script, and shows a
    # few images; the page's own checks run last, as before.
    page = files["index.html"].decode()
    head = (
        f'  <link rel="stylesheet" href="/{css_rel}">\n'
        f'  <script src="/{vendor_rel}" defer></script>\n'
        f'  <script src="/{main_rel}" defer></script>\n'
    )
    marker = '  <script src="/app.js" defer></script>'
    if marker not in page:
        sys.exit("index.html: the app.js script tag was not found")
    page = page.replace(marker, head + marker)
    imgs = "".join(f'<img src="/{rel}" alt="" width="32" height="32">' for rel in icons[:4])
    page = page.replace("</main>", f"  <p>{imgs}</p>\n  </main>")
    put("index.html", page)

    total = 0
    for rel in sorted(files):
        path = os.path.join(args.out, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(files[rel])
        total += len(files[rel])
    print(f"{len(files)} files, {total} bytes ({total / 1e6:.1f} MB) in {args.out}")


if __name__ == "__main__":
    main()
