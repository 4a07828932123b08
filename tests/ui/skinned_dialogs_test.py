#!/usr/bin/env python3
"""The error and progress dialogs under Wine and Xvfb, plain and with the
skinned look forced on (SkinnedDialogsProbe), driven through xdotool: the
same buttons, keys and caption buttons give the same answers in both
looks, the error lines start with their severity pictures, the plain
dialogs keep their controls anchored when resized, and the screenshots
are kept under OUTPUT/ui-test/skinned-dialogs (caption buttons, picture
buttons, the scroll bar, the picture bar at 0, 50 and 100 %).

    skinned_dialogs_test.py PROBE_EXE OUTPUT_FOLDER
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import installer_driver as driver  # noqa: E402
import xsession  # noqa: E402

PROBE, OUTPUT = sys.argv[1:3]
del sys.argv[1:3]
PREFIX = os.path.join(OUTPUT, "ui-wineprefix-skin")
SHOTS = os.path.join(OUTPUT, "ui-test", "skinned-dialogs")
CLOSE_ID, MINIMIZE_ID = 0xFF, 0xFE  # the skinned caption buttons


class Probe:
    """One run of the probe; its "control" lines read into rectangles."""

    def __init__(self, session, folder, *arguments):
        self.session = session
        self.process = subprocess.Popen(["wine", PROBE + ".so", folder] + list(arguments), env=session.env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True, bufsize=1)
        self.controls = {}
        self.button_drawn = None
        self.objects = None  # the error dialog's OLE objects

    def line(self):
        text = self.process.stdout.readline()
        if not text:
            raise AssertionError("the probe ended early (exit %s)" % self.process.wait(timeout=60))
        return text.strip()

    def read_rects(self):
        self.controls = {}
        while True:
            text = self.line()
            if text == "ready":
                return self.controls
            words = text.split()
            if words[0] == "objects":
                self.objects = int(words[1])
            elif words[0] == "control":
                self.controls[int(words[1])] = tuple(int(w) for w in words[2:6])
                if words[1:2] == ["1004"]:
                    self.button_drawn = words[6:7] == ["1"]

    def command(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()

    def ask(self, text):
        self.command(text)
        return self.line()

    def centre(self, control):
        x, y, w, h = self.controls[control]
        return x + w // 2, y + h // 2

    def click(self, control):
        x, y = self.centre(control)
        self.session.xdotool("mousemove", str(x - 3), str(y - 2))
        self.session.xdotool("mousemove", str(x), str(y))
        self.session.xdotool("click", "1")

    def hover(self, control):
        x, y = self.centre(control)
        self.session.xdotool("mousemove", str(x - 3), str(y - 2))
        self.session.xdotool("mousemove", str(x), str(y))

    def key(self, *keys):
        x, y = self.centre(0)
        self.session.xdotool("mousemove", str(x), str(y + 40))
        self.session.xdotool("key", *keys)

    def result(self):
        while True:
            text = self.line()
            if text.startswith("result "):
                self.process.wait(timeout=120)
                return int(text.split()[1])

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait(timeout=120)


class SkinnedDialogsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(SHOTS, ignore_errors=True)
        cls.session = driver.Session(PREFIX, SHOTS)
        cls.folder = tempfile.mkdtemp(prefix="skin-probe-", dir=OUTPUT)

    @classmethod
    def tearDownClass(cls):
        cls.session.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def probe(self, *arguments):
        return Probe(self.session, driver.windows_path(self.folder), *arguments)

    def error_answer(self, look, first, second, action, shot=None):
        p = self.probe(look, "error", first, second)
        try:
            controls = p.read_rects()
            if shot:
                self.session.screenshot(shot)
            if action == "first":
                p.click(1004)
            elif action == "second":
                p.click(1005)
            elif action == "close":
                if look == "skinned":
                    p.click(CLOSE_ID)
                else:
                    p.key("alt+F4")
            else:
                p.key(action)
            return p.result(), controls
        finally:
            p.close()

    def test_error_dialog_answers_alike(self):
        cases = [  # labels, what the user does, the answer
            ("{OK}", "-", "first", 1),
            ("{OK}", "-", "Escape", 1),
            ("{OK}", "-", "Return", 1),
            ("{OK}", "-", "close", 1),
            ("{Install}", "{Cancel}", "first", 1),
            ("{Install}", "{Cancel}", "second", 2),
            ("{Install}", "{Cancel}", "Escape", 2),
            ("{OK}", "{RepairButton}", "close", 2),
        ]
        for first, second, action, expected in cases:
            for look in ("plain", "skinned"):
                with self.subTest(look=look, first=first, second=second, action=action):
                    shot = None
                    if action in ("first", "second"):
                        shot = "error-%s-%s-%s" % (look, first.strip("{}"), second.strip("{}-") or "none")
                    answer, controls = self.error_answer(look, first, second, action, shot)
                    self.assertEqual(expected, answer)
                    if look == "skinned":
                        self.assertIn(CLOSE_ID, controls)
                        self.assertNotIn(MINIMIZE_ID, controls)
                        self.assertIn(1100, controls)  # the skinned scroll bar
                        self.assertNotIn(1026, controls)  # the title heads the message area
                        self.assertEqual(second != "-", 1005 in controls)
                        # The first button sits 43 pixels above the bottom, at 321.
                        dx, dy, dw, dh = controls[0]
                        bx, by, bw, bh = controls[1004]
                        self.assertEqual((321, dh - 43), (bx - dx, by - dy))

    def test_error_dialog_severity_pictures(self):
        """Each line with a message starts with its picture, an OLE object
        of the message area: the notice's blue bubble on the first line, an
        error's red circle on the second, a warning's yellow triangle on the
        third, at the lines' starts in both looks."""
        colours = {"information": (30, 80, 170), "error": (220, 40, 35), "warning": (250, 205, 30)}
        for look in ("plain", "skinned"):
            with self.subTest(look=look):
                p = self.probe(look, "error", "{OK}", "-")
                try:
                    controls = p.read_rects()
                    self.assertEqual(14, p.objects)  # the status without a message adds none
                    x, y, w, h = controls[1032]
                    strip = (x, y, 28, h)

                    def first_rows():
                        """The first row of the strip with each colour."""
                        pixels = self.session.region_screen(strip)
                        rows = {}
                        for name, colour in colours.items():
                            for i in range(0, len(pixels) - 2, 3):
                                if all(abs(pixels[i + c] - colour[c]) <= 24 for c in range(3)):
                                    rows[name] = i // 3 // strip[2]
                                    break
                        return rows

                    driver.wait_until(lambda: len(first_rows()) == len(colours),
                                      "the severity pictures at the lines' starts")
                    rows = first_rows()
                    # In the lines' order, all in the area's upper half.
                    self.assertLess(rows["information"], rows["error"])
                    self.assertLess(rows["error"], rows["warning"])
                    self.assertLess(rows["warning"], h // 2)
                    p.key("Escape")
                    self.assertEqual(1, p.result())
                finally:
                    p.close()

    def assert_corner_kept(self, before, after, controls):
        """The controls keep their distances to the window's right and bottom edges."""
        def gaps(rects, control):
            dx, dy, dw, dh = rects[0]
            x, y, w, h = rects[control]
            return dx + dw - (x + w), dy + dh - (y + h), w, h

        for control in controls:
            self.assertEqual(gaps(before, control), gaps(after, control), control)

    def test_error_dialog_resizes(self):
        """Grown, the buttons follow the bottom-right corner, the message area
        takes the change and the title line widens; shrunk, the window stops
        at its minimum width."""
        p = self.probe("plain", "error", "{Install}", "{Cancel}")
        try:
            before = dict(p.read_rects())
            p.command("size 100 60")
            grown = dict(p.read_rects())
            self.assertEqual(before[0][2:], (grown[0][2] - 100, grown[0][3] - 60))
            self.assert_corner_kept(before, grown, (1004, 1005))
            x, y, w, h = before[1032]
            self.assertEqual((x, y, w + 100, h + 60), grown[1032])
            x, y, w, h = before[1026]
            self.assertEqual((x, y, w + 100, h), grown[1026])
            p.command("size -1000 -1000")
            shrunk = dict(p.read_rects())
            self.assertEqual(480, shrunk[0][2])
            self.assertGreater(shrunk[0][3], 150)  # and the caption and frame
            self.assert_corner_kept(before, shrunk, (1004, 1005))
            self.session.screenshot("error-plain-smallest")
            p.key("Escape")
            self.assertEqual(2, p.result())
        finally:
            p.close()

    def test_error_dialog_hover_and_scroll(self):
        p = self.probe("skinned", "error", "{Install}", "{Cancel}")
        try:
            controls = p.read_rects()
            x, y, w, h = controls[1100]
            p.hover(1004)
            self.session.screenshot("error-hover-ok")
            # The scroll bar's lower arrow: the messages move up.
            before = self.session.region_screen((controls[1032][0], controls[1032][1], controls[1032][2], 40))
            for _ in range(3):
                self.session.xdotool("mousemove", str(x + w // 2), str(y + h - 4))
                self.session.xdotool("click", "1")
            self.session.xdotool("mousemove", str(x - 60), str(y + 20))
            area = (controls[1032][0], controls[1032][1], controls[1032][2], 40)
            driver.wait_until(lambda: self.session.region_screen(area) != before, "the messages to scroll")
            self.session.screenshot("error-scrolled")
            p.key("Escape")
            self.assertEqual(2, p.result())
        finally:
            p.close()

    def test_error_scroll_bar_follows_the_wheel_and_the_keys(self):
        """The message area scrolls itself on the wheel and the keys; the
        skinned bar's thumb follows: its tiles change where it left the top
        and where it came to, and come back when the text does."""
        p = self.probe("skinned", "error", "{OK}", "-")
        try:
            controls = p.read_rects()
            bar = controls[1100]
            at_top = self.session.region_screen(bar)
            rows = 6

            def tiles():
                now = self.session.region_screen(bar)
                return [mean for _, _, mean in xsession.tile_means(at_top, now, bar[2], bar[3], 1, rows)]

            def moved_down():
                t = tiles()
                # The thumb's old place at the top and a place in the lower half.
                return t[0] > 2.0 and max(t[rows // 2:]) > 2.0

            # A click gives the message area the keyboard, which the wheel follows.
            x, y = p.centre(1032)
            self.session.xdotool("mousemove", str(x), str(y))
            self.session.xdotool("click", "1")
            self.session.screenshot("error-wheel-top")
            for _ in range(3):
                self.session.xdotool("click", "5")
            driver.wait_until(moved_down, "the thumb to follow the wheel")
            self.session.screenshot("error-wheel-down")
            self.session.xdotool("key", "ctrl+Home")
            driver.wait_until(lambda: max(tiles()) < 1.0, "the thumb back at the top with the text")
            self.session.xdotool("key", "Next", "Next")
            driver.wait_until(moved_down, "the thumb to follow Page Down")
            self.session.screenshot("error-page-down")
            for _ in range(3):
                self.session.xdotool("click", "4")
            driver.wait_until(lambda: max(tiles()) < 1.0, "the thumb back at the top with the wheel")
            p.key("Escape")
            self.assertEqual(1, p.result())
        finally:
            p.close()

    def progress(self, look):
        p = self.probe(look, "progress")
        p.read_rects()
        return p

    def test_progress_dialog_resizes(self):
        """Without the page the dialog only widens: the line and the bar take
        the change, the button stays at the right edge."""
        p = self.progress("plain")
        try:
            before = dict(p.controls)
            p.command("size 120 200")
            after = dict(p.read_rects())
            self.assertEqual((before[0][2] + 120, before[0][3]), after[0][2:])
            self.assert_corner_kept(before, after, (1004,))
            for control in (1022, 1024):
                x, y, w, h = before[control]
                self.assertEqual((x, y, w + 120, h), after[control], control)
            self.session.screenshot("progress-plain-wider")
            p.command("quit")
            self.assertEqual("closed", p.line())
        finally:
            p.close()

    def test_progress_dialog(self):
        for look in ("plain", "skinned"):
            with self.subTest(look=look):
                p = self.progress(look)
                try:
                    controls = p.controls
                    if look == "skinned":
                        self.assertIn(CLOSE_ID, controls)
                        self.assertIn(MINIMIZE_ID, controls)
                        dx, dy, dw, dh = controls[0]
                        self.assertEqual((530, 400), (dw, dh))
                        self.assertEqual((399, dh - 48), (controls[1004][0] - dx, controls[1004][1] - dy))
                        self.assertEqual((9, dh - 85), (controls[1022][0] - dx, controls[1022][1] - dy))
                        self.assertNotIn(1067, controls)
                    p.command("message Copying Data1.kvx")
                    p.read_rects()
                    for percent in (0, 50, 100):
                        p.command("pos %d" % percent)
                        p.read_rects()
                        if look == "skinned":
                            self.session.screenshot("progress-%03d" % percent)
                    # Disabled, the button does nothing; enabled, it cancels.
                    p.command("enable 0")
                    p.read_rects()
                    if look == "skinned":
                        self.session.screenshot("progress-disabled")
                    p.command("cancelled?")
                    self.assertEqual("cancelled 0", p.line())
                    p.command("enable 1")
                    p.read_rects()
                    if look == "skinned":
                        p.click(CLOSE_ID)  # the Close caption button acts as the button
                    else:
                        p.click(1004)
                    driver.wait_until(lambda: p.ask("cancelled?") == "cancelled 1", "the cancel")
                    # OK: its press lets the waiter go on.
                    p.command("ok")
                    p.read_rects()
                    # The skinned button keeps drawing its (now OK) pictures.
                    self.assertEqual(look == "skinned", p.button_drawn)
                    if look == "skinned":
                        p.hover(1004)
                        p.command("rects")
                        p.read_rects()
                        self.session.screenshot("progress-ok")
                    p.click(1004)
                    self.assertEqual("signalled", p.line())
                    # The next install of the run gets a dialog that cancels again.
                    p.command("again")
                    p.read_rects()
                    # The probe loads no localisation: the key stands for its text.
                    self.assertEqual("label <Cancel>", p.ask("label?"))
                    self.assertEqual("cancelled 0", p.ask("cancelled?"))
                    p.click(1004)
                    driver.wait_until(lambda: p.ask("cancelled?") == "cancelled 1", "the second install's cancel")
                    if look == "skinned":
                        p.command("rects")
                        p.read_rects()
                        p.click(MINIMIZE_ID)
                        p.command("rects")
                        p.read_rects()
                        self.session.screenshot("progress-minimized")
                    p.command("quit")
                    self.assertEqual("closed", p.line())
                finally:
                    p.close()


def region_screen(session, box):
    crop = "%dx%d+%d+%d" % (box[2], box[3], box[0], box[1])
    return subprocess.run(["import", "-display", session.display.name, "-window", "root", "-crop", crop, "+repage",
                           "-depth", "8", "rgb:-"], env=session.env, check=True, timeout=60,
                          stdout=subprocess.PIPE).stdout


driver.Session.region_screen = region_screen

if __name__ == "__main__":
    unittest.main(verbosity=2)
