#!/usr/bin/env python3
"""Installer.exe as a person uses it: under its own Xvfb display, with the
build's Wine prefix, input through xdotool and screenshots through
ImageMagick's import (kept as PNG under the build folder), in a Wine prefix
of its own whose server it starts and stops.

    installer_window_test.py INSTALLER_EXE TOME_MAKER_EXE OUTPUT_FOLDER REPLACEMENT_EXE

The first page is compared region by region with the program's back-buffer
dump; hovering a button swaps its picture; a page link loads the second
page; the exit button quits through the shutdown with exit code 0; a
second instance is refused and the first comes forward (under a window
manager); a folder without
installer data shows the start-up's message and quits.

The media page runs twice, with ALSA's null device (an asoundrc in the run's
HOME) and without any: with the device the hover and page-link sounds play
(their buffers' play cursors move), the music fades in, loops and fades out
when the first page stops it; without it nothing is made and everything else
is the same. Both times successive screenshots show the animation going
through its frames and the movie moving. The program records what it asks
of the sound device in the file that TESSARIL_SOUND_LOG names, the pages it
paints and the dialogs it shows in the one that TESSARIL_PAGE_LOG names.
"""
import os
import shutil
import subprocess
import sys
import unittest

import xsession
from xsession import Display, read_ppm, windows_path

INSTALLER, TOME_MAKER, OUTPUT, REPLACEMENT = sys.argv[1:5]
del sys.argv[1:5]
# A Wine prefix of the window tests' own: the build's prefix has a server
# (and a desktop process) of its own that other tests keep running without a
# display, and windows made there never reach this test's Xvfb.
PREFIX = os.path.join(OUTPUT, "ui-wineprefix")
PAGE_WIDTH, PAGE_HEIGHT = 640, 480  # the sample backdrop's size
NEXT_BUTTON = (460, 410, 160, 40)
MEDIA_BUTTON = (460, 360, 160, 40)
BACK_BUTTON = (40, 410, 160, 40)
SPINNER = (60, 120, 64, 64)  # tools/sample/SampleMediaPages.h
SPINNER_COLOURS = [(230, 60, 60), (60, 200, 60), (60, 90, 230), (230, 200, 40)]
MOVIE = (300, 120, 160, 120)
LEVEL_35 = -910               # the hover sound's volume
EXIT_BUTTON = (250, 410, 160, 40)
CHECK_BOX = (60, 130, 20, 20)
WAIT = 60.0  # seconds for anything Wine must do; a hang ends the test


def wait_until(condition, what, limit=WAIT):
    return xsession.wait_until(condition, what, limit)


class InstallerWindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = os.path.join(OUTPUT, "ui-test")
        shutil.rmtree(cls.folder, ignore_errors=True)
        cls.data = os.path.join(cls.folder, "data")
        cls.empty = os.path.join(cls.folder, "empty")
        os.makedirs(cls.data)
        os.makedirs(cls.empty)
        cls.display = Display()
        cls.env = dict(os.environ, DISPLAY=cls.display.name, WINEPREFIX=PREFIX, WINEDEBUG="-all",
                       WINEDLLOVERRIDES="mscoree,mshtml=")
        # The prefix's Wine server, persistent for the test's runs, ended at the end.
        subprocess.run(["wineserver", "-p"], env=cls.env, check=False, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wine", "wineboot", "-i"], env=cls.env, check=False, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300)
        made = subprocess.run(["wine", TOME_MAKER + ".so", windows_path(cls.data)], env=cls.env, timeout=300)
        assert made.returncode == 0, "the tome maker failed"

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["wineserver", "-k"], env=cls.env, check=False, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=cls.env, check=False, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.display.stop()

    def setUp(self):
        self.processes = []
        self.dump = os.path.join(self.folder, self.id().split(".")[-1] + "-backbuffer.ppm")

    def tearDown(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait(timeout=30)

    # -- helpers -----------------------------------------------------------

    def start(self, tomes, dump=None, options=(), sound_log=None, sound_home=None):
        env = dict(self.env, **getattr(self, "env_extra", {}))
        self.log = xsession.PageLog(os.path.join(self.folder, "%s-%d-pages.log" % (self.id().split(".")[-1],
                                                                                   len(self.processes))))
        env["TESSARIL_PAGE_LOG"] = windows_path(self.log.path)
        if dump:
            env["TESSARIL_BACKBUFFER_DUMP"] = windows_path(dump)
        if sound_log:
            env["TESSARIL_SOUND_LOG"] = windows_path(sound_log)
        if sound_home:
            env["HOME"] = sound_home
        process = subprocess.Popen(xsession.wine_program(INSTALLER) + ["--tomes=" + windows_path(tomes) + "\\"]
                                   + list(options),
                                   env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(process)
        return process

    def xdotool(self, *arguments):
        return xsession.xdotool(self.env, *arguments)

    def find_windows(self, name):
        return xsession.find_windows(self.env, name)

    def wait_for_window(self, name):
        try:
            return wait_until(lambda: self.find_windows(name), "a window named " + repr(name))[0]
        except AssertionError:
            # What the screen showed instead, for the person reading the failure.
            subprocess.run(["import", "-display", self.display.name, "-window", "root",
                            os.path.join(self.folder, self.id().split(".")[-1] + "-timeout.png")], env=self.env,
                           check=False, timeout=60)
            raise

    def start_window_manager(self, managed_window):
        """twm on the test's display, with the server's built-in font (Xvfb
        has no others here); up once it has framed the given window."""
        manager = xsession.start_window_manager(self.env, self.folder)
        self.processes.append(manager)

        def framed():
            self.assertIsNone(manager.poll(), "twm ended")
            tree = subprocess.run(["xwininfo", "-tree", "-id", managed_window], env=self.env, capture_output=True,
                                  text=True, timeout=30).stdout
            return "Parent window id:" in tree and "(the root window)" not in tree.split("Parent window id:")[1]
        wait_until(framed, "the window manager")
        return manager

    def frame(self, window):
        """The child of the root that holds the window (the manager's frame)."""
        current = int(window)
        while True:
            tree = subprocess.run(["xwininfo", "-tree", "-id", str(current)], env=self.env, capture_output=True,
                                  text=True, timeout=30).stdout
            parent = tree.split("Parent window id:")[1].split()[0]
            if "(the root window)" in tree.split("Parent window id:")[1].splitlines()[0]:
                return current
            current = int(parent, 16)

    def stacking(self):
        """The root's children, the top-most first."""
        tree = subprocess.run(["xwininfo", "-root", "-children"], env=self.env, capture_output=True, text=True,
                              timeout=30).stdout
        return [int(line.split()[0], 16) for line in tree.split("children:")[1].splitlines()[1:] if line.strip()]

    def geometry(self, window):
        return xsession.geometry(self.env, window)

    def client_origin(self, window):
        """Where the client area starts in the X window: without a window
        manager the X window is the client area; with Wine's own frame the
        frame is as wide on every side, the caption above."""
        g = self.geometry(window)
        self.assertTrue(g["WIDTH"] >= PAGE_WIDTH and g["HEIGHT"] >= PAGE_HEIGHT, g)
        border = (g["WIDTH"] - PAGE_WIDTH) // 2
        return border, g["HEIGHT"] - PAGE_HEIGHT - border

    def screenshot(self, window, name):
        """The client area as PPM pixels, also kept as PNG for a person to look at."""
        x, y = self.client_origin(window)
        crop = "%dx%d+%d+%d" % (PAGE_WIDTH, PAGE_HEIGHT, x, y)
        png = os.path.join(self.folder, name + ".png")
        ppm = os.path.join(self.folder, name + ".ppm")
        for target in (png, ppm):
            subprocess.run(["import", "-display", self.display.name, "-window", window, "-crop", crop, "+repage",
                            "-depth", "8", target], env=self.env, check=True, timeout=60)
        return read_ppm(ppm)

    def click(self, window, box):
        x, y = self.client_origin(window)
        self.xdotool("mousemove", "--window", window, str(x + box[0] + box[2] // 2), str(y + box[1] + box[3] // 2))
        self.xdotool("click", "1")

    def hover(self, window, box):
        x, y = self.client_origin(window)
        self.xdotool("mousemove", "--window", window, str(x + box[0] + box[2] // 2), str(y + box[1] + box[3] // 2))

    def pixel(self, image, x, y):
        width, _, pixels = image
        i = (y * width + x) * 3
        return tuple(pixels[i:i + 3])

    def assert_matches_dump(self, screen):
        """Region by region: 8 x 6 tiles, each within one step per channel on
        average (the screen is 24-bit, as the back buffer)."""
        dump = wait_until(lambda: os.path.exists(self.dump) and read_ppm(self.dump), "the back-buffer dump")
        self.assertEqual(dump[:2], (PAGE_WIDTH, PAGE_HEIGHT))
        for tx, ty, mean in xsession.tile_means(screen[2], dump[2], PAGE_WIDTH, PAGE_HEIGHT):
            self.assertLess(mean, 1.0, "tile %d,%d differs from the back buffer" % (tx, ty))

    def wait_for_pixel(self, window, name, x, y, condition, what):
        return wait_until(lambda: condition(self.pixel(self.screenshot(window, name), x, y)), what)

    def wait_exit(self, process):
        try:
            return process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            raise AssertionError("the program did not end")

    def read_log(self, path):
        """The sound log's lines as word lists, the time dropped."""
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [line.split()[1:] for line in f if len(line.split()) > 1]

    def region(self, image, box):
        width, _, pixels = image
        rows = []
        for y in range(box[1], box[1] + box[3]):
            start = (y * width + box[0]) * 3
            rows.append(pixels[start:start + box[2] * 3])
        return b"".join(rows)

    def run_media_page(self, with_device):
        """Hovers and follows the media link, watches the page, goes back
        and exits; the sound log's lines."""
        name = "with-device" if with_device else "without-device"
        log = os.path.join(self.folder, name + "-sound.log")
        home = None
        if with_device:
            home = os.path.join(self.folder, "sound-home")
            os.makedirs(home, exist_ok=True)
            with open(os.path.join(home, ".asoundrc"), "w") as f:
                f.write("pcm.!default {\n  type null\n}\n")
        process = self.start(self.data, self.dump, sound_log=log, sound_home=home)
        window = self.wait_for_window("Tessaril Sample Game Setup")
        wait_until(lambda: os.path.exists(self.dump), "the first paint")
        self.hover(window, MEDIA_BUTTON)
        if with_device:
            # The hover sound: a buffer of the hover file at volume 35 whose cursor moves.
            wait_until(lambda: self.hover_cursor_moved(log), "the hover sound's cursor to move")
        self.click(window, MEDIA_BUTTON)

        # The animation goes through its frames, the movie moves.
        spinner = (SPINNER[0] + SPINNER[2] // 2, SPINNER[1] + SPINNER[3] // 2)
        seen = []
        movies = set()

        def watched():
            image = self.screenshot(window, name + "-media-%02d" % len(seen))
            colour = self.pixel(image, *spinner)
            if colour in SPINNER_COLOURS and (not seen or seen[-1] != colour):
                seen.append(colour)
            movies.add(self.region(image, MOVIE))
            return len(set(seen)) >= 3 and len(movies) >= 3

        wait_until(watched, "the animation's frames and the movie's")
        for colour in seen:
            self.assertIn(colour, SPINNER_COLOURS)
        if with_device:
            # The music (2 s, looping) goes round: its cursor comes back to the start.
            wait_until(lambda: self.music_looped(log), "the music to loop")
        self.click(window, BACK_BUTTON)
        if with_device:
            wait_until(lambda: self.music_stopped(log), "the music's fade-out and stop")
        self.click(window, EXIT_BUTTON)
        self.assertEqual(self.wait_exit(process), 0)
        return self.read_log(log)

    def hover_cursor_moved(self, log):
        # The first sound of the run is the hover sound.
        lines = self.read_log(log)
        ids = [l[1] for l in lines if l[0] == "buffer" and l[2] == "create" and l[1] != "0"][:1]
        for i in ids:
            volumes = [l[3] for l in lines if l[:3] == ["buffer", i, "volume"]]
            cursors = [int(l[3]) for l in lines if l[:3] == ["buffer", i, "cursor"]]
            if str(LEVEL_35) in volumes and ["buffer", i, "play", "0"] in lines and \
                    len(set(c for c in cursors if c > 0)) >= 2:
                return True
        return False

    def music(self, log):
        """The looping buffer's id, its volumes and cursors."""
        lines = self.read_log(log)
        ids = [l[1] for l in lines if l[0] == "buffer" and l[2:] == ["play", "1"]]
        if not ids:
            return None, [], [], lines
        i = ids[0]
        volumes = [int(l[3]) for l in lines if l[:3] == ["buffer", i, "volume"]]
        cursors = [int(l[3]) for l in lines if l[:3] == ["buffer", i, "cursor"]]
        return i, volumes, cursors, lines

    def music_looped(self, log):
        _, _, cursors, _ = self.music(log)
        return any(b < a for a, b in zip(cursors, cursors[1:]))

    def music_stopped(self, log):
        i, volumes, _, lines = self.music(log)
        if i is None or ["buffer", i, "stop"] not in lines:
            return False
        return len(volumes) >= 5 and volumes[-1] < volumes[-5]

    # -- tests ---------------------------------------------------------------

    def test_media_page_with_a_sound_device(self):
        lines = self.run_media_page(True)
        self.assertIn(["output", "available", "1"], lines)
        _, volumes, cursors, _ = self.music(os.path.join(self.folder, "with-device-sound.log"))
        # The fade-in rises from silence to the page's volume (80: level 79).
        self.assertEqual(volumes[0], -10000)
        top = volumes.index(max(volumes))
        self.assertGreaterEqual(top, 5, volumes)
        self.assertEqual(volumes[:top + 1], sorted(volumes[:top + 1]))
        self.assertGreater(max(volumes), -300)
        # The fade-out after the first page's stop falls from there.
        falling = volumes[top:]
        self.assertGreaterEqual(len(falling), 5, volumes)
        self.assertEqual(falling, sorted(falling, reverse=True))
        self.assertGreaterEqual(len(set(cursors)), 5)
        # The movie's sound plays through a ring of its own, whose cursor moves.
        rings = [l[1] for l in lines if l[0] == "stream" and l[2] == "create" and l[1] != "0"]
        self.assertTrue(rings)
        self.assertGreaterEqual(len({l[3] for l in lines if l[:3] == ["stream", rings[0], "cursor"]}), 3)

    def test_media_page_without_a_sound_device(self):
        lines = self.run_media_page(False)
        self.assertIn(["output", "available", "0"], lines)
        made = [l for l in lines if l[2:3] == ["create"] and l[1] != "0"]
        self.assertEqual(made, [])

    def test_damaged_music_is_left_out_and_the_media_page_shows(self):
        # The media page's music does not decode: the installer starts, the
        # page shows its pictures and movie without the music, and the
        # installer errors log names the sound.
        data = os.path.join(self.folder, "damaged-music")
        os.makedirs(data)
        made = subprocess.run(["wine", TOME_MAKER + ".so", windows_path(data), "--damaged-music"], env=self.env,
                              timeout=300)
        self.assertEqual(made.returncode, 0, "the tome maker failed")
        log = os.path.join(self.folder, "damaged-music-sound.log")
        home = os.path.join(self.folder, "sound-home")
        os.makedirs(home, exist_ok=True)
        with open(os.path.join(home, ".asoundrc"), "w") as f:
            f.write("pcm.!default {\n  type null\n}\n")
        process = self.start(data, self.dump, sound_log=log, sound_home=home)
        window = self.wait_for_window("Tessaril Sample Game Setup")
        wait_until(lambda: os.path.exists(self.dump), "the first paint")
        self.click(window, MEDIA_BUTTON)
        movies = set()

        def moving():
            movies.add(self.region(self.screenshot(window, "damaged-music-media-%02d" % len(movies)), MOVIE))
            return len(movies) >= 3

        wait_until(moving, "the movie on the media page")
        self.assertEqual(self.find_windows("unable to start up"), [])
        self.assertEqual(self.music(log)[0], None)  # no looping buffer: the music was left out
        self.click(window, BACK_BUTTON)
        self.click(window, EXIT_BUTTON)
        self.assertEqual(self.wait_exit(process), 0)
        logs = [os.path.join(root, "InstallerErrors.log") for root, _, names in os.walk(os.path.join(PREFIX, "drive_c"))
                if "InstallerErrors.log" in names]
        text = "".join(open(path, errors="replace").read() for path in logs)
        self.assertIn("Left out the damaged sound", text)
        self.assertIn("Music.ogg", text)

    def test_first_page_hover_page_link_and_exit(self):
        process = self.start(self.data, self.dump)
        window = self.wait_for_window("Tessaril Sample Game Setup")
        # The window takes the backdrop's size (not the 640 x 480 default: the
        # client area is measured from the picture the page names).
        g = self.geometry(window)
        self.assertEqual((g["WIDTH"], g["HEIGHT"]), (PAGE_WIDTH, PAGE_HEIGHT))
        # The first page, as the back buffer holds it.
        wait_until(lambda: os.path.exists(self.dump), "the first paint")
        screen = self.screenshot(window, "first-page")
        self.assert_matches_dump(screen)
        # Not a black window: the backdrop's gradient and the button are there.
        self.assertNotEqual(self.pixel(screen, 20, 20), (0, 0, 0))
        plain = self.pixel(screen, NEXT_BUTTON[0] + 10, NEXT_BUTTON[1] + 20)

        # Hovering the Next button swaps its picture for the lighter one.
        self.hover(window, NEXT_BUTTON)
        over = self.wait_for_pixel(window, "next-hovered", NEXT_BUTTON[0] + 10, NEXT_BUTTON[1] + 20,
                                   lambda p: p != plain and p[2] > plain[2], "the hover picture")
        self.assertTrue(over)

        # The page link loads the second page: its check box is drawn.
        self.click(window, NEXT_BUTTON)
        self.wait_for_pixel(window, "second-page", CHECK_BOX[0] + 10, CHECK_BOX[1] + 10,
                            lambda p: abs(p[0] - p[1]) < 20 and p[0] > 150, "the second page's check box")
        self.assert_matches_dump(self.screenshot(window, "second-page"))

        # The exit button quits through the shutdown.
        self.click(window, EXIT_BUTTON)
        self.assertEqual(self.wait_exit(process), 0)
        self.assertEqual(self.find_windows("Tessaril Sample Game Setup"), [])

    def test_text_fields_reach_the_login_and_the_page_launches_the_game(self):
        # The installed game: a batch file that writes its arguments beside itself.
        game = os.path.join(self.folder, "game")
        os.makedirs(game, exist_ok=True)
        launched = os.path.join(game, "launched.txt")
        with open(os.path.join(game, "Game.bat"), "w") as f:
            f.write('@echo off\r\necho %* > "%~dp0launched.txt"\r\n')
        subprocess.run(["wine", "reg", "add", "HKCU\\Software\\Tessaril Entertainment\\Sample Game", "/v", "Path",
                        "/d", windows_path(os.path.join(game, "Game.bat")), "/f"], env=self.env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        process = self.start(self.data, self.dump, ["--xml=LoginPage.xml"])
        window = self.wait_for_window("Tessaril Login Test")
        wait_until(lambda: os.path.exists(self.dump), "the first paint")
        name_field, password_field = (60, 120, 300, 28), (60, 170, 300, 28)
        login = NEXT_BUTTON

        def type_into(box, text):
            since = len(self.log.lines())
            self.click(window, box)
            self.xdotool("type", "--window", window, "--delay", "20", text)
            # The field holds the whole text once its last key is in.
            self.log.wait_line("field changed %d" % len(text), since, WAIT)

        # The login goes on only when both fields reached their symbols.
        type_into(name_field, "Ann")
        type_into(password_field, "s3cret")
        # The fields are windows of their own above the page: the whole screen.
        subprocess.run(["import", "-display", self.display.name, "-window", "root",
                        os.path.join(self.folder, "login-page.png")], env=self.env, check=False, timeout=60)
        self.click(window, login)
        self.wait_for_pixel(window, "play-page", CHECK_BOX[0] + 10, CHECK_BOX[1] + 10,
                            lambda p: abs(p[0] - p[1]) < 20 and p[0] > 150, "the page after the login")
        # The game starts with the page's arguments and the installer quits.
        self.click(window, NEXT_BUTTON)
        self.assertEqual(self.wait_exit(process), 0)
        text = wait_until(lambda: os.path.exists(launched) and open(launched, errors="replace").read(),
                          "the game's start")
        self.assertEqual(text.strip(), "--from-installer \"--level 2\"")

    def test_a_planted_replacement_installer_does_not_run(self):
        # A newer installer of this product where the replacement belongs,
        # but in folders that the user wrote: it is ignored and logged.
        root = os.path.join(PREFIX, "drive_c", "ProgramData", "Tessaril Entertainment", "InstallerReplacements")
        folder = os.path.join(root, "TESSARIL-SAMPLE", "enUS", "1.0.0.0")
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(folder)
        shutil.copy(REPLACEMENT, os.path.join(folder, "Installer.exe"))
        record = os.path.join(self.folder, "replacement-ran.txt")
        self.env_extra = {"TESSARIL_REPLACEMENT_RECORD": windows_path(record)}
        process = self.start(self.data)
        window = self.wait_for_window("Tessaril Sample Game Setup")
        with open(os.path.join(root, "InstallerReplacement.log"), errors="replace") as f:
            log = f.read()
        self.assertIn("Ignored replacement installer at", log)
        self.assertIn("can be written by other users", log)
        # The start-up's own lines follow.
        self.assertIn("TryDownloadableReplacement\nLoading InstallerPage.xml start.\n", log)
        self.xdotool("windowfocus", window)
        self.xdotool("key", "--window", window, "Escape")
        self.assertEqual(self.wait_exit(process), 0)
        self.assertFalse(os.path.exists(record))
        shutil.rmtree(root, ignore_errors=True)

    def test_second_instance_is_refused_and_the_first_comes_forward(self):
        # Which window is in front is a window manager's matter: this case
        # runs one (and runs last, so that the other cases see the bare display).
        other = subprocess.Popen(["xmessage", "-name", "other", "-geometry", "300x200+100+100", "another program"],
                                 env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(other)
        other_window = self.wait_for_window("other")
        manager = self.start_window_manager(other_window)
        first = self.start(self.data)
        window = self.wait_for_window("Tessaril Sample Game Setup")
        # The user minimises the first and works in another program.
        self.xdotool("windowminimize", "--sync", window)
        wait_until(lambda: not self.find_windows("Tessaril Sample Game Setup"), "the minimised first instance")
        self.xdotool("windowraise", other_window)
        self.xdotool("windowfocus", "--sync", other_window)
        wait_until(lambda: self.stacking().index(self.frame(other_window)) == 0, "the other program in front")

        second = self.start(self.data)
        self.assertEqual(self.wait_exit(second), 0)
        # The second ended through the start-up's refusal with no window of
        # its own; the first is running, shown again and in front of the other.
        self.assertIsNone(first.poll())
        self.assertEqual(wait_until(lambda: self.find_windows("Tessaril Sample Game Setup"), "the first again"),
                         [window])
        wait_until(lambda: self.stacking().index(self.frame(window)) < self.stacking().index(self.frame(other_window)),
                   "the first instance in front of the other program")
        subprocess.run(["import", "-display", self.display.name, "-window", "root",
                        os.path.join(self.folder, "first-forward.png")], env=self.env, check=False, timeout=60)
        self.xdotool("windowfocus", window)
        self.xdotool("key", "--window", window, "Escape")
        self.assertEqual(self.wait_exit(first), 0)
        manager.terminate()
        manager.wait(timeout=30)

    def test_folder_without_installer_data_shows_the_message_and_quits(self):
        process = self.start(self.empty)
        box = self.wait_for_window("Sorry, the installer was unable to start up.")
        subprocess.run(["import", "-display", self.display.name, "-window", box,
                        os.path.join(self.folder, "no-data.png")], env=self.env, check=True, timeout=60)
        self.assertEqual(self.find_windows("Tessaril Sample Game Setup"), [])
        self.xdotool("windowfocus", box)
        self.xdotool("key", "--window", box, "Return")
        self.assertEqual(self.wait_exit(process), xsession.EXIT_STARTUP_FAILED)
        # The message was all: no page was painted, no other dialog came.
        self.assertEqual(self.log.lines(), ["dialog error shown", "dialog error ended 1"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
