#!/usr/bin/env python3
"""Writes the server profile list's pictures into the language library: a
strip of two images (a server, and the default server with a green mark),
32 pixels wide in bitmap 158 and 16 pixels wide in bitmap 159, white
showing through. Run from the repository root:
    python3 tools/make_profile_images.py resources/vqlang/images"""
import os
import struct
import sys

WHITE = (255, 255, 255)
BODY = (90, 90, 110)
LIGHT = (0, 200, 0)
MARK = (0, 150, 0)


def bmp(width, height, pixel):
    row_size = (width * 3 + 3) & ~3
    data = bytearray()
    for y in range(height - 1, -1, -1):
        row = bytearray()
        for x in range(width):
            r, g, b = pixel(x, y)
            row += bytes((b, g, r))
        row += b"\0" * (row_size - len(row))
        data += row
    header = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    return b"BM" + struct.pack("<IHHI", 14 + len(header) + len(data), 0, 0, 54) + header + data


def strip(size):
    def pixel(x, y):
        image, x = divmod(x, size)
        u, v = x / size, y / size
        if image == 1 and u >= 0.55 and v >= 0.55 and abs((u - 0.55) - (v - 0.55)) < 0.12:
            return MARK
        if 0.2 <= u <= 0.6 and 0.1 <= v <= 0.9:
            if 0.25 <= u <= 0.35 and 0.2 <= v <= 0.3:
                return LIGHT
            return BODY
        return WHITE
    return bmp(2 * size, size, pixel)


def main(folder):
    os.makedirs(folder, exist_ok=True)
    for number, size in ((158, 32), (159, 16)):
        with open(os.path.join(folder, "%d.bmp" % number), "wb") as f:
            f.write(strip(size))


if __name__ == "__main__":
    main(sys.argv[1])
