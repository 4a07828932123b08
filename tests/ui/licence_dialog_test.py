#!/usr/bin/env python3
"""The licence dialog of Installer.exe as a person uses it, with the window
test's set-up (its own Xvfb display, a Wine prefix of its own, xdotool for
input and ImageMagick's import for screenshots kept as PNG):

    licence_dialog_test.py INSTALLER_EXE LICENCE_TOME_MAKER_EXE OUTPUT_FOLDER

The product starts its install at once, so the licence step opens the
dialog over the first page. The long licence keeps Agree disabled until the
wheel has scrolled it to its end, and Agree then leads on to the install
folder; the short one enables Agree without scrolling; Disagree (after a
resize, at the place the layout moved it to) and Esc end the flow with
nothing after it. A licence of 30 levels of unclosed tables is shown at once
as its plain text under the view's note and agreed to at its end as any
other; the links of a licence open only web and mail addresses, through the
browser launch (Wine's winebrowser hands them to xdg-open and xdg-email,
which the test's recorder stands in for). The program writes the dialogs it
shows and their answers into the file that TESSARIL_PAGE_LOG names: a step
that must not follow is proved absent by what came instead.
"""
import os
import shutil
import subprocess
import sys
import unittest

INSTALLER, TOME_MAKER, OUTPUT = sys.argv[1:4]
del sys.argv[1:4]
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# The window test's helpers. It takes its own arguments when it is
# imported: it is handed these, padded for the ones it has beyond them.
_arguments = sys.argv
sys.argv = [_arguments[0], INSTALLER, TOME_MAKER, OUTPUT] + [""] * 8
import installer_window_test as base  # noqa: E402
import xsession  # noqa: E402
sys.argv = _arguments
PREFIX = os.path.join(OUTPUT, "ui-wineprefix")
MAIN_TITLE = "Tessaril Sample Game Setup"
LICENCE_TITLE = "End User License Agreement"
# What follows an accepted licence: the install-folder step (its dialog, or
# the message that stands for it).
NEXT_STEP_TITLES = ("Installation Directory", "Tessaril Installer")
# Dialog 101 in dialog units: its size and the places of its controls.
DIALOG_UNITS = (453, 294)
AGREE = (155, 273, 58, 14)
DISAGREE = (238, 273, 58, 14)
BROWSER = (7, 7, 439, 241)
# The links of the link licence (tests/Support/SampleLicence.h), one a block
# of 30 pixels from the view's top, and the ones a click opens.
LINKS = ("file:///etc/passwd", "javascript:alert(1)", "terms/privacy.html", "https://www.example.com/licence",
         "mailto:legal@example.com")
OPENED = ["https://www.example.com/licence", "mailto:legal@example.com"]
LINK_HEIGHT = 30


class LicenceDialogTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = os.path.join(OUTPUT, "licence-test")
        shutil.rmtree(cls.folder, ignore_errors=True)
        cls.display = base.Display()
        cls.env = dict(os.environ, DISPLAY=cls.display.name, WINEPREFIX=PREFIX, WINEDEBUG="-all",
                       WINEDLLOVERRIDES="mscoree,mshtml=")
        subprocess.run(["wineserver", "-p"], env=cls.env, check=False, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wine", "wineboot", "-i"], env=cls.env, check=False, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300)
        cls.tomes = {}
        for variant in ("long", "short", "deep", "links"):
            data = os.path.join(cls.folder, variant)
            os.makedirs(data)
            made = subprocess.run(["wine", TOME_MAKER + ".so", base.windows_path(data), variant], env=cls.env,
                                  timeout=300)
            assert made.returncode == 0, "the tome maker failed"
            cls.tomes[variant] = data

    @classmethod
    def tearDownClass(cls):
        for step in ("-k", "-w"):
            subprocess.run(["wineserver", step], env=cls.env, check=False, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.display.stop()

    def setUp(self):
        self.processes = []
        self.logs = []
        self.name = self.id().split(".")[-1]

    def tearDown(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait(timeout=30)
        for log in self.logs:
            log.close()

    # -- helpers -----------------------------------------------------------

    def start(self, variant, env=None):
        # What Wine says goes beside the screenshots.
        log = open(os.path.join(self.folder, "%s-%d-stderr.txt" % (self.name, len(self.logs))), "w")
        self.pages = xsession.PageLog(os.path.join(self.folder, "%s-%d-pages.log" % (self.name, len(self.logs))))
        self.logs.append(log)
        env = dict(env or self.env, TESSARIL_PAGE_LOG=base.windows_path(self.pages.path))
        process = subprocess.Popen(["wine", INSTALLER + ".so", "--tomes=" + base.windows_path(self.tomes[variant]) + "\\"],
                                   env=env, stdout=subprocess.DEVNULL, stderr=log)
        self.processes.append(process)
        return process

    def xdotool(self, *arguments):
        return xsession.xdotool(self.env, *arguments)

    def find_windows(self, name):
        return xsession.find_windows(self.env, "^" + name + "$")

    def wait_for_window(self, *names):
        def found():
            for name in names:
                windows = self.find_windows(name)
                if windows:
                    return windows[0]
            return None
        try:
            return base.wait_until(found, "a window named " + " or ".join(map(repr, names)))
        except AssertionError:
            self.screenshot("root", "timeout")
            raise

    def screenshot(self, window, step):
        """The window's part of the screen as PPM pixels, also kept as PNG for a
        person to look at (cut from the root window: after a resize the
        window's own contents are not what the screen shows)."""
        png = os.path.join(self.folder, "%s-%s.png" % (self.name, step))
        ppm = os.path.join(self.folder, "%s-%s.ppm" % (self.name, step))
        if window == "root":
            crop = []
        else:
            g = self.geometry(window)
            crop = ["-crop", "%dx%d+%d+%d" % (g["WIDTH"], g["HEIGHT"], g["X"], g["Y"]), "+repage"]
        # One capture, so that the picture kept is the one the test read.
        subprocess.run(["import", "-display", self.display.name, "-window", "root"] + crop + ["-depth", "8", ppm],
                       env=self.env, check=True, timeout=60)
        subprocess.run(["convert", ppm, png], check=True, timeout=60)
        return base.read_ppm(ppm)

    def geometry(self, window):
        return xsession.geometry(self.env, window)

    def place(self, window, box):
        """A control's rectangle in pixels of the dialog's X window (which is
        its client area: Xvfb runs no window manager), from dialog units, for
        the dialog at its first size."""
        g = self.geometry(window)
        sx, sy = g["WIDTH"] / DIALOG_UNITS[0], g["HEIGHT"] / DIALOG_UNITS[1]
        return (int(box[0] * sx), int(box[1] * sy), int(box[2] * sx), int(box[3] * sy))

    @staticmethod
    def place_scaled(box, sx, sy):
        return (int(box[0] * sx), int(box[1] * sy), int(box[2] * sx), int(box[3] * sy))

    def click(self, window, box):
        x, y, w, h = self.place(window, box)
        self.xdotool("mousemove", "--window", window, str(x + w // 2), str(y + h // 2))
        self.xdotool("click", "1")

    @staticmethod
    def region(image, box):
        width, _, pixels = image
        x0, y0, w, h = box
        return b"".join(pixels[((y * width) + x0) * 3:((y * width) + x0 + w) * 3] for y in range(y0, y0 + h))

    @staticmethod
    def count(image, box, test):
        width, _, pixels = image
        x0, y0, w, h = box
        n = 0
        for y in range(y0, y0 + h):
            for x in range(x0, x0 + w):
                i = (y * width + x) * 3
                n += bool(test(pixels[i], pixels[i + 1], pixels[i + 2]))
        return n

    def agree_label_ink(self, window, step):
        """Dark pixels of the Agree label: black text when enabled, grey when not."""
        x, y, w, h = self.place(window, AGREE)
        inner = (x + 6, y + 5, w - 12, h - 10)
        return self.count(self.screenshot(window, step), inner, lambda r, g, b: max(r, g, b) < 80)

    def assert_licence_text_shown(self, window, step):
        # The document is laid out on a thread of its own: its text shows a
        # moment after the dialog does.
        def shown():
            image = self.screenshot(window, step)
            x, y, w, h = self.place(window, BROWSER)
            view = (x + 4, y + 4, w - 40, h - 8)  # inside the frame, left of the scroll bar
            area = view[2] * view[3]
            white = self.count(image, view, lambda r, g, b: min(r, g, b) > 240)
            ink = self.count(image, view, lambda r, g, b: max(r, g, b) < 120)
            # A white page with text on it: not a black, empty or blank box.
            return white > area // 2 and ink > 400

        base.wait_until(shown, "the licence's text on a white page (%s)" % step)

    def wheel_to_the_end(self, dialog, step):
        x, y, w, h = self.place(dialog, BROWSER)
        self.xdotool("mousemove", "--window", dialog, str(x + w // 2), str(y + h // 2))

        def enabled():
            if self.agree_label_ink(dialog, step) > 40:
                return True
            self.xdotool("click", "--repeat", "50", "--delay", "10", "5")
            return False

        base.wait_until(enabled, "Agree enabled at the licence's end")

    def wait_agree_enabled(self, window, step):
        base.wait_until(lambda: self.agree_label_ink(window, step) > 40, "Agree enabled")

    def accept_and_expect_the_next_step(self, process, dialog):
        self.click(dialog, AGREE)
        base.wait_until(lambda: not self.find_windows(LICENCE_TITLE), "the licence dialog closed")
        following = self.wait_for_window(*NEXT_STEP_TITLES)
        self.screenshot(following, "next-step")
        # Leaving the folder step ends the flow; the program then quits by Esc.
        self.xdotool("windowfocus", following)
        self.xdotool("key", "--window", following, "Escape")
        base.wait_until(lambda: not any(self.find_windows(t) for t in NEXT_STEP_TITLES), "the folder step closed")
        main = self.wait_for_window(MAIN_TITLE)
        self.xdotool("windowfocus", main)
        self.xdotool("key", "--window", main, "Escape")
        self.assertEqual(process.wait(timeout=base.WAIT), xsession.EXIT_CANCELLED)

    # -- tests ---------------------------------------------------------------

    def test_long_licence_enables_agree_only_at_its_end(self):
        process = self.start("long")
        dialog = self.wait_for_window(LICENCE_TITLE)
        self.assert_licence_text_shown(dialog, "opened")
        disabled = self.agree_label_ink(dialog, "agree-disabled")
        self.assertLess(disabled, 10)
        # A few notches are not the end: Agree stays disabled.
        x, y, w, h = self.place(dialog, BROWSER)
        opened = self.screenshot(dialog, "before-the-notches")
        view = (x + 4, y + 4, w - 40, h - 8)
        self.xdotool("mousemove", "--window", dialog, str(x + w // 2), str(y + h // 2))
        self.xdotool("click", "--repeat", "3", "--delay", "50", "5")
        # Once the text has moved, the notches have reached the view.
        base.wait_until(lambda: self.region(self.screenshot(dialog, "scrolled-a-little"), view) !=
                        self.region(opened, view), "the licence to scroll")
        self.assert_licence_text_shown(dialog, "scrolled-a-little")
        self.assertLess(self.agree_label_ink(dialog, "agree-still-disabled"), 10)
        # The wheel down to the end enables it.
        self.xdotool("click", "--repeat", "150", "--delay", "10", "5")
        self.wait_agree_enabled(dialog, "agree-enabled")
        self.assert_licence_text_shown(dialog, "at-the-end")
        self.accept_and_expect_the_next_step(process, dialog)

    def test_short_licence_enables_agree_without_scrolling(self):
        process = self.start("short")
        dialog = self.wait_for_window(LICENCE_TITLE)
        self.wait_agree_enabled(dialog, "agree-enabled")
        self.assert_licence_text_shown(dialog, "opened")
        self.accept_and_expect_the_next_step(process, dialog)

    def test_disagree_and_esc_end_the_flow_before_the_install_folder(self):
        def disagree_after_a_resize(dialog):
            # Larger: the text is laid out again at the new width, and the
            # buttons stay centred and follow the bottom.
            first = self.geometry(dialog)
            sx, sy = first["WIDTH"] / DIALOG_UNITS[0], first["HEIGHT"] / DIALOG_UNITS[1]
            width, height = first["WIDTH"] + 100, first["HEIGHT"] + 100  # still on the screen
            self.xdotool("windowsize", dialog, str(width), str(height))
            base.wait_until(lambda: self.geometry(dialog)["WIDTH"] == width, "the larger dialog")
            x, y, w, h = self.place_scaled(BROWSER, sx, sy)
            # The strip the view gained on its right, between its old and new
            # scroll bars, holds text once the layout has used it.
            strip = (x + w - 24, y + 8, 100, h - 16)
            base.wait_until(lambda: self.count(self.screenshot(dialog, "resized"), strip,
                                               lambda r, g, b: max(r, g, b) < 120) > 50, "text across the wider view")
            centre_x = width / 2 + (DISAGREE[0] + DISAGREE[2] / 2 - DIALOG_UNITS[0] / 2) * sx
            centre_y = height - (DIALOG_UNITS[1] - DISAGREE[1] - DISAGREE[3] / 2) * sy
            self.xdotool("mousemove", "--window", dialog, str(int(centre_x)), str(int(centre_y)))
            self.xdotool("click", "1")

        def escape(dialog):
            self.xdotool("windowfocus", dialog)
            self.xdotool("key", "--window", dialog, "Escape")

        # The dialog's answers: Disagree is the second button, Esc closes it.
        for answer, button in ((disagree_after_a_resize, "2"), (escape, "0")):
            with self.subTest(answer.__name__):
                process = self.start("long")
                dialog = self.wait_for_window(LICENCE_TITLE)
                answer(dialog)
                base.wait_until(lambda: not self.find_windows(LICENCE_TITLE), "the licence dialog closed")
                # Nothing modal follows: the page takes Esc and the program quits.
                main = self.wait_for_window(MAIN_TITLE)
                self.xdotool("windowfocus", main)
                self.xdotool("key", "--window", main, "Escape")
                self.assertEqual(process.wait(timeout=base.WAIT), xsession.EXIT_DECLINED)
                self.assertFalse(any(self.find_windows(t) for t in NEXT_STEP_TITLES))
                # The licence was the run's one dialog, and it was declined.
                self.assertEqual(self.pages.dialogs(), [["licence", "shown"], ["licence", "ended", button]])

    def test_deep_licence_is_shown_as_plain_text_and_agreed_to_at_its_end(self):
        process = self.start("deep")
        dialog = self.wait_for_window(LICENCE_TITLE)
        # Shown while the dialog is there (the layout did not hold it), not blank.
        base.wait_until(lambda: self.count(self.screenshot(dialog, "opened"), self.text_box(dialog),
                                           lambda r, g, b: max(r, g, b) < 120) > 400, "the licence's text")
        self.assert_licence_text_shown(dialog, "opened")
        # Its first line is the note, in grey; the dark text follows.
        image = self.screenshot(dialog, "note")
        x, y, w, h = self.text_box(dialog)
        note = (x, y, w, 22)
        grey = self.count(image, note, lambda r, g, b: 70 <= min(r, g, b) and max(r, g, b) <= 170 and
                          max(r, g, b) - min(r, g, b) < 12)
        self.assertGreater(grey, 60)
        self.assertLess(self.count(image, note, lambda r, g, b: max(r, g, b) < 60), grey // 4)
        # Read as any licence: Agree waits for its end.
        self.assertLess(self.agree_label_ink(dialog, "agree-disabled"), 10)
        self.wheel_to_the_end(dialog, "agree-enabled")
        self.assert_licence_text_shown(dialog, "at-the-end")
        self.accept_and_expect_the_next_step(process, dialog)

    def test_licence_links_open_only_web_and_mail_addresses(self):
        recorder = xsession.BrowserRecorder(self.folder, self.env)
        process = self.start("links", env=recorder.env)
        dialog = self.wait_for_window(LICENCE_TITLE)
        x, y, w, h = self.place(dialog, BROWSER)
        base.wait_until(lambda: self.count(self.screenshot(dialog, "links"), (x + 2, y + 2, 200, LINK_HEIGHT * 5),
                                           lambda r, g, b: b > 150 and r < 80) > 100, "the links drawn")
        # The ones a click must not open first: once the others have been
        # opened, the clicks before them have been handled.
        for number in range(len(LINKS)):
            self.xdotool("mousemove", "--window", dialog, str(x + 30), str(y + LINK_HEIGHT * number + LINK_HEIGHT // 2))
            self.xdotool("click", "1")
        try:
            base.wait_until(lambda: len(recorder.opened()) >= len(OPENED), "the browser launches")
        except AssertionError as timeout:
            # What did come, and the dialog as it stood, for the reader of a failed run.
            self.screenshot(dialog, "launches-missing")
            raise AssertionError("%s; opened %r, dialogs %r" % (timeout, recorder.opened(), self.pages.dialogs()))
        self.assertEqual(sorted(recorder.opened()), sorted(OPENED))
        # The licence is still there: the view went nowhere, and no click
        # ended the dialog.
        self.assertTrue(self.find_windows(LICENCE_TITLE))
        self.assertEqual(self.pages.dialogs(), [["licence", "shown"]])
        self.screenshot(dialog, "after-the-clicks")
        self.xdotool("windowfocus", dialog)
        self.xdotool("key", "--window", dialog, "Escape")
        base.wait_until(lambda: not self.find_windows(LICENCE_TITLE), "the licence dialog closed")
        main = self.wait_for_window(MAIN_TITLE)
        self.xdotool("windowfocus", main)
        self.xdotool("key", "--window", main, "Escape")
        self.assertEqual(process.wait(timeout=base.WAIT), xsession.EXIT_DECLINED)
        self.assertEqual(sorted(recorder.opened()), sorted(OPENED))

    def text_box(self, dialog):
        x, y, w, h = self.place(dialog, BROWSER)
        return (x + 4, y + 4, w - 40, h - 8)


if __name__ == "__main__":
    unittest.main(verbosity=2)
