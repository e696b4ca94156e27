#!/usr/bin/env python3
"""Draws the plug-in's PNG images (ids 99-105) into this folder.

The sizes are fixed by the code that uses them: 99 is a strip of 25 x 23 cells whose cell at
x 300 is the red recording indicator; 100-102 are the toolbar's strips; 103-105 are info-bar
icons. Shapes are anti-aliased by 4 x 4 supersampling, so the edges carry partial alpha.
Run it again after changing a shape: python3 draw_images.py
"""
import math
import struct
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent


def write_png(path, width, height, pixels):
    raw = b"".join(b"\0" + bytes(pixels[y * width * 4:(y + 1) * width * 4]) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    path.write_bytes(png)


class Canvas:
    def __init__(self, width, height):
        self.width, self.height = width, height
        self.pixels = [0] * (width * height * 4)

    def shape(self, inside, colour, box):
        """Paints colour (r, g, b, a) where inside(x, y) holds, within box (x0, y0, x1, y1)."""
        x0, y0, x1, y1 = box
        for y in range(max(y0, 0), min(y1, self.height)):
            for x in range(max(x0, 0), min(x1, self.width)):
                hits = sum(inside(x + (i + 0.5) / 4, y + (j + 0.5) / 4) for i in range(4) for j in range(4))
                if not hits:
                    continue
                a = colour[3] * hits / 16 / 255
                o = (y * self.width + x) * 4
                da = self.pixels[o + 3] / 255
                out_a = a + da * (1 - a)
                for k in range(3):
                    c = (colour[k] * a + self.pixels[o + k] * da * (1 - a)) / out_a if out_a else 0
                    self.pixels[o + k] = round(c)
                self.pixels[o + 3] = round(out_a * 255)

    def circle(self, cx, cy, r, colour):
        self.shape(lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r, colour,
                   (int(cx - r) - 1, int(cy - r) - 1, int(cx + r) + 2, int(cy + r) + 2))

    def rect(self, x0, y0, x1, y1, colour):
        self.shape(lambda x, y: x0 <= x < x1 and y0 <= y < y1, colour, (int(x0), int(y0), int(x1) + 1, int(y1) + 1))

    def polygon(self, points, colour):
        def inside(x, y):
            hit = False
            for (ax, ay), (bx, by) in zip(points, points[1:] + points[:1]):
                if (ay > y) != (by > y) and x < ax + (y - ay) * (bx - ax) / (by - ay):
                    hit = not hit
            return hit
        xs, ys = [p[0] for p in points], [p[1] for p in points]
        self.shape(inside, colour, (int(min(xs)), int(min(ys)), int(max(xs)) + 2, int(max(ys)) + 2))

    def save(self, name):
        write_png(HERE / name, self.width, self.height, self.pixels)


WHITE = (255, 255, 255, 255)
GREY = (200, 200, 200, 255)
RED = (220, 30, 30, 255)
BLUE = (40, 110, 210, 255)


def glyph(c, kind, x, cell, h, colour):
    """One toolbar symbol in the cell at x."""
    cx, cy, s = x + cell / 2, h / 2, min(cell, h) * 0.3
    if kind == 0:  # microphone
        c.rect(cx - s * 0.35, cy - s, cx + s * 0.35, cy + s * 0.3, colour)
        c.rect(cx - s * 0.1, cy + s * 0.3, cx + s * 0.1, cy + s, colour)
    elif kind == 1:  # camera
        c.rect(cx - s, cy - s * 0.6, cx + s * 0.3, cy + s * 0.6, colour)
        c.polygon([(cx + s * 0.3, cy), (cx + s, cy - s * 0.6), (cx + s, cy + s * 0.6)], colour)
    elif kind == 2:  # screen
        c.rect(cx - s, cy - s * 0.7, cx + s, cy + s * 0.5, colour)
        c.rect(cx - s * 0.4, cy + s * 0.7, cx + s * 0.4, cy + s * 0.9, colour)
    elif kind == 3:  # hang up
        c.rect(cx - s, cy - s * 0.25, cx + s, cy + s * 0.25, RED)
    elif kind == 4:  # full screen
        for dx, dy in ((-1, -1), (1, -1), (-1, 1), (1, 1)):
            c.polygon([(cx + dx * s, cy + dy * s), (cx + dx * s * 0.3, cy + dy * s), (cx + dx * s, cy + dy * s * 0.3)],
                      colour)
    else:  # dot
        c.circle(cx, cy, s * 0.6, colour)


def strip(name, width, height, cell):
    c = Canvas(width, height)
    cells = width // cell
    for i in range(cells):
        # Each symbol comes in a plain and a highlighted state.
        glyph(c, (i // 2) % 6, i * cell, cell, height, WHITE if i % 2 == 0 else GREY)
    c.save(name)


def main():
    c = Canvas(375, 23)
    for i in range(15):
        if i == 12:  # x 300-325: the recording indicator
            c.circle(300 + 12.5, 11.5, 7, RED)
        else:
            glyph(c, i % 6, i * 25, 25, 23, WHITE)
    c.save("99.png")
    strip("100.png", 360, 24, 24)
    strip("101.png", 500, 23, 25)
    strip("102.png", 480, 24, 24)
    c = Canvas(16, 15)  # information
    c.circle(8, 7.5, 7, BLUE)
    c.rect(7, 6, 9, 12, WHITE)
    c.rect(7, 3, 9, 5, WHITE)
    c.save("103.png")
    c = Canvas(16, 15)  # warning
    c.polygon([(8, 0.5), (15.5, 14.5), (0.5, 14.5)], (230, 170, 20, 255))
    c.rect(7.2, 5, 8.8, 10.5, WHITE)
    c.rect(7.2, 11.5, 8.8, 13, WHITE)
    c.save("104.png")
    c = Canvas(14, 14)  # close
    c.polygon([(2, 3.5), (3.5, 2), (12, 10.5), (10.5, 12)], GREY)
    c.polygon([(10.5, 2), (12, 3.5), (3.5, 12), (2, 10.5)], GREY)
    c.save("105.png")


if __name__ == "__main__":
    main()
