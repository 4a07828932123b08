#!/usr/bin/env python3
"""The insert-disc road of Installer.exe under Xvfb and Wine: the sample's
game archive lies on a second disc, a folder the test maps as a Wine drive
and labels through Wine's mount manager (MapWineDrive), as an inserted
medium appears to running programs. The install asks for
the disc, goes on when the drive appears, and stops without a trace when
the user cancels.

    installer_disc_test.py INSTALLER_EXE SAMPLE_MAKER_EXE MAP_DRIVE_EXE OUTPUT_FOLDER

Screenshots stay under OUTPUT_FOLDER/disc-test.
"""
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import installer_driver as d  # noqa: E402

INSTALLER, MAKER, MAP_DRIVE, OUTPUT = sys.argv[1:5]
del sys.argv[1:5]
FOLDER = os.path.join(OUTPUT, "disc-test")
LABEL = "Tessaril Sample Disc 2"
DISC_DIALOG = "^Insert Disc$"
DISC_CANCEL = (115, 58, 50, 14)


class InstallerDiscTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(FOLDER, ignore_errors=True)
        os.makedirs(FOLDER)
        cls.session = d.Session(os.path.join(OUTPUT, "disc-wineprefix"), os.path.join(FOLDER, "screenshots"))

    @classmethod
    def tearDownClass(cls):
        cls.session.stop()

    def setUp(self):
        self.name = self.id().split(".")[-1]
        self.runs = []
        self.drives = []
        self.labels = {}
        self.work = os.path.join(FOLDER, self.name)
        os.makedirs(self.work)
        # The installer data without the game archive, which goes onto the disc.
        self.data = os.path.join(self.work, "data")
        os.makedirs(self.data)
        made = self.session.wine(MAKER, d.windows_path(self.data), "--compact", "--game-disc", LABEL)
        self.assertEqual(made.returncode, 0, made.stdout)
        self.disc = self.volume("disc", LABEL)
        shutil.move(os.path.join(self.data, "Game.kvx"), os.path.join(self.disc, "Game.kvx"))

    def tearDown(self):
        for run in self.runs:
            run.kill()
        for letter in self.drives:
            self.session.wine(MAP_DRIVE, letter)

    def volume(self, leaf, label):
        folder = os.path.join(self.work, leaf)
        os.makedirs(folder)
        # Wine reads a removable drive's label from this file at its root.
        with open(os.path.join(folder, ".windows-label"), "w") as f:
            f.write(label + "\n")
        self.labels[folder] = label
        return folder

    def map_drive(self, letter, folder):
        self.drives.append(letter)
        mapped = self.session.wine(MAP_DRIVE, letter, os.path.abspath(folder), self.labels[folder])
        self.assertEqual(mapped.returncode, 0, mapped.stdout)

    def shot(self, what):
        return self.session.screenshot(self.name + "-" + what)

    def start_install(self, target):
        run = d.InstallerRun(self.session, INSTALLER, self.data, self.name)
        self.runs.append(run)
        run.to_install_page(shots=False)
        run.begin_install(target)
        return run

    def answer_sheets_until_page(self, run, page, limit=600):
        """Answers with its first button every error dialog that comes until
        the page shows (the reports of a stopped or failed install)."""
        run.answer_reports_until_page(page, lambda: self.shot("report"), limit)

    def test_install_asks_for_the_disc_and_goes_on_when_it_appears(self):
        # A volume of another label with the same file is not the disc.
        other = self.volume("other", "Some Other Disc")
        shutil.copy(os.path.join(self.disc, "Game.kvx"), other)
        self.map_drive("n", other)
        target = os.path.join(self.work, "Installed Game")
        run = self.start_install(target)
        self.session.wait_for_window(DISC_DIALOG)
        self.shot("insert-disc")
        self.map_drive("m", self.disc)
        d.wait_until(lambda: not self.session.find_windows(DISC_DIALOG), "the insert-disc dialog to close")
        run.wait_page("InstallCompletePage.xml", limit=600)
        self.shot("complete")
        run.click(d.FINISH_BUTTON)
        self.assertEqual(run.wait_exit(), 0)
        # The disc was asked for once, and the mapped drive answered (not the
        # other label's volume).
        discs = run.dialog_lines("disc")
        self.assertEqual([w[:3] for w in discs], [["disc", "shown"], ["disc", "ended", "1"]])
        self.assertTrue(discs[1][3].upper().startswith("M:"), discs)
        problems, files, _ = d.verify_install(os.path.join(self.data, "Expected.lst"), target)
        self.assertEqual(problems, [])
        self.assertGreater(files, 0)

    def test_cancelled_disc_request_leaves_the_tree_as_it_was(self):
        target = os.path.join(self.work, "Installed Game")
        os.makedirs(os.path.join(target, "Saves"))
        with open(os.path.join(target, "Notes.txt"), "w") as f:
            f.write("the user's own file\n")
        before = d.tree(target)
        run = self.start_install(target)
        dialog = self.session.wait_for_window(DISC_DIALOG)
        self.shot("insert-disc")
        self.session.click_control(dialog, DISC_CANCEL)
        d.wait_until(lambda: not self.session.find_windows(DISC_DIALOG), "the insert-disc dialog to close")
        run.wait_line("dialog disc ended 0")
        self.assertEqual(run.dialog_lines("disc"), [["disc", "shown"], ["disc", "ended", "0"]])
        self.answer_sheets_until_page(run, "InstallCompletePage.xml")
        self.shot("stopped")
        run.click(d.FINISH_BUTTON)
        self.assertEqual(run.wait_exit(), 2)  # cancelled
        self.assertEqual(d.tree(target), before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
