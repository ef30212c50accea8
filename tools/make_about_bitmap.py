#!/usr/bin/env python3
"""Writes the about box picture (image 1208 of the language library): an
8-bit palettised BMP whose colours-used field is 0, a dark blue gradient with
a lighter band. Run from the repository root:
    python3 tools/make_about_bitmap.py resources/vqlang/images/1208.bmp
The painted texts (grey 0xBBBBBB and white) are colours the picture never
uses, so tests can find them on it."""
import struct
import sys

WIDTH, HEIGHT = 320, 200


def palette():
    entries = []
    for i in range(256):
        # Blue ramp; red and green stay low so no entry is grey or white.
        r = i // 8
        g = 16 + i // 4
        b = 64 + (i * 191) // 255
        entries.append(bytes((b, g, r, 0)))  # blue, green, red, reserved
    return b"".join(entries)


def pixels():
    rows = []
    for y in range(HEIGHT - 1, -1, -1):  # bottom-up
        row = bytearray()
        for x in range(WIDTH):
            v = (x * 200 // WIDTH + y * 55 // HEIGHT) & 0xFF
            if 60 <= y < 70:
                v = 250
            row.append(v)
        while len(row) % 4:
            row.append(0)
        rows.append(bytes(row))
    return b"".join(rows)


def main(path):
    pal = palette()
    bits = pixels()
    info = struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 8, 0, len(bits), 2835, 2835, 0, 0)
    offset = 14 + len(info) + len(pal)
    head = b"BM" + struct.pack("<IHHI", offset + len(bits), 0, 0, offset)
    with open(path, "wb") as f:
        f.write(head + info + pal + bits)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "resources/vqlang/images/1208.bmp")
