"""What the programs' tests under Xvfb share: an X server on a display of
its own, waiting for a condition, Wine's view of a path, the back-buffer
dumps and file digests."""

import hashlib
import os
import subprocess
import time


def wait_until(condition, what, limit, step=0.1):
    """The condition's first true result; an AssertionError after `limit` seconds."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        result = condition()
        if result:
            return result
        time.sleep(step)
    raise AssertionError("timed out waiting for " + what)


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    parts = data.split(maxsplit=4)
    assert parts[0] == b"P6" and parts[3] == b"255", path
    width, height = int(parts[1]), int(parts[2])
    pixels = parts[4]
    assert len(pixels) >= width * height * 3, path
    return width, height, pixels


def tile_means(a, b, width, height, columns=8, rows=6):
    """(column, row, mean difference per channel) of each tile of two
    24-bit pictures of one size, as read_ppm gives their pixels."""
    tile_w, tile_h = width // columns, height // rows
    for ty in range(rows):
        for tx in range(columns):
            total = 0
            for y in range(ty * tile_h, (ty + 1) * tile_h):
                start = (y * width + tx * tile_w) * 3
                total += sum(abs(p - q) for p, q in zip(a[start:start + tile_w * 3], b[start:start + tile_w * 3]))
            yield tx, ty, total / (tile_w * tile_h * 3)


def md5_of(path):
    digest = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


class Display:
    """An Xvfb server on a display number it picks itself."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0", "1024x768x24"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_end, 16)
            if not chunk:
                raise AssertionError("Xvfb did not start")
            number += chunk
        os.close(read_end)
        self.name = ":" + number.decode().strip()

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)
