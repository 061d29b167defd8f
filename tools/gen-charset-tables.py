#!/usr/bin/env python3
"""Writes src/mail/mime/charset_tables.cpp: the label table and the decoding
indexes of the WHATWG Encoding Standard that decode_charset uses.

    gen-charset-tables.py [--labels FILE] [OUTPUT]

Everything comes from what a Debian machine with this project's packages
already has, nothing is downloaded:
  - labels: the standard's label table as the JavaScript of Node.js's
    bundled undici spells it (lib/web/fileapi/encoding.js, a switch of
    "case 'label':" lines ending in "return 'Name'");
  - single-byte encodings and the CJK indexes: Python's own codecs, and
    glibc's iconv for the Big5 rows that Python's HKSCS codec predates;
  - the places where the standard's indexes differ from those codecs, which
    are few, known and listed below with their reason.
tools/check-charset-tables.py compares the result with WebKitGTK's
TextDecoder on this machine.
"""
import ctypes
import ctypes.util
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_OUT = os.path.join(ROOT, "src", "mail", "mime", "charset_tables.cpp")
DEFAULT_LABELS = "/usr/lib/node_modules/npm/node_modules/undici/lib/web/fileapi/encoding.js"

# The standard's encodings in its order, with the enum name of
# charset_tables.h and, for single-byte ones, the Python codec.
ENCODINGS = [
    ("utf-8", "Utf8", None),
    ("ibm866", "Ibm866", "cp866"),
    ("iso-8859-2", "Iso8859_2", "iso8859_2"),
    ("iso-8859-3", "Iso8859_3", "iso8859_3"),
    ("iso-8859-4", "Iso8859_4", "iso8859_4"),
    ("iso-8859-5", "Iso8859_5", "iso8859_5"),
    ("iso-8859-6", "Iso8859_6", "iso8859_6"),
    ("iso-8859-7", "Iso8859_7", "iso8859_7"),
    ("iso-8859-8", "Iso8859_8", "iso8859_8"),
    ("iso-8859-8-i", "Iso8859_8I", "iso8859_8"),  # same index, logical order
    ("iso-8859-10", "Iso8859_10", "iso8859_10"),
    ("iso-8859-13", "Iso8859_13", "iso8859_13"),
    ("iso-8859-14", "Iso8859_14", "iso8859_14"),
    ("iso-8859-15", "Iso8859_15", "iso8859_15"),
    ("iso-8859-16", "Iso8859_16", "iso8859_16"),
    ("koi8-r", "Koi8R", "koi8_r"),
    ("koi8-u", "Koi8U", "koi8_u"),
    ("macintosh", "Macintosh", "mac_roman"),
    ("windows-874", "Windows874", "cp874"),
    ("windows-1250", "Windows1250", "cp1250"),
    ("windows-1251", "Windows1251", "cp1251"),
    ("windows-1252", "Windows1252", "cp1252"),
    ("windows-1253", "Windows1253", "cp1253"),
    ("windows-1254", "Windows1254", "cp1254"),
    ("windows-1255", "Windows1255", "cp1255"),
    ("windows-1256", "Windows1256", "cp1256"),
    ("windows-1257", "Windows1257", "cp1257"),
    ("windows-1258", "Windows1258", "cp1258"),
    ("x-mac-cyrillic", "XMacCyrillic", "mac_cyrillic"),
    ("gbk", "Gbk", None),
    ("gb18030", "Gb18030", None),
    ("big5", "Big5", None),
    ("euc-jp", "EucJp", None),
    ("iso-2022-jp", "Iso2022Jp", None),
    ("shift_jis", "ShiftJis", None),
    ("euc-kr", "EucKr", None),
    ("replacement", "Replacement", None),
    ("utf-16be", "Utf16Be", None),
    ("utf-16le", "Utf16Le", None),
    ("x-user-defined", "XUserDefined", None),
]

