#!/usr/bin/env python3
"""Draws the program's icon and pictures and synthesises its two sounds.

Everything is computed here, so the tree holds no binary media. Usage:
    make_media.py OUTPUT_FOLDER
writes cordwain.ico, lock.bmp, login.wav, exit.wav, the activity log's four
16 x 16 icons (log_session.ico, log_action.ico, log_other.ico,
log_wrong.ico) and the about page's picture about.bmp.

Look: a deep-blue vault door with a gold keyhole; sounds are short, soft
sine chimes (rising when the password is asked for, falling at exit). The
log icons are flat discs: the vault for sessions, a green tick for actions,
a grey dot for the unused code, a red cross for a wrong password.
"""
import math
import struct
import sys
from pathlib import Path

NAVY = (0x1F, 0x3A, 0x5F)
STEEL = (0x3C, 0x5A, 0x80)
GOLD = (0xE8, 0xB8, 0x3A)
DARK = (0x12, 0x22, 0x38)
WHITE = (0xF4, 0xF6, 0xFA)


def vault_pixel(x, y, w, h):
    """Colour (r, g, b, a) of the vault picture at pixel (x, y), or None
    outside the rounded square."""
    cx, cy = (w - 1) / 2, (h - 1) / 2
    r = min(w, h) / 2
    # Rounded square body.
    corner = r * 0.35
    dx = max(abs(x - cx) - (w / 2 - corner), 0)
    dy = max(abs(y - cy) - (h / 2 - corner), 0)
    if dx * dx + dy * dy > corner * corner:
        return None
    dist = math.hypot(x - cx, y - cy)
    # Keyhole: a circle and a tapering slot below it.
    kr = r * 0.22
    kcy = cy - r * 0.12
    in_hole = math.hypot(x - cx, y - kcy) <= kr
    slot_top, slot_bottom = kcy, cy + r * 0.45
    if slot_top <= y <= slot_bottom:
        half = kr * (0.45 + 0.35 * (y - slot_top) / (slot_bottom - slot_top))
        in_hole = in_hole or abs(x - cx) <= half
    if in_hole:
        return GOLD + (255,)
    if abs(dist - r * 0.72) < max(1.0, r * 0.07):
        return STEEL + (255,)
    return (NAVY if dist < r * 0.72 else DARK) + (255,)


def bmp_rows(w, h, background):
    rows = []
    for y in range(h - 1, -1, -1):  # bottom-up
        row = bytearray()
        for x in range(w):
            p = vault_pixel(x, y, w, h)
            c = background if p is None else p[:3]
            row += bytes((c[2], c[1], c[0]))
        row += b"\0" * ((4 - len(row) % 4) % 4)
        rows.append(bytes(row))
    return b"".join(rows)


def write_bmp(path, w, h):
    pixels = bmp_rows(w, h, WHITE)
    header = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    file_header = struct.pack("<2sIHHI", b"BM", 14 + len(header) + len(pixels), 0, 0, 14 + len(header))
    Path(path).write_bytes(file_header + header + pixels)


def icon_image(size, pixel=vault_pixel):
    """32-bit DIB with AND mask, as an icon directory entry holds it.
    `pixel(x, y, w, h)` gives (r, g, b, a) or None for a clear pixel."""
    xor = bytearray()
    mask_rows = []
    for y in range(size - 1, -1, -1):
        mask_bits = 0
        mask_row = bytearray()
        for x in range(size):
            p = pixel(x, y, size, size)
            if p is None:
                xor += b"\0\0\0\0"
                mask_bits = (mask_bits << 1) | 1
            else:
                xor += bytes((p[2], p[1], p[0], p[3]))
                mask_bits <<= 1
            if x % 8 == 7:
                mask_row.append(mask_bits)
                mask_bits = 0
        mask_row += b"\0" * ((4 - len(mask_row) % 4) % 4)
        mask_rows.append(bytes(mask_row))
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    return header + bytes(xor) + b"".join(mask_rows)


