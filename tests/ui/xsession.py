"""What the programs' tests under Xvfb share: an X server on a display of
its own, waiting for a condition, Wine's view of a path, the back-buffer
dumps and file digests, the page log, xdotool, and a GNUstep program's own
home."""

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


def wine_program(program):
    """The command that runs a winelib program under Wine so that its exit
    code is the one Windows gives: start.exe waits for it and exits with its
    code. (A program loaded by "wine PROGRAM.exe.so" itself ends its Unix
    process with 0 whatever the code its ExitProcess gave.)"""
    return ["wine", "start", "/wait", "/unix", program + ".so"]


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


# The page log's lines that are events, not pages (Controller/TestHooks.h).
EVENTS = ("dialog ", "field ", "install ")


class PageLog:
    """The file that TESSARIL_PAGE_LOG names: the pages painted, the dialogs
    shown and answered, in the order the program met them. A test proves
    that something did not come by waiting for the event that follows it
    and reading what came before."""

    def __init__(self, path):
        self.path = path
        if os.path.exists(path):
            os.remove(path)

    def lines(self):
        """The log's lines, whole ones only (a line is written at once)."""
        if not os.path.exists(self.path):
            return []
        with open(self.path, encoding="utf-8", errors="replace") as f:
            return [line.rstrip("\r\n") for line in f if line.endswith("\n") and line.strip()]

    def pages(self):
        """The pages painted, in order."""
        return [line for line in self.lines() if not line.startswith(EVENTS)]

    def dialogs(self, name=None, event=None, lines=None):
        """The dialog lines as word lists, of one dialog and one event when
        named: ["licence", "ended", "2"], ["folder", "ended", "1", PATH],
        ["folder", "refused", CODE, PATH], ["folder", "accepted", PATH]."""
        found = []
        for line in self.lines() if lines is None else lines:
            if not line.startswith("dialog "):
                continue
            dialog, _, rest = line[len("dialog "):].partition(" ")
            happened, _, rest = rest.partition(" ")
            words = [dialog, happened]
            if happened in ("ended", "refused") and rest:
                answer, _, detail = rest.partition(" ")
                words += [answer] + ([detail] if detail else [])
            elif rest:
                words.append(rest)
            if (name is None or dialog == name) and (event is None or happened == event):
                found.append(words)
        return found

    def open_dialogs(self, name):
        """How many of the dialogs are shown and not ended."""
        return len(self.dialogs(name, "shown")) - len(self.dialogs(name, "ended"))

    def wait_event(self, prefix, since, limit, step=0.1):
        """The first line from `since` on that starts with `prefix`."""
        def found():
            return next((line for line in self.lines()[since:] if line.startswith(prefix)), None)
        return wait_until(found, "a log line " + repr(prefix + "..."), limit, step)

    def wait_line(self, line, since, limit, step=0.1):
        """The index of the first line from `since` on that is `line`."""
        def found():
            lines = self.lines()
            for index in range(since, len(lines)):
                if lines[index] == line:
                    return index + 1
            return None
        return wait_until(found, "the log line " + repr(line), limit, step) - 1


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


def start_window_manager(env, folder):
    """twm on the display that `env` names, as a user's desktop has a window
    manager: title bars and frames on the windows. It uses the server's
    built-in font (Xvfb has no others here); its configuration goes into
    `folder`. The caller ends the process it returns."""
    config = os.path.join(folder, "twmrc")
    with open(config, "w") as f:
        f.write('RandomPlacement\nUsePPosition "on"\n')
        for font in ("TitleFont", "ResizeFont", "MenuFont", "IconFont", "IconManagerFont"):
            f.write('%s "fixed"\n' % font)
    return subprocess.Popen(["twm", "-f", config], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def close_window(display_name, window):
    """Asks the window to close as a window manager's close button does: the
    WM_DELETE_WINDOW message of the window's protocols (xdotool's
    windowclose destroys the window instead)."""
    import ctypes

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(display_name.encode())
    assert display, "cannot open the display " + display_name
    try:
        event = Event()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = int(window)
        event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = 0  # CurrentTime
        assert x11.XSendEvent(display, int(window), 0, 0, ctypes.byref(event)), "the close message was not sent"
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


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


class CursorImage:
    """The pointer's cursor as the X server shows it (XFixes): its size, hot
    spot, the name it was loaded under ("" for a picture of the program's
    own) and a digest of its pixels."""

    def __init__(self, width, height, xhot, yhot, name, digest):
        self.width, self.height, self.xhot, self.yhot = width, height, xhot, yhot
        self.name, self.digest = name, digest

    def __eq__(self, other):
        return (self.width, self.height, self.xhot, self.yhot, self.digest) == (
            other.width, other.height, other.xhot, other.yhot, other.digest)

    def __repr__(self):
        return "CursorImage(%dx%d, hot %d,%d, %r, %s)" % (self.width, self.height, self.xhot, self.yhot, self.name,
                                                          self.digest[:8])


def cursor_image(display):
    """The cursor shown on the display now, read through libXfixes."""
    import ctypes

    class Image(ctypes.Structure):
        _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short), ("width", ctypes.c_ushort),
                    ("height", ctypes.c_ushort), ("xhot", ctypes.c_ushort), ("yhot", ctypes.c_ushort),
                    ("cursor_serial", ctypes.c_ulong), ("pixels", ctypes.POINTER(ctypes.c_ulong)),
                    ("atom", ctypes.c_ulong), ("name", ctypes.c_char_p)]

    x11 = ctypes.CDLL("libX11.so.6")
    fixes = ctypes.CDLL("libXfixes.so.3")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x11.XFree.argtypes = [ctypes.c_void_p]
    fixes.XFixesGetCursorImage.restype = ctypes.POINTER(Image)
    fixes.XFixesGetCursorImage.argtypes = [ctypes.c_void_p]
    connection = x11.XOpenDisplay(display.encode())
    if not connection:
        raise AssertionError("cannot open the display " + display)
    try:
        image = fixes.XFixesGetCursorImage(connection)
        if not image:
            raise AssertionError("the X server has no XFixes cursor image")
        i = image.contents
        pixels = [i.pixels[n] & 0xFFFFFFFF for n in range(i.width * i.height)]
        digest = hashlib.md5(b"".join(p.to_bytes(4, "little") for p in pixels)).hexdigest()
        result = CursorImage(i.width, i.height, i.xhot, i.yhot, (i.name or b"").decode(errors="replace"), digest)
        x11.XFree(image)
        return result
    finally:
        x11.XCloseDisplay(connection)
