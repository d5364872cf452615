#!/usr/bin/env python3
"""Draws the hicolor PNG icons from the same geometry as quillberg-desktop.svg.

Run from this folder after changing the icon: python3 make_icons.py
"""
import math
import struct
import zlib

BG = (0x1B, 0x21, 0x2C)
FG = (0x7C, 0xD4, 0xFD)


def coverage(x, y):
    """(inside the rounded square, on the ring or the tail) for a point in 32x32 units."""
    qx = max(abs(x - 16) - 9.0, 0.0)
    qy = max(abs(y - 16) - 9.0, 0.0)
    inside = math.hypot(qx, qy) <= 7.0
    r = math.hypot(x - 16, y - 15)
    ring = abs(r - 7.75) <= 1.75
    # Tail: a round-capped segment from (18.5, 19.5) to (27, 28), half-width 1.6.
    ax, ay, bx, by = 18.5, 19.5, 27.0, 28.0
    t = max(0.0, min(1.0, ((x - ax) * (bx - ax) + (y - ay) * (by - ay)) /
                     ((bx - ax) ** 2 + (by - ay) ** 2)))
    tail = math.hypot(x - (ax + t * (bx - ax)), y - (ay + t * (by - ay))) <= 1.6
    return inside, ring or tail


def draw(size, ss=4):
    rows = []
    for py in range(size):
        row = bytearray([0])
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(ss):
                for sx in range(ss):
                    x = (px + (sx + 0.5) / ss) * 32 / size
                    y = (py + (sy + 0.5) / ss) * 32 / size
                    inside, mark = coverage(x, y)
                    if not inside and not mark:
                        continue
                    c = FG if mark else BG
                    for i in range(3):
                        acc[i] += c[i]
                    acc[3] += 1
            n = ss * ss
            a = acc[3] / n
            if acc[3]:
                row += bytes(int(acc[i] / acc[3] + 0.5) for i in range(3))
            else:
                row += b"\0\0\0"
            row.append(int(a * 255 + 0.5))
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    import os
    for s in (32, 48, 64, 128, 256):
        d = f"icons/{s}x{s}"
        os.makedirs(d, exist_ok=True)
        with open(f"{d}/quillberg-desktop.png", "wb") as f:
            f.write(draw(s))
