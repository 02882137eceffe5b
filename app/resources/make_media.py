#!/usr/bin/env python3
"""Draws the program's icon and pictures and synthesises its two sounds.

Everything is computed here, so the tree holds no binary media. Usage:
    make_media.py OUTPUT_FOLDER
writes cordwain.ico (16, 32 and 48 pixels), the login window's pictures
(login.bmp, pane.bmp, lock.bmp), login.wav and exit.wav, the skin's pictures
(skin_*.bmp, button_*.bmp), the cursors hand.cur and split.cur, the
activity log's four 16 x 16 icons (log_session.ico, log_action.ico,
log_other.ico, log_wrong.ico) and the about page's picture about.bmp.

Look: a deep-blue vault door with a gold keyhole for the program, a padlock
on a pale card for the login window; sounds are short, soft
sine chimes (rising when the password is asked for, falling at exit). The
skin is the same navy and steel with white glyphs and a gold accent line,
flat, drawn with 4 x 4 supersampling so that round shapes have soft edges.
The log icons are flat discs: the vault for sessions, a green tick for
actions, a grey dot for the unused code, a red cross for a wrong password.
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


def vault_sample(x, y, w, h):
    """Colour of the vault picture at the point (x, y) of a w x h picture
    (continuous coordinates), or None outside the rounded square."""
    cx, cy = w / 2, h / 2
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
        return GOLD
    if abs(dist - r * 0.72) < max(0.6, r * 0.07):
        return STEEL
    return NAVY if dist < r * 0.72 else DARK


def vault_pixel(x, y, w, h):
    """Colour (r, g, b, a) of pixel (x, y) of the vault picture, sampled
    4 x 4 times so that its edges are soft, or None where it is clear."""
    samples = [vault_sample(x + (i + 0.5) / 4, y + (j + 0.5) / 4, w, h) for i in range(4) for j in range(4)]
    inside = [c for c in samples if c is not None]
    if not inside:
        return None
    colour = tuple(round(sum(c[k] for c in inside) / len(inside)) for k in range(3))
    return colour + (round(255 * len(inside) / 16),)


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


def write_ico(path, sizes=(16, 32, 48), pixel=vault_pixel):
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


ABOUT_W, ABOUT_H = 435, 300
ABOUT_BAND = 110  # height of the dark title band
PALE = (0xEE, 0xF2, 0xF8)


def write_about_bmp(path):
    """The about picture: a dark title band with the vault and the product
    name over a gold rule, and a pale lower part that leaves room for the
    version line at (157, 128)."""
    c = Canvas(ABOUT_W, ABOUT_H, PALE)
    for y in range(ABOUT_BAND):
        c.rect(0, y, ABOUT_W, y + 1, mix(NAVY, DARK, y / ABOUT_BAND))
    c.rect(0, ABOUT_BAND, ABOUT_W, ABOUT_BAND + 3, GOLD)
    c.rect(0, ABOUT_H - 6, ABOUT_W, ABOUT_H, STEEL)
    c.image(34, 12, 86, vault_pixel)
    right = c.text("CORDWAIN", 157, 44, 34, WHITE, stroke=3.6)
    c.rect(157, 92, round(right), 95, GOLD)
    c.save(path)


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    write_ico(out / "cordwain.ico")
    write_login(out)
    write_skin(out)
    write_wav(out / "login.wav", [(880.0, 0.07), (1318.5, 0.12)])  # A5, E6
    write_wav(out / "exit.wav", [(1318.5, 0.09), (987.8, 0.09), (659.3, 0.16)])  # E6, B5, E5
    write_ico(out / "log_session.ico", (16,))
    write_ico(out / "log_action.ico", (16,), disc_pixel(GREEN, tick))
    write_ico(out / "log_other.ico", (16,), disc_pixel(GREY, dot))
    write_ico(out / "log_wrong.ico", (16,), disc_pixel(RED, cross))
    write_about_bmp(out / "about.bmp")



# --- The skin --------------------------------------------------------------

LIGHT_STEEL = (0x5E, 0x82, 0xAE)
RED = (0xC8, 0x3C, 0x3C)
BAND_TOP = (0x2E, 0x52, 0x80)


def mix(a, b, t):
    return tuple(int(round(a[i] + (b[i] - a[i]) * t)) for i in range(3))


def band_colour(y, height):
    """The skin's bands: a vertical gradient from steel-blue to navy."""
    return mix(BAND_TOP, NAVY, min(1.0, max(0.0, y / max(1, height - 1))))


