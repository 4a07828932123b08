#!/usr/bin/env python3
"""Writes the error dialog's three severity pictures, 16x16 24-bit bitmaps
drawn here in our own colours: information (a speech bubble with an i),
warning (a yellow triangle with an exclamation mark), error (a red circle
with a white cross). Edges are smoothed by sampling each pixel 4x4 times.

    make_severity_bitmaps.py INFORMATION.bmp WARNING.bmp ERROR.bmp
"""
import math
import struct
import sys

SIZE = 16
SAMPLES = 4
WHITE = (255, 255, 255)


def inside_circle(x, y, cx, cy, r):
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def distance_to_segment(x, y, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(x - ax - t * dx, y - ay - t * dy)


def inside_triangle(x, y, points):
    (ax, ay), (bx, by), (cx, cy) = points
    signs = [(bx - ax) * (y - ay) - (by - ay) * (x - ax), (cx - bx) * (y - by) - (cy - by) * (x - bx),
             (ax - cx) * (y - cy) - (ay - cy) * (x - cx)]
    return all(s >= 0 for s in signs) or all(s <= 0 for s in signs)


def inside_ellipse(x, y, cx, cy, rx, ry):
    return ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1.0


def error_layers(x, y):
    """Back to front: (colour, covers) for one sample point."""
    return [((150, 20, 20), inside_circle(x, y, 8, 8, 7.6)),
            ((220, 40, 35), inside_circle(x, y, 8, 8, 6.6)),
            (WHITE, distance_to_segment(x, y, 5, 5, 11, 11) <= 1.1 or distance_to_segment(x, y, 11, 5, 5, 11) <= 1.1)]


def warning_layers(x, y):
    outer = ((8, 0.6), (15.6, 15), (0.4, 15))
    inner = ((8, 2.4), (14.0, 14.0), (2.0, 14.0))
    mark = (8 - 0.9 <= x <= 8 + 0.9 and 5 <= y <= 10.4) or inside_circle(x, y, 8, 12.2, 1.0)
    return [((140, 100, 0), inside_triangle(x, y, outer)),
            ((250, 205, 30), inside_triangle(x, y, inner)),
            ((20, 20, 20), mark)]


def information_layers(x, y):
    tail = ((3, 10), (7, 12), (2, 15.5))
    bubble_outline = inside_ellipse(x, y, 8, 6.8, 7.6, 6.2) or inside_triangle(x, y, tail)
    bubble = inside_ellipse(x, y, 8, 6.8, 6.6, 5.2) or inside_triangle(x, y, ((3.6, 10), (6.2, 11.2), (3.2, 13.6)))
    letter = inside_circle(x, y, 8, 3.6, 1.05) or (8 - 0.9 <= x <= 8 + 0.9 and 5.6 <= y <= 10.2)
    return [((30, 80, 170), bubble_outline),
            ((235, 242, 255), bubble),
            ((30, 80, 170), letter)]


def render(layers):
    """Rows top-down of (red, green, blue), each pixel the mean of its samples."""
    rows = []
    for py in range(SIZE):
        row = []
        for px in range(SIZE):
            total = [0, 0, 0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x, y = px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES
                    colour = WHITE
                    for layer_colour, covers in layers(x, y):
                        if covers:
                            colour = layer_colour
                    total = [t + c for t, c in zip(total, colour)]
            row.append(tuple(round(t / (SAMPLES * SAMPLES)) for t in total))
        rows.append(row)
    return rows


def write_bitmap(path, rows):
    pixels = bytearray()
    for row in reversed(rows):  # bottom-up rows; 16 x 3 bytes need no padding
        for red, green, blue in row:
            pixels += bytes((blue, green, red))
    info = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    header = struct.pack("<2sIHHI", b"BM", 14 + len(info) + len(pixels), 0, 0, 14 + len(info))
    with open(path, "wb") as out:
        out.write(header + info + bytes(pixels))


def main(information, warning, error):
    write_bitmap(information, render(information_layers))
    write_bitmap(warning, render(warning_layers))
    write_bitmap(error, render(error_layers))


if __name__ == "__main__":
    main(*sys.argv[1:4])
