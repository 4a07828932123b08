#!/usr/bin/env python3
"""The main road of Installer.exe under Xvfb and Wine, driven as a person
uses it (installer_driver.py): the sample product's own installer data,
every page and dialog answered by clicks and keys, the result checked on
disk.

    installer_road_test.py INSTALLER_EXE SAMPLE_MAKER_EXE OUTPUT_FOLDER

The attended road (in-window progress, ending with the completion page's
Play button, which starts the installed stand-in of the game; then the
progress-dialog variant),
the automatic install and --destination (their dialogs still come), the
licence declined, a cancel while the files are copied, an invalid folder
a disk that fills during the install, the wait cursor while the install
prepares, the product's page in the progress dialog, and a product too big
for any folder (the chooser over the information page, Install disabled).
Screenshots stay under
OUTPUT_FOLDER/road-test.
"""
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import installer_driver as d  # noqa: E402
import xsession  # noqa: E402

INSTALLER, MAKER, OUTPUT = sys.argv[1:4]
del sys.argv[1:4]
FOLDER = os.path.join(OUTPUT, "road-test")
STOPPED_LINE = (60, 170, 520, 22)  # the completion page's line after a stopped install
DISK_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "core", "FileWin32DiskFull.sh")


class InstallerRoadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(FOLDER, ignore_errors=True)
        os.makedirs(FOLDER)
        cls.session = d.Session(os.path.join(OUTPUT, "road-wineprefix"), os.path.join(FOLDER, "screenshots"))
        cls.samples = {}

    @classmethod
    def tearDownClass(cls):
        cls.session.stop()

    def setUp(self):
        self.name = self.id().split(".")[-1]
        self.runs = []

    def tearDown(self):
        for run in self.runs:
            run.kill()

    # -- helpers -------------------------------------------------------------

    def sample(self, *options):
        """The sample's installer data made with the options (once each)."""
        key = " ".join(options)
        if key not in self.samples:
            folder = os.path.join(FOLDER, "data-" + (key.replace("-", "").replace(" ", "-") or "default"))
            os.makedirs(folder)
            made = self.session.wine(MAKER, d.windows_path(folder), *options)
            self.assertEqual(made.returncode, 0, made.stdout)
            self.samples[key] = folder
        return self.samples[key]

    def start(self, data, *arguments, gate=None, sound=False, extra_env=None):
        run = d.InstallerRun(self.session, INSTALLER, data, self.name, arguments, gate=gate, sound=sound,
                             extra_env=extra_env)
        self.runs.append(run)
        return run

    def shot(self, what):
        return self.session.screenshot(self.name + "-" + what)

    def target(self, leaf="Installed Game"):
        path = os.path.join(FOLDER, self.name, leaf)
        shutil.rmtree(os.path.dirname(path), ignore_errors=True)
        os.makedirs(os.path.dirname(path))
        return path

    def assert_installed(self, data, target):
        problems, files, _ = d.verify_install(os.path.join(data, "Expected.lst"), target)
        self.assertEqual(problems, [])
        self.assertGreater(files, 0)

    def licence(self, run, agree=True):
        if not run.answer_licence(agree):
            self.fail("the licence step has no dialog in this build")

    def choose_folder(self, run, target):
        dialog = run.folder_dialog()
        self.shot("folder")
        since = len(run.lines())
        checked = run.set_folder(dialog, d.windows_path(target))
        self.assertEqual(checked[0], "accepted", checked)
        self.shot("folder-chosen")
        run.press_ok(dialog)
        # The install gets the folder typed.
        run.wait_line("dialog folder ended 1 " + checked[1], since)
        d.wait_until(lambda: not self.session.find_windows(d.FOLDER_DIALOG), "the folder dialog to close")

    def answer_sheets_until_page(self, run, page, limit=600):
        """Answers with its first button every error dialog that comes until
        the page shows (the reports of a stopped or failed install)."""
        run.answer_reports_until_page(page, lambda: self.shot("report"), limit)

    def prompt_drawn(self, dialog, box):
        """The folder dialog's message line once its text is drawn (dark
        pixels on the dialog's face), else None."""
        pixels = self.session.region(dialog, box)
        dark = sum(1 for i in range(0, len(pixels) - 2, 3) if max(pixels[i:i + 3]) < 80)
        return pixels if dark > 30 else None

    def error_dialog(self):
        """The error dialog: its caption is the product's display title."""
        return self.session.wait_for_window("^" + d.PRODUCT + "$")

    # -- tests ---------------------------------------------------------------

    def test_attended_road_with_the_installing_page(self):
        data = self.sample()
        target = self.target()
        gate = os.path.join(FOLDER, self.name, "gate")
        run = self.start(data, gate=gate, sound=True)
        run.to_install_page(shots=False)
        self.shot("information")
        # Where the installing page has its step text the information page
        # has only the backdrop.
        status = (60, 255, 520, 30)
        backdrop = self.session.region(run.window, status)
        before = len(run.sound_lines())
        run.click(d.INSTALL_BUTTON)
        # The begin-install sound plays (volume 40: -794 hundredths of a decibel).
        d.wait_until(lambda: run.played_since(before, -794), "the begin-install sound")
        self.licence(run)
        self.choose_folder(run, target)
        # Held at the first file: the installing page shows its step text.
        d.wait_until(lambda: os.path.exists(gate + ".reached"), "the install to reach the gate")
        run.wait_page("Installing.xml")
        d.wait_until(lambda: self.session.region(run.window, status) != backdrop, "the step text")
        self.shot("installing")
        open(gate + ".open", "w").close()
        run.wait_page("InstallCompletePage.xml", limit=600)
        self.shot("complete")
        self.assertEqual(run.pages(), ["InstallerPage.xml", "MainPage.xml", "InstallerInfo.xml", "Installing.xml",
                                       "InstallCompletePage.xml"])
        self.assert_installed(data, target)
        # The flow's end stays on the completion page (no quit follows it).
        self.assertEqual(run.log.wait_event("install ended", 0, d.WAIT), "install ended")
        # Play starts the game the install recorded, with the page's
        # arguments, and the installer quits; the game notes its start
        # beside itself.
        self.assertTrue(self.session.has_label(run.window, d.PLAY_BUTTON))
        launched = os.path.join(target, "Launched.txt")
        self.assertFalse(os.path.exists(launched))
        run.click(d.PLAY_BUTTON)
        self.assertEqual(run.wait_exit(), 0)
        text = d.wait_until(lambda: os.path.exists(launched) and d.read_text(launched), "the game's start")
        self.assertEqual(text.strip(), "--from-installer")

    def test_attended_road_with_the_progress_dialog(self):
        data = self.sample("--progress-dialog")
        target = self.target()
        run = self.start(data)
        run.to_install_page(shots=False)
        run.click(d.INSTALL_BUTTON)
        self.licence(run)
        self.choose_folder(run, target)
        # The dialog's caption carries the percentage and the product.
        dialog = self.session.wait_for_window("% - " + d.PRODUCT)
        self.shot("progress-dialog")
        # At the end its button reads OK; pressing it puts the dialog away.
        run.wait_page("InstallCompletePage.xml", limit=600)
        self.shot("progress-dialog-done")
        self.assertTrue(self.session.find_windows("^100% - " + d.PRODUCT))
        self.session.keys(dialog, "Return")
        d.wait_until(lambda: not self.session.find_windows("% - " + d.PRODUCT), "the progress dialog to go")
        self.assertNotIn("Installing.xml", run.pages())
        run.click(d.FINISH_BUTTON)
        self.assertEqual(run.wait_exit(), 0)
        self.assert_installed(data, target)
        # The install's progress went to the dialog alone, never to the page.
        self.assertNotIn("Installing.xml", run.pages())
        self.assertEqual(run.dialog_lines("progress"), [["progress", "shown"], ["progress", "ended"]])

    def test_destination_and_automatic_install_still_ask_and_quit_at_the_end(self):
        # Both begin the install as the program starts. The automatic one
        # installs into a registered earlier install when there is one, so it
        # runs in a Wine prefix of its own, where none is.
        cases = [("destination", ()), ("autostart", ("--autostart",))]
        for case, options in cases:
            with self.subTest(case):
                data = self.sample("--compact", *options)
                target = self.target(case)
                saved = self.session
                run = None
                if case == "autostart":
                    self.session = d.Session(os.path.join(FOLDER, self.name, "wineprefix"), saved.shots)
                    self.session.saved = saved.saved  # one numbering of the screenshots
                try:
                    arguments = ("--destination=" + d.windows_path(target),) if case == "destination" else ()
                    run = self.start(data, *arguments)
                    self.licence(run)
                    dialog = run.folder_dialog()
                    self.shot(case + "-folder")
                    if case == "autostart":
                        run.set_folder(dialog, d.windows_path(target))
                    run.press_ok(dialog)
                    # Without a destination the automatic install asks once more.
                    if case == "autostart":
                        d.wait_until(lambda: dialog not in self.session.find_windows(d.FOLDER_DIALOG),
                                     "the first folder dialog to close")
                        again = run.folder_dialog()
                        self.shot(case + "-folder-again")
                        run.press_ok(again)
                    # The program quits by itself once the install stands.
                    self.assertEqual(run.wait_exit(limit=600), 0)
                    self.assertIn("install ended quit", run.lines())
                    self.assert_installed(data, target)
                finally:
                    if run:
                        run.kill()
                    if self.session is not saved:
                        self.session.stop()
                    self.session = saved

    def test_declined_licence_writes_nothing(self):
        data = self.sample("--compact")
        target = self.target()
        run = self.start(data)
        run.to_install_page(shots=False)
        run.click(d.INSTALL_BUTTON)
        self.licence(run, agree=False)  # its answer, 2, is in the log
        self.shot("declined")
        # The flow ended with the licence: the information page takes the
        # next click (a folder dialog, being modal, would hold it) and no
        # folder dialog was asked for before it.
        run.click(d.BACK_BUTTON)
        run.wait_page("MainPage.xml")
        self.assertEqual(run.dialog_lines("folder"), [])
        self.assertFalse(os.path.exists(target))
        run.click(d.EXIT_BUTTON)
        self.assertEqual(run.wait_exit(), xsession.EXIT_DECLINED)
        self.assertFalse(os.path.exists(target))
        # Nor later: the run's only dialog was the licence.
        self.assertEqual(run.dialog_lines(), [["licence", "shown"], ["licence", "ended", "2"]])

    def test_invalid_folder_disables_ok_and_says_why(self):
        data = self.sample("--compact")
        target = self.target()
        run = self.start(data)
        run.to_install_page(shots=False)
        run.click(d.INSTALL_BUTTON)
        self.licence(run)
        dialog = run.folder_dialog()
        prompt = d.dialog_box(d.FOLDER_PROMPT)
        # The dialog has checked the folder it opened with and says so.
        d.wait_until(lambda: run.dialog_lines("folder", "accepted"), "the first folder's check")
        valid_prompt = d.wait_until(lambda: self.prompt_drawn(dialog, prompt), "the folder prompt")
        for bad in ("Z:\\bad|name", "C:", "Z:\\two\\\\backslashes", "relative\\folder"):
            checked = run.set_folder(dialog, bad)
            self.assertEqual(checked[0], "refused", (bad, checked))
            # The dialog that checked it is the first: the OK pressed before
            # the text was typed did nothing.
            self.assertEqual(self.session.find_windows(d.FOLDER_DIALOG), [dialog], bad)
            # The message line says why; OK does nothing.
            d.wait_until(lambda: self.session.region(dialog, prompt) != valid_prompt, "the message for " + bad)
            self.shot("invalid")
            run.press_ok(dialog)
        # A valid folder takes OK again; the dialog's one end is that folder's.
        run.choose_folder(dialog, d.windows_path(target))
        self.assertEqual(run.dialog_lines("folder", "shown"), [["folder", "shown"]])
        self.assertEqual(run.dialog_lines("folder", "ended"),
                         [["folder", "ended", "1", d.windows_path(target) + "\\"]])
        run.wait_page("InstallCompletePage.xml", limit=600)
        run.click(d.FINISH_BUTTON)
        self.assertEqual(run.wait_exit(), 0)
        self.assert_installed(data, target)

    def test_cancel_while_copying_leaves_the_tree_as_it_was(self):
        data = self.sample("--compact")
        target = self.target()
        os.makedirs(target)
        with open(os.path.join(target, "Readme.txt"), "w") as f:
            f.write("the user's own file, which the install would replace\n")
        os.makedirs(os.path.join(target, "Saves"))
        before = d.tree(target)
        gate = os.path.join(FOLDER, self.name, "gate")
        run = self.start(data, gate=gate)
        run.to_install_page(shots=False)
        run.click(d.INSTALL_BUTTON)
        self.licence(run)
        self.choose_folder(run, target)
        # The user's Readme.txt would be replaced: the warning asks first.
        warning = self.error_dialog()
        self.shot("conflict")
        self.session.click_control(warning, d.ERROR_FIRST)  # Install
        # The first file's job holds at the gate: the install is executing.
        d.wait_until(lambda: os.path.exists(gate + ".reached"), "the install to reach the gate")
        run.wait_page("Installing.xml")
        run.click(d.CANCEL_BUTTON)
        confirm = self.error_dialog()
        self.shot("confirm-cancel")
        # The held file goes on while the question is open, but the install
        # stops at its next safe point: it cannot finish behind the question.
        open(gate + ".open", "w").close()
        d.wait_until(lambda: "install held" in run.lines(), "the install held by the question")
        self.session.click_control(confirm, d.ERROR_FIRST)  # Stop
        d.wait_until(lambda: not self.session.find_windows("^" + d.PRODUCT + "$"), "the question to close")
        # The stopped install is undone; its report is answered, the last
        # page ends the program.
        self.answer_sheets_until_page(run, "InstallCompletePage.xml")
        self.shot("stopped")
        # No game to play after a stopped install.
        self.assertFalse(self.session.has_label(run.window, d.PLAY_BUTTON))
        run.click(d.FINISH_BUTTON)
        self.assertEqual(run.wait_exit(), 2)  # cancelled
        self.assertEqual(d.tree(target), before)

    def test_window_close_while_copying_asks_and_stop_undoes_while_resume_finishes(self):
        # Alt+F4 on the installing page asks the cancel button's question and
        # holds the install while it is open; each answer is taken.
        data = self.sample("--compact")
        for answer in ("stop", "resume"):
            with self.subTest(answer):
                target = self.target(answer)
                gate = os.path.join(FOLDER, self.name, "gate-" + answer)
                run = self.start(data, gate=gate)
                try:
                    run.to_install_page(shots=False)
                    run.click(d.INSTALL_BUTTON)
                    self.licence(run)
                    self.choose_folder(run, target)
                    d.wait_until(lambda: os.path.exists(gate + ".reached"), "the install to reach the gate")
                    run.wait_page("Installing.xml")
                    self.session.keys(run.window, "alt+F4")
                    confirm = self.error_dialog()
                    self.shot(answer + "-question")
                    open(gate + ".open", "w").close()
                    d.wait_until(lambda: "install held" in run.lines(), "the install held by the question")
                    self.assertIsNone(run.process.poll())
                    if answer == "stop":
                        self.session.click_control(confirm, d.ERROR_FIRST)
                        self.answer_sheets_until_page(run, "InstallCompletePage.xml")
                        self.shot("stopped")
                        # The page says that the install was stopped; no game to play.
                        self.assertTrue(self.session.has_label(run.window, STOPPED_LINE))
                        self.assertFalse(self.session.has_label(run.window, d.PLAY_BUTTON))
                        run.click(d.FINISH_BUTTON)
                        self.assertEqual(run.wait_exit(), xsession.EXIT_CANCELLED)
                        self.assertFalse(os.path.exists(target) and os.listdir(target), target)
                    else:
                        self.session.click_control(confirm, d.ERROR_SECOND)
                        run.wait_page("InstallCompletePage.xml", limit=600)
                        self.shot("resumed")
                        self.assertFalse(self.session.has_label(run.window, STOPPED_LINE))
                        self.assertTrue(self.session.has_label(run.window, d.PLAY_BUTTON))
                        run.click(d.FINISH_BUTTON)
                        self.assertEqual(run.wait_exit(), 0)
                        self.assert_installed(data, target)
                finally:
                    run.kill()

    def test_a_long_folder_typed_whole_is_where_the_game_goes(self):
        # 200 characters, more than the field once took: the install goes
        # into the folder as typed, not into a cut one.
        data = self.sample("--compact")
        base = self.target("x")
        room = 200 - len(d.windows_path(base))
        target = base[:-1] + "Long Folder " + "n" * (room - len("Long Folder ") + 1)
        self.assertEqual(len(d.windows_path(target)), 200)
        run = self.start(data)
        run.to_install_page(shots=False)
        run.click(d.INSTALL_BUTTON)
        self.licence(run)
        # A path longer than a folder may be is refused, OK disabled, with
        # the folder message; the whole one is taken.
        dialog = run.folder_dialog()
        prompt = d.dialog_box(d.FOLDER_PROMPT)
        valid_prompt = self.session.region(dialog, prompt)
        run.set_folder(dialog, d.windows_path(target) + "\\" + "t" * 70)
        self.shot("too-long")
        self.assertNotEqual(self.session.region(dialog, prompt), valid_prompt)
        run.press_ok(dialog)
        run.set_folder(dialog, d.windows_path(target))
        self.shot("long-folder")
        self.assertEqual(self.session.find_windows(d.FOLDER_DIALOG), [dialog])
        run.press_ok(dialog)
        run.wait_page("InstallCompletePage.xml", limit=600)
        run.click(d.FINISH_BUTTON)
        self.assertEqual(run.wait_exit(), 0)
        self.assert_installed(data, target)
        self.assertEqual(os.listdir(os.path.dirname(target)), [os.path.basename(target)])

    def test_full_disk_shows_the_error_and_loses_nothing(self):
        if os.geteuid() != 0:
            self.skipTest("mounting the small disk needs root")
        data = self.sample("--compact")
        mount = os.path.join(FOLDER, self.name, "disk")
        env = self.session.env
        up = subprocess.run(["sh", DISK_SCRIPT, "up", "t", mount, "16384"], env=env)
        if up.returncode == 6:
            self.skipTest("tmpfs cannot be mounted here")
        self.assertEqual(up.returncode, 0)
        try:
            with open(os.path.join(mount, "Keep.txt"), "w") as f:
                f.write("already on the disk\n")
            before = d.tree(mount)
            gate = os.path.join(FOLDER, self.name, "gate")
            run = self.start(data, gate=gate)
            run.to_install_page(shots=False)
            run.click(d.INSTALL_BUTTON)
            self.licence(run)
            self.choose_folder(run, os.path.join(mount, "Game"))
            d.wait_until(lambda: os.path.exists(gate + ".reached"), "the install to reach the gate")
            # The disk fills while the install holds; then it goes on.
            filler = os.path.join(mount, "filler")
            subprocess.run(["sh", "-c", "cat /dev/zero > '%s'" % filler], check=False,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            open(gate + ".open", "w").close()
            self.error_dialog()
            self.shot("disk-full")
            self.answer_sheets_until_page(run, "InstallCompletePage.xml")
            run.click(d.FINISH_BUTTON)
            self.assertEqual(run.wait_exit(), 1)  # the install failed
            # Only the filler came; the install left nothing behind.
            self.assertIn("filler", d.tree(mount))
            os.remove(filler)
            self.assertEqual(d.tree(mount), before)
        finally:
            subprocess.run(["sh", DISK_SCRIPT, "down", "t", mount], env=env)


    def cursor_over(self, run, x, y):
        """The cursor the X server shows once the pointer rests over the
        page's point (a move there and back, so that the page hears of it)."""
        self.session.xdotool("mousemove", "--window", run.window, str(x + 5), str(y + 5))
        self.session.xdotool("mousemove", "--window", run.window, str(x), str(y))
        return xsession.cursor_image(self.session.display.name)

    def test_wait_cursor_while_the_install_prepares(self):
        data = self.sample("--compact")
        target = self.target()
        gate = os.path.join(FOLDER, self.name, "gate")
        # Held at the install thread's start, before the preflight.
        run = self.start(data, gate=gate, extra_env={"TESSARIL_INSTALL_GATE_AT": "preparing"})
        run.to_install_page(shots=False)
        # Over the information page's backdrop the page's arrow. (Wine takes
        # the system cursors from the X cursor theme, by their X names; a
        # display without the theme has them as pictures without a name.)
        arrow = self.cursor_over(run, 320, 300)
        named = bool(arrow.name)
        if named:
            self.assertEqual(arrow.name, "left_ptr")
        run.click(d.INSTALL_BUTTON)
        self.licence(run)
        self.choose_folder(run, target)
        d.wait_until(lambda: os.path.exists(gate + ".reached"), "the install to reach the gate")
        run.wait_page("Installing.xml")

        def is_wait(c):
            if c == arrow or c.name == "left_ptr":
                return False
            # The theme's watch is animated, and its later frames carry no
            # name: each has its hot spot in its middle, as the picture of
            # the system's own wait cursor has.
            return c.name == "watch" or (c.width > 1 and c.xhot > c.width // 4 and c.yhot > c.height // 4)

        d.wait_until(lambda: is_wait(self.cursor_over(run, 320, 60)), "the wait cursor")
        self.shot("preparing")
        # The pointer resting, the cursor stays a wait one.
        self.assertTrue(is_wait(xsession.cursor_image(self.session.display.name)))
        open(gate + ".open", "w").close()
        run.wait_page("InstallCompletePage.xml", limit=600)
        d.wait_until(lambda: self.cursor_over(run, 320, 300) == arrow, "the arrow after the install")
        run.click(d.FINISH_BUTTON)
        self.assertEqual(run.wait_exit(), 0)
        self.assert_installed(data, target)

    def test_progress_dialog_shows_the_products_page(self):
        data = self.sample("--compact", "--progress-dialog", "--progress-page")
        target = self.target()
        gate = os.path.join(FOLDER, self.name, "gate")
        run = self.start(data, gate=gate)
        run.to_install_page(shots=False)
        run.click(d.INSTALL_BUTTON)
        self.licence(run)
        self.choose_folder(run, target)
        d.wait_until(lambda: os.path.exists(gate + ".reached"), "the install to reach the gate")
        dialog = self.session.wait_for_window("% - " + d.PRODUCT)
        g = self.session.geometry(dialog)

        def page_drawn():
            # The page's red band above the bar, the text below it.
            pixels = self.session.region(dialog, (0, 0, g["WIDTH"], g["HEIGHT"] // 2))
            red = sum(1 for i in range(0, len(pixels) - 2, 3)
                      if pixels[i] > 150 and pixels[i + 1] < 80 and pixels[i + 2] < 80)
            return red > 5000

        d.wait_until(page_drawn, "the product's page in the progress dialog")
        self.shot("progress-page")
        open(gate + ".open", "w").close()
        run.wait_page("InstallCompletePage.xml", limit=600)
        self.session.keys(dialog, "Return")
        d.wait_until(lambda: not self.session.find_windows("% - " + d.PRODUCT), "the progress dialog to go")
        run.click(d.FINISH_BUTTON)
        self.assertEqual(run.wait_exit(), 0)
        self.assert_installed(data, target)

    def test_no_room_opens_the_chooser_over_the_information_page_and_disables_install(self):
        # More than any disk holds: no folder can take the install.
        data = self.sample("--compact", "--required-space", "18000000000000000000")
        run = self.start(data)
        run.wait_page("InstallerPage.xml")
        run.click(d.NEXT_BUTTON)
        run.wait_page("MainPage.xml")
        run.click(d.NEXT_BUTTON)
        # The chooser opens over the information page once it is built.
        dialog = run.folder_dialog()
        run.wait_page("InstallerInfo.xml")
        self.shot("chooser-over-information")
        self.session.click_control(dialog, d.FOLDER_CANCEL)
        d.wait_until(lambda: not self.session.find_windows(d.FOLDER_DIALOG), "the folder dialog to close")
        self.assertEqual(run.pages()[-1], "InstallerInfo.xml")

        def blue(box):
            # Inside the button's round ends, where the backdrop shows.
            pixels = self.session.region(run.window, (box[0] + 24, box[1] + 8, box[2] - 48, box[3] - 16))
            return sum(1 for i in range(0, len(pixels) - 2, 3) if pixels[i + 2] > pixels[i] + 60)

        # Install shows its disabled picture (grey), Back its blue one.
        d.wait_until(lambda: blue(d.BACK_BUTTON) > 800, "the page after the chooser")
        self.shot("install-disabled")
        self.assertLess(blue(d.INSTALL_BUTTON), 50)
        # A click on it starts nothing: the window still takes the next click
        # (a licence dialog would hold it), and no dialog came.
        run.click(d.INSTALL_BUTTON)
        run.click(d.BACK_BUTTON)
        run.wait_page("MainPage.xml")
        self.assertEqual(self.session.find_windows(d.LICENCE_DIALOG), [])
        self.assertEqual(self.session.find_windows(d.FOLDER_DIALOG), [])
        run.click(d.EXIT_BUTTON)
        self.assertEqual(run.wait_exit(), 0)

if __name__ == "__main__":
    unittest.main(verbosity=2)
