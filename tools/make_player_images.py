#!/usr/bin/env python3
"""Writes the player dialog's pictures into the language library: the
button icons (16 x 16) and the dialog icon (32 x 32) as 24-bit BMP files,
and the panel picture 207, whose first pixel is the colour that shows
through. Run from the repository root:
    python3 tools/make_player_images.py resources/vqlang/images"""
import os
import struct
import sys

BG = (255, 0, 255)  # shows through on the dialog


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


def shape(inside, colour):
    return lambda x, y: colour if inside(x, y) else BG


def triangle_right(x, y, x0=4, x1=12):
    return x0 <= x <= x1 and abs(y - 7.5) <= (x1 - x) * 0.75


def triangle_left(x, y, x0=4, x1=12):
    return x0 <= x <= x1 and abs(y - 7.5) <= (x - x0) * 0.75


ICONS = {
    504: shape(triangle_right, (0, 128, 0)),                                       # play
    523: shape(lambda x, y: 4 <= x <= 11 and 4 <= y <= 11, (0, 0, 0)),              # stop
    500: shape(lambda x, y: triangle_left(x, y, 1, 7) or triangle_left(x, y, 8, 14), (0, 0, 128)),   # back
    503: shape(lambda x, y: triangle_right(x, y, 1, 7) or triangle_right(x, y, 8, 14), (0, 0, 128)), # forward
    501: shape(lambda x, y: (2 <= x <= 3 and 3 <= y <= 12) or triangle_left(x, y, 4, 12), (0, 0, 128)),    # begin
    502: shape(lambda x, y: (12 <= x <= 13 and 3 <= y <= 12) or triangle_right(x, y, 3, 11), (0, 0, 128)), # end
    522: shape(lambda x, y: (x - 7.5) ** 2 + (y - 7.5) ** 2 <= 20, (200, 0, 0)),   # record
    222: shape(lambda x, y: (3 <= y <= 5 and 2 <= x <= 13) or (6 <= y <= 12 and 4 <= x <= 11), (64, 64, 64)),  # telephone
    216: shape(lambda x, y: (2 <= y <= 9 and 2 <= x <= 13) or (11 <= y <= 12 and 5 <= x <= 10), (64, 64, 64)), # computer
}


def main(folder):
    os.makedirs(folder, exist_ok=True)
    for number, pixel in ICONS.items():
        with open(os.path.join(folder, "%d.bmp" % number), "wb") as f:
            f.write(bmp(16, 16, pixel))
    with open(os.path.join(folder, "102.bmp"), "wb") as f:
        f.write(bmp(32, 32, lambda x, y: (0, 64, 160) if 4 <= x <= 27 and 4 <= y <= 27 else BG))
    # The panel: a blue band with a lighter wave; the corner shows through.
    def panel(x, y):
        if x < 4 and y < 4:
            return BG
        wave = 20 + int(8 * ((x % 60) / 30.0 - 1) ** 2)
        return (40, 90, 190) if abs(y - wave) > 3 else (150, 190, 240)
    with open(os.path.join(folder, "207.bmp"), "wb") as f:
        f.write(bmp(178, 40, panel))


if __name__ == "__main__":
    main(sys.argv[1])