def write_ico(path, sizes=(16, 32), pixel=vault_pixel):
    images = [icon_image(s, pixel) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, img in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s, s, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    Path(path).write_bytes(out + b"".join(images))


def write_wav(path, notes, rate=11025):
    """8-bit mono PCM: each note (frequency, seconds) a sine with a soft
    attack and an exponential decay, notes overlapping slightly."""
    total = sum(d for _, d in notes)
    samples = [0.0] * int(rate * (total + 0.15))
    start = 0.0
    for freq, dur in notes:
        begin = int(start * rate)
        length = int((dur + 0.15) * rate)
        for i in range(length):
            t = i / rate
            env = min(1.0, t / 0.008) * math.exp(-t * 9.0)
            v = env * (math.sin(2 * math.pi * freq * t) + 0.25 * math.sin(4 * math.pi * freq * t))
            if begin + i < len(samples):
                samples[begin + i] += 0.45 * v
        start += dur
    data = bytes(max(0, min(255, int(128 + 127 * s))) for s in samples)
    fmt = struct.pack("<HHIIHH", 1, 1, rate, rate, 1, 8)
    riff = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    Path(path).write_bytes(b"RIFF" + struct.pack("<I", len(riff)) + riff)


GREEN = (0x2E, 0x9E, 0x4F)
RED = (0xD2, 0x3B, 0x32)
GREY = (0x8A, 0x93, 0x9E)


def disc_pixel(colour, mark):
    """A pixel function for a flat disc of `colour` with a white `mark`
    drawn on it. `mark(u, v)` takes coordinates scaled to -1..1 and says
    whether the point belongs to the mark. Edges are smoothed by sampling
    each pixel 4 x 4 times into its alpha (disc) and colour (mark)."""

    def pixel(x, y, w, h):
        inside = marked = 0
        for sy in range(4):
            for sx in range(4):
                u = ((x + (sx + 0.5) / 4) / w) * 2 - 1
                v = ((y + (sy + 0.5) / 4) / h) * 2 - 1
                if u * u + v * v <= 0.94:
                    inside += 1
                    if mark(u, v):
                        marked += 1
        if inside == 0:
            return None
        t = marked / inside
        c = tuple(round(colour[i] * (1 - t) + WHITE[i] * t) for i in range(3))
        return c + (round(255 * inside / 16),)

    return pixel


def segment_distance(u, v, a, b):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((u - ax) * dx + (v - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(u - (ax + t * dx), v - (ay + t * dy))


def tick(u, v):
    # y grows downwards: the short stroke falls to the bottom, the long one
    # rises to the upper right.
    return min(segment_distance(u, v, (-0.48, 0.02), (-0.12, 0.38)),
               segment_distance(u, v, (-0.12, 0.38), (0.5, -0.36))) <= 0.14


def cross(u, v):
    return min(segment_distance(u, v, (-0.4, -0.4), (0.4, 0.4)),
               segment_distance(u, v, (-0.4, 0.4), (0.4, -0.4))) <= 0.15


def dot(u, v):
    return u * u + v * v <= 0.12


# A 5 x 7 block font for the about picture's title.
GLYPHS = {
    "C": [".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."],
    "O": [".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."],
    "R": ["####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"],
    "D": ["####.", "#...#", "#...#", "#...#", "#...#", "#...#", "####."],
    "W": ["#...#", "#...#", "#...#", "#.#.#", "#.#.#", "##.##", "#...#"],
    "A": [".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"],
    "I": [".###.", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."],
    "N": ["#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", "#...#"],
}

ABOUT_W, ABOUT_H = 435, 300
ABOUT_BAND = 110  # height of the dark title band
PALE = (0xEE, 0xF2, 0xF8)


def about_pixel(x, y, title_x, title_y, scale):
    """Colour of the about picture at (x, y): a dark title band with the
    vault and the product name over a gold rule, and a pale lower part that
    leaves room for the version line at (157, 128)."""
    if y < ABOUT_BAND:
        ex, ey, es = 34, 12, 86
        if ex <= x < ex + es and ey <= y < ey + es:
            p = vault_pixel(x - ex, y - ey, es, es)
            if p is not None:
                return p[:3]
        col, row = (x - title_x) // scale, (y - title_y) // scale
        if 0 <= row < 7 and col >= 0 and col % 6 < 5:
            index = col // 6
            if index < len("CORDWAIN") and GLYPHS["CORDWAIN"[index]][row][col % 6] == "#":
                return WHITE
        if title_x <= x < title_x + 8 * 6 * scale - scale and 84 <= y < 87:
            return GOLD
        shade = y / ABOUT_BAND
        return tuple(round(NAVY[i] * (1 - shade) + DARK[i] * shade) for i in range(3))
    if y < ABOUT_BAND + 3:
        return GOLD
    if y >= ABOUT_H - 6:
        return STEEL
    return PALE


def write_about_bmp(path):
    scale = 5
    title_x, title_y = 157, 38
    rows = []
    for y in range(ABOUT_H - 1, -1, -1):  # bottom-up
        row = bytearray()
        for x in range(ABOUT_W):
            c = about_pixel(x, y, title_x, title_y, scale)
            row += bytes((c[2], c[1], c[0]))
        row += b"\0" * ((4 - len(row) % 4) % 4)
        rows.append(bytes(row))
    pixels = b"".join(rows)
    header = struct.pack("<IiiHHIIiiII", 40, ABOUT_W, ABOUT_H, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    file_header = struct.pack("<2sIHHI", b"BM", 14 + len(header) + len(pixels), 0, 0, 14 + len(header))
    Path(path).write_bytes(file_header + header + pixels)


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    write_ico(out / "cordwain.ico")
    write_bmp(out / "lock.bmp", 106, 88)
    write_wav(out / "login.wav", [(880.0, 0.07), (1318.5, 0.12)])  # A5, E6
    write_wav(out / "exit.wav", [(1318.5, 0.09), (987.8, 0.09), (659.3, 0.16)])  # E6, B5, E5
    write_ico(out / "log_session.ico", (16,))
    write_ico(out / "log_action.ico", (16,), disc_pixel(GREEN, tick))
    write_ico(out / "log_other.ico", (16,), disc_pixel(GREY, dot))
    write_ico(out / "log_wrong.ico", (16,), disc_pixel(RED, cross))
    write_about_bmp(out / "about.bmp")


if __name__ == "__main__":
    main()
