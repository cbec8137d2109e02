#!/usr/bin/python3
"""Draws the two tray icons (light and dark taskbar) and the application icon
of the Windows program file, and writes them as ICO files whose images (16 to
256 pixels) are stored as PNG data:

    tools/tray_icons/make_tray_icons.py app/window/icons

Only the standard library: the PNG and ICO containers are written here, and
each image is drawn with 4x4 supersampling."""
import struct
import sys
import zlib
from pathlib import Path

TRAY_SIZES = [16, 20, 24, 32, 40, 48, 64, 256]
APP_SIZES = [16, 24, 32, 48, 64, 256]
LOOKS = {
    # (background, glyph) as RGB, and the sizes
    "tray-light.ico": ((124, 77, 255), (255, 255, 255), TRAY_SIZES),  # bright violet
    "tray-dark.ico": ((27, 36, 64), (236, 240, 255), TRAY_SIZES),     # dark navy
    "app.ico": ((124, 77, 255), (255, 255, 255), APP_SIZES),
}


def rounded_rect(x, y, x0, y0, x1, y1, r):
    """Whether (x, y) lies inside the rectangle with rounded corners."""
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def coverage(u, v):
    """0 outside, 1 background, 2 glyph, in unit coordinates."""
    if not rounded_rect(u, v, 0.0, 0.0, 1.0, 1.0, 0.22):
        return 0
    # A phone: an outlined body with a screen and a dot, and a link arc.
    body = rounded_rect(u, v, 0.30, 0.14, 0.70, 0.86, 0.09)
    screen = rounded_rect(u, v, 0.37, 0.24, 0.63, 0.70, 0.03)
    dot = (u - 0.5) ** 2 + (v - 0.78) ** 2 <= 0.035 ** 2
    if body and (not screen) and not dot:
        return 2
    if screen and (u - 0.5) ** 2 + (v - 0.47) ** 2 <= 0.09 ** 2:
        return 2
    return 1


def draw(size, background, glyph):
    rows = []
    n = 4
    for y in range(size):
        row = bytearray([0])  # filter: none
        for x in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(n):
                for sx in range(n):
                    c = coverage((x + (sx + 0.5) / n) / size, (y + (sy + 0.5) / n) / size)
                    if c:
                        rgb = glyph if c == 2 else background
                        acc[0] += rgb[0]
                        acc[1] += rgb[1]
                        acc[2] += rgb[2]
                        acc[3] += 255
            alpha = acc[3] // (n * n)
            if alpha:
                k = acc[3] // 255
                row += bytes([acc[0] // k, acc[1] // k, acc[2] // k, alpha])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, pixels):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(pixels, 9))
            + chunk(b"IEND", b""))


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    data = b""
    for size, blob in images:
        side = 0 if size == 256 else size
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return out + data


def main():
    folder = Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    for name, (background, glyph, sizes) in LOOKS.items():
        images = [(s, png(s, draw(s, background, glyph))) for s in sizes]
        (folder / name).write_bytes(ico(images))


if __name__ == "__main__":
    main()
