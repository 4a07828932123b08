#!/usr/bin/env python3
"""MacInstaller as a person uses it: under its own Xvfb display (GNUstep's X
back end), with a HOME of its own that holds GNUstep's defaults and the
preference files, input through xdotool and screenshots through
ImageMagick's import (kept as PNG under the build folder).

    mac_installer_test.py MACINSTALLER TOME_MAKER OUTPUT_FOLDER PAGE_RENDERER

The tome maker writes the sample product with its pages into the
application's bundle folder (MacInstaller.app/Contents/Resources). The first
page is compared region by region with the page runtime's back-buffer dump,
and with the page as the renderer draws it without AppKit (the pixels any
front end's back buffer holds, the Windows program's included; the texts
there come from the FreeType body);
the pages' own road (Next, Next, Install) goes through the licence sheet
(read to its end with the wheel), the folder sheet, the installing page (the
install held at its first file) and the completion page, whose Exit quits;
the install the command line's destination starts goes the same way and
quits by itself after its completion page, flushing the preference files;
both leave the installed files of the sample's list; the texts typed into
the login page's fields reach the login, and the completion page's Play
button starts the game with its arguments and quits; Cmd-Q is refused while the installer is busy and quits
once it is not; a second copy hands over to the first and quits; a short licence
enables Agree at once, and Disagree installs nothing; a folder without
installer data shows the start-up's message in the error sheet and quits.
An install whose game archive lies on a second disc asks for it with the
insert-disc sheet over a volume table of the test's own (a mount table and
the block devices of a sysfs folder, ejects recorded in a file): a wrong
disc of the product is ejected, the user's stick is not, and the install goes
on when the disc's volume appears; a cancelled request leaves the install
folder as it was. With the product's progress in the progress sheet and a
page of its data named for it, the sheet is the HTML one: the page drawn
above the bar while the install runs. A product that needs more room than
any disk has opens the folder sheet over the information page, whose
Install is disabled. A licence of 30 levels of unclosed tables is shown at
once as its plain text under the view's note and agreed to at its end as any
other; the links of a licence open only web and mail addresses, through the
browser launch (GNUstep's workspace hands them to xdg-open, which the test's
recorder stands in for). The application writes the pages it paints and the
sheets it shows, with their answers, into the file that TESSARIL_PAGE_LOG
names: a sheet that must not come is proved absent by the log of what came
instead.
"""
import os
import shutil
import subprocess
import sys
import time
import unittest

import xsession
from xsession import Display, md5_of, read_ppm

PROGRAM, TOME_MAKER, OUTPUT, RENDERER = (os.path.abspath(a) for a in sys.argv[1:5])
del sys.argv[1:5]
BUNDLE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(PROGRAM))))
RESOURCES = os.path.join(BUNDLE, "Contents", "Resources")
PAGE_WIDTH, PAGE_HEIGHT = 640, 480  # the sample backdrop's size
NEXT_BUTTON = (460, 410, 160, 40)
EXIT_BUTTON = (250, 410, 160, 40)
BACK_BUTTON = (40, 410, 160, 40)
PLAY_BUTTON = (250, 300, 160, 40)  # the completion page's
NAME_FIELD = (60, 120, 300, 28)  # the login page's text fields
PASSWORD_FIELD = (60, 170, 300, 28)
TITLE = "Tessaril Sample Game Setup"  # the main window
SHEET = "^Tessaril Sample Game$"  # every sheet carries the product's title
LICENCE_SIZE = (560, 420)
ERROR_SIZE = (575, 203)  # the classic size; it grows and shrinks with its texts, its width stays
ERROR_BUTTONS_X = (434 + 63, 301 + 63)  # buttons 1 and 2, 12 + 16 above the bottom
FOLDER_WIDTH = 600  # its height follows the folder column
# Places inside the sheets (from their top left).
LICENCE_TEXT = (270, 150)
AGREE = (413 + 63, 420 - 12 - 16, 110, 22)  # the button's middle, its text's box
DISAGREE = (280 + 63, 420 - 12 - 16)
FOLDER_INSTALL_X, FOLDER_BUTTONS_FROM_BOTTOM = 453 + 63, 12 + 16
FOLDER_CANCEL_X = 320 + 63
# Per tile and channel: the texts' tiles differ by up to 3 steps between the
# font bodies, a page drawn in the wrong face by more than 5.
RENDER_TOLERANCE = 4.0
WAIT = 60.0  # seconds for anything the application must do; a hang ends the test
DISC_LABEL = "Tessaril Sample Disc 2"
DISC_SHEET = "^Insert Disc$"
DISC_SIZE = (420, 120)
DISC_CANCEL = (273 + 63, 120 - 12 - 16)
HTML_PROGRESS_SIZE = (560, 420)
SKIN_PROGRESS_SIZE = (530, 400)  # the sample skin's main_backgnd.png
HTML_PROGRESS_PAGE = (20, 20, 520, 280)  # the page's box in the sheet, from its top left
LICENCE_VIEW = (20, 20, 520, 310)  # the licence's box in the sheet, from its top left
# The links of the link licence (tests/Support/SampleLicence.h), one a block
# of 30 pixels from the view's top, and the ones a click opens.
LINKS = ("file:///etc/passwd", "javascript:alert(1)", "terms/privacy.html", "https://www.example.com/licence",
         "mailto:legal@example.com")
OPENED = ["https://www.example.com/licence", "mailto:legal@example.com"]
LINK_HEIGHT = 30


def wait_until(condition, what, limit=WAIT):
    return xsession.wait_until(condition, what, limit, step=0.05)


class MacInstallerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = os.path.join(OUTPUT, "mac-ui-test")
        shutil.rmtree(cls.folder, ignore_errors=True)
        os.makedirs(cls.folder)
        # The bundle's own installer data, and a short-licence variant beside
        # it. The default install folder is made in a place of the test's own
        # (as root the volume's top could be written).
        cls.applications = os.path.join(cls.folder, "Applications")
        os.makedirs(cls.applications)
        # The installed game the completion page starts: a script that
        # writes its arguments beside itself, one a line, in folders that
        # only this user can change.
        cls.game = os.path.join(cls.folder, "game", "Game.sh")
        os.makedirs(os.path.dirname(cls.game))
        with open(cls.game, "w") as f:
            f.write('#!/bin/sh\nfor a in "$@"; do echo "$a"; done > "$0.part"\nmv "$0.part" "$0.launched"\n')
        os.chmod(os.path.dirname(cls.game), 0o755)
        os.chmod(cls.game, 0o755)
        made = subprocess.run([TOME_MAKER, RESOURCES, "--base-location=" + cls.applications], timeout=300)
        assert made.returncode == 0, "the tome maker failed"
        cls.short = os.path.join(cls.folder, "short-licence")
        os.makedirs(cls.short)
        made = subprocess.run([TOME_MAKER, cls.short, "--short-licence"], timeout=300)
        assert made.returncode == 0, "the tome maker failed"
        cls.display = Display()

    @classmethod
    def tearDownClass(cls):
        cls.display.stop()

    def setUp(self):
        self.processes = []
        self.logs = {}
        self.name = self.id().split(".")[-1]
        self.work = os.path.join(self.folder, self.name)
        os.makedirs(self.work)
        self.gnustep = xsession.GNUstepHome(self.work, self.display)
        self.home, self.env = self.gnustep.home, self.gnustep.env
        self.dump = os.path.join(self.work, "backbuffer.ppm")

    def tearDown(self):
        for process, errors in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait(timeout=30)
            errors.close()
        self.gnustep.remove()

    # -- helpers -----------------------------------------------------------

    def start(self, *arguments, tomes=RESOURCES, dump=None, log=None, counts=None, gate=None, extra_env=None):
        env = dict(self.env)
        env.update(extra_env or {})
        if gate:
            env["TESSARIL_INSTALL_GATE"] = gate
        if counts:
            env["TESSARIL_OBJECT_COUNTS"] = counts
        if dump:
            env["TESSARIL_BACKBUFFER_DUMP"] = dump
        if log:
            env["TESSARIL_ACTIVATION_LOG"] = log
        pages = xsession.PageLog(os.path.join(self.work, "pages-%d.log" % len(self.processes)))
        env["TESSARIL_PAGE_LOG"] = pages.path
        errors = open(os.path.join(self.work, "stderr-%d.txt" % len(self.processes)), "w+")
        process = subprocess.Popen([PROGRAM, "--tomes=" + tomes + "/"] + list(arguments), env=env,
                                   stdout=subprocess.DEVNULL, stderr=errors)
        self.processes.append((process, errors))
        self.logs[process] = pages
        return process

    def sheets(self, process):
        """The sheets the process showed and their answers, in order:
        ["licence", "shown"], ["licence", "ended", "1"], ..."""
        return [w for w in self.logs[process].dialogs() if w[1] in ("shown", "ended")]

    def internal(self, folder):
        """A folder as the controller writes it: its separators the
        backslash, one at its end."""
        return folder.replace("/", "\\").rstrip("\\") + "\\"

    def wait_line(self, process, line, since=0):
        return self.logs[process].wait_line(line, since, WAIT, step=0.05)

    def stderr_of(self, process):
        for p, errors in self.processes:
            if p is process:
                errors.flush()
                with open(errors.name) as f:
                    return f.read()
        return ""

    def xdotool(self, *arguments):
        return xsession.xdotool(self.env, *arguments)

    def find_windows(self, name):
        return xsession.find_windows(self.env, name)

    def geometry(self, window):
        return xsession.geometry(self.env, window)

    def find_sheet(self, size=None, width=None, name=SHEET):
        for window in self.find_windows(name):
            g = self.geometry(window)
            if (g["WIDTH"], g["HEIGHT"]) == size or g["WIDTH"] == width:
                return window
        return None

    def wait_for(self, what, finder):
        try:
            return wait_until(finder, what)
        except AssertionError:
            self.shoot_root("timeout")
            raise

    def wait_for_main_window(self):
        return self.wait_for("the main window", lambda: (self.find_windows("^" + TITLE + "$") or [None])[0])

    def shoot_root(self, name):
        subprocess.run(["import", "-display", self.display.name, "-window", "root",
                        os.path.join(self.work, name + "-screen.png")], env=self.env, check=False, timeout=60)

    def screenshot(self, window, name, limit=60):
        """The window as PPM pixels, also kept as PNG for a person to look at.
        Without a window manager the X window is the content."""
        ppm = os.path.join(self.work, name + ".ppm")
        xsession.import_window(self.env, self.display.name, window, (os.path.join(self.work, name + ".png"), ppm),
                               limit)
        return read_ppm(ppm)

    def click_at(self, window, x, y, button="1"):
        # Xvfb runs no window manager, and GNUstep's X back end takes the
        # first press on a window that lost the pointer or the focus (to a
        # screenshot's grab, say) for the focusing click a window manager
        # would eat: a wheel-up press on the place (harmless there) takes
        # that part before the click.
        self.xdotool("windowfocus", "--sync", window)
        self.xdotool("mousemove", "--window", window, str(x), str(y))
        self.xdotool("click", "4")
        self.xdotool("click", button)

    def click(self, window, box):
        self.click_at(window, box[0] + box[2] // 2, box[1] + box[3] // 2)

    def pixel(self, image, x, y):
        width, _, pixels = image
        i = (y * width + x) * 3
        return tuple(pixels[i:i + 3])

    def dark_pixels(self, image, centre, size):
        """Pixels of a button's text: near black when it is enabled."""
        cx, cy = centre[0], centre[1]
        count = 0
        for y in range(cy - size[1] // 2, cy + size[1] // 2):
            for x in range(cx - size[0] // 2, cx + size[0] // 2):
                if max(self.pixel(image, x, y)) < 60:
                    count += 1
        return count

    def light_pixels(self, image, box):
        """Pixels of white page text in the box (x, y, width, height)."""
        return sum(1 for y in range(box[1], box[1] + box[3]) for x in range(box[0], box[0] + box[2])
                   if min(self.pixel(image, x, y)) > 200)

    def is_button_pixel(self, image, box):
        """A button is there when its white label is: the backdrop under the
        buttons has no white."""
        bright = 0
        for y in range(box[1] + 8, box[1] + box[3] - 8):
            for x in range(box[0] + 30, box[0] + box[2] - 30):
                if min(self.pixel(image, x, y)) > 200:
                    bright += 1
        return bright > 20

    def assert_matches_dump(self, screen):
        """Region by region: 8 x 6 tiles, each within one step per channel on
        average (the screen is 24-bit, as the back buffer)."""
        dump = wait_until(lambda: os.path.exists(self.dump) and read_ppm(self.dump), "the back-buffer dump")
        self.assertEqual(dump[:2], (PAGE_WIDTH, PAGE_HEIGHT))
        self.assertEqual(screen[:2], (PAGE_WIDTH, PAGE_HEIGHT))
        for tx, ty, mean in xsession.tile_means(screen[2], dump[2], PAGE_WIDTH, PAGE_HEIGHT):
            self.assertLess(mean, 1.0, "tile %d,%d differs from the back buffer" % (tx, ty))

    def assert_matches_renderer(self, screen, page, name):
        """Tile by tile (8 x 6) against the page as the renderer draws it
        outside the application: the same pictures and layout, the texts by
        another font body (FreeType's against AppKit's, whose glyphs differ
        by their hinting and smoothing), so a tile may differ by up to
        RENDER_TOLERANCE steps per channel on average."""
        rendered_path = os.path.join(self.work, name + "-rendered.ppm")
        made = subprocess.run([RENDERER, page, rendered_path], env=self.env, timeout=120)
        self.assertEqual(made.returncode, 0, "the renderer failed")
        rendered = read_ppm(rendered_path)
        subprocess.run(["convert", rendered_path, os.path.join(self.work, name + "-rendered.png")], check=False,
                       timeout=60)
        self.assertEqual(rendered[:2], screen[:2])
        means = list(xsession.tile_means(screen[2], rendered[2], rendered[0], rendered[1]))
        for tx, ty, mean in means:
            self.assertLess(mean, RENDER_TOLERANCE, "tile %d,%d differs from the rendered page" % (tx, ty))

    def read_text(self, path):
        with open(path, errors="replace") as f:
            return f.read()

    def wait_exit(self, process):
        try:
            return process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            raise AssertionError("the program did not end")

    def expected_files(self, folder):
        files = {}
        with open(os.path.join(folder, "Expected.lst")) as f:
            for line in f:
                size, digest, path = line.rstrip("\n").split("\t")
                files[path.replace("\\", "/")] = (int(size), digest)
        return files

    def installed_files(self, folder):
        found = {}
        for root, _, names in os.walk(folder):
            for name in names:
                path = os.path.join(root, name)
                found[os.path.relpath(path, folder)] = (os.path.getsize(path), md5_of(path))
        return found

    def wait_page(self, dumps, page):
        """The page has been painted: its back-buffer dump is there."""
        self.wait_for("the page " + page, lambda: os.path.exists(dumps % page))

    def read_licence_and_agree(self, process, sheet, disabled, name="licence-read"):
        """Agree waits for the licence's end; the wheel scrolls it there."""
        self.read_licence(sheet, disabled, name)
        self.assertIsNone(process.poll())
        self.click_at(sheet, AGREE[0], AGREE[1])

    def read_licence(self, sheet, disabled, name):
        self.xdotool("mousemove", "--window", sheet, str(LICENCE_TEXT[0]), str(LICENCE_TEXT[1]))

        def scrolled_to_end():
            if self.dark_pixels(self.screenshot(sheet, name), AGREE, AGREE[2:]) > disabled + 20:
                return True
            self.xdotool("click", "--repeat", "100", "--delay", "2", "5")
            return False

        wait_until(scrolled_to_end, "Agree enabled at the licence's end")

    def click_error_button(self, sheet, number):
        self.click_at(sheet, ERROR_BUTTONS_X[number - 1], self.geometry(sheet)["HEIGHT"] - 12 - 16)

    def choose_shown_folder(self, name="folder-sheet"):
        """The folder sheet: one row for each folder from the volume down to
        the product's folder, so the sheet is taller than its base; its
        Install button takes the folder shown."""
        folder_sheet = self.wait_for("the folder sheet", lambda: self.find_sheet(width=FOLDER_WIDTH))
        height = self.geometry(folder_sheet)["HEIGHT"]
        self.assertGreater(height, 220 + 24 * 3)
        self.screenshot(folder_sheet, name)
        self.click_at(folder_sheet, FOLDER_INSTALL_X, height - FOLDER_BUTTONS_FROM_BOTTOM)

    def assert_installed(self, target):
        expected = self.expected_files(RESOURCES)
        installed = self.installed_files(target)
        logs = [p for p in installed if p.startswith("Install Log")]
        for log in logs:
            del installed[log]
        self.assertEqual(installed, expected)
        self.assertEqual(len(logs), 1)

    def licence_and_agree_state(self, name):
        sheet = self.wait_for("the licence sheet", lambda: self.find_sheet(LICENCE_SIZE))
        return sheet, self.dark_pixels(self.screenshot(sheet, name), AGREE, AGREE[2:])

    def volume_table(self):
        """The test's mounted volumes: the root on a fixed disk, discs on the
        drive sr0 and sticks on sdb's partition, mounted by mount().
        The environment that makes the application see them."""
        self.sysfs = os.path.join(self.work, "sys")
        for name, place, partition, removable in (("vda", "pci/vda", False, False), ("sr0", "ata/sr0", False, True),
                                                  ("sdb", "usb/sdb", False, True), ("sdb1", "usb/sdb/sdb1", True, False)):
            folder = os.path.join(self.sysfs, "devices", place)
            os.makedirs(folder)
            os.makedirs(os.path.join(self.sysfs, "class", "block"), exist_ok=True)
            os.symlink(folder, os.path.join(self.sysfs, "class", "block", name))
            with open(os.path.join(folder, "partition" if partition else "removable"), "w") as f:
                f.write("1\n" if partition or removable else "0\n")
        self.mountinfo = os.path.join(self.work, "mountinfo")
        self.ejected = os.path.join(self.work, "ejected")
        self.mount([])
        return {"TESSARIL_MOUNTINFO": self.mountinfo, "TESSARIL_SYSFS": self.sysfs,
                "TESSARIL_EJECT_LOG": self.ejected}

    def mount(self, volumes):
        """The table lists the root and the (device, mount point) pairs; it is
        replaced whole, as the kernel's changes at once."""
        lines = ["22 1 252:1 / / rw,relatime shared:1 - ext4 /dev/vda rw"]
        for number, (device, point) in enumerate(volumes):
            escaped = point.replace("\\", "\\134").replace(" ", "\\040")
            lines.append("%d 22 11:%d / %s ro - iso9660 /dev/%s ro" % (40 + number, number, escaped, device))
        with open(self.mountinfo + ".new", "w") as f:
            f.write("\n".join(lines) + "\n")
        os.replace(self.mountinfo + ".new", self.mountinfo)

    def ejected_volumes(self):
        if not os.path.exists(self.ejected):
            return []
        with open(self.ejected) as f:
            return [line.rstrip("\n") for line in f if line.strip()]

    def start_disc_install(self, target, volumes):
        """The sample whose game archive lies on the disc: the archive moves
        onto the disc's folder, the install runs to the insert-disc sheet
        with `volumes` mounted. The process, the sheet and the disc folder."""
        data = os.path.join(self.work, "data")
        made = subprocess.run([TOME_MAKER, data, "--short-licence", "--game-disc=" + DISC_LABEL], timeout=300)
        self.assertEqual(made.returncode, 0, "the tome maker failed")
        disc = os.path.join(self.work, "Volumes", DISC_LABEL)
        os.makedirs(disc)
        shutil.move(os.path.join(data, "Game.kvx"), os.path.join(disc, "Game.kvx"))
        env = self.volume_table()
        self.mount(volumes)
        process = self.start("--destination=" + target, tomes=data, extra_env=env)
        self.wait_for_main_window()
        sheet = self.wait_for("the licence sheet", lambda: self.find_sheet(LICENCE_SIZE))
        self.click_at(sheet, AGREE[0], AGREE[1])
        self.choose_shown_folder("disc-folder-sheet")
        sheet = self.wait_for("the insert-disc sheet", lambda: self.find_sheet(DISC_SIZE, name=DISC_SHEET))
        return process, sheet, disc, data

    # -- tests ---------------------------------------------------------------

    def test_first_page_is_the_back_buffer_and_escape_quits(self):
        process = self.start(dump=self.dump)
        window = self.wait_for_main_window()
        g = self.geometry(window)
        self.assertEqual((g["WIDTH"], g["HEIGHT"]), (PAGE_WIDTH, PAGE_HEIGHT))
        wait_until(lambda: os.path.exists(self.dump), "the first paint")
        screen = self.screenshot(window, "first-page")
        self.assert_matches_dump(screen)
        self.assert_matches_renderer(screen, "InstallerPage.xml", "first-page")
        # Not a black window: the backdrop's gradient and the buttons are there.
        self.assertNotEqual(self.pixel(screen, 20, 20), (0, 0, 0))
        self.assertTrue(self.is_button_pixel(screen, NEXT_BUTTON))
        self.assertTrue(self.is_button_pixel(screen, EXIT_BUTTON))
        plain = self.pixel(screen, NEXT_BUTTON[0] + 10, NEXT_BUTTON[1] + 20)
        # Hovering the Next button swaps its picture for the lighter one (the
        # 60 Hz timer tracks the pointer).
        self.xdotool("mousemove", "--window", window, str(NEXT_BUTTON[0] + 80), str(NEXT_BUTTON[1] + 20))
        wait_until(lambda: self.pixel(self.screenshot(window, "next-hovered"), NEXT_BUTTON[0] + 10,
                                      NEXT_BUTTON[1] + 20)[2] > plain[2], "the hover picture")
        # The exit button's hotkey (Escape) quits through the shutdown.
        self.xdotool("key", "--window", window, "Escape")
        self.assertEqual(self.wait_exit(process), 0)

    def test_pages_begin_the_install_through_the_sheets(self):
        # The pages' own road, as a person goes it: no install option on the
        # command line, the default folder the folder sheet shows.
        target = os.path.join(self.applications, "Tessaril Sample Game")
        shutil.rmtree(target, ignore_errors=True)
        dumps = os.path.join(self.work, "page-%s.ppm")
        gate = os.path.join(self.work, "gate")
        process = self.start(dump=dumps, gate=gate)
        window = self.wait_for_main_window()
        for page in ("InstallerPage.xml", "MainPage.xml"):
            self.wait_page(dumps, page)
            self.screenshot(window, "road-" + page)
            self.assertFalse(self.find_sheet(LICENCE_SIZE))
            self.click(window, NEXT_BUTTON)
        self.wait_line(process, "InstallerInfo.xml")
        self.wait_page(dumps, "InstallerInfo.xml")
        self.screenshot(window, "road-InstallerInfo.xml")
        # Nothing is installed, nor asked, before the install button is pressed.
        self.assertFalse(os.path.exists(target))
        self.assertEqual(self.sheets(process), [])
        self.click(window, NEXT_BUTTON)  # the information page's Install
        sheet, disabled = self.licence_and_agree_state("road-licence")
        self.read_licence_and_agree(process, sheet, disabled, "road-licence-read")
        self.choose_shown_folder("road-folder-sheet")
        # Held at the first file: the installing page shows without buttons,
        # and Cmd-Q while the files are copied asks whether to stop; Resume
        # goes on. (How far the bar has come by then depends on the other
        # files' jobs, which go on.)
        wait_until(lambda: os.path.exists(gate + ".reached"), "the install to reach the gate")
        self.wait_page(dumps, "Installing.xml")

        def installing_shown():
            shot = self.screenshot(window, "road-installing")
            buttons = self.is_button_pixel(shot, NEXT_BUTTON) or self.is_button_pixel(shot, EXIT_BUTTON)
            return None if buttons else shot

        wait_until(installing_shown, "the installing page on the screen")
        # The page shows the percentage and the step text (the first file's).
        wait_until(lambda: self.light_pixels(read_ppm(dumps % "Installing.xml"), (520, 190, 70, 22)) > 20,
                   "the percentage on the installing page")
        wait_until(lambda: self.light_pixels(read_ppm(dumps % "Installing.xml"), (60, 260, 480, 22)) > 40,
                   "the step text on the installing page")
        self.screenshot(window, "road-installing-texts")
        self.xdotool("windowfocus", window)
        self.xdotool("key", "--window", window, "alt+q")
        question = self.wait_for("the stop question", lambda: self.find_sheet(width=ERROR_SIZE[0]))
        self.screenshot(question, "road-stop-question")
        self.click_error_button(question, 2)
        self.wait_line(process, "dialog error ended 2")  # Resume
        wait_until(lambda: not self.find_sheet(width=ERROR_SIZE[0]), "the stop question answered")
        open(gate + ".open", "w").close()
        self.wait_page(dumps, "InstallCompletePage.xml")
        # The bar reached its end on the installing page's last picture.
        installing = read_ppm(dumps % "Installing.xml")
        self.assertGreater(self.pixel(installing, 60 + 490, 220 + 12)[1], 150)
        # The completion page waits for its Exit: an install the pages began
        # does not quit by itself.
        def completion_shown():
            shot = self.screenshot(window, "road-completion")
            return shot if self.is_button_pixel(shot, EXIT_BUTTON) else None

        complete = wait_until(completion_shown, "the completion page on the screen")
        self.assertFalse(self.is_button_pixel(complete, NEXT_BUTTON))
        # The flow's end stays (no quit follows it).
        self.assertEqual(self.logs[process].wait_event("install ended", 0, WAIT), "install ended")
        self.assertIsNone(process.poll())
        self.click(window, EXIT_BUTTON)
        self.assertEqual(self.wait_exit(process), 0)
        self.assert_installed(target)
        # The run's sheets: the licence agreed to, the folder shown taken, the
        # stop question answered Resume, and nothing else (no report).
        self.assertEqual(self.sheets(process)[:4], [["licence", "shown"], ["licence", "ended", "1"],
                                                    ["folder", "shown"], ["folder", "ended", "1", self.internal(target)]])
        self.assertEqual(self.sheets(process)[4:], [["error", "shown"], ["error", "ended", "2"]])

    def install_held_at_the_first_file(self, prefix):
        """The sample installed through its pages into the applications
        folder, held at the gate before its first file on the installing page."""
        target = os.path.join(self.applications, "Tessaril Sample Game")
        shutil.rmtree(target, ignore_errors=True)
        dumps = os.path.join(self.work, "page-%s.ppm")
        gate = os.path.join(self.work, "gate")
        process = self.start(dump=dumps, gate=gate)
        window = self.wait_for_main_window()
        for page in ("InstallerPage.xml", "MainPage.xml", "InstallerInfo.xml"):
            self.wait_page(dumps, page)
            self.click(window, NEXT_BUTTON)
        sheet, disabled = self.licence_and_agree_state(prefix + "-licence")
        self.read_licence_and_agree(process, sheet, disabled, prefix + "-licence-read")
        self.choose_shown_folder(prefix + "-folder-sheet")
        wait_until(lambda: os.path.exists(gate + ".reached"), "the install to reach the gate")
        self.wait_page(dumps, "Installing.xml")
        return process, window, target, gate

    def test_cmd_q_while_copying_and_stop_undo_the_install(self):
        # The road test's Cmd-Q, answered with Stop: the install is undone,
        # the completion page waits for its Exit, and the run ends cancelled.
        process, window, target, gate = self.install_held_at_the_first_file("stop")
        self.xdotool("windowfocus", window)
        self.xdotool("key", "--window", window, "alt+q")
        question = self.wait_for("the stop question", lambda: self.find_sheet(width=ERROR_SIZE[0]))
        self.screenshot(question, "stop-question")
        open(gate + ".open", "w").close()
        self.click_error_button(question, 1)  # Stop
        # The stopped install's reports are answered; then the completion page.
        shots = []

        def completion_shown():
            report = self.find_sheet(width=ERROR_SIZE[0])
            if report:
                shots.append(self.screenshot(report, "stop-report-%d" % len(shots)))
                self.click_error_button(report, 1)
                return None
            shot = self.screenshot(window, "stop-completion")
            return shot if self.is_button_pixel(shot, EXIT_BUTTON) else None

        complete = wait_until(completion_shown, "the completion page after the stop", limit=300)
        self.assertFalse(self.is_button_pixel(complete, PLAY_BUTTON))  # no game to play
        self.click(window, EXIT_BUTTON)
        self.assertEqual(self.wait_exit(process), xsession.EXIT_CANCELLED)
        self.assertFalse(os.path.exists(target) and os.listdir(target), target)

    def test_window_close_while_copying_asks_and_resume_finishes(self):
        # The window's close (as a window manager's close button sends it)
        # asks the stop question while the files are copied; Resume lets the
        # install finish and the run exits 0.
        process, window, target, gate = self.install_held_at_the_first_file("close")
        xsession.close_window(self.display.name, window)
        question = self.wait_for("the stop question", lambda: self.find_sheet(width=ERROR_SIZE[0]))
        self.screenshot(question, "close-question")
        self.assertIsNone(process.poll())
        self.click_error_button(question, 2)  # Resume
        wait_until(lambda: not self.find_sheet(width=ERROR_SIZE[0]), "the stop question answered")
        open(gate + ".open", "w").close()

        def completion_shown():
            shot = self.screenshot(window, "close-completion")
            return shot if self.is_button_pixel(shot, EXIT_BUTTON) else None

        complete = wait_until(completion_shown, "the completion page", limit=300)
        self.assertTrue(self.is_button_pixel(complete, PLAY_BUTTON))
        self.click(window, EXIT_BUTTON)
        self.assertEqual(self.wait_exit(process), 0)
        self.assert_installed(target)

    def test_text_fields_reach_the_login_and_play_starts_the_game(self):
        # The installed game as the preference "Tessaril\Sample Game\Game"
        # names it (the user's preference file, as the install writes it).
        launched = self.game + ".launched"
        if os.path.exists(launched):
            os.remove(launched)
        preferences = os.path.join(self.home, "Library", "Preferences")
        os.makedirs(preferences)
        with open(os.path.join(preferences, "com.tessaril.Tessaril.prefs"), "w") as f:
            f.write("$Current User\\Tessaril\\Sample Game\\Game\n%s\n" % self.game.replace("%", "%%"))
        dumps = os.path.join(self.work, "page-%s.ppm")
        process = self.start("--xml=LoginPage.xml", dump=dumps)
        window = self.wait_for_main_window()
        self.wait_page(dumps, "LoginPage.xml")

        def type_into(box, text):
            self.click(window, box)
            self.xdotool("type", "--window", window, "--delay", "20", text)

        def drawn_over_page(box, name):
            """The field draws its text over the page: the screen there is no
            longer the page's own picture."""
            x, y, w, h = box

            def changed():
                screen = self.screenshot(window, name)
                page = read_ppm(dumps % "LoginPage.xml")
                return sum(1 for py in range(y, y + h) for px in range(x, x + w)
                           if self.pixel(screen, px, py) != self.pixel(page, px, py)) > 100

            wait_until(changed, "the typed text of " + name)

        # The name holds the page's hotkey (the login's L): the field keeps it.
        type_into(NAME_FIELD, "Lil Ann")
        drawn_over_page(NAME_FIELD, "name-typed")
        type_into(PASSWORD_FIELD, "s3cr3t")
        drawn_over_page(PASSWORD_FIELD, "password-typed")
        self.assertIsNone(process.poll())
        # The login goes on only when both texts reached their symbols.
        self.click(window, NEXT_BUTTON)
        self.wait_page(dumps, "InstallCompletePage.xml")

        def completion_shown():
            shot = self.screenshot(window, "play-completion")
            return shot if self.is_button_pixel(shot, PLAY_BUTTON) and self.is_button_pixel(shot, EXIT_BUTTON) \
                else None

        wait_until(completion_shown, "the completion page on the screen")
        self.assertFalse(os.path.exists(launched))
        # Play starts the game with the page's arguments as words (no shell),
        # and the installer quits.
        self.click(window, PLAY_BUTTON)
        self.assertEqual(self.wait_exit(process), 0)
        text = wait_until(lambda: os.path.exists(launched) and self.read_text(launched), "the game's start")
        self.assertEqual(text, "-from-installer\ntwo words\n")

    def test_install_road_through_the_sheets(self):
        target = os.path.join(self.work, "Installed", "Tessaril Sample Game")
        # The install journal is written into the install folder before the
        # install makes it: the folder must exist (as the headless runs make it).
        os.makedirs(target)
        counts = os.path.join(self.work, "object-counts.txt")
        process = self.start("--destination=" + target, dump=os.path.join(self.work, "page-%s.ppm"), counts=counts)
        window = self.wait_for_main_window()
        sheet, disabled = self.licence_and_agree_state("licence-unread")

        # The licence is drawn (dark text on white), its heading at the top.
        # The view lays the document out on a thread of its own: the text
        # shows a moment after the sheet does.
        def licence_drawn():
            shot = self.screenshot(sheet, "licence-unread")
            return shot if self.dark_pixels(shot, (270, 160), (500, 260)) > 2000 else None

        unread = wait_until(licence_drawn, "the licence's text on the sheet")
        heading = [self.pixel(unread, x, y) for y in range(22, 60) for x in range(30, 300)]
        self.assertTrue(any(b > 90 and r < 60 for r, g, b in heading), "no blue heading at the top")
        # Cmd-Q (GNUstep's Command key is the left Alt) while the install
        # flow is busy (the licence step) is refused, and the road goes on.
        self.xdotool("windowfocus", sheet)
        self.xdotool("key", "--window", sheet, "alt+q")
        wait_until(lambda: "Quit refused" in self.stderr_of(process), "the refused quit")
        self.assertEqual(self.sheets(process), [["licence", "shown"]])
        # Agree waits for the licence's end; the wheel scrolls it there.
        self.xdotool("mousemove", "--window", sheet, str(LICENCE_TEXT[0]), str(LICENCE_TEXT[1]))

        def scrolled_to_end():
            if self.dark_pixels(self.screenshot(sheet, "licence-read"), AGREE, AGREE[2:]) > disabled + 20:
                return True
            self.xdotool("click", "--repeat", "100", "--delay", "2", "5")
            return False

        wait_until(scrolled_to_end, "Agree enabled at the licence's end")
        self.assertIsNone(process.poll())
        self.click_at(sheet, AGREE[0], AGREE[1])

        folder_sheet = self.wait_for("the folder sheet", lambda: self.find_sheet(width=FOLDER_WIDTH))
        # The folder column: one row for each folder from the volume down to
        # the product's folder, so the sheet is taller than its base.
        height = self.geometry(folder_sheet)["HEIGHT"]
        self.assertGreater(height, 220 + 24 * 3)
        self.screenshot(folder_sheet, "folder-sheet")
        self.click_at(folder_sheet, FOLDER_INSTALL_X, height - FOLDER_BUTTONS_FROM_BOTTOM)

        # The installing page (no Next, no Exit: its progress bar), then the
        # completion page (Exit alone); an install the command line started
        # quits by itself after its completion page, with the shutdown that
        # flushes the preferences. The pages are kept when a shot catches them.
        seen = set()

        def finished():
            if process.poll() is not None:
                return True
            try:
                screen = self.screenshot(window, "page", limit=10)
            except (subprocess.CalledProcessError, subprocess.TimeoutExpired, AssertionError, ValueError):
                return False  # the window went between the look and the shot
            exit_shown = self.is_button_pixel(screen, EXIT_BUTTON)
            next_shown = self.is_button_pixel(screen, NEXT_BUTTON)
            for name, shown in (("installing", not exit_shown and not next_shown),
                                ("completion", exit_shown and not next_shown)):
                if shown and name not in seen:
                    seen.add(name)
                    shutil.copy(os.path.join(self.work, "page.png"), os.path.join(self.work, name + "-page.png"))
            return False

        wait_until(finished, "the end of the install")
        self.assertEqual(process.wait(), 0)
        self.assertIn("install ended quit", self.logs[process].lines())
        # The refused quit asked no question, and the install reported nothing.
        self.assertEqual([w[0] for w in self.sheets(process)], ["licence", "licence", "folder", "folder"])
        self.assertEqual(self.logs[process].pages(), ["InstallerPage.xml", "Installing.xml",
                                                      "InstallCompletePage.xml"])
        # The pictures made for every paint of the pages and the licence and
        # the licence sheet's timers were released: what is left at the end
        # is a handful, not one per frame.
        with open(counts) as f:
            alive = dict((name, int(count)) for name, count in (line.split() for line in f))
        self.assertLess(alive["NSBitmapImageRep"], 20, alive)
        self.assertLess(alive["NSTimer"], 6, alive)
        # Each page's last picture as it went to the screen: the installing
        # page's bar full, the completion page with its exit button.
        installing = read_ppm(os.path.join(self.work, "page-Installing.xml.ppm"))
        complete = read_ppm(os.path.join(self.work, "page-InstallCompletePage.xml.ppm"))
        for name in ("Installing.xml", "InstallCompletePage.xml"):
            subprocess.run(["convert", os.path.join(self.work, "page-%s.ppm" % name),
                            os.path.join(self.work, "page-%s.png" % name)], check=False, timeout=60)
        bar_start, bar_end = self.pixel(installing, 60 + 30, 220 + 12), self.pixel(installing, 60 + 490, 220 + 12)
        self.assertTrue(bar_start[1] > 150 and bar_end[1] > 150, (bar_start, bar_end))  # green to its end
        self.assertTrue(self.is_button_pixel(complete, EXIT_BUTTON))
        self.assertFalse(self.is_button_pixel(complete, NEXT_BUTTON))
        expected = self.expected_files(RESOURCES)
        installed = self.installed_files(target)
        logs = [p for p in installed if p.startswith("Install Log")]
        for log in logs:
            del installed[log]
        self.assertEqual(installed, expected)
        self.assertEqual(len(logs), 1)
        preferences = []
        for root, _, names in os.walk(self.home):
            preferences += [os.path.join(root, n) for n in names if n.endswith(".prefs")]
        written = []
        for path in preferences:
            with open(path, errors="replace") as f:
                if "Installed" in f.read():
                    written.append(path)
        self.assertTrue(written, "no preference file holds the installed value: %r" % preferences)

    def test_short_licence_enables_agree_at_once_and_disagree_installs_nothing(self):
        target = os.path.join(self.work, "Installed", "Tessaril Sample Game")
        process = self.start("--destination=" + target, tomes=self.short)
        window = self.wait_for_main_window()
        sheet = self.wait_for("the licence sheet", lambda: self.find_sheet(LICENCE_SIZE))
        # Agree is enabled once the licence is laid out: nothing to scroll.
        wait_until(lambda: self.dark_pixels(self.screenshot(sheet, "short-licence"), AGREE, AGREE[2:]) > 20,
                   "Agree enabled for a licence that fits")
        self.click_at(sheet, *DISAGREE)
        self.wait_line(process, "dialog licence ended 2")
        wait_until(lambda: not self.find_sheet(LICENCE_SIZE), "the licence sheet's end")
        # The flow ended: the main window takes keys again and nothing was
        # written; the licence was the run's only sheet.
        self.xdotool("key", "--window", window, "Escape")
        self.assertEqual(self.wait_exit(process), xsession.EXIT_DECLINED)
        self.assertFalse(os.path.exists(target))
        self.assertEqual(self.sheets(process), [["licence", "shown"], ["licence", "ended", "2"]])

    def test_second_copy_hands_over_and_quits(self):
        # The activation of the process follows the hidden options: a
        # non-zero number suppresses it, text reads as 0.
        first_log = os.path.join(self.work, "first-activation.log")
        first = self.start(log=first_log)
        window = self.wait_for_main_window()
        for value, activated in (("1", False), ("abc", True)):
            log = os.path.join(self.work, "activation-%s.log" % value)
            second = self.start("--hiddenProcessing=" + value, log=log)
            self.assertEqual(self.wait_exit(second), 0)
            text = ""
            if os.path.exists(log):
                with open(log) as f:
                    text = f.read()
            self.assertEqual("SetFrontProcess" in text, activated, value)
        # Both copies asked the first to come forward; it kept running and has
        # one window.
        wait_until(lambda: self.stderr_of(first).count("wakeUp") == 2, "the hand-overs")
        self.assertIsNone(first.poll())
        self.assertEqual(self.find_windows("^" + TITLE + "$"), [window])
        with open(first_log) as f:
            self.assertIn("SetFrontProcess", f.read())
        # Not busy: Cmd-Q quits.
        self.xdotool("windowfocus", window)
        self.xdotool("key", "--window", window, "alt+q")
        self.assertEqual(self.wait_exit(first), 0)

    def test_folder_without_installer_data_shows_the_error_sheet_and_quits(self):
        # The sheet with the error's picture before its message.
        empty = os.path.join(self.work, "empty")
        os.makedirs(empty)
        process = self.start(tomes=empty)
        # Without product data the sheet's title is the installer's own.
        sheet = self.wait_for("the error sheet", lambda: self.find_sheet(width=ERROR_SIZE[0], name="^Installer$"))
        height = self.geometry(sheet)["HEIGHT"]
        # No message above the list: the field shrinks to one empty line and
        # the sheet with it; the one-line list keeps its room (the least).
        self.assertLess(height, ERROR_SIZE[1])
        self.assertGreater(height, ERROR_SIZE[1] - 37)
        screen = self.screenshot(sheet, "no-data")
        # The message in the list (dark text on white), one button; the list
        # box (93 high) stands 60 above the sheet's bottom.
        top = height - 60 - 93
        text = [self.pixel(screen, x, y) for y in range(top, top + 60) for x in range(40, 540)]
        self.assertGreater(sum(1 for p in text if max(p) < 150), 200)
        # The error's red picture before the message's first line.
        red = [self.pixel(screen, x, y) for y in range(top + 2, top + 22) for x in range(22, 80)]
        self.assertGreater(sum(1 for p in red if p[0] > 160 and p[1] < 80 and p[2] < 80), 60)
        self.assertEqual(self.find_windows("^" + TITLE + "$"), [])
        self.click_error_button(sheet, 1)
        self.assertEqual(self.wait_exit(process), xsession.EXIT_STARTUP_FAILED)
        # The message was all: no page was painted, no other sheet came.
        self.assertEqual(self.logs[process].lines(), ["dialog error shown", "dialog error ended 1"])

    def test_plain_progress_sheet_wears_the_skin(self):
        process, gate, target = self.start_held_progress_sheet("--skin", "skin-progress-folder-sheet")
        # The sheet takes the skin's background size (main_backgnd.png).
        sheet = self.wait_for("the skinned progress sheet",
                              lambda: self.find_sheet(SKIN_PROGRESS_SIZE, name="Tessaril Sample Game$"))
        screen = self.screenshot(sheet, "skin-progress")
        w, h = SKIN_PROGRESS_SIZE
        # The Stop button's picture (btn_cancel: dark red), at the bottom right.
        x0, y0 = w - 20 - 111, h - 14 - 33
        stop = [self.pixel(screen, x, y) for y in range(y0 + 4, y0 + 29) for x in range(x0 + 4, x0 + 107)]
        self.assertGreater(sum(1 for p in stop if p[0] > 90 and p[0] > p[1] + 40 and p[0] > p[2] + 40),
                           len(stop) // 2)
        # The bar's empty picture across its row, above the button.
        bar_y = h - 14 - 33 - 6 - 20
        row = [self.pixel(screen, x, bar_y) for x in range(40, w - 40)]
        self.assertGreater(len(set(row)), 1)
        open(gate + ".open", "w").close()
        self.wait_for("the end of the install", lambda: process.poll() is not None)
        self.assertEqual(process.wait(), 0)

    def test_newer_replacement_takes_over_with_the_command_line(self):
        # A newer installer of this product and language in the shared
        # replacements folder: a bundle whose program writes its arguments.
        replacements = os.path.join(self.home, "Shared", "Tessaril Entertainment", "InstallerReplacements")
        bundle = os.path.join(replacements, "TESSARIL-SAMPLE", "enUS", "1.0.0.0", "Installer.app")
        os.makedirs(os.path.join(bundle, "Contents", "MacOS"))
        record = os.path.join(self.work, "replacement-arguments")
        with open(os.path.join(bundle, "Contents", "Info.plist"), "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
                    '<key>CFBundleExecutable</key><string>Installer</string>'
                    '<key>CFBundleIdentifier</key><string>com.tessaril.MacInstaller</string>'
                    '<key>CFBundlePackageType</key><string>APPL</string>'
                    '<key>CFBundleVersion</key><string>1.0.0.1</string></dict></plist>\n')
        # GNUstep's bundles also name their program in Resources and keep it at the top.
        os.makedirs(os.path.join(bundle, "Resources"))
        with open(os.path.join(bundle, "Resources", "Info-gnustep.plist"), "w") as f:
            f.write('{ NSExecutable = "Installer"; }\n')
        for program in (os.path.join(bundle, "Contents", "MacOS", "Installer"), os.path.join(bundle, "Installer")):
            with open(program, "w") as f:
                f.write('#!/bin/sh\nfor a in "$@"; do echo "$a"; done > "%s.part"\nmv "%s.part" "%s"\n'
                        % (record, record, record))
            os.chmod(program, 0o755)
        for folder, _, _ in os.walk(os.path.join(self.home, "Shared")):
            os.chmod(folder, 0o755)
        process = self.start("two words", "-x")
        # The running one quits without a window; the replacement gets the
        # user's arguments and the installer's own path.
        self.assertEqual(self.wait_exit(process), 0)
        self.assertEqual(self.find_windows("^" + TITLE + "$"), [])
        wait_until(lambda: os.path.exists(record), "the replacement's start")
        with open(record) as f:
            arguments = f.read().splitlines()
        self.assertEqual(arguments[:3], ["--tomes=" + RESOURCES + "/", "two words", "-x"])
        with open(os.path.join(replacements, "InstallerReplacement.log")) as f:
            log = f.read()
        self.assertIn("Launching replacement installer version '1.0.0.1' at '%s'." % bundle, log)

        # Made writable by others, it is passed over and this installer runs.
        os.remove(record)
        os.chmod(os.path.dirname(bundle), 0o777)
        process = self.start()
        window = self.wait_for_main_window()
        with open(os.path.join(replacements, "InstallerReplacement.log")) as f:
            log = f.read()
        self.assertIn("Ignored replacement installer at '%s': other users could change it." % bundle, log)
        self.assertIn("TryDownloadableReplacement\nLoading InstallerPage.xml start.\n", log)
        self.xdotool("key", "--window", window, "Escape")
        self.assertEqual(self.wait_exit(process), 0)
        self.assertFalse(os.path.exists(record))

    def test_install_asks_for_the_disc_and_goes_on_when_it_appears(self):
        target = os.path.join(self.work, "Installed", "Tessaril Sample Game")
        os.makedirs(target)
        # In the drive: a disc with the product's label but without the
        # archive (a wrong disc of the product); on the stick a copy of the
        # archive under another label (the user's, never the disc).
        wrong = os.path.join(self.work, "Volumes", "wrong", DISC_LABEL)
        stick = os.path.join(self.work, "Volumes", "STICK")
        os.makedirs(wrong)
        os.makedirs(stick)
        process, sheet, disc, data = self.start_disc_install(target, [("sr0", wrong), ("sdb1", stick)])
        shutil.copy(os.path.join(disc, "Game.kvx"), stick)
        wait_until(lambda: wrong in self.ejected_volumes(), "the wrong disc's eject")
        screen = self.screenshot(sheet, "insert-disc")
        prompt = [self.pixel(screen, x, y) for y in range(20, 60) for x in range(20, 400)]
        self.assertGreater(sum(1 for p in prompt if max(p) < 100), 50, "no prompt on the sheet")
        self.assertIsNone(process.poll())
        # The stand-in ejects nothing: the test takes the wrong disc out and
        # puts the right one in, the stick staying.
        self.mount([("sr0", disc), ("sdb1", stick)])
        wait_until(lambda: not self.find_sheet(DISC_SIZE, name=DISC_SHEET), "the insert-disc sheet's end")
        self.wait_for("the end of the install", lambda: process.poll() is not None)
        self.assertEqual(process.wait(), 0)
        # The sheet was asked for once and answered by the disc's volume.
        discs = [w for w in self.sheets(process) if w[0] == "disc"]
        self.assertEqual(discs, [["disc", "shown"], ["disc", "ended", "1", self.internal(disc)]])
        self.assertEqual(self.ejected_volumes().count(wrong), 1)  # each wrong disc once
        self.assertNotIn(stick, self.ejected_volumes())
        self.assertNotIn(disc, self.ejected_volumes())
        expected = self.expected_files(data)
        installed = self.installed_files(target)
        for log in [p for p in installed if p.startswith("Install Log")]:
            del installed[log]
        self.assertEqual(installed, expected)

    def test_cancelled_disc_request_leaves_the_install_folder_as_it_was(self):
        target = os.path.join(self.work, "Installed", "Tessaril Sample Game")
        os.makedirs(os.path.join(target, "Saves"))
        with open(os.path.join(target, "Notes.txt"), "w") as f:
            f.write("the user's own file\n")
        before = self.installed_files(target)
        process, sheet, _, _ = self.start_disc_install(target, [])
        self.screenshot(sheet, "insert-disc-empty-drive")
        self.click_at(sheet, *DISC_CANCEL)
        wait_until(lambda: not self.find_sheet(DISC_SIZE, name=DISC_SHEET), "the insert-disc sheet's end")

        # The stopped install's reports, each answered with its first
        # button, until the application quits after its completion page.
        def ended():
            if process.poll() is not None:
                return True
            report = self.find_sheet(width=ERROR_SIZE[0])
            if report:
                self.screenshot(report, "disc-cancel-report")
                self.click_error_button(report, 1)
            return False

        wait_until(ended, "the stopped install's end")
        self.assertEqual(process.wait(), xsession.EXIT_CANCELLED)
        self.assertEqual([w for w in self.sheets(process) if w[0] == "disc"],
                         [["disc", "shown"], ["disc", "ended", "0"]])
        self.assertEqual(self.installed_files(target), before)
        self.assertEqual(sorted(os.listdir(target)), ["Notes.txt", "Saves"])
        self.assertEqual(self.ejected_volumes(), [])

    def test_html_progress_sheet_shows_its_page_above_the_bar(self):
        process, gate, target = self.start_held_progress_sheet("--progress-page", "html-progress-folder-sheet")
        # The title carries the percentage once the bar moves.
        sheet = self.wait_for("the HTML progress sheet",
                              lambda: self.find_sheet(HTML_PROGRESS_SIZE, name="Tessaril Sample Game$"))

        def page_drawn():
            screen = self.screenshot(sheet, "html-progress")
            x0, y0, w, h = HTML_PROGRESS_PAGE
            red = sum(1 for y in range(y0, y0 + h, 4) for x in range(x0, x0 + w, 4)
                      if self.pixel(screen, x, y)[0] > 150 and max(self.pixel(screen, x, y)[1:]) < 80)
            text = sum(1 for y in range(y0 + 125, y0 + 160) for x in range(x0, x0 + w)
                       if max(self.pixel(screen, x, y)) < 80)
            return red > 2000 and text > 50

        wait_until(page_drawn, "the page in the progress sheet")
        self.assertIsNone(process.poll())
        open(gate + ".open", "w").close()
        self.wait_for("the end of the install", lambda: process.poll() is not None)
        self.assertEqual(process.wait(), 0)
        installed = self.installed_files(target)
        for log in [p for p in installed if p.startswith("Install Log")]:
            del installed[log]
        self.assertEqual(installed, self.expected_files(os.path.join(self.work, "data")))

    def count_in(self, image, box, test):
        x0, y0, w, h = box
        return sum(1 for y in range(y0, y0 + h) for x in range(x0, x0 + w) if test(*self.pixel(image, x, y)))

    def start_with_licence(self, option, extra_env=None):
        data = os.path.join(self.work, "data")
        made = subprocess.run([TOME_MAKER, data, option], timeout=300)
        self.assertEqual(made.returncode, 0, "the tome maker failed")
        target = os.path.join(self.work, "Installed", "Tessaril Sample Game")
        process = self.start("--destination=" + target, tomes=data, extra_env=extra_env)
        window = self.wait_for_main_window()
        sheet = self.wait_for("the licence sheet", lambda: self.find_sheet(LICENCE_SIZE))
        return process, window, sheet, target

    def start_held_progress_sheet(self, option, folder_shot):
        """A product whose progress shows in a sheet (with the tome maker's
        option), its licence agreed to and its folder chosen, the install held
        at the gate before its first file."""
        data = os.path.join(self.work, "data")
        made = subprocess.run([TOME_MAKER, data, "--short-licence", "--progress-sheet", option], timeout=300)
        self.assertEqual(made.returncode, 0, "the tome maker failed")
        target = os.path.join(self.work, "Installed", "Tessaril Sample Game")
        os.makedirs(target)
        gate = os.path.join(self.work, "gate")
        process = self.start("--destination=" + target, tomes=data, gate=gate)
        self.wait_for_main_window()
        sheet = self.wait_for("the licence sheet", lambda: self.find_sheet(LICENCE_SIZE))
        self.click_at(sheet, AGREE[0], AGREE[1])
        self.choose_shown_folder(folder_shot)
        wait_until(lambda: os.path.exists(gate + ".reached"), "the install to reach the gate")
        return process, gate, target

    def disagree_and_quit(self, process, window, sheet, target):
        self.click_at(sheet, *DISAGREE)
        wait_until(lambda: not self.find_sheet(LICENCE_SIZE), "the licence sheet's end")
        self.xdotool("key", "--window", window, "Escape")
        self.assertEqual(self.wait_exit(process), xsession.EXIT_DECLINED)
        self.assertFalse(os.path.exists(target))
        self.assertEqual(self.sheets(process), [["licence", "shown"], ["licence", "ended", "2"]])

    def test_product_without_room_opens_the_folder_sheet_over_the_information_page_and_disables_install(self):
        # More than any disk holds: no folder can take the install.
        data = os.path.join(self.work, "data")
        made = subprocess.run([TOME_MAKER, data, "--short-licence", "--required-space=18000000000000000000"],
                              timeout=300)
        self.assertEqual(made.returncode, 0, "the tome maker failed")
        dumps = os.path.join(self.work, "page-%s.ppm")
        process = self.start(tomes=data, dump=dumps)
        window = self.wait_for_main_window()
        for page in ("InstallerPage.xml", "MainPage.xml"):
            self.wait_page(dumps, page)
            self.click(window, NEXT_BUTTON)
        # The folder sheet opens over the information page once it is built.
        folder_sheet = self.wait_for("the folder sheet", lambda: self.find_sheet(width=FOLDER_WIDTH))
        self.wait_page(dumps, "InstallerInfo.xml")
        self.shoot_root("folder-sheet-over-information")
        self.screenshot(folder_sheet, "folder-sheet-no-room")
        height = self.geometry(folder_sheet)["HEIGHT"]
        self.click_at(folder_sheet, FOLDER_CANCEL_X, height - FOLDER_BUTTONS_FROM_BOTTOM)
        wait_until(lambda: not self.find_sheet(width=FOLDER_WIDTH), "the folder sheet to close")

        def blue(image, box):
            # Inside the button's round ends, where the backdrop shows.
            return sum(1 for y in range(box[1] + 8, box[1] + box[3] - 8)
                       for x in range(box[0] + 24, box[0] + box[2] - 24)
                       if self.pixel(image, x, y)[2] > self.pixel(image, x, y)[0] + 60)

        # Install shows its disabled picture (grey), Back its blue one.
        shot = wait_until(lambda: (lambda s: s if blue(s, BACK_BUTTON) > 800 else None)(
            self.screenshot(window, "install-disabled")), "the information page after the sheet")
        self.assertLess(blue(shot, NEXT_BUTTON), 50)
        # A click on it starts nothing: the window still takes the next click
        # (the licence sheet would hold it), and no sheet came.
        os.remove(dumps % "MainPage.xml")
        self.click(window, NEXT_BUTTON)
        self.click(window, BACK_BUTTON)
        self.wait_page(dumps, "MainPage.xml")
        self.assertFalse(self.find_sheet(LICENCE_SIZE))
        self.assertFalse(self.find_sheet(width=FOLDER_WIDTH))
        self.click(window, EXIT_BUTTON)
        self.assertEqual(self.wait_exit(process), 0)

    def test_deep_licence_is_shown_as_plain_text_and_agreed_to_at_its_end(self):
        process, window, sheet, target = self.start_with_licence("--deep-licence")
        # Shown while the sheet is there (the layout did not hold it), not blank.
        x, y, w, h = LICENCE_VIEW
        text_box = (x + 4, y + 4, w - 8, h - 8)
        wait_until(lambda: self.count_in(self.screenshot(sheet, "deep-licence-opening"), text_box,
                                         lambda r, g, b: max(r, g, b) < 100) > 1500, "the licence's text")
        shot = self.screenshot(sheet, "deep-licence")
        self.assertGreater(self.count_in(shot, text_box, lambda r, g, b: min(r, g, b) > 240), w * h // 2)
        # Its first line is the note, in grey; the dark text follows.
        note = (x, y + 4, w, 22)
        grey = self.count_in(shot, note, lambda r, g, b: 70 <= min(r, g, b) and max(r, g, b) <= 170 and
                             max(r, g, b) - min(r, g, b) < 12)
        self.assertGreater(grey, 60)
        self.assertLess(self.count_in(shot, note, lambda r, g, b: max(r, g, b) < 60), grey // 4)
        # Read as any licence: Agree waits for its end.
        disabled = self.dark_pixels(shot, AGREE, AGREE[2:])
        self.assertLess(disabled, 20, "Agree is enabled before the licence was read")
        self.read_licence(sheet, disabled, "deep-licence-read")
        self.assertIsNone(process.poll())
        self.disagree_and_quit(process, window, sheet, target)

    def test_licence_links_open_only_web_and_mail_addresses(self):
        recorder = xsession.BrowserRecorder(self.work, self.env)
        process, window, sheet, target = self.start_with_licence("--link-licence", {"PATH": recorder.env["PATH"]})
        x, y, w, h = LICENCE_VIEW
        wait_until(lambda: self.count_in(self.screenshot(sheet, "links"), (x + 2, y + 2, 200, LINK_HEIGHT * 5),
                                         lambda r, g, b: b > 150 and r < 80) > 100, "the links drawn")
        # The ones a click must not open first: once the others have been
        # opened, the clicks before them have been handled.
        for number in range(len(LINKS)):
            self.click_at(sheet, x + 30, y + LINK_HEIGHT * number + LINK_HEIGHT // 2)
        wait_until(lambda: len(recorder.opened()) >= len(OPENED), "the browser launches")
        self.assertEqual(sorted(recorder.opened()), sorted(OPENED))
        # The licence is still there: the view went nowhere, and no click
        # ended the sheet.
        self.assertTrue(self.find_sheet(LICENCE_SIZE))
        self.assertEqual(self.sheets(process), [["licence", "shown"]])
        self.screenshot(sheet, "after-the-clicks")
        self.disagree_and_quit(process, window, sheet, target)
        self.assertEqual(sorted(recorder.opened()), sorted(OPENED))


if __name__ == "__main__":
    unittest.main(verbosity=2)
