"""What the programs' tests under Xvfb share: an X server on a display of
its own, waiting for a condition, Wine's view of a path, the back-buffer
dumps and file digests, xdotool, and a GNUstep program's own home."""

import hashlib
import os
import shutil
import subprocess
import tempfile
import time

# The programs' exit codes (Controller/ProgramExit.h).
EXIT_SUCCEEDED = 0
EXIT_FAILED = 1
EXIT_CANCELLED = 2
EXIT_DECLINED = 3
EXIT_STARTUP_FAILED = 4
EXIT_INSTALLED_WITH_ERRORS = 5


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


def xdotool(env, *arguments):
    """xdotool's output on the display that `env` names."""
    result = subprocess.run(["xdotool"] + list(arguments), env=env, capture_output=True, text=True, timeout=30)
    return result.stdout.strip()


def find_windows(env, name):
    """The visible windows whose name matches the pattern."""
    return [w for w in xdotool(env, "search", "--onlyvisible", "--name", name).split() if w]


def geometry(env, window):
    """xdotool's shell geometry of the window: X, Y, WIDTH, HEIGHT, SCREEN, WINDOW; empty once it is gone."""
    values = {}
    for line in xdotool(env, "getwindowgeometry", "--shell", window).splitlines():
        key, _, value = line.partition("=")
        values[key] = int(value)
    return values


def import_window(env, display, window, targets, limit=60):
    """The window's pixels written by ImageMagick's import to each target."""
    for target in targets:
        subprocess.run(["import", "-display", display, "-window", window, "+repage", "-depth", "8", target],
                       env=env, check=True, timeout=limit)


class GNUstepHome:
    """A home of a run's own for a GNUstep program: its defaults show no
    application icon window, and its temporary folder, where GNUstep keeps
    the registered port names, keeps two test runs' single-instance names
    apart, as two users' are (short, for the sockets' path limit)."""

    def __init__(self, work, display):
        self.home = os.path.join(work, "home")
        os.makedirs(os.path.join(self.home, "GNUstep", "Defaults"))
        with open(os.path.join(self.home, "GNUstep", "Defaults", "NSGlobalDomain.plist"), "w") as f:
            f.write("{\n    GSSuppressAppIcon = YES;\n}\n")
        self.temporary = tempfile.mkdtemp(prefix="mi-")
        self.env = dict(os.environ, DISPLAY=display.name, HOME=self.home, TEMP=self.temporary,
                        GNUSTEP_USER_ROOT=os.path.join(self.home, "GNUstep"))

    def remove(self):
        shutil.rmtree(self.temporary, ignore_errors=True)


class BrowserRecorder:
    """Stands in for the desktop's opener of addresses: Wine's browser launch
    (winebrowser) and GNUstep's workspace both hand a web or mail address
    to xdg-open (winebrowser a mail address to xdg-email), found on the
    PATH. The stand-ins write each address they get into a file, one a line;
    `env` puts them first on the PATH."""

    def __init__(self, folder, env):
        self.folder = os.path.join(folder, "browser-recorder")
        os.makedirs(self.folder, exist_ok=True)
        self.log = os.path.join(self.folder, "opened.txt")
        if os.path.exists(self.log):
            os.remove(self.log)
        for name in ("xdg-open", "xdg-email"):
            path = os.path.join(self.folder, name)
            with open(path, "w") as f:
                f.write('#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s"\n' % self.log)
            os.chmod(path, 0o755)
        self.env = dict(env, PATH=self.folder + os.pathsep + env.get("PATH", os.defpath))

    def opened(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [line.rstrip("\n") for line in f if line.strip()]