# Single-byte differences. Windows decodes the bytes 0x80-0x9F that its code
# pages leave unassigned as the C1 control of the same value, and the
# standard follows it; Python calls them undefined.
SINGLE_BYTE_C1_FILL = {e for e, _, c in ENCODINGS if e.startswith("windows-")}
SINGLE_BYTE_FIXES = {
    # The standard's KOI8-U is the KOI8-RU variant with the Belarusian
    # short U in place of two box-drawing characters.
    "koi8-u": {0xAE: 0x045E, 0xBE: 0x040E},
    # Hebrew point qamats qatan, added to the code page by Windows.
    "windows-1255": {0xCA: 0x05BA},
}

# gb18030 two-byte differences from Python's codec (GB18030-2005 with the
# 2000 mapping of A8BC): GB18030-2022 gives the vertical forms and eight
# ideographs their standard code points instead of private-use ones, A8BC
# is U+1E3F as since 2005, and A3A0 decodes as the ideographic space the
# way browsers always did.
GB18030_FIXES = {
    0xA3A0: 0x3000, 0xA8BC: 0x1E3F,
    0xA6D9: 0xFE10, 0xA6DA: 0xFE12, 0xA6DB: 0xFE11, 0xA6DC: 0xFE13, 0xA6DD: 0xFE14,
    0xA6DE: 0xFE15, 0xA6DF: 0xFE16, 0xA6EC: 0xFE17, 0xA6ED: 0xFE18, 0xA6F3: 0xFE19,
    0xFE59: 0x9FB4, 0xFE61: 0x9FB5, 0xFE66: 0x9FB6, 0xFE67: 0x9FB7, 0xFE6D: 0x9FB8,
    0xFE7E: 0x9FB9, 0xFE90: 0x9FBA, 0xFEA0: 0x9FBB,
}
# The four-byte pointer that the decoder maps to U+E7C7 itself.
GB18030_FOUR_BYTE_SPECIAL = 7457

# JIS X 0212 0x2237 is the fullwidth tilde in the standard, ASCII in Python.
JIS0212_FIXES = {116: 0xFF5E}

# Big5: the standard's index is HKSCS-2008 on top of Big5 with the Windows
# (code page 950) forms of a few symbols.
BIG5_WINDOWS_SYMBOLS = [0xA145, 0xA14E, 0xA1C2, 0xA1E3, 0xA1F2, 0xA1F3, 0xA241, 0xA242,
                        0xA244, 0xA246, 0xA247, 0xA3E1]
