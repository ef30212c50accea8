#!/usr/bin/env python3
"""Writes the web mail's pictures as GIF files, each at the size its page
shows it: the list's read and unread marks, the pictures of a message's
parts (voice, fax, text, an attached message), the navigation marker, the
top bar's help, new-mail and media player pictures, the fax information
page's picture and divider, and the about page's background. Icons have a
transparent background, so they sit on the blue bars and the list's row
colours alike. Run from the repository root:
    python3 tools/make_web_images.py web/static/images
The same run into another folder must give the same bytes (a test checks
that the committed files are this script's)."""
import math
import os
import struct
import sys

CLEAR = None  # the transparent colour

INK = (31, 52, 92)        # outlines
BLUE = (51, 102, 153)     # the pages' own blue
PAPER = (255, 255, 255)
SHADE = (200, 208, 220)
GREY = (120, 128, 140)
YELLOW = (255, 204, 51)
RED = (214, 40, 40)
GREEN = (40, 150, 60)
WAVE = (30, 110, 200)


class Canvas:
    def __init__(self, width, height, fill=CLEAR):
        self.width, self.height = width, height
        self.pixels = [[fill] * width for _ in range(height)]

    def set(self, x, y, colour):
        if 0 <= x < self.width and 0 <= y < self.height:
            self.pixels[y][x] = colour

    def rect(self, x0, y0, x1, y1, fill=None, outline=None):
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                edge = x in (x0, x1) or y in (y0, y1)
                if edge and outline is not None:
                    self.set(x, y, outline)
                elif fill is not None:
                    self.set(x, y, fill)

    def line(self, x0, y0, x1, y1, colour):
        steps = max(abs(x1 - x0), abs(y1 - y0), 1)
        for i in range(steps + 1):
            self.set(round(x0 + (x1 - x0) * i / steps), round(y0 + (y1 - y0) * i / steps), colour)

    def polygon(self, points, colour):
        """Fills the pixels whose centres lie inside the polygon."""
        for y in range(self.height):
            for x in range(self.width):
                px, py = x + 0.5, y + 0.5
                inside = False
                for i in range(len(points)):
                    (ax, ay), (bx, by) = points[i], points[i - 1]
                    if (ay > py) != (by > py) and px < ax + (py - ay) * (bx - ax) / (by - ay):
                        inside = not inside
                if inside:
                    self.set(x, y, colour)

    def disc(self, cx, cy, r, colour):
        for y in range(self.height):
            for x in range(self.width):
                if (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 <= r * r:
                    self.set(x, y, colour)

    def arc(self, cx, cy, r, colour, spread=0.8):
        """A sound wave: the right-hand part of a ring."""
        for y in range(self.height):
            for x in range(self.width):
                dx, dy = x + 0.5 - cx, y + 0.5 - cy
                if dx > 0 and abs(math.hypot(dx, dy) - r) < 0.7 and abs(dy) <= dx * spread:
                    self.set(x, y, colour)

    def glyph(self, x0, y0, rows, colour):
        for y, row in enumerate(rows):
            for x, ch in enumerate(row):
                if ch == "#":
                    self.set(x0 + x, y0 + y, colour)


def envelope(c, x0, y0, x1, y1, body=PAPER, ink=INK):
    c.rect(x0, y0, x1, y1, fill=body, outline=ink)
    middle = (x0 + x1) / 2
    c.line(x0, y0, math.floor(middle), y0 + (y1 - y0) * 3 // 5, ink)
    c.line(x1, y0, math.ceil(middle), y0 + (y1 - y0) * 3 // 5, ink)


def unread():
    """A closed envelope with a red spot: a message not read yet."""
    c = Canvas(16, 16)
    envelope(c, 0, 4, 14, 14)
    c.disc(13, 3.5, 3, RED)
    return c


def read():
    """An opened envelope, its letter out: a message already read."""
    c = Canvas(16, 16)
    c.polygon([(0.5, 7.5), (7.5, 1.5), (14.5, 7.5)], SHADE)
    c.line(0, 7, 7, 1, GREY)
    c.line(14, 7, 8, 1, GREY)
    c.rect(3, 3, 11, 10, fill=PAPER, outline=GREY)
    for y in (5, 7):
        c.line(5, y, 9, y, GREY)
    c.rect(0, 7, 14, 14, fill=SHADE, outline=GREY)
    c.line(0, 14, 7, 10, GREY)
    c.line(14, 14, 7, 10, GREY)
    return c


def speaker(c, scale, x0, y0, ink=INK, wave=WAVE):
    s = scale
    c.rect(x0, y0 + 4 * s, x0 + 2 * s, y0 + 8 * s - 1, fill=ink, outline=ink)
    c.polygon([(x0 + 2 * s, y0 + 4 * s), (x0 + 5 * s, y0 + s), (x0 + 5 * s, y0 + 11 * s), (x0 + 2 * s, y0 + 8 * s)], ink)
    for r in (3.5, 6.5):
        for k in range(s):
            c.arc(x0 + 5 * s, y0 + 6 * s, r * s - k, wave, spread=1.1)


def voice():
    """A loudspeaker sending out sound: a voice part."""
    c = Canvas(15, 17)
    speaker(c, 1, 0, 2)
    return c


def fax_machine(c, s, x0, y0):
    """A fax machine with a page coming out of it, at scale s."""
    c.rect(x0 + 3 * s, y0, x0 + 11 * s, y0 + 8 * s, fill=PAPER, outline=INK)
    for k in range(3):
        y = y0 + (2 + 2 * k) * s
        c.rect(x0 + 5 * s, y, x0 + 9 * s, y + s - 1, fill=INK, outline=INK)
    c.rect(x0, y0 + 7 * s, x0 + 14 * s, y0 + 15 * s, fill=SHADE, outline=INK)
    c.rect(x0 + 2 * s, y0 + 9 * s, x0 + 12 * s, y0 + 9 * s + s - 1, fill=INK, outline=INK)
    for k in range(3):
        x = x0 + (7 + 2 * k) * s
        c.rect(x, y0 + 12 * s, x + s - 1, y0 + 13 * s - 1, fill=INK, outline=INK)
    c.rect(x0 + 2 * s, y0 + 11 * s, x0 + 5 * s, y0 + 13 * s, fill=GREEN, outline=INK)


def fax():
    """A fax machine printing a page: a fax part."""
    c = Canvas(15, 17)
    fax_machine(c, 1, 0, 1)
    return c


def text():
    """A written page with a folded corner: a text part."""
    c = Canvas(15, 17)
    c.polygon([(2, 1), (9.5, 1), (13, 4.5), (13, 16), (2, 16)], PAPER)
    c.line(2, 1, 9, 1, INK)
    c.line(2, 1, 2, 15, INK)
    c.line(2, 15, 12, 15, INK)
    c.line(12, 5, 12, 15, INK)
    c.line(9, 1, 12, 4, INK)
    c.line(9, 1, 9, 4, INK)
    c.line(9, 4, 12, 4, INK)
    for y in (6, 8, 10, 12):
        c.line(4, y, 10 if y != 12 else 7, y, GREY)
    c.line(4, 4, 7, 4, GREY)
    return c


def message():
    """An envelope: an attached message, or the whole message."""
    c = Canvas(15, 17)
    envelope(c, 0, 4, 14, 13)
    return c


def navicon():
    """An arrow pointing at the link beside it."""
    c = Canvas(13, 16)
    c.polygon([(2, 2), (11.5, 8), (2, 14)], YELLOW)
    return c


QUESTION = [" ### ", "#   #", "    #", "   # ", "  #  ", "  #  ", "     ", "  #  "]


def help_icon():
    """A question mark on a blue disc: help."""
    c = Canvas(16, 16)
    c.disc(8, 8, 7.5, PAPER)
    c.disc(8, 8, 6.5, WAVE)
    c.glyph(6, 4, QUESTION, PAPER)
    return c


def newmail():
    """An envelope under a yellow star: new messages have come."""
    c = Canvas(16, 16)
    envelope(c, 0, 6, 12, 15)
    points = []
    for k in range(10):
        r = 4.5 if k % 2 == 0 else 2
        a = math.pi * k / 5 - math.pi / 2
        points.append((11.5 + r * math.cos(a), 4.5 + r * math.sin(a)))
    c.polygon(points, YELLOW)
    return c


def player():
    """A play sign beside a loudspeaker: the media player."""
    c = Canvas(32, 32)
    c.disc(16, 16, 15.5, PAPER)
    c.disc(16, 16, 14.5, SHADE)
    speaker(c, 1, 5, 10)
    c.polygon([(18, 9), (27, 16), (18, 23)], GREEN)
    return c


def faxinfo():
    """The fax machine of the fax parts, large: the fax information page."""
    c = Canvas(32, 32)
    fax_machine(c, 2, 1, 1)
    return c


def divider():
    """The fax information page's rule (1 x 295)."""
    return Canvas(1, 295, BLUE)


def about():
    """The about page's background: a blue band on the left with the
    mail and voice signs, white where the texts are."""
    c = Canvas(420, 300, PAPER)
    c.rect(0, 0, 109, 299, fill=BLUE, outline=BLUE)
    c.rect(110, 0, 113, 299, fill=SHADE, outline=SHADE)
    envelope(c, 20, 40, 88, 84, body=PAPER, ink=INK)
    speaker(c, 4, 22, 120, ink=PAPER, wave=YELLOW)
    return c


# (folder inside the images folder, file, picture)
PICTURES = [
    ("images", "unread.gif", unread),
    ("images", "read.gif", read),
    ("images", "voice.gif", voice),
    ("images", "fax.gif", fax),
    ("images", "text.gif", text),
    ("images", "message.gif", message),
    ("images", "navicon.gif", navicon),
    ("images", "faxinfo.gif", faxinfo),
    ("images", "divider.gif", divider),
    ("", "help.gif", help_icon),
    ("", "newmail.gif", newmail),
    ("", "player.gif", player),
    ("", "about.gif", about),
]


def lzw(indices, code_size):
    """GIF's variable-length LZW. The decoder widens its codes one code
    after the encoder adds the entry that fills a width, so the check comes
    after each code is written."""
    clear, end = 1 << code_size, (1 << code_size) + 1
    out = bytearray()
    state = {"bits": 0, "n": 0}

    def emit(code, width):
        state["bits"] |= code << state["n"]
        state["n"] += width
        while state["n"] >= 8:
            out.append(state["bits"] & 0xFF)
            state["bits"] >>= 8
            state["n"] -= 8

    width, next_code, table = code_size + 1, end + 1, {}
    emit(clear, width)
    prefix = indices[0]
    for k in indices[1:]:
        if (prefix, k) in table:
            prefix = table[(prefix, k)]
            continue
        emit(prefix, width)
        if next_code == 1 << width and width < 12:
            width += 1
        if next_code < 4096:
            table[(prefix, k)] = next_code
            next_code += 1
        else:
            emit(clear, width)
            width, next_code, table = code_size + 1, end + 1, {}
        prefix = k
    emit(prefix, width)
    if next_code == 1 << width and width < 12:
        width += 1
    emit(end, width)
    if state["n"]:
        out.append(state["bits"] & 0xFF)
    return bytes(out)


def gif(canvas):
    colours = []
    for row in canvas.pixels:
        for p in row:
            if p not in colours:
                colours.append(p)
    if CLEAR in colours:  # the transparent entry comes first
        colours.remove(CLEAR)
        colours.insert(0, CLEAR)
    depth = max(1, (len(colours) - 1).bit_length())
    table = bytearray()
    for k in range(1 << depth):
        colour = colours[k] if k < len(colours) and colours[k] is not None else (255, 255, 255)
        table += bytes(colour)
    code_size = max(2, depth)
    index = {colour: k for k, colour in enumerate(colours)}
    data = lzw([index[p] for row in canvas.pixels for p in row], code_size)
    out = bytearray(b"GIF89a")
    out += struct.pack("<HHBBB", canvas.width, canvas.height, 0x80 | (7 << 4) | (depth - 1), 0, 0)
    out += table
    if CLEAR in colours:
        out += b"\x21\xF9\x04\x01\x00\x00\x00\x00"
    out += b"\x2C" + struct.pack("<HHHHB", 0, 0, canvas.width, canvas.height, 0)
    out.append(code_size)
    for i in range(0, len(data), 255):
        chunk = data[i:i + 255]
        out.append(len(chunk))
        out += chunk
    out += b"\x00\x3B"
    return bytes(out)


def main(folder):
    for sub, name, draw in PICTURES:
        where = os.path.join(folder, sub)
        os.makedirs(where, exist_ok=True)
        with open(os.path.join(where, name), "wb") as f:
            f.write(gif(draw()))


if __name__ == "__main__":
    main(sys.argv[1])
