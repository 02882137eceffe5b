#!/usr/bin/env python3
"""Draws the sample distribution medium's pictures and the start program's
icons, in the main program's look, with its drawing helpers.

Usage: make_medium.py OUTPUT_FOLDER
writes background.bmp (the window, buttons in their normal look),
start.bmp, readme.bmp and exit.bmp (each button's lit look, cut out at the
button's place), autorun.ico and autorun_small.ico.

Each button's place comes from medium/setup.ini, so the pictures and the
setup file cannot disagree.
"""
import re
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "app" / "resources"))
import make_media as media  # noqa: E402

WIDTH, HEIGHT = 480, 300
BAND = 110  # the dark title band

# A 5 x 7 block font for the medium's title and button labels.
GLYPHS = {
    "C": [".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."],
    "O": [".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."],
    "R": ["####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"],
    "D": ["####.", "#...#", "#...#", "#...#", "#...#", "#...#", "####."],
    "W": ["#...#", "#...#", "#...#", "#.#.#", "#.#.#", "##.##", "#...#"],
    "A": [".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"],
    "I": [".###.", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."],
    "N": ["#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", "#...#"],
    "S": [".####", "#....", "#....", ".###.", "....#", "....#", "####."],
    "T": ["#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."],
    "E": ["#####", "#....", "#....", "####.", "#....", "#....", "#####"],
    "M": ["#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"],
    "X": ["#...#", "#...#", ".#.#.", "..#..", ".#.#.", "#...#", "#...#"],
    " ": ["....."] * 7,
}

SETUP = Path(__file__).resolve().parent / "medium" / "setup.ini"
BUTTON_W, BUTTON_H = 240, 42
# Picture file -> (glyph name, label).
LOOK = {
    "start.bmp": ("start", "START CORDWAIN"),
    "readme.bmp": ("readme", "README"),
    "exit.bmp": ("exit", "EXIT"),
}


def buttons():
    """(name, label, left, top, width, height) of each button of the setup
    file, in button order."""
    fields = {}
    for line in SETUP.read_text().splitlines():
        m = re.match(r"button\.(\d+)\.(left|top|image)=(.*)$", line.strip())
        if m:
            fields.setdefault(int(m.group(1)), {})[m.group(2)] = m.group(3)
    result = []
    for number in sorted(fields):
        f = fields[number]
        name, label = LOOK[f["image"]]
        result.append((name, label, int(f["left"]), int(f["top"]), BUTTON_W, BUTTON_H))
    return result


BUTTONS = buttons()


def text(c, x, y, label, colour, scale):
    for index, letter in enumerate(label):
        rows = GLYPHS[letter]
        for row, line in enumerate(rows):
            for col, mark in enumerate(line):
                if mark == "#":
                    px, py = x + (index * 6 + col) * scale, y + row * scale
                    c.rect(px, py, px + scale, py + scale, colour)


def glyph(name, cx, cy):
    """The small picture at the left of each button."""
    if name == "start":
        return [media.polygon([(cx - 6, cy - 8), (cx - 6, cy + 8), (cx + 8, cy)])]
    if name == "readme":
        return [media.frame(cx - 7, cy - 9, cx + 7, cy + 9, 1.8), media.box(cx - 4, cy - 4, cx + 4, cy - 2.5),
                media.box(cx - 4, cy, cx + 4, cy + 1.5), media.box(cx - 4, cy + 4, cx + 2, cy + 5.5)]
    return [media.seg(cx - 6, cy - 6, cx + 6, cy + 6, 2.6), media.seg(cx + 6, cy - 6, cx - 6, cy + 6, 2.6)]


def draw_button(c, name, label, x, y, w, h, hot):
    face = media.LIGHT_STEEL if hot else media.STEEL
    c.paint(media.rounded(x, y, x + w, y + h, 7), media.DARK, (x - 1, y - 1, x + w + 2, y + h + 2))
    c.paint(media.rounded(x + 1, y + 1, x + w - 1, y + h - 1, 6), face, (x, y, x + w, y + h))
    ink = media.GOLD if hot else media.WHITE
    for shape in glyph(name, x + 24, y + h // 2):
        c.paint(shape, media.GOLD, (x, y, x + 48, y + h))
    text(c, x + 48, y + (h - 14) // 2, label, ink, 2)
    if hot:
        c.rect(x + 48, y + h - 8, x + 48 + len(label) * 12 - 2, y + h - 7, media.GOLD)


def medium(hot=None):
    c = media.Canvas(WIDTH, HEIGHT, media.PALE)
    for y in range(BAND):
        c.rect(0, y, WIDTH, y + 1, media.mix(media.NAVY, media.DARK, y / BAND))
    for y in range(82):
        for x in range(82):
            p = media.vault_pixel(x, y, 82, 82)
            if p is not None:
                c.px[14 + y][28 + x] = p[:3]
    text(c, 136, 30, "CORDWAIN", media.WHITE, 5)
    c.rect(136, 74, 136 + 8 * 30 - 5, 77, media.GOLD)
    c.rect(0, BAND, WIDTH, BAND + 3, media.GOLD)
    c.rect(0, HEIGHT - 6, WIDTH, HEIGHT, media.STEEL)
    # A large faint vault door behind the buttons, on the pale part.
    for y in range(BAND + 3, HEIGHT - 6):
        for x in range(8, 136):
            p = media.vault_pixel(x - 8, y - 150, 120, 120)
            if p is not None:
                c.px[y][x] = media.mix(media.PALE, p[:3], 0.18)
    for name, label, x, y, w, h in BUTTONS:
        draw_button(c, name, label, x, y, w, h, name == hot)
    return c


def crop(c, x, y, w, h):
    piece = media.Canvas(w, h)
    piece.px = [row[x:x + w] for row in c.px[y:y + h]]
    return piece


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    medium().save(out / "background.bmp")
    for name, _, x, y, w, h in BUTTONS:
        crop(medium(hot=name), x, y, w, h).save(out / f"{name}.bmp")
    media.write_ico(out / "autorun.ico", (16, 32, 48))
    media.write_ico(out / "autorun_small.ico", (16,))


if __name__ == "__main__":
    main()