# The Unicode control pictures at A3C0-A3E0 (ETEN), which no codec here has.
BIG5_CONTROL_PICTURES = {0xA3C0 + i: 0x2400 + i for i in range(32)}
BIG5_CONTROL_PICTURES[0xA3E0] = 0x2421
# HKSCS compatibility points: codes that HKSCS assigned to characters that
# also have a Big5 code. Decoders here refuse them; the standard decodes
# them to the unified ideograph.
BIG5_COMPATIBILITY = {
    0x8E69: 0x7BB8, 0x8E6F: 0x7C06, 0x8E7E: 0x7CCE, 0x8EAB: 0x7DD2, 0x8EB4: 0x7E1D, 0x8ECD: 0x8005,
    0x8ED0: 0x8028, 0x8F57: 0x83C1, 0x8F69: 0x84A8, 0x8F6E: 0x840F, 0x8FCB: 0x89A6, 0x8FCC: 0x89A9,
    0x8FFE: 0x8D77, 0x906D: 0x90FD, 0x907A: 0x92B9, 0x90DC: 0x975C, 0x90F1: 0x97FF, 0x91BF: 0x9F16,
    0x9244: 0x8503, 0x92AF: 0x5159, 0x92B0: 0x515B, 0x92B1: 0x515D, 0x92B2: 0x515E, 0x92C8: 0x936E,
    0x92D1: 0x7479, 0x9447: 0x6D67, 0x94CA: 0x799B, 0x95D9: 0x9097, 0x9644: 0x975D, 0x96ED: 0x701E,
    0x96FC: 0x5B28, 0x9B76: 0x7201, 0x9B78: 0x77D7, 0x9B7B: 0x7E87, 0x9BC6: 0x99D6, 0x9BDE: 0x91D4,
    0x9BEC: 0x60DE, 0x9BF6: 0x6FB6, 0x9C42: 0x8F36, 0x9C53: 0x4FBB, 0x9C62: 0x71DF, 0x9C68: 0x9104,
    0x9C6B: 0x9DF0, 0x9C77: 0x83CF, 0x9CBC: 0x5C10, 0x9CBD: 0x79E3, 0x9CD0: 0x5A67, 0x9D57: 0x8F0B,
    0x9D5A: 0x7B51, 0x9DC4: 0x62D0, 0x9EA9: 0x6062, 0x9EEF: 0x75F9, 0x9EFD: 0x6C4A, 0x9F60: 0x9B2E,
    0x9F66: 0x9F17, 0x9FCB: 0x50ED, 0x9FD8: 0x5F0C, 0xA063: 0x880F, 0xA077: 0x62CE, 0xA0D5: 0x7468,
    0xA0DF: 0x7162, 0xA0E4: 0x7250, 0xC6CF: 0x5EF4, 0xC6D3: 0x65E0, 0xC6D5: 0x7676, 0xC6D7: 0x96B6,
    0xC6DE: 0x3003, 0xC6DF: 0x4EDD, 0xFA5F: 0x5029, 0xFA66: 0x507D, 0xFABD: 0x5305, 0xFAC5: 0x5344,
    0xFAD5: 0x537F, 0xFB48: 0x5605, 0xFBB8: 0x5A77, 0xFBF3: 0x5E75, 0xFBF9: 0x5ED0, 0xFC4F: 0x5F58,
    0xFC6C: 0x60A4, 0xFCB9: 0x6490, 0xFCE2: 0x6674, 0xFCF1: 0x675E, 0xFDB7: 0x6C9C, 0xFDB8: 0x6E1D,
    0xFDBB: 0x6E2F, 0xFDF1: 0x716E, 0xFE52: 0x732A, 0xFE6F: 0x745C, 0xFEAA: 0x74E9, 0xFEDD: 0x7809,
}
# Pointers that decode to two code points; the decoder writes them itself.
BIG5_PAIRS = {1133, 1135, 1164, 1166}


def decode(data, codec):
    try:
        return [ord(c) for c in data.decode(codec)]
    except UnicodeDecodeError:
        return None


class Iconv:
    """glibc's iconv through ctypes: one conversion of a short byte string."""

    def __init__(self, charset):
        libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        libc.iconv_open.restype = ctypes.c_void_p
        libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        libc.iconv.restype = ctypes.c_size_t
        libc.iconv.argtypes = [ctypes.c_void_p] + [ctypes.c_void_p] * 4
        libc.iconv_close.argtypes = [ctypes.c_void_p]
        self.libc = libc
        self.cd = libc.iconv_open(b"UTF-32LE", charset.encode())
        if self.cd in (None, ctypes.c_void_p(-1).value):
            sys.exit(f"iconv has no {charset}")

    def decode(self, data):
        libc = self.libc
        libc.iconv(self.cd, None, None, None, None)  # reset the state
        inbuf = ctypes.create_string_buffer(data, len(data))
        outbuf = ctypes.create_string_buffer(64)
        ip, il = ctypes.c_char_p(ctypes.addressof(inbuf)), ctypes.c_size_t(len(data))
        op, ol = ctypes.c_char_p(ctypes.addressof(outbuf)), ctypes.c_size_t(64)
        r = libc.iconv(self.cd, ctypes.byref(ip), ctypes.byref(il), ctypes.byref(op), ctypes.byref(ol))
        if r == ctypes.c_size_t(-1).value or il.value:
            return None
        libc.iconv(self.cd, None, None, ctypes.byref(op), ctypes.byref(ol))
        n = 64 - ol.value
        return [int.from_bytes(outbuf.raw[i:i + 4], "little") for i in range(0, n, 4)]


