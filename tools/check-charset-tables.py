#!/usr/bin/python3
"""Compares what tools/gen-charset-tables.py makes with WebKitGTK's
TextDecoder, an independent implementation of the same standard that this
machine has. Needs PyGObject with WebKit2 4.1 and a display:

    tests/peers/with-display.sh /usr/bin/python3 tools/check-charset-tables.py

Prints the differences per table and exits 1 when there are any. WebKitGTK
does not decode ISO-8859-16, so that row is not compared here.
"""
import importlib.util
import json
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
source = importlib.util.spec_from_file_location("gen", os.path.join(HERE, "gen-charset-tables.py"))
gen = importlib.util.module_from_spec(source)
source.loader.exec_module(gen)

SKIP_SINGLE = {"iso-8859-16"}

JS = r"""
(() => {
const out = {};
const cps = s => Array.from(s).map(c => c.codePointAt(0));
const dec = (e, bytes) => cps(new TextDecoder(e).decode(Uint8Array.from(bytes)));
const range = (a, b) => { const r = []; for (let i = a; i <= b; i++) r.push(i); return r; };
for (const e of SINGLE) {
  out[e] = range(0x80, 0xff).map(b => { const r = dec(e, [b]); return r.length == 1 && r[0] != 0xfffd ? r[0] : 0; });
}
function two(e, leads, trails, ptr, pre) {
  const t = {};
  for (const l of leads) for (const tr of trails) {
    const r = dec(e, (pre || []).concat([l, tr]));
    if (r[0] != 0xfffd) t[ptr(l, tr)] = r;
  }
  return t;
}
out.jis0208 = two("shift_jis", range(0x81, 0x9f).concat(range(0xe0, 0xfc)), range(0x40, 0x7e).concat(range(0x80, 0xfc)),
  (l, t) => (l - (l < 0xa0 ? 0x81 : 0xc1)) * 188 + t - (t < 0x7f ? 0x40 : 0x41));
out.jis0212 = two("euc-jp", range(0xa1, 0xfe), range(0xa1, 0xfe), (l, t) => (l - 0xa1) * 94 + t - 0xa1, [0x8f]);
out.euckr = two("euc-kr", range(0x81, 0xfe), range(0x41, 0xfe), (l, t) => (l - 0x81) * 190 + t - 0x41);
out.big5 = two("big5", range(0x81, 0xfe), range(0x40, 0x7e).concat(range(0xa1, 0xfe)),
  (l, t) => (l - 0x81) * 157 + t - (t < 0x7f ? 0x40 : 0x62));
out.gb18030 = two("gb18030", range(0x81, 0xfe), range(0x40, 0x7e).concat(range(0x80, 0xfe)),
  (l, t) => (l - 0x81) * 190 + t - (t < 0x7f ? 0x40 : 0x41));
out.gb4 = [];
for (let p = 0; p < 39420; p++) {
  const r = dec("gb18030", [0x81 + Math.floor(p / 12600), 0x30 + Math.floor(p / 1260) % 10,
                            0x81 + Math.floor(p / 10) % 126, 0x30 + p % 10]);
  out.gb4.push(r.length == 1 ? r[0] : -1);
}
out.labels = {};
for (const l of LABELS) { try { out.labels[l] = new TextDecoder(l).encoding; } catch (e) { out.labels[l] = null; } }
return JSON.stringify(out);
})()
"""


def webkit_dump(single, labels):
    script = JS.replace("SINGLE", json.dumps(single)).replace("LABELS", json.dumps(labels))
    result = {}
    win = Gtk.OffscreenWindow()
    view = WebKit2.WebView()
    win.add(view)
    win.show_all()

    def done(v, res):
        result["json"] = v.evaluate_javascript_finish(res).to_string()
        Gtk.main_quit()

    def loaded(v, event):
        if event == WebKit2.LoadEvent.FINISHED:
            v.evaluate_javascript(script, -1, None, None, None, done)

    view.connect("load-changed", loaded)
    view.load_html("<!doctype html><meta charset=utf-8>", "http://localhost/")
    GLib.timeout_add_seconds(300, Gtk.main_quit)
    Gtk.main()
    return json.loads(result["json"])


def main():
    t = gen.all_tables(sys.argv[1] if len(sys.argv) > 1 else gen.DEFAULT_LABELS)
    single = [name for name, _ in t["single"] if name not in SKIP_SINGLE]
    w = webkit_dump(single, list(t["labels"]))
    bad = 0

    def report(name, diffs):
        nonlocal bad
        bad += len(diffs)
        print(f"{name}: {len(diffs)} differences", *diffs[:10], sep="\n  ")

    for name, row in t["single"]:
        if name in single:
            report(name, [f"{0x80 + i:02X}: ours {a:04X} webkit {b:04X}" for i, (a, b) in enumerate(zip(row, w[name])) if a != b])
    pairs = {1133: [0xCA, 0x304], 1135: [0xCA, 0x30C], 1164: [0xEA, 0x304], 1166: [0xEA, 0x30C]}
    for key in ("jis0208", "jis0212", "euckr", "big5", "gb18030"):
        ours = t[key]
        diffs = []
        for p, cp in enumerate(ours):
            theirs = w[key].get(str(p))
            if key == "jis0208" and 8836 <= p < 10716:
                expect = [0xE000 + p - 8836]
            elif key == "big5" and p in pairs:
                expect = pairs[p]
            else:
                expect = [cp] if cp else None
            if expect != theirs:
                diffs.append(f"{p}: ours {expect} webkit {theirs}")
        report(key, diffs)
    gb4 = list(t["gb4"])
    gb4[gen.GB18030_FOUR_BYTE_SPECIAL] = 0xE7C7
    report("gb18030 four-byte", [f"{p}: ours {a:04X} webkit {b:04X}" for p, (a, b) in enumerate(zip(gb4, w["gb4"])) if a != b])
    names = {enum: name for name, enum, _ in gen.ENCODINGS}
    report("labels", [f"{label}: ours {names[enum]} webkit {w['labels'][label]}" for label, enum in t["labels"].items()
                      if (w["labels"][label] or "").lower() != names[enum]
                      and not (names[enum] == "replacement" and w["labels"][label] is None)])
    sys.exit(1 if bad else 0)


main()
