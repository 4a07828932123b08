#!/usr/bin/env python3
"""MacInstaller's first page against Installer.exe's: the same product's
first page as the Windows program draws it into its back buffer (under Wine,
on an Xvfb display of its own, in a Wine prefix of its own) and as the
macOS application shows it on its screen (GNUstep, on another Xvfb display,
with a HOME of its own).

    mac_windows_page_test.py INSTALLER_EXE TOME_MAKER_EXE MACINSTALLER MAC_TOME_MAKER OUTPUT_FOLDER

The two tome makers write the sample product's page set, each with its
platform's documents; the Mac one with its media files, so that its first
page carries the Media link as the Windows sample's does. The two first
pages are then the same page: one backdrop, the same buttons, texts and
places, 640 x 480. No tile is left out.

The comparison goes tile by tile (8 x 6 tiles of 80 x 80 pixels), in mean
steps per channel over the tile. The texts are white with a shadow, so a
pixel near (INK_REACH) a white one in either picture belongs to a text; the
rest of a tile is pictures, decoded and composed by the shared page runtime
on both sides, and is compared as it is, within PICTURE_TOLERANCE. The texts
are drawn by GDI under Wine on one side and by AppKit over FreeType on the
other: their glyphs differ by hinting and smoothing, and their advances by
rounding, so that the centred title lies two pixels apart. A tile's text
pixels are compared at the best offset within SHIFT pixels, within
TEXT_TOLERANCE. Measured on the right page: the picture parts differ by 0.00
in every tile, the text parts by up to 6.5 (the introduction's line; the
title's tiles by up to 18.5 without the offset, 6.0 with it). Against the
Windows program's second page, which the test also dumps: text parts of 13
to 17 in every title tile and up to 21 below, picture parts up to 4.6 where
the buttons differ; the tolerances lie between, and the test checks that
this wrong page fails.

The Windows dumps, the Mac screenshot and its own dump are kept as PNG in
the output folder's mac-windows-page folder.
"""
import os
import shutil
import subprocess
import sys
import unittest

import xsession
from xsession import Display, read_ppm, windows_path

INSTALLER, TOME_MAKER, MAC_PROGRAM, MAC_TOME_MAKER, OUTPUT = (os.path.abspath(a) for a in sys.argv[1:6])
del sys.argv[1:6]
PAGE_WIDTH, PAGE_HEIGHT = 640, 480  # the sample backdrop's size
COLUMNS, ROWS = 8, 6
TITLE = "^Tessaril Sample Game Setup$"
NEXT_BUTTON = (460, 410, 160, 40)
CHECK_BOX = (60, 130, 20, 20)  # the second page's
INK = 150  # a text's white: no picture of the page has every channel above it
INK_REACH = 4  # pixels: a glyph's smoothing and shadow, and the offset between the bodies
SHIFT = 3  # pixels a text may lie apart between the font bodies
PICTURE_TOLERANCE = 1.0  # steps per channel, a tile's mean
TEXT_TOLERANCE = 9.0
WAIT = 60.0  # seconds for anything either program must do; a hang ends the test
NO_DEVICE = "pcm.!default {\n  type hw\n  card 31\n}\n"  # no such card: the pages run silent


def wait_until(condition, what, limit=WAIT):
    return xsession.wait_until(condition, what, limit)


def keep_png(ppm, png):
    subprocess.run(["convert", ppm, png], check=True, timeout=60)


def text_mask(a, b):
    """1 for the pixels within INK_REACH of a text's white in either picture."""
    w, h, reach = PAGE_WIDTH, PAGE_HEIGHT, INK_REACH
    rows = bytearray(w * h)
    for y in range(h):
        for x in range(w):
            j = 3 * (y * w + x)
            if min(a[j:j + 3]) > INK or min(b[j:j + 3]) > INK:
                lo, hi = max(0, x - reach), min(w, x + reach + 1)
                rows[y * w + lo:y * w + hi] = b"\1" * (hi - lo)
    mask = bytearray(w * h)
    for y in range(h):
        for x in range(w):
            if rows[y * w + x]:
                for near in range(max(0, y - reach), min(h, y + reach + 1)):
                    mask[near * w + x] = 1
    return mask


