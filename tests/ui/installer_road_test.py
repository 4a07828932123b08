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
and a disk that fills during the install. Screenshots stay under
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

INSTALLER, MAKER, OUTPUT = sys.argv[1:4]
del sys.argv[1:4]
FOLDER = os.path.join(OUTPUT, "road-test")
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

    def start(self, data, *arguments, gate=None, sound=False):
        run = d.InstallerRun(self.session, INSTALLER, data, self.name, arguments, gate=gate, sound=sound)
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
        run.set_folder(dialog, d.windows_path(target))
        self.shot("folder-chosen")
        run.press_ok(dialog)
        d.wait_until(lambda: not self.session.find_windows(d.FOLDER_DIALOG), "the folder dialog to close")

    def answer_sheets_until_page(self, run, page, limit=600):
        """Answers with its first button every error dialog that comes until
        the page shows (the reports of a stopped or failed install)."""
        run.answer_reports_until_page(page, lambda: self.shot("report"), limit)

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
        run.answer_licence(agree=False)
        self.shot("declined")
        # Back on the information page, which still takes clicks.
        time.sleep(1)
        self.assertEqual(self.session.find_windows(d.FOLDER_DIALOG), [])
        self.assertFalse(os.path.exists(target))
        run.click(d.BACK_BUTTON)
        run.wait_page("MainPage.xml")
        run.click(d.EXIT_BUTTON)
        self.assertEqual(run.wait_exit(), 0)
        self.assertFalse(os.path.exists(target))

    def test_invalid_folder_disables_ok_and_says_why(self):
        data = self.sample("--compact")
        target = self.target()
        run = self.start(data)
        run.to_install_page(shots=False)
        run.click(d.INSTALL_BUTTON)
        self.licence(run)
        dialog = run.folder_dialog()
        prompt = d.dialog_box(d.FOLDER_PROMPT)
        valid_prompt = self.session.region(dialog, prompt)
        for bad in ("Z:\\bad|name", "C:", "Z:\\two\\\\backslashes", "relative\\folder"):
            run.set_folder(dialog, bad)
            self.shot("invalid")
            # The message line changed and OK does nothing.
            self.assertNotEqual(self.session.region(dialog, prompt), valid_prompt, bad)
            run.press_ok(dialog)
            time.sleep(0.5)
            self.assertEqual(self.session.find_windows(d.FOLDER_DIALOG), [dialog], bad)
        # A valid folder takes OK again.
        run.set_folder(dialog, d.windows_path(target))
        run.press_ok(dialog)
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
        d.wait_until(lambda: "install held" in run.pages(), "the install held by the question")
        self.session.click_control(confirm, d.ERROR_FIRST)  # Stop
        d.wait_until(lambda: not self.session.find_windows("^" + d.PRODUCT + "$"), "the question to close")
        # The stopped install is undone; its report is answered, the last
        # page ends the program.
        self.answer_sheets_until_page(run, "InstallCompletePage.xml")
        self.shot("stopped")
        # No game to play after a stopped install.
        self.assertFalse(self.session.has_label(run.window, d.PLAY_BUTTON))
        run.click(d.FINISH_BUTTON)
        self.assertEqual(run.wait_exit(), 0)
        self.assertEqual(d.tree(target), before)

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
            self.assertEqual(run.wait_exit(), 0)
            # Only the filler came; the install left nothing behind.
            self.assertIn("filler", d.tree(mount))
            os.remove(filler)
            self.assertEqual(d.tree(mount), before)
        finally:
            subprocess.run(["sh", DISK_SCRIPT, "down", "t", mount], env=env)


if __name__ == "__main__":
    unittest.main(verbosity=2)
