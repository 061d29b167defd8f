#!/usr/bin/env python3
"""Draws the built-in drag image (an orange envelope outline on a dark grey
rounded square, transparent around it, 64 x 64 RGBA) and writes it as the
PNG bytes of src/desktop/drag_out/drag_image.cpp.

    make-drag-image.py OUT.cpp
"""
import struct
import sys
import zlib

SIZE, SS = 64, 4  # pixels, supersampling per axis
ORANGE = (0xf2, 0x8c, 0x28)


def in_rounded(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and x0 <= x <= x1 and y0 <= y <= y1


def near_segment(x, y, ax, ay, bx, by, w):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    px, py = ax + t * dx, ay + t * dy
    return (x - px) ** 2 + (y - py) ** 2 <= w * w


# Envelope: a rectangle and the flap's two lines meeting in the middle.
L, T, R, B, W = 13.0, 19.0, 51.0, 45.0, 1.6
LINES = [(L, T, R, T), (R, T, R, B), (R, B, L, B), (L, B, L, T), (L, T, 32.0, 34.0), (32.0, 34.0, R, T)]


def sample(x, y):
    if not in_rounded(x, y, 2.0, 2.0, 62.0, 62.0, 10.0):
        return None
    if any(near_segment(x, y, *seg, W) for seg in LINES):
        return ORANGE
    # Dark grey, a shade lighter towards the top left.
    g = int(0x44 - (x + y) / 128 * 15.4)
    return (g, g + 3, g + 8)


def pixel(px, py):
    acc = [0.0, 0.0, 0.0, 0.0]
    for sy in range(SS):
        for sx in range(SS):
            c = sample(px + (sx + 0.5) / SS, py + (sy + 0.5) / SS)
            if c:
                for i in range(3):
                    acc[i] += c[i]
                acc[3] += 1
    if not acc[3]:
        return (0, 0, 0, 0)
    n = acc[3]
    # Colours of partly covered pixels are kept from the cover, not darkened.
    return (round(acc[0] / n), round(acc[1] / n), round(acc[2] / n), round(255 * n / (SS * SS)))


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)


def png():
    rows = b"".join(b"\0" + bytes(v for x in range(SIZE) for v in pixel(x, y)) for y in range(SIZE))
    head = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    title = chunk(b"tEXt", b"Title\0" + "Anhänge".encode("latin-1"))
    return head + title + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def main():
    data = png()
    lines = [", ".join(f"0x{b:02x}" for b in data[i:i + 12]) + "," for i in range(0, len(data), 12)]
    body = "\n".join("    " + l for l in lines)
    with open(sys.argv[1], "w") as f:
        f.write(f"""// Written by tools/make-drag-image.py; draw it anew there.
#include "desktop/drag_out/drag_out.h"

namespace qdx::desktop::drag_out {{
namespace {{

const unsigned char kImage[] = {{
{body}
}};

}}  // namespace

std::span<const unsigned char> builtin_drag_image() {{ return kImage; }}

}}  // namespace qdx::desktop::drag_out
""")
    print(len(data), "bytes")


if __name__ == "__main__":
    main()