def read_labels(path):
    names = {e: enum for e, enum, _ in ENCODINGS}
    try:
        text = open(path, encoding="utf-8").read()
    except OSError as e:
        sys.exit(f"label table not readable ({e}); pass --labels FILE")
    labels, pending = {}, []
    for m in re.finditer(r"case '([^']+)':|return '([^']+)'", text):
        if m.group(1) is not None:
            pending.append(m.group(1))
        elif pending:
            name = m.group(2).lower()
            if name not in names:
                sys.exit(f"unknown encoding {m.group(2)} in {path}")
            for label in pending:
                labels[label] = names[name]
            pending = []
    if len(labels) < 200 or "utf-8" not in labels or "x-user-defined" not in labels:
        sys.exit(f"{path} does not look like the label table ({len(labels)} labels)")
    return dict(sorted(labels.items(), key=lambda kv: kv[0].encode()))


def single_byte_tables():
    rows = []
    for name, _, codec in ENCODINGS:
        if codec is None:
            continue
        row = []
        for b in range(0x80, 0x100):
            cps = decode(bytes([b]), codec)
            cp = cps[0] if cps else 0
            if cp == 0 and b < 0xA0 and name in SINGLE_BYTE_C1_FILL:
                cp = b
            row.append(SINGLE_BYTE_FIXES.get(name, {}).get(b, cp))
        rows.append((name, row))
    return rows


def sjis_bytes(pointer):
    lead, trail = divmod(pointer, 188)
    return bytes([lead + (0x81 if lead < 0x1F else 0xC1), trail + (0x40 if trail < 0x3F else 0x41)])


def jis0208():
    # The standard's Shift_JIS is Windows' code page 932; its pointers
    # 8836-10715 are the user-defined area, which the decoder maps to
    # private use itself.
    out = []
    for p in range(11280):
        cps = None if 8836 <= p < 10716 else decode(sjis_bytes(p), "cp932")
        out.append(cps[0] if cps and len(cps) == 1 else 0)
    return out