class Canvas:
    """An RGB picture; shapes are painted with 4 x 4 supersampled coverage."""

    def __init__(self, w, h, fill=(0, 0, 0)):
        self.w, self.h = w, h
        self.px = [[fill for _ in range(w)] for _ in range(h)]

    def paint(self, inside, colour, box=None):
        x0, y0, x1, y1 = box or (0, 0, self.w, self.h)
        for y in range(max(0, y0), min(self.h, y1)):
            for x in range(max(0, x0), min(self.w, x1)):
                hits = sum(inside(x + (i + 0.5) / 4, y + (j + 0.5) / 4) for i in range(4) for j in range(4))
                if hits:
                    self.px[y][x] = mix(self.px[y][x], colour, hits / 16)

    def image(self, x0, y0, size, pixel):
        """Puts a square picture given by `pixel(x, y, w, h)` -> (r, g, b, a)
        or None at (x0, y0), blended by its alpha."""
        for y in range(size):
            for x in range(size):
                p = pixel(x, y, size, size)
                if p is not None and 0 <= y0 + y < self.h and 0 <= x0 + x < self.w:
                    self.px[y0 + y][x0 + x] = mix(self.px[y0 + y][x0 + x], p[:3], p[3] / 255)

    def text(self, word, x, y, height, colour, stroke):
        """Writes `word` in the stroke letters below from (x, y), `height`
        pixels high; returns the right edge of the last letter."""
        for ch in word:
            width, strokes = LETTERS[ch]
            shapes = [s(x, y, height, stroke) for s in strokes]
            self.paint(any_of(*shapes), colour,
                       (int(x - stroke), int(y - stroke), int(x + width * height + stroke + 2), int(y + height + stroke + 2)))
            x += (width + 0.28) * height
        return x - 0.28 * height

    def crop(self, x0, y0, x1, y1):
        c = Canvas(x1 - x0, y1 - y0)
        c.px = [row[x0:x1] for row in self.px[y0:y1]]
        return c

    def rect(self, x0, y0, x1, y1, colour):
        for y in range(max(0, y0), min(self.h, y1)):
            for x in range(max(0, x0), min(self.w, x1)):
                self.px[y][x] = colour

    def save(self, path):
        rows = []
        for y in range(self.h - 1, -1, -1):
            row = bytearray()
            for r, g, b in self.px[y]:
                row += bytes((b, g, r))
            row += b"\0" * ((4 - len(row) % 4) % 4)
            rows.append(bytes(row))
        pixels = b"".join(rows)
        header = struct.pack("<IiiHHIIiiII", 40, self.w, self.h, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
        file_header = struct.pack("<2sIHHI", b"BM", 14 + len(header) + len(pixels), 0, 0, 14 + len(header))
        Path(path).write_bytes(file_header + header + pixels)


def seg(ax, ay, bx, by, width):
    """Inside test of a line segment of the given width."""
    def inside(x, y):
        dx, dy = bx - ax, by - ay
        t = 0.0 if dx == dy == 0 else max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
        return math.hypot(x - ax - t * dx, y - ay - t * dy) <= width / 2
    return inside


def circle(cx, cy, r):
    return lambda x, y: math.hypot(x - cx, y - cy) <= r


def ring(cx, cy, r, width):
    return lambda x, y: abs(math.hypot(x - cx, y - cy) - r) <= width / 2


def box(x0, y0, x1, y1):
    return lambda x, y: x0 <= x < x1 and y0 <= y < y1


def frame(x0, y0, x1, y1, width):
    return lambda x, y: box(x0, y0, x1, y1)(x, y) and not box(x0 + width, y0 + width, x1 - width, y1 - width)(x, y)


def rounded(x0, y0, x1, y1, r):
    def inside(x, y):
        dx = max(x0 + r - x, 0, x - (x1 - r))
        dy = max(y0 + r - y, 0, y - (y1 - r))
        return dx * dx + dy * dy <= r * r and x0 <= x <= x1 and y0 <= y <= y1
    return inside


def polygon(points):
    def inside(x, y):
        c = False
        for (ax, ay), (bx, by) in zip(points, points[1:] + points[:1]):
            if (ay > y) != (by > y) and x < ax + (bx - ax) * (y - ay) / (by - ay):
                c = not c
        return c
    return inside


def any_of(*shapes):
    return lambda x, y: any(s(x, y) for s in shapes)


def band(c, height, shade_rows, accent_row):
    """The common look of a band over the top `height` rows of `c`: the
    gradient, a light top line, a gold accent line and dark ends."""
    for y in range(height):
        c.rect(0, y, c.w, y + 1, band_colour(y, shade_rows))
    c.rect(0, 0, c.w, 1, LIGHT_STEEL)
    c.rect(0, accent_row, c.w, accent_row + 1, GOLD)
    c.rect(0, 0, 1, height, DARK)
    c.rect(c.w - 1, 0, c.w, height, DARK)


def title_band(out):
    """Bitmap 260 of the secondary windows, 62 x 32: rows 0-28 the title
    band (columns 0-11 its left end, 12-31 the piece repeated, 32-61 its right
    end); rows 29-31 the frame pieces: columns 0-2 the bottom-left corner,
    3-5 the left border, 6-55 the bottom border, 56-58 the right border,
    59-61 the bottom-right corner."""
    c = Canvas(62, 32)
    band(c, 29, 29, 26)
    c.rect(0, 27, 62, 29, DARK)
    c.rect(0, 29, 62, 32, NAVY)
    for x0 in (0, 3):  # the left corner and border: dark outer column
        c.rect(x0, 29, x0 + 1, 32, DARK)
    for x0 in (58, 61):
        c.rect(x0, 29, x0 + 1, 32, DARK)
    c.rect(0, 31, 3, 32, DARK)
    c.rect(6, 31, 56, 32, DARK)
    c.rect(59, 31, 62, 32, DARK)
    c.save(out / "skin_title.bmp")


def file_manager_bands(out):
    """Bitmaps 141 (top, 535 x 52), 142 (sides, 33 x 36) and 143 (bottom,
    45 x 17) of the file-manager window."""
    top = Canvas(535, 52)
    band(top, 52, 48, 48)
    top.rect(1, 49, 534, 52, NAVY)
    # The vault door of the icon at the left end.
    top.image(14, 9, 32, vault_pixel)
    top.paint(ring(30, 25, 17, 1.5), LIGHT_STEEL, (10, 5, 52, 46))
    top.save(out / "skin_top.bmp")

    sides = Canvas(33, 36, NAVY)
    sides.rect(0, 0, 1, 36, DARK)
    sides.rect(13, 0, 14, 36, DARK)
    sides.rect(19, 0, 20, 36, DARK)
    sides.rect(32, 0, 33, 36, DARK)
    sides.save(out / "skin_sides.bmp")

    bottom = Canvas(45, 17, NAVY)
    bottom.rect(13, 0, 32, 1, DARK)
    bottom.rect(0, 16, 45, 17, DARK)
    bottom.rect(0, 0, 1, 17, DARK)
    bottom.rect(44, 0, 45, 17, DARK)
    bottom.rect(13, 0, 14, 1, DARK)
    bottom.rect(31, 0, 32, 1, DARK)
    bottom.save(out / "skin_bottom.bmp")


# The three looks of a button: its face colour (None: the band shows
# through), the glyph's colour and the glyph's shift.
LOOKS = {
    "normal": (None, WHITE, 0),
    "hot": (LIGHT_STEEL, WHITE, 0),
    "pressed": (DARK, GOLD, 1),
}


def title_button(out, name, look, glyph, hot_face=None):
    """A 15 x 15 title-bar button on the band (it sits 7 to 13 pixels down)."""
    face, ink, shift = LOOKS[look]
    if look == "hot" and hot_face is not None:
        face = hot_face
    c = Canvas(15, 15)
    for y in range(15):
        c.rect(0, y, 15, y + 1, band_colour(y + 7, 29))
    c.paint(rounded(0, 0, 15, 15, 3), face or STEEL)
    c.paint(frame(0.5, 0.5, 14.5, 14.5, 1), DARK)
    for shape in glyph(shift):
        c.paint(shape, ink)
    c.save(out / f"button_{name}_{look}.bmp")


def glyph_close(s):
    return [seg(4.5 + s, 4.5 + s, 10.5 + s, 10.5 + s, 1.8), seg(10.5 + s, 4.5 + s, 4.5 + s, 10.5 + s, 1.8)]


def glyph_minimize(s):
    return [box(4 + s, 9.5 + s, 11 + s, 11.5 + s)]


def glyph_maximize(s):
    return [frame(4 + s, 4 + s, 11 + s, 11 + s, 1.2), box(4 + s, 4 + s, 11 + s, 6 + s)]


def glyph_restore(s):
    return [frame(6 + s, 3.5 + s, 12 + s, 9.5 + s, 1.1), frame(3 + s, 6 + s, 9 + s, 12 + s, 1.2),
            box(3 + s, 6 + s, 9 + s, 7.5 + s)]


def glyph_lock(s):
    return [box(4 + s, 7 + s, 11 + s, 12.5 + s), ring(7.5 + s, 6.5 + s, 2.4, 1.3)]


def tool_button(out, name, look, glyph):
    """A 40 x 36 button of the file-manager window's row (top edge 10)."""
    face, ink, shift = LOOKS[look]
    c = Canvas(40, 36)
    for y in range(36):
        c.rect(0, y, 40, y + 1, band_colour(y + 10, 48))
    if face is not None:
        c.paint(rounded(1, 1, 39, 35, 5), face)
    for shape, colour in glyph(20 + shift, 18 + shift):
        c.paint(shape, GOLD if (colour == "accent" and look != "pressed") else ink)
    c.save(out / f"button_{name}_{look}.bmp")


def tray(cx, cy):
    return [(seg(cx - 10, cy + 5, cx - 10, cy + 10, 2), None), (seg(cx + 10, cy + 5, cx + 10, cy + 10, 2), None),
            (seg(cx - 10, cy + 10, cx + 10, cy + 10, 2), None)]


def glyph_import(cx, cy):
    arrow = polygon([(cx - 6, cy - 1), (cx + 6, cy - 1), (cx, cy + 6)])
    return tray(cx, cy) + [(seg(cx, cy - 12, cx, cy, 3), "accent"), (arrow, "accent")]


def glyph_export(cx, cy):
    arrow = polygon([(cx - 6, cy - 6), (cx + 6, cy - 6), (cx, cy - 13)])
    return tray(cx, cy) + [(seg(cx, cy - 7, cx, cy + 5, 3), "accent"), (arrow, "accent")]


def glyph_view(cx, cy):
    eye = lambda x, y: ((x - cx) / 12) ** 2 + ((y - cy) / 6.5) ** 2 <= 1 and \
        not (((x - cx) / 10.5) ** 2 + ((y - cy) / 5) ** 2 <= 1)
    return [(eye, None), (circle(cx, cy, 3.6), "accent")]


def glyph_backup(cx, cy):
    return [(frame(cx - 10, cy - 10, cx + 10, cy + 10, 2), None), (box(cx - 6, cy - 10, cx + 6, cy - 3), None),
            (box(cx - 6, cy + 2, cx + 6, cy + 7), "accent")]


def glyph_settings(cx, cy):
    teeth = []
    for k in range(8):
        a = k * math.pi / 4
        teeth.append(seg(cx + 7 * math.cos(a), cy + 7 * math.sin(a), cx + 11 * math.cos(a), cy + 11 * math.sin(a), 3.2))
    return [(ring(cx, cy, 6.5, 3.2), None)] + [(t, None) for t in teeth] + [(circle(cx, cy, 2.2), "accent")]


def glyph_find(cx, cy):
    return [(ring(cx - 3, cy - 3, 7, 2.4), None), (seg(cx + 2.5, cy + 2.5, cx + 10, cy + 10, 3.6), "accent")]


def write_cursor(path, shape, hotspot):
    """A 32 x 32 monochrome cursor: `shape(x, y)` gives "b" (black), "w"
    (white) or None (transparent)."""
    xor_rows, and_rows = [], []
    for y in range(31, -1, -1):
        xor_bits = and_bits = 0
        for x in range(32):
            p = shape(x, y)
            xor_bits = (xor_bits << 1) | (1 if p == "w" else 0)
            and_bits = (and_bits << 1) | (1 if p is None else 0)
        xor_rows.append(struct.pack(">I", xor_bits))
        and_rows.append(struct.pack(">I", and_bits))
    header = struct.pack("<IiiHHIIiiII", 40, 32, 64, 1, 1, 0, 0, 0, 0, 2, 0)
    image = header + b"\0\0\0\0" + b"\xff\xff\xff\0" + b"".join(xor_rows) + b"".join(and_rows)
    out = struct.pack("<HHH", 0, 2, 1) + struct.pack("<BBBBHHII", 32, 32, 0, 0, hotspot[0], hotspot[1], len(image), 22)
    Path(path).write_bytes(out + image)


def outlined(inside):
    """Black outline one pixel round a white shape."""
    def shape(x, y):
        if inside(x, y):
            return "w"
        if any(inside(x + dx, y + dy) for dx in (-1, 0, 1) for dy in (-1, 0, 1)):
            return "b"
        return None
    return shape


def hand_shape(x, y):
    finger = (8 <= x <= 11 and 2 <= y <= 15) or (x in (9, 10) and y == 1)
    knuckles = 12 <= x <= 22 and 10 <= y <= 15 and not (x in (15, 19) and y < 13)
    palm = 5 <= x <= 22 and 15 <= y <= 24 and not (x == 5 and y < 18)
    thumb = 4 <= x <= 7 and 13 <= y <= 18
    wrist = 8 <= x <= 20 and 24 <= y <= 27
    return finger or knuckles or palm or thumb or wrist


def split_shape(x, y):
    """Two arrows left and right of a double bar: the splitter's cursor."""
    bar = x in (14, 17) and 6 <= y <= 25
    shaft = 6 <= x <= 25 and 15 <= y <= 16
    left = 2 <= x <= 6 and abs(y - 15.5) <= (x - 1.5)
    right = 25 <= x <= 29 and abs(y - 15.5) <= (29.5 - x)
    return bar or shaft or left or right


# --- Stroke letters ----------------------------------------------------------
# Each letter: its width (in letter heights) and its strokes, each a function
# of the letter's origin (x, y), its height and the stroke width that gives
# an inside test. Coordinates are in letter heights, y downwards.


def _line(ax, ay, bx, by):
    return lambda x, y, h, w: seg(x + ax * h, y + ay * h, x + bx * h, y + by * h, w)


def _arc(cx, cy, rx, ry, start, end):
    """Part of an ellipse from angle `start` to `end` in degrees (0 at the
    right, counting upwards)."""
    def make(x, y, h, w):
        ox, oy, ax, ay = x + cx * h, y + cy * h, rx * h, ry * h

        def inside(px, py):
            u, v = (px - ox) / ax, (py - oy) / ay
            n = math.hypot(u, v)
            if n == 0:
                return False
            if (math.degrees(math.atan2(-v, u)) - start) % 360 > end - start:
                return False
            # Distance to the ellipse along the ray, in pixels.
            return abs(n - 1) * math.hypot(u * ax, v * ay) / n <= w / 2
        return inside
    return make


LETTERS = {
    "C": (0.72, [_arc(0.4, 0.5, 0.36, 0.48, 40, 320)]),
    "O": (0.8, [_arc(0.4, 0.5, 0.38, 0.48, 0, 360)]),
    "R": (0.62, [_line(0.03, 0.02, 0.03, 0.98), _line(0.03, 0.02, 0.33, 0.02), _line(0.03, 0.52, 0.33, 0.52),
                 _arc(0.33, 0.27, 0.25, 0.25, -90, 90), _line(0.3, 0.52, 0.6, 0.98)]),
    "D": (0.72, [_line(0.03, 0.02, 0.03, 0.98), _line(0.03, 0.02, 0.3, 0.02), _line(0.03, 0.98, 0.3, 0.98),
                 _arc(0.3, 0.5, 0.39, 0.48, -90, 90)]),
    "W": (0.98, [_line(0.02, 0.02, 0.24, 0.98), _line(0.24, 0.98, 0.49, 0.3), _line(0.49, 0.3, 0.74, 0.98),
                 _line(0.74, 0.98, 0.96, 0.02)]),
    "A": (0.76, [_line(0.02, 0.98, 0.38, 0.02), _line(0.38, 0.02, 0.74, 0.98), _line(0.16, 0.66, 0.6, 0.66)]),
    "I": (0.08, [_line(0.04, 0.02, 0.04, 0.98)]),
    "N": (0.7, [_line(0.03, 0.98, 0.03, 0.02), _line(0.03, 0.02, 0.67, 0.98), _line(0.67, 0.98, 0.67, 0.02)]),
}


# --- The login window and its password pane ---------------------------------
# Bitmap 252 is the login window's picture and gives the window its size;
# the card at the password pane's place (44, 39, 250 x 200) is bitmap 253,
# and the lock picture (bitmap 140, 106 x 88) is the piece of the login
# picture at (120, 124) with the padlock drawn on it, so that both lie on
# the window without a seam.

LOGIN_W, LOGIN_H = 338, 294
CARD = (44, 39, 294, 239)
LOCK = (120, 124, 226, 212)
PAGE_TOP = (0xF1, 0xF4, 0xF9)
PAGE_BOTTOM = (0xD8, 0xE0, 0xEC)
CARD_FACE = (0xFB, 0xFC, 0xFE)
CARD_EDGE = (0xB4, 0xC2, 0xD6)
CARD_SHADOW = (0xC4, 0xCE, 0xDC)
DISC = (0xE8, 0xEE, 0xF7)
DISC_EDGE = (0xC6, 0xD3, 0xE5)
SHACKLE = (0x7D, 0x93, 0xB2)


def login_pictures():
    """The login picture without and with the card's contents."""
    c = Canvas(LOGIN_W, LOGIN_H)
    for y in range(LOGIN_H):
        c.rect(0, y, LOGIN_W, y + 1, mix(PAGE_TOP, PAGE_BOTTOM, y / (LOGIN_H - 1)))
    band(c, 29, 29, 26)
    x0, y0, x1, y1 = CARD
    c.paint(rounded(x0 + 1, y0 + 2, x1 + 1, y1 + 2, 5), CARD_SHADOW)
    c.paint(rounded(x0, y0, x1 - 0.01, y1 - 0.01, 5), CARD_EDGE)
    c.paint(rounded(x0 + 1, y0 + 1, x1 - 1, y1 - 1, 4), CARD_FACE)
    c.rect(x0 + 6, y0 + 1, x1 - 6, y0 + 3, GOLD)
    plain = c.crop(x0, y0, x1, y1)
    # The product name over a short gold rule, and a disc behind the lock.
    cx, cy = (LOCK[0] + LOCK[2]) / 2, (LOCK[1] + LOCK[3]) / 2
    width = sum(LETTERS[ch][0] + 0.28 for ch in "CORDWAIN") * 15 - 0.28 * 15
    right = c.text("CORDWAIN", round((x0 + x1) / 2 - width / 2), y0 + 22, 15, NAVY, stroke=2.2)
    c.rect(round((x0 + x1) / 2 - 14), y0 + 45, round((x0 + x1) / 2 + 14), y0 + 47, GOLD)
    c.paint(circle(cx, cy, 58), DISC, (int(cx - 60), int(cy - 60), int(cx + 61), int(cy + 61)))
    c.paint(ring(cx, cy, 58, 1.6), DISC_EDGE, (int(cx - 61), int(cy - 61), int(cx + 62), int(cy + 62)))
    return plain, c


def padlock(c):
    """A padlock in the middle of `c` (the lock picture): steel shackle,
    navy body with a light top edge, gold keyhole."""
    mx, my = c.w / 2, c.h / 2
    top = my - 38
    c.paint(lambda x, y: y <= top + 20 and ring(mx, top + 20, 16, 6)(x, y), SHACKLE)
    c.paint(any_of(box(mx - 19, top + 20, mx - 13, my - 4), box(mx + 13, top + 20, mx + 19, my - 4)), SHACKLE)
    body = rounded(mx - 26, my - 6, mx + 26, my + 38, 6)
    c.paint(body, NAVY)
    c.paint(lambda x, y: body(x, y) and y < my - 2, LIGHT_STEEL)
    c.paint(lambda x, y: body(x, y) and y > my + 33, DARK)
    c.paint(circle(mx, my + 12, 5.5), GOLD)
    c.paint(polygon([(mx - 2.6, my + 13), (mx + 2.6, my + 13), (mx + 3.6, my + 27), (mx - 3.6, my + 27)]), GOLD)


def write_login(out):
    plain, login = login_pictures()
    lock = login.crop(*LOCK)
    padlock(lock)
    login.save(out / "login.bmp")
    plain.save(out / "pane.bmp")
    lock.save(out / "lock.bmp")


def write_skin(out):
    title_band(out)
    file_manager_bands(out)
    for name, glyph, hot in (("close", glyph_close, RED), ("minimize", glyph_minimize, None),
                             ("maximize", glyph_maximize, None), ("restore", glyph_restore, None),
                             ("lock", glyph_lock, None)):
        for look in LOOKS:
            title_button(out, name, look, glyph, hot)
    for name, glyph in (("import", glyph_import), ("export", glyph_export), ("view", glyph_view),
                        ("backup", glyph_backup), ("settings", glyph_settings), ("find", glyph_find)):
        for look in LOOKS:
            tool_button(out, name, look, glyph)
    write_cursor(out / "hand.cur", outlined(hand_shape), (9, 1))
    write_cursor(out / "split.cur", outlined(split_shape), (15, 15))


if __name__ == "__main__":
    main()
