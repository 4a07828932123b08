#!/usr/bin/env python3
"""Drives Installer.exe through its pages and dialogs as a person would: an
Xvfb display of its own, a Wine prefix of its own (its server started and
stopped here), clicks and keys through xdotool at the widgets' and
controls' places, screenshots through ImageMagick's import.

Used by the road tests (installer_road_test.py) and the demo:

    installer_driver.py demo INSTALLER_EXE SAMPLE_MAKER_EXE WORK_FOLDER

The program writes the name of every page it paints, and a line for every
dialog it shows and every answer it gets, into the file that
TESSARIL_PAGE_LOG names (Controller/TestHooks.h): that is how the driver
knows which page shows and which dialog waits, and how a test proves that a
dialog did not come (the log holds the event that follows instead). Each
page's back buffer is dumped beside it, so that a page waited for is also
the one on the screen.
"""
import os
import shutil
import subprocess
import sys
import time

import xsession
from xsession import Display, md5_of, windows_path

WAIT = 120.0  # seconds for anything Wine must do; a hang ends the run
TITLE = "Tessaril Sample Game Setup"
FOLDER_DIALOG = "Installation Folder"
LICENCE_DIALOG = "End User License Agreement"
PRODUCT = "Tessaril Sample Game"

# The sample pages' buttons (page coordinates: x, y, width, height).
NEXT_BUTTON = (460, 410, 160, 40)
EXIT_BUTTON = (250, 410, 160, 40)
BACK_BUTTON = (40, 410, 160, 40)
INSTALL_BUTTON = NEXT_BUTTON
CANCEL_BUTTON = EXIT_BUTTON
FINISH_BUTTON = NEXT_BUTTON
PLAY_BUTTON = EXIT_BUTTON  # on the completion page

# Dialog units to pixels for the dialogs' font ("MS Shell Dlg" 8 under Wine).
DLU_X, DLU_Y = 7 / 4.0, 13 / 8.0
# Controls of the dialogs, in dialog units (x, y, width, height).
FOLDER_OK = (76, 237, 96, 14)
FOLDER_CANCEL = (198, 237, 96, 14)
FOLDER_PATH = (7, 30, 225, 14)
FOLDER_RESTORE = (253, 208, 111, 14)
FOLDER_PROMPT = (9, 7, 355, 22)
LICENCE_AGREE = (155, 273, 58, 14)
LICENCE_DISAGREE = (238, 273, 58, 14)
ERROR_FIRST = (265, 139, 57, 14)
ERROR_SECOND = (199, 139, 57, 14)


def wait_until(condition, what, limit=WAIT):
    return xsession.wait_until(condition, what, limit)


