#!/usr/bin/env python3
"""Writes the program's icon: one 32x32 32-bit image, a tile of our own colours."""
import struct
import sys

SIZE = 32


def pixel(x, y):
    # A dark blue square with a gold band and a lighter inner panel.
    if 6 <= y < 9:
        return (60, 180, 220, 255)
    if 4 <= x < SIZE - 4 and 12 <= y < SIZE - 4:
        return (200, 140, 90, 255)
    return (120, 60, 30, 255)


def main(path):
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    xor = bytearray()
    for y in range(SIZE - 1, -1, -1):  # bottom-up rows
        for x in range(SIZE):
            xor += bytes(pixel(x, y))  # blue, green, red, alpha
    mask = bytes(SIZE * SIZE // 8)  # opaque everywhere
    image = header + bytes(xor) + mask
    directory = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), 22)
    with open(path, "wb") as out:
        out.write(directory + image)


if __name__ == "__main__":
    main(sys.argv[1])
