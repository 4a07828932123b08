#!/usr/bin/env python3
"""The DirectX offer of Installer.exe under Xvfb and Wine: the sample's
install script asks for DirectX 9.0c, the installer data carry a DirectX
folder with a setup library of our own (DSetupStub.cpp: an older DirectX
installed, a licence that is agreed to and the setup's answer from the
environment), and the user takes the offer. The setup's three answers show
as the program must show them: done, the install goes on; done with a
restart needed, the restart prompt follows the install; failed, the error is
reported, nothing is installed and the pages start again.

    installer_directx_test.py INSTALLER_EXE SAMPLE_MAKER_EXE DSETUP_DLL OUTPUT_FOLDER

Screenshots stay under OUTPUT_FOLDER/directx-test.
"""
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import installer_driver as d  # noqa: E402

INSTALLER, MAKER, DSETUP, OUTPUT = sys.argv[1:5]
del sys.argv[1:5]
FOLDER = os.path.join(OUTPUT, "directx-test")
# The DirectX dialog is captioned with the product's name, as the error
# dialog is; it is the narrower of the two.
DIRECTX_WIDTH = 193 * d.DLU_X
DIRECTX_INSTALL = (28, 69, 136, 14)
RESTART_PROMPT = "^Restart Required$"


class InstallerDirectXTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(FOLDER, ignore_errors=True)
        os.makedirs(FOLDER)
        cls.session = d.Session(os.path.join(OUTPUT, "directx-wineprefix"), os.path.join(FOLDER, "screenshots"))
        # One set of installer data for every run: the program only reads it.
        cls.data = os.path.join(FOLDER, "data")
        os.makedirs(cls.data)
        made = cls.session.wine(MAKER, d.windows_path(cls.data), "--compact", "--directx")
        assert made.returncode == 0, made.stdout
        directx = os.path.join(cls.data, "DirectX")
        os.makedirs(directx)
        # The setup program only marks the folder; the library does the work.
        with open(os.path.join(directx, "dxsetup.exe"), "w") as f:
            f.write("marks the DirectX folder\n")
        shutil.copy(DSETUP + ".so", os.path.join(directx, "dsetup.dll"))

    @classmethod
    def tearDownClass(cls):
        cls.session.stop()

    def directx_dialogs(self):
        # A dialog that closes between the listing and the geometry's query
        # has no geometry left: it is not there any more.
        narrow = (DIRECTX_WIDTH + 329 * d.DLU_X) / 2
        return [w for w in self.session.find_windows("^" + d.PRODUCT + "$")
                if self.session.geometry(w).get("WIDTH", narrow) < narrow]

    def directx_dialog(self):
        try:
            return d.wait_until(self.directx_dialogs, "the DirectX dialog")[0]
        except AssertionError:
            self.session.screenshot("timeout-directx")
            raise

    def start(self, name, result):
        """A run whose setup answers `result`; its target and the setup's log."""
        work = os.path.join(FOLDER, name)
        os.makedirs(work)
        log = os.path.join(work, "dsetup.log")
        run = d.InstallerRun(self.session, INSTALLER, self.data, name, extra_env={
            "TESSARIL_DSETUP_VERSION": "9.0", "TESSARIL_DSETUP_RESULT": result,
            "TESSARIL_DSETUP_LOG": d.windows_path(log)})
        return run, os.path.join(work, "Installed Game"), log

    def take_offer(self, run, name):
        """The options page's Next, which loads the install script: its
        check offers DirectX, and the offer is taken."""
        run.wait_page("InstallerPage.xml")
        run.click(d.NEXT_BUTTON)
        run.wait_page("MainPage.xml")
        run.click(d.NEXT_BUTTON)
        dialog = self.directx_dialog()
        self.session.screenshot(name + "-directx")
        self.session.click_control(dialog, DIRECTX_INSTALL)
        d.wait_until(lambda: not self.directx_dialogs(), "the DirectX dialog to close")

    def install(self, run, target):
        """The information page's Install, the licence and the folder."""
        run.wait_page("InstallerInfo.xml")
        run.begin_install(target)

    def setup_calls(self, log):
        with open(log, encoding="utf-8") as f:
            return [line.rstrip("\n") for line in f]

    def test_the_setups_answers_show_as_they_must(self):
        setup = "setup " + d.windows_path(self.data) + "\\DirectX\\ 10018"
        for name, result in (("done", "0"), ("restart", "1"), ("failed", "-3")):
            with self.subTest(result=name):
                run, target, log = self.start(name, result)
                try:
                    self.take_offer(run, name)
                    if name == "failed":
                        self.check_failure(run, name, target)
                    else:
                        self.check_install(run, name, target)
                    # The offer was made once and taken.
                    self.assertEqual(run.dialog_lines("directx"), [["directx", "shown"], ["directx", "ended", "1"]])
                finally:
                    run.kill()
                self.assertEqual(self.setup_calls(log), ["version", "eula window", setup])

    def check_failure(self, run, name, target):
        """The failed setup fails the script's check: the error is reported,
        no install begins and the pages start again."""
        reports = []
        run.answer_reports_until_page("InstallerPage.xml",
                                      lambda: reports.append(self.session.screenshot(name + "-report")))
        self.assertGreater(len(reports), 0, "the failed setup was not reported")
        self.assertEqual(d.tree(target), {})
        # No install began: neither the licence nor the folder was asked for.
        self.assertEqual([w for w in run.dialog_lines() if w[0] in ("licence", "folder")], [])
        self.session.screenshot(name + "-first-page")
        run.click(d.EXIT_BUTTON)
        self.assertEqual(run.wait_exit(), d.xsession.EXIT_FAILED)  # the install failed

    def check_install(self, run, name, target):
        self.install(run, target)
        if name == "restart":
            # The prompt comes once the install is done, before its last page.
            box = self.session.wait_for_window(RESTART_PROMPT, limit=600)
            self.session.screenshot(name + "-prompt")
            self.session.keys(box, "n")
            d.wait_until(lambda: not self.session.find_windows(RESTART_PROMPT), "the restart prompt to close")
        run.wait_page("InstallCompletePage.xml", limit=600)
        self.assertEqual(self.session.find_windows(RESTART_PROMPT), [])
        # The restart was asked once, before the last page, and only when
        # the setup wanted it.
        asked = [["restart", "shown"], ["restart", "ended", "2"]] if name == "restart" else []
        self.assertEqual(run.dialog_lines("restart"), asked)
        self.session.screenshot(name + "-complete")
        problems, files, _ = d.verify_install(os.path.join(self.data, "Expected.lst"), target)
        self.assertEqual(problems, [])
        self.assertGreater(files, 0)
        run.click(d.FINISH_BUTTON)
        self.assertEqual(run.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
