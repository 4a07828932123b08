#!/usr/bin/env python3
"""A page's text field of Installer.exe under Xvfb and Wine, on the way an
install takes it: the sample's options page carries a field bound to the
symbol SaveName, and the install script makes the folder "Saves\\{SaveName}".
What the user types there reaches the symbol when the page's Next acts, the
script is read with it, and the install makes that folder and lists it in
the uninstall data it writes.

    installer_text_field_test.py INSTALLER_EXE SAMPLE_MAKER_EXE OUTPUT_FOLDER

Screenshots stay under OUTPUT_FOLDER/text-field-test.
"""
import os
import shutil
import sys
import unittest
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import installer_driver as d  # noqa: E402

INSTALLER, MAKER, OUTPUT = sys.argv[1:4]
del sys.argv[1:4]
FOLDER = os.path.join(OUTPUT, "text-field-test")
PREFIX = os.path.join(OUTPUT, "text-field-wineprefix")
SAVE_NAME_FIELD = (340, 250, 240, 28)  # page coordinates, as the maker places it


def uninstall_documents():
    """Every uninstall document of the prefix: path -> its root element."""
    found = {}
    for root, _, files in os.walk(os.path.join(PREFIX, "drive_c")):
        for name in files:
            if name == "Uninstall.xml":
                path = os.path.join(root, name)
                found[path] = ElementTree.parse(path).getroot()
    return found


class InstallerTextFieldTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(FOLDER, ignore_errors=True)
        os.makedirs(FOLDER)
        cls.session = d.Session(PREFIX, os.path.join(FOLDER, "screenshots"))

    @classmethod
    def tearDownClass(cls):
        cls.session.stop()

    def test_the_typed_name_reaches_the_install_and_its_uninstall_data(self):
        data = os.path.join(FOLDER, "data")
        os.makedirs(data)
        made = self.session.wine(MAKER, d.windows_path(data), "--compact", "--save-name-field")
        self.assertEqual(made.returncode, 0, made.stdout)
        for path in uninstall_documents():
            os.remove(path)
        # Keys without Shift: xdotool's shifted keys reach Wine's fields unshifted.
        name = "ann's saves %d" % os.getpid()
        target = os.path.join(FOLDER, "Installed Game")
        run = d.InstallerRun(self.session, INSTALLER, data, "typed")
        try:
            run.wait_page("InstallerPage.xml")
            run.click(d.NEXT_BUTTON)
            run.wait_page("MainPage.xml")
            since = len(run.lines())
            run.click(SAVE_NAME_FIELD)
            self.session.xdotool("type", "--window", run.window, "--delay", "20", name)
            # The field holds the whole name once its last key is in.
            run.wait_line("field changed %d" % len(name), since)
            self.session.screenshot("typed")
            run.click(d.NEXT_BUTTON)
            run.wait_page("InstallerInfo.xml")
            run.begin_install(target)
            run.wait_page("InstallCompletePage.xml", limit=600)
            self.session.screenshot("complete")
            run.click(d.FINISH_BUTTON)
            self.assertEqual(run.wait_exit(), 0)
        finally:
            run.kill()
        self.assertTrue(os.path.isdir(os.path.join(target, "Saves", name)), sorted(d.tree(target)))
        folder = d.windows_path(os.path.join(target, "Saves", name)).lower()
        documents = uninstall_documents()
        self.assertEqual(len(documents), 1, sorted(documents))
        listed = [e.get("path", "") for e in next(iter(documents.values())).iter("uninstall_folder")]
        self.assertIn(folder, [p.rstrip("\\").lower() for p in listed])


if __name__ == "__main__":
    unittest.main(verbosity=2)