def read_text(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def read_expected(path):
    """Expected.lst: size, MD5 and the '\\' path of every file, tab-separated."""
    files = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if not line.strip():
                continue
            size, md5, name = line.rstrip("\n").split("\t")
            files[name.replace("\\", "/")] = (int(size), md5)
    return files


def tree(folder):
    """Every file and folder below the folder: path -> (size, MD5), folders -> None."""
    found = {}
    if not os.path.isdir(folder):
        return found
    for root, folders, files in os.walk(folder):
        for name in folders:
            found[os.path.relpath(os.path.join(root, name), folder)] = None
        for name in files:
            path = os.path.join(root, name)
            found[os.path.relpath(path, folder)] = (os.path.getsize(path), md5_of(path))
    return found


def verify_install(expected_list, folder):
    """The problems of an installed folder against Expected.lst (empty when it
    holds exactly those files, each of its size and MD5, and the install log)."""
    expected = read_expected(expected_list)
    problems = []
    found = {p: v for p, v in tree(folder).items() if v is not None}
    for name, (size, md5) in sorted(expected.items()):
        if name not in found:
            problems.append("missing: " + name)
        elif found[name] != (size, md5):
            problems.append("differs: %s (%d bytes, %s; expected %d, %s)" % (name, found[name][0], found[name][1],
                                                                             size, md5))
    for name in sorted(found):
        if name not in expected and not name.endswith(".html"):
            problems.append("unexpected: " + name)
    return problems, len(expected), sum(size for size, _ in expected.values())


class Session:
    """The display and the Wine prefix of a run; screenshots go to `shots`."""

    def __init__(self, prefix, shots, window_manager=False):
        self.prefix = prefix
        self.shots = shots
        os.makedirs(shots, exist_ok=True)
        self.display = Display()
        self.manager = None
        self.env = dict(os.environ, DISPLAY=self.display.name, WINEPREFIX=prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        self.env.pop("TESSARIL_PAGE_LOG", None)
        self.env.pop("TESSARIL_INSTALL_GATE", None)
        # The server does not start in a prefix whose folder is missing.
        os.makedirs(prefix, exist_ok=True)
        self.quiet("wineserver", "-p")
        subprocess.run(["wine", "wineboot", "-i"], env=self.env, check=False, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300)
        self.saved = []
        if window_manager:
            self.manager = xsession.start_window_manager(self.env, os.path.dirname(os.path.abspath(shots)))

    def quiet(self, *command):
        subprocess.run(list(command), env=self.env, check=False, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        self.quiet("wineserver", "-k")
        self.quiet("wineserver", "-w")
        if self.manager:
            self.manager.terminate()
            self.manager.wait(timeout=30)
        self.display.stop()

    def wine(self, program, *arguments, timeout=600):
        return subprocess.run(["wine", program + ".so"] + list(arguments), env=self.env, timeout=timeout,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def xdotool(self, *arguments):
        return xsession.xdotool(self.env, *arguments)

    def find_windows(self, name):
        return xsession.find_windows(self.env, name)

    def wait_for_window(self, name, limit=WAIT):
        try:
            return wait_until(lambda: self.find_windows(name), "a window named " + repr(name), limit)[0]
        except AssertionError:
            self.screenshot("timeout-" + "".join(c for c in name if c.isalnum()))
            raise

    def geometry(self, window):
        return xsession.geometry(self.env, window)

    def visible_windows(self):
        """The display's visible top-level windows, named or not."""
        return [w for w in self.xdotool("search", "--onlyvisible", "--maxdepth", "1", "--name", "").split() if w]

    def screenshot(self, name):
        """The whole screen as PNG, kept; its path."""
        path = os.path.join(self.shots, "%02d-%s.png" % (len(self.saved) + 1, name))
        subprocess.run(["import", "-display", self.display.name, "-window", "root", path], env=self.env,
                       check=True, timeout=60)
        self.saved.append(path)
        return path

    def region(self, window, box):
        """The pixels of a box of a window (client coordinates) as RGB bytes."""
        g = self.geometry(window)
        crop = "%dx%d+%d+%d" % (box[2], box[3], g["X"] + box[0], g["Y"] + box[1])
        result = subprocess.run(["import", "-display", self.display.name, "-window", "root", "-crop", crop,
                                 "+repage", "-depth", "8", "rgb:-"], env=self.env, check=True, timeout=60,
                                stdout=subprocess.PIPE)
        return result.stdout

    def has_label(self, window, box):
        """Whether a box of a window shows a label: the sample's labels are
        white (light yellow under the pointer), its backdrop and buttons
        never that light."""
        pixels = self.region(window, box)
        light = sum(1 for i in range(0, len(pixels) - 2, 3) if pixels[i] > 230 and pixels[i + 1] > 200)
        return light > 20

    def click_at(self, window, x, y):
        # A move onto the place first, as a hand makes it: the page takes the
        # press on the widget the pointer hovers.
        self.xdotool("mousemove", "--window", window, str(int(x) - 3), str(int(y) - 2))
        time.sleep(0.15)
        self.xdotool("mousemove", "--window", window, str(int(x)), str(int(y)))
        time.sleep(0.15)
        self.xdotool("click", "1")

    def click_box(self, window, box):
        self.click_at(window, box[0] + box[2] // 2, box[1] + box[3] // 2)

    def click_control(self, window, dlu):
        self.click_box(window, dialog_box(dlu))

    def keys(self, window, *keys):
        self.xdotool("windowfocus", window)
        self.xdotool("key", *keys)

    def type_text(self, window, text):
        self.xdotool("windowfocus", window)
        self.xdotool("type", "--delay", "20", text)


def overlap(a, b):
    """Whether two boxes (x, y, width, height) share a pixel."""
    return a[0] < b[0] + b[2] and b[0] < a[0] + a[2] and a[1] < b[1] + b[3] and b[1] < a[1] + a[3]


def dialog_box(dlu):
    return (int(dlu[0] * DLU_X), int(dlu[1] * DLU_Y), int(dlu[2] * DLU_X), int(dlu[3] * DLU_Y))


class InstallerRun:
    """One Installer.exe process on a session."""

    def __init__(self, session, installer, data, name, arguments=(), gate=None, sound=False, extra_env=None,
                 dumps=True):
        self.session = session
        self.page_log = os.path.join(session.shots, name + "-pages.log")
        self.log = xsession.PageLog(self.page_log)
        env = dict(session.env, TESSARIL_PAGE_LOG=windows_path(self.page_log))
        # Each page's last picture, for wait_page's look at the screen (a
        # measurement of the program's own time goes without).
        self.dumps = None
        if dumps:
            self.dumps = os.path.join(session.shots, name + "-page-%s.ppm")
            for page in [f for f in os.listdir(session.shots) if f.startswith(name + "-page-")]:
                os.remove(os.path.join(session.shots, page))
            env["TESSARIL_BACKBUFFER_DUMP"] = windows_path(self.dumps)
        env.update(extra_env or {})
        if gate:
            env["TESSARIL_INSTALL_GATE"] = windows_path(gate)
        # With sound: ALSA's null device in a HOME of the run's own, and the
        # program's requests to the sound device written to the sound log.
        self.sound_log = None
        if sound:
            home = os.path.join(session.shots, name + "-home")
            os.makedirs(home, exist_ok=True)
            with open(os.path.join(home, ".asoundrc"), "w") as f:
                f.write("pcm.!default {\n  type null\n}\n")
            self.sound_log = os.path.join(session.shots, name + "-sound.log")
            env["HOME"] = home
            env["TESSARIL_SOUND_LOG"] = windows_path(self.sound_log)
        # Wine's own messages, for the person reading a failure.
        self.wine_log = open(os.path.join(session.shots, name + "-wine.log"), "w")
        self.process = subprocess.Popen(xsession.wine_program(installer) + ["--tomes=" + windows_path(data) + "\\"]
                                        + list(arguments), env=env, stdout=subprocess.DEVNULL,
                                        stderr=self.wine_log)
        self.window = None

    def sound_lines(self):
        """The sound log's lines as word lists, the time dropped."""
        if not self.sound_log or not os.path.exists(self.sound_log):
            return []
        with open(self.sound_log, encoding="utf-8", errors="replace") as f:
            return [line.split()[1:] for line in f if len(line.split()) > 1]

    def played_since(self, first_line, centibels):
        """Whether a sound buffer made after the log's first_line played at
        the volume and its play cursor moved."""
        lines = self.sound_lines()
        made = [l[1] for l in lines[first_line:] if len(l) > 2 and l[0] == "buffer" and l[2] == "create"]
        for i in made:
            volumes = [l[3] for l in lines if l[:3] == ["buffer", i, "volume"]]
            cursors = {int(l[3]) for l in lines if l[:3] == ["buffer", i, "cursor"] and int(l[3]) > 0}
            if str(centibels) in volumes and ["buffer", i, "play", "0"] in lines and len(cursors) >= 2:
                return True
        return False

    def answer_reports_until_page(self, page, on_report, limit=600):
        """Answers with its first button every error dialog (captioned with
        the product's title) that comes until the page shows; `on_report`
        runs before each answer. Each answer is waited for in the log."""
        answered = set()
        deadline = time.monotonic() + limit

        def next_step():
            if self.open_dialogs("error"):
                return "report"
            pages = self.pages()
            return "page" if pages and pages[-1] == page else None

        while True:
            step = wait_until(next_step, "a report or the page " + page, max(deadline - time.monotonic(), 1))
            if step == "page":
                self.wait_page(page)
                return
            ended = len(self.dialog_lines("error", "ended"))
            window = wait_until(lambda: [w for w in self.session.find_windows("^" + PRODUCT + "$")
                                         if w not in answered], "the report's window")[0]
            on_report()
            self.session.click_control(window, ERROR_FIRST)
            answered.add(window)
            wait_until(lambda: len(self.dialog_lines("error", "ended")) > ended, "the report's answer")

    # -- the page log ------------------------------------------------------

    def lines(self):
        return self.log.lines()

    def pages(self):
        return self.log.pages()

    def dialog_lines(self, name=None, event=None, lines=None):
        return self.log.dialogs(name, event, lines)

    def open_dialogs(self, name):
        return self.log.open_dialogs(name)

    def wait_line(self, line, since=0, limit=WAIT):
        return self.log.wait_line(line, since, limit)

    def wait_page(self, page, limit=WAIT):
        """The page is the last one painted, and the screen shows its last
        picture wherever no other window covers it."""
        wait_until(lambda: self.pages() and self.pages()[-1] == page, "the page " + page, limit)
        if not self.window:
            self.window = self.session.wait_for_window(TITLE)
        if self.dumps:
            wait_until(lambda: self.on_screen(page), "the page " + page + " on the screen", limit)

    def on_screen(self, page):
        """Whether the screen shows the page's last back buffer: tile by tile
        (8 x 6), each within one step per channel, the tiles that another
        window overlaps left out."""
        try:
            width, height, dump = xsession.read_ppm(self.dumps % page)
        except (OSError, AssertionError, IndexError, ValueError):
            return False
        screen = self.session.region(self.window, (0, 0, width, height))
        if len(screen) != len(dump):
            return False
        g = self.session.geometry(self.window)
        covers = []
        for other in self.session.visible_windows():
            if other == self.window:
                continue
            o = self.session.geometry(other)
            if o:
                covers.append((o["X"] - g["X"], o["Y"] - g["Y"], o["WIDTH"], o["HEIGHT"]))
        tile_w, tile_h = width // 8, height // 6
        for tx, ty, mean in xsession.tile_means(screen, dump, width, height):
            box = (tx * tile_w, ty * tile_h, tile_w, tile_h)
            if any(overlap(box, c) for c in covers):
                continue
            if mean >= 1.0:
                return False
        return True

    def click(self, box):
        self.session.click_box(self.window, box)

    def wait_exit(self, limit=WAIT):
        try:
            return self.process.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            self.session.screenshot("no-exit")
            raise AssertionError("the program did not end")

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=30)
        self.wine_log.close()

    # -- the road's steps ------------------------------------------------------

    def to_install_page(self, shots=True):
        """First page, options page, information page."""
        self.wait_page("InstallerPage.xml")
        if shots:
            self.session.screenshot("first-page")
        self.click(NEXT_BUTTON)
        self.wait_page("MainPage.xml")
        if shots:
            self.session.screenshot("options-page")
        self.click(NEXT_BUTTON)
        self.wait_page("InstallerInfo.xml")
        if shots:
            self.session.screenshot("information-page")

    def answer_licence(self, agree=True):
        """The licence: scrolled to its end with the wheel, then Agree (or
        Disagree), the answer waited for in the log. False when this program
        has no licence dialog (its message box is answered)."""
        s = self.session
        found = wait_until(lambda: s.find_windows(LICENCE_DIALOG) or s.find_windows("Tessaril Installer"),
                           "the licence dialog")
        licence = s.find_windows(LICENCE_DIALOG)
        if not licence:
            s.screenshot("licence-not-available")
            s.keys(found[0], "Return")
            return False
        dialog = licence[0]
        since = len(self.lines())  # the answer comes after the window
        g = s.geometry(dialog)
        s.screenshot("licence")
        if agree:
            # The wheel over the text until its end enables Agree: its label
            # turns from grey to black.
            def at_the_end():
                if self.agree_ink(dialog) > 40:
                    return True
                s.xdotool("mousemove", "--window", dialog, str(g["WIDTH"] // 2), str(g["HEIGHT"] // 3))
                s.xdotool("click", "--repeat", "10", "--delay", "10", "5")
                return False

            wait_until(at_the_end, "Agree enabled at the licence's end")
            s.screenshot("licence-read")
        s.click_control(dialog, LICENCE_AGREE if agree else LICENCE_DISAGREE)
        self.wait_line("dialog licence ended %d" % (1 if agree else 2), since)
        wait_until(lambda: not s.find_windows(LICENCE_DIALOG), "the licence dialog to close")
        return True

    def agree_ink(self, dialog):
        """The dark pixels of the licence's Agree label: black text when
        enabled, grey when not."""
        x, y, w, h = dialog_box(LICENCE_AGREE)
        pixels = self.session.region(dialog, (x + 6, y + 5, w - 12, h - 10))
        return sum(1 for i in range(0, len(pixels) - 2, 3) if max(pixels[i:i + 3]) < 80)

    def folder_dialog(self):
        return self.session.wait_for_window(FOLDER_DIALOG)

    def set_folder(self, dialog, path):
        """Types the folder into the dialog's field; the dialog's check of
        the whole text, from the log: ["accepted", PATH] or ["refused",
        CODE, PATH] (the dialog checks the folder with a final '\\')."""
        s = self.session
        since = len(self.lines())
        s.click_control(dialog, FOLDER_PATH)
        s.keys(dialog, "End", "shift+Home", "BackSpace")
        s.type_text(dialog, path)
        checked = path if path.endswith("\\") else path + "\\"

        def check():
            for words in self.dialog_lines("folder", lines=self.lines()[since:]):
                if words[1:] == ["accepted", checked] or (words[1] == "refused" and words[3:] == [checked]):
                    return words[1:]
            return None

        return wait_until(check, "the folder dialog's check of " + repr(checked))

    def press_ok(self, dialog):
        self.session.click_control(dialog, FOLDER_OK)

    def choose_folder(self, dialog, path):
        """The folder typed, taken by the dialog and given to the install:
        the dialog's end in the log carries it."""
        since = len(self.lines())
        checked = self.set_folder(dialog, path)
        if checked[0] != "accepted":
            raise AssertionError("the folder dialog refused %r: %r" % (path, checked))
        self.press_ok(dialog)
        self.wait_line("dialog folder ended 1 " + checked[1], since)

    def begin_install(self, target):
        """The information page's Install, the licence agreed to, the folder
        typed and taken."""
        self.click(INSTALL_BUTTON)
        if not self.answer_licence(True):
            raise AssertionError("the licence step has no dialog in this build")
        self.choose_folder(self.folder_dialog(), windows_path(target))


def run_demo(installer, maker, work):
    """The demo's road: the sample generated, every page and dialog, the files
    verified; prints the summary with the screenshots."""
    work = os.path.abspath(work)
    shutil.rmtree(work, ignore_errors=True)
    data = os.path.join(work, "installer-data")
    target = os.path.join(work, "Installed Game")
    shots = os.path.join(work, "screenshots")
    os.makedirs(data)
    # A window manager as on a user's desktop: the screenshots show the
    # dialogs' title bars.
    session = Session(os.path.join(work, "wineprefix"), shots, window_manager=True)
    try:
        print("=== generating the sample installer data in " + data, flush=True)
        made = session.wine(maker, windows_path(data))
        print(made.stdout.strip(), flush=True)
        if made.returncode != 0:
            print("demo: the sample could not be made", file=sys.stderr)
            return 1
        print("=== running Installer.exe under Wine on display " + session.display.name, flush=True)
        started = time.monotonic()
        # The first file's copy waits at the gate until the installing page
        # is on the screenshot; the rest follows at full speed.
        gate = os.path.join(work, "gate")
        run = InstallerRun(session, installer, data, "demo", gate=gate)
        try:
            run.to_install_page()
            run.click(INSTALL_BUTTON)
            if not run.answer_licence(agree=True):
                print("demo: this build has no licence dialog; the install cannot be agreed to", file=sys.stderr)
                return 1
            dialog = run.folder_dialog()
            session.screenshot("install-folder")
            if run.set_folder(dialog, windows_path(target))[0] != "accepted":
                print("demo: the folder dialog refused the folder", file=sys.stderr)
                return 1
            session.screenshot("install-folder-chosen")
            run.press_ok(dialog)
            wait_until(lambda: os.path.exists(gate + ".reached"), "the install's first file")
            run.wait_page("Installing.xml")
            session.screenshot("installing")
            open(gate + ".open", "w").close()
            run.wait_page("InstallCompletePage.xml", limit=600)
            session.screenshot("complete")
            run.click(FINISH_BUTTON)
            code = run.wait_exit()
        finally:
            run.kill()
        ended = time.monotonic()
        problems, files, size = verify_install(os.path.join(data, "Expected.lst"), target)
        print("=== summary")
        print("  pages:       " + " -> ".join(run.pages()))
        print("  exit code:   %d" % code)
        print("  installed:   %d files, %d bytes in \"%s\"" % (files, size, target))
        print("  time:        %.1f s (the whole road, clicks included)" % (ended - started))
        logs = [n for n in os.listdir(target) if n.endswith(".html")] if os.path.isdir(target) else []
        print("  install log: " + (os.path.join(target, logs[0]) if logs else "(none)"))
        print("  screenshots:")
        for path in session.saved:
            print("    " + path)
        for problem in problems:
            print("  " + problem, file=sys.stderr)
        if problems or code != 0:
            print("demo: FAILED", file=sys.stderr)
            return 1
        print("demo: OK")
        return 0
    finally:
        session.stop()


if __name__ == "__main__":
    if len(sys.argv) != 5 or sys.argv[1] != "demo":
        print("usage: %s demo INSTALLER_EXE SAMPLE_MAKER_EXE WORK_FOLDER" % sys.argv[0], file=sys.stderr)
        sys.exit(2)
    sys.exit(run_demo(sys.argv[2], sys.argv[3], sys.argv[4]))