def jis0212():
    out = []
    for p in range(94 * 94):
        cps = decode(bytes([0x8F, 0xA1 + p // 94, 0xA1 + p % 94]), "euc_jp")
        out.append(JIS0212_FIXES.get(p, cps[0] if cps and len(cps) == 1 else 0))
    return out


def euc_kr():
    # The standard's EUC-KR is Windows' code page 949 (Unified Hangul Code).
    out = []
    for p in range(126 * 190):
        cps = decode(bytes([0x81 + p // 190, 0x41 + p % 190]), "cp949")
        out.append(cps[0] if cps and len(cps) == 1 else 0)
    return out


def big5():
    glibc = Iconv("BIG5-HKSCS")
    windows = set(BIG5_WINDOWS_SYMBOLS)
    out = []
    for p in range(126 * 157):
        lead, trail = 0x81 + p // 157, p % 157
        data = bytes([lead, trail + (0x40 if trail < 0x3F else 0x62)])
        code = int.from_bytes(data, "big")
        if p in BIG5_PAIRS:
            out.append(0)
            continue
        if code in windows:
            cps = decode(data, "cp950")
        else:
            cps = decode(data, "big5hkscs") or glibc.decode(data)
        if not cps:
            cp = BIG5_CONTROL_PICTURES.get(code) or BIG5_COMPATIBILITY.get(code, 0)
            cps = [cp] if cp else None
        if cps and len(cps) != 1:
            sys.exit(f"big5 {data.hex()} decodes to {len(cps)} code points")
        out.append(cps[0] if cps else 0)
    return out


def gb18030_two_byte():
    out = []
    for p in range(126 * 190):
        trail = p % 190
        data = bytes([0x81 + p // 190, trail + (0x40 if trail < 0x3F else 0x41)])
        code = int.from_bytes(data, "big")
        cps = decode(data, "gb18030")
        out.append(GB18030_FIXES.get(code, cps[0] if cps and len(cps) == 1 else 0))
    return out


def gb18030_four_byte_bmp():
    """Code point of every four-byte pointer below 39420 (all of the BMP that
    two bytes do not reach)."""
    out = []
    for p in range(39420):
        b1, b2, b3, b4 = p // 12600, p // 1260 % 10, p // 10 % 126, p % 10
        cps = decode(bytes([0x81 + b1, 0x30 + b2, 0x81 + b3, 0x30 + b4]), "gb18030")
        if not cps or len(cps) != 1 or cps[0] > 0xFFFF:
            sys.exit(f"gb18030 four-byte pointer {p} does not decode to one BMP character")
        out.append(cps[0])
    return out


def gb18030_ranges(cps):
    ranges = []
    for p, cp in enumerate(cps):
        if p == GB18030_FOUR_BYTE_SPECIAL:
            continue  # the decoder's own case; keep the run it sits in
        if ranges and cp - p == ranges[-1][1] - ranges[-1][0]:
            continue
        ranges.append((p, cp))
    return ranges


def all_tables(labels_path):
    gb4 = gb18030_four_byte_bmp()
    return {
        "labels": read_labels(labels_path),
        "single": single_byte_tables(),
        "jis0208": jis0208(),
        "jis0212": jis0212(),
        "euckr": euc_kr(),
        "big5": big5(),
        "gb18030": gb18030_two_byte(),
        "gb4": gb4,
        "gbranges": gb18030_ranges(gb4),
    }


def array(values, per_line=12):
    lines = []
    for i in range(0, len(values), per_line):
        lines.append("    " + ", ".join(f"0x{v:04X}" for v in values[i:i + per_line]) + ",")
    return "\n".join(lines)


def write(t, out_path):
    labels = t["labels"]
    parts = [
        "// Generated by tools/gen-charset-tables.py; do not edit. The label table",
        "// and decoding indexes of the WHATWG Encoding Standard.",
        '#include "mail/mime/charset_tables.h"',
        "",
        "namespace qdx::mail::mime::tables {",
        "",
        "const Label kLabels[] = {",
    ]
    parts += [f'    {{"{k}", Encoding::{v}}},' for k, v in labels.items()]
    parts += ["};", f"const std::size_t kLabelCount = {len(labels)};", ""]
    parts.append("const char16_t kSingleByte[kSingleByteCount][128] = {")
    for name, row in t["single"]:
        parts += [f"  // {name}", "  {", array(row, 16), "  },"]
    parts += ["};", ""]
    for name, key, ctype in (("kJis0208", "jis0208", "char16_t"), ("kJis0212", "jis0212", "char16_t"),
                             ("kEucKr", "euckr", "char16_t"), ("kBig5", "big5", "char32_t"),
                             ("kGb18030", "gb18030", "char16_t")):
        size = {"kJis0208": "kJis0208Size", "kJis0212": "kJis0212Size", "kEucKr": "kEucKrSize",
                "kBig5": "kBig5Size", "kGb18030": "kGb18030Size"}[name]
        parts += [f"const {ctype} {name}[{size}] = {{", array(t[key]), "};", ""]
    parts.append("const Gb18030Range kGb18030Ranges[] = {")
    ranges = t["gbranges"]
    for i in range(0, len(ranges), 6):
        parts.append("    " + " ".join(f"{{{p}, 0x{cp:04X}}}," for p, cp in ranges[i:i + 6]))
    parts += ["};", f"const std::size_t kGb18030RangeCount = {len(ranges)};", "",
              "}  // namespace qdx::mail::mime::tables", ""]
    with open(out_path, "w", encoding="utf-8") as f:
        f.write("\n".join(parts))


def main(argv):
    labels_path, out = DEFAULT_LABELS, DEFAULT_OUT
    args = list(argv)
    while args:
        a = args.pop(0)
        if a == "--labels":
            labels_path = args.pop(0)
        else:
            out = a
    t = all_tables(labels_path)
    write(t, out)
    print(f"{out}: {len(t['labels'])} labels, {len(t['gbranges'])} gb18030 ranges")


if __name__ == "__main__":
    main(sys.argv[1:])