def compare(a, b):
    """(column, row, picture, text) of each tile: the mean difference per
    channel of its picture pixels as they are, and of its text pixels at
    their best offset (None without text), both over the whole tile."""
    w, h = PAGE_WIDTH, PAGE_HEIGHT
    mask = text_mask(a, b)
    tile_w, tile_h = w // COLUMNS, h // ROWS
    size = tile_w * tile_h * 3
    for ty in range(ROWS):
        for tx in range(COLUMNS):
            places = [(x, y) for y in range(ty * tile_h, (ty + 1) * tile_h)
                      for x in range(tx * tile_w, (tx + 1) * tile_w)]
            picture = 0
            for x, y in places:
                if not mask[y * w + x]:
                    j = 3 * (y * w + x)
                    picture += abs(a[j] - b[j]) + abs(a[j + 1] - b[j + 1]) + abs(a[j + 2] - b[j + 2])
            texts = [(x, y) for x, y in places if mask[y * w + x]]
            text = None
            for dy in range(-SHIFT, SHIFT + 1):
                for dx in range(-SHIFT, SHIFT + 1):
                    if not texts:
                        break
                    total = 0
                    for x, y in texts:
                        j = 3 * (y * w + x)
                        k = 3 * (min(h - 1, max(0, y + dy)) * w + min(w - 1, max(0, x + dx)))
                        total += abs(a[j] - b[k]) + abs(a[j + 1] - b[k + 1]) + abs(a[j + 2] - b[k + 2])
                    text = total if text is None else min(text, total)
            yield tx, ty, picture / size, None if text is None else text / size


def differences(a, b):
    """The tiles outside the tolerances, as (column, row, picture, text)."""
    return [(tx, ty, picture, text) for tx, ty, picture, text in compare(a, b)
            if picture >= PICTURE_TOLERANCE or (text is not None and text >= TEXT_TOLERANCE)]


def report(name, a, b):
    """The tiles' measures, for the person reading the test's output."""
    tiles = list(compare(a, b))
    print(name + " (picture/text per tile):", file=sys.stderr)
    for row in range(ROWS):
        print("  " + " ".join("%5.2f/%s" % (p, "  -  " if t is None else "%5.2f" % t)
                              for _, ty, p, t in tiles if ty == row), file=sys.stderr)


class MacWindowsPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for path in (MAC_PROGRAM, MAC_TOME_MAKER):
            assert os.path.exists(path), "%s is missing: build the posix preset first" % path
        cls.folder = os.path.join(OUTPUT, "mac-windows-page")
        shutil.rmtree(cls.folder, ignore_errors=True)
        os.makedirs(cls.folder)

    def setUp(self):
        self.processes = []

    def tearDown(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait(timeout=30)

    def windows_pages(self):
        """Installer.exe's back buffer once the first page is painted, and
        once its Next button has shown the second page."""
        display = Display()
        prefix = os.path.join(self.folder, "wineprefix")
        env = dict(os.environ, DISPLAY=display.name, WINEPREFIX=prefix, WINEDEBUG="-all",
                   WINEDLLOVERRIDES="mscoree,mshtml=")

        def quiet(*command):
            subprocess.run(list(command), env=env, check=False, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=300)

        try:
            quiet("wineserver", "-p")
            quiet("wine", "wineboot", "-i")
            data = os.path.join(self.folder, "windows-data")
            os.makedirs(data)
            made = subprocess.run(["wine", TOME_MAKER + ".so", windows_path(data)], env=env, timeout=300)
            self.assertEqual(made.returncode, 0, "the Windows tome maker failed")
            # The pointer away from the page, so that no button shows its hover picture.
            xsession.xdotool(env, "mousemove", "1020", "760")
            dump = os.path.join(self.folder, "windows-backbuffer.ppm")
            process = subprocess.Popen(["wine", INSTALLER + ".so", "--tomes=" + windows_path(data) + "\\"],
                                       env=dict(env, TESSARIL_BACKBUFFER_DUMP=windows_path(dump)),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.processes.append(process)
            window = wait_until(lambda: xsession.find_windows(env, TITLE), "Installer.exe's window")[0]
            first = wait_until(lambda: os.path.exists(dump) and read_ppm(dump), "Installer.exe's first paint")
            shutil.copy(dump, os.path.join(self.folder, "windows-first-page.ppm"))
            keep_png(dump, os.path.join(self.folder, "windows-first-page.png"))
            # Without a window manager the X window is the client area.
            xsession.xdotool(env, "mousemove", "--window", window, str(NEXT_BUTTON[0] + NEXT_BUTTON[2] // 2),
                             str(NEXT_BUTTON[1] + NEXT_BUTTON[3] // 2))
            xsession.xdotool(env, "click", "1")
            xsession.xdotool(env, "mousemove", "1020", "760")

            def second_page():
                # Its check box drawn, and no button left in its hover picture.
                page = os.path.exists(dump) and read_ppm(dump)
                if not page:
                    return None
                i = 3 * ((CHECK_BOX[1] + 10) * PAGE_WIDTH + CHECK_BOX[0] + 10)
                j = 3 * ((NEXT_BUTTON[1] + 20) * PAGE_WIDTH + NEXT_BUTTON[0] + 10)
                checked = abs(page[2][i] - page[2][i + 1]) < 20 and page[2][i] > 150
                return page if checked and page[2][j + 2] == first[2][j + 2] else None

            second = wait_until(second_page, "Installer.exe's second page")
            keep_png(dump, os.path.join(self.folder, "windows-second-page.png"))
            xsession.xdotool(env, "windowfocus", window)
            xsession.xdotool(env, "key", "--window", window, "Escape")
            self.assertEqual(process.wait(timeout=WAIT), 0)
            return first, second
        finally:
            quiet("wineserver", "-k")
            quiet("wineserver", "-w")
            display.stop()

    def mac_first_page(self):
        """MacInstaller's window on the screen once the first page is
        painted, and its own back buffer."""
        data = os.path.join(self.folder, "mac-data")
        made = subprocess.run([MAC_TOME_MAKER, data, "--media"], timeout=300)
        self.assertEqual(made.returncode, 0, "the Mac tome maker failed")
        display = Display()
        gnustep = xsession.GNUstepHome(os.path.join(self.folder, "mac"), display)
        errors = open(os.path.join(self.folder, "mac-stderr.txt"), "w")
        try:
            with open(os.path.join(gnustep.home, ".asoundrc"), "w") as f:
                f.write(NO_DEVICE)
            env = gnustep.env
            xsession.xdotool(env, "mousemove", "1020", "760")
            dump = os.path.join(self.folder, "mac-first-page-backbuffer.ppm")
            process = subprocess.Popen([MAC_PROGRAM, "--tomes=" + data + "/"],
                                       env=dict(env, TESSARIL_BACKBUFFER_DUMP=dump),
                                       stdout=subprocess.DEVNULL, stderr=errors)
            self.processes.append(process)
            window = wait_until(lambda: xsession.find_windows(env, TITLE), "MacInstaller's window")[0]
            own = wait_until(lambda: os.path.exists(dump) and read_ppm(dump), "MacInstaller's first paint")
            ppm = os.path.join(self.folder, "mac-first-page.ppm")
            xsession.import_window(env, display.name, window, (os.path.join(self.folder, "mac-first-page.png"), ppm))
            keep_png(dump, os.path.join(self.folder, "mac-first-page-backbuffer.png"))
            screen = read_ppm(ppm)
            xsession.xdotool(env, "key", "--window", window, "Escape")
            self.assertEqual(process.wait(timeout=WAIT), 0)
            return screen, own
        finally:
            errors.close()
            gnustep.remove()
            display.stop()

    def test_mac_first_page_is_the_windows_programs(self):
        windows, wrong = self.windows_pages()
        screen, own = self.mac_first_page()
        for picture in (windows, wrong, screen, own):
            self.assertEqual(picture[:2], (PAGE_WIDTH, PAGE_HEIGHT))
        # Not black: the backdrop's gradient is there on both.
        for picture in (windows, screen):
            self.assertNotEqual(picture[2][:3], b"\0\0\0")
        # The screen shows the application's own back buffer.
        for tx, ty, mean in xsession.tile_means(screen[2], own[2], PAGE_WIDTH, PAGE_HEIGHT):
            self.assertLess(mean, 1.0, "tile %d,%d of the screen differs from MacInstaller's back buffer" % (tx, ty))
        report("against Installer.exe's first page", screen[2], windows[2])
        report("against Installer.exe's second page", screen[2], wrong[2])
        self.assertEqual(differences(screen[2], windows[2]), [], "tiles that differ from Installer.exe's first page")
        # The tolerances tell a wrong page: the second one fails.
        self.assertNotEqual(differences(screen[2], wrong[2]), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
