#!/usr/bin/env python3
"""MacInstaller's sounds as a person hears them, read from what the Sound
Manager's channels did: under its own Xvfb display, with a HOME of its own
whose asoundrc picks ALSA's device, input through xdotool and screenshots
through ImageMagick's import (kept as PNG under the build folder).

    mac_sound_test.py MACINSTALLER TOME_MAKER OUTPUT_FOLDER

The tome maker writes the sample product with its media page. With ALSA's
null device (its mix kept to the clock) the hover sound is heard whole at its
volume, the media page's music fades in, loops through its channel's
call-back and fades out from where it is when the first page stops it, the
movie's sound goes round its ring segment by segment, and at the exit every
channel is gone before the device closes; a quit right after the looping
music starts ends the program. Without a device the same pages run silent.
The application writes what its channels do into the file that
TESSARIL_SOUND_CHANNELS names, and what the sound core asks of its output
into the one that TESSARIL_SOUND_LOG names, and the pages it paints into the
one that TESSARIL_PAGE_LOG names.
"""
import os
import shutil
import subprocess
import sys
import unittest

import xsession
from xsession import Display

PROGRAM, TOME_MAKER, OUTPUT = (os.path.abspath(a) for a in sys.argv[1:4])
del sys.argv[1:4]
TITLE = "^Tessaril Sample Game Setup$"
MEDIA_BUTTON = (460, 360, 160, 40)
BACK_BUTTON = (40, 410, 160, 40)
EXIT_BUTTON = (250, 410, 160, 40)
SPINNER = (60 + 32, 120 + 32)  # tools/sample/SampleMediaPages.h
SPINNER_COLOURS = [(230, 60, 60), (60, 200, 60), (60, 90, 230), (230, 200, 40)]
MOVIE = (300, 120, 160, 120)
HOVER_FRAMES, MUSIC_FRAMES = 4410, 44100  # 200 ms and 2 s at 22050 Hz
HOVER_VOLUME = 89  # level 35 on the linear scale (35 x 2.56)
# The page's 80, less one for a timed play (79), which a fade-in's last step
# stops one short of: level 78.
MUSIC_FADED_IN = 199
WAIT = 60.0  # seconds for anything the application must do; a hang ends the test
NULL_DEVICE = "pcm.!default {\n  type null\n}\n"
NO_DEVICE = "pcm.!default {\n  type hw\n  card 31\n}\n"  # no such card


def wait_until(condition, what, limit=WAIT):
    return xsession.wait_until(condition, what, limit, step=0.05)


class Channels:
    """The channel layer's record: one list of events per channel, in order."""

    def __init__(self, path):
        self.lines = []
        if os.path.exists(path):
            with open(path) as f:
                self.lines = [line.split() for line in f if line.endswith("\n")]
        self.events = {}
        for words in self.lines:
            if words[0] == "channel":
                self.events.setdefault(words[1], []).append(words[2:])

    def with_frames(self, frames):
        """The channels that were given a buffer of that many frames."""
        return [c for c, events in self.events.items() if ["queue", str(frames)] in events]

    def rings(self):
        """The streamed rings: their call-backs name segments past the first."""
        return [c for c, events in self.events.items()
                if any(e[0] == "callback" and e[1] != "0" for e in events)]

    def volumes(self, channel):
        return [int(e[1]) for e in self.events[channel] if e[0] == "volume" and e[1] == e[2]]


class MacSoundTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = os.path.join(OUTPUT, "mac-sound-test")
        shutil.rmtree(cls.folder, ignore_errors=True)
        cls.tomes = os.path.join(cls.folder, "tomes")
        os.makedirs(cls.tomes)
        made = subprocess.run([TOME_MAKER, cls.tomes, "--media"], timeout=300)
        assert made.returncode == 0, "the tome maker failed"
        cls.display = Display()

    @classmethod
    def tearDownClass(cls):
        cls.display.stop()

    def setUp(self):
        self.processes = []
        self.work = os.path.join(self.folder, self.id().split(".")[-1])
        self.gnustep = xsession.GNUstepHome(self.work, self.display)
        self.home, self.env = self.gnustep.home, self.gnustep.env
        self.record = os.path.join(self.work, "channels.txt")
        self.log = os.path.join(self.work, "sound.log")
        self.dumps = os.path.join(self.work, "page-%s.ppm")

    def tearDown(self):
        for process, errors in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait(timeout=30)
            errors.close()
        self.gnustep.remove()

    # -- helpers -----------------------------------------------------------

    def start(self, asoundrc):
        with open(os.path.join(self.home, ".asoundrc"), "w") as f:
            f.write(asoundrc)
        self.pages = xsession.PageLog(os.path.join(self.work, "pages.log"))
        env = dict(self.env, TESSARIL_SOUND_CHANNELS=self.record, TESSARIL_SOUND_LOG=self.log,
                   TESSARIL_BACKBUFFER_DUMP=self.dumps, TESSARIL_PAGE_LOG=self.pages.path)
        errors = open(os.path.join(self.work, "stderr.txt"), "w+")
        process = subprocess.Popen([PROGRAM, "--tomes=" + self.tomes + "/"], env=env,
                                   stdout=subprocess.DEVNULL, stderr=errors)
        self.processes.append((process, errors))
        window = wait_until(lambda: (self.find_windows(TITLE) or [None])[0], "the main window")
        wait_until(lambda: os.path.exists(self.dumps % "InstallerPage.xml"), "the first page")
        return process, window

    def stderr_text(self):
        errors = self.processes[-1][1]
        errors.flush()
        with open(errors.name) as f:
            return f.read()

    def xdotool(self, *arguments):
        return xsession.xdotool(self.env, *arguments)

    def find_windows(self, name):
        return xsession.find_windows(self.env, name)

    def screenshot(self, window, name):
        """The window as PPM pixels, also kept as PNG for a person to look at."""
        ppm = os.path.join(self.work, name + ".ppm")
        xsession.import_window(self.env, self.display.name, window, (os.path.join(self.work, name + ".png"), ppm))
        return xsession.read_ppm(ppm)

    def hover(self, window, box):
        self.xdotool("mousemove", "--window", window, str(box[0] + box[2] // 2), str(box[1] + box[3] // 2))

    def click(self, window, box):
        # GNUstep takes the first press on a window that lost the pointer for
        # the focusing click a window manager would eat: a harmless wheel-up
        # press takes that part.
        self.xdotool("windowfocus", "--sync", window)
        self.hover(window, box)
        self.xdotool("click", "4")
        self.xdotool("click", "1")

    def wait_exit(self, process):
        try:
            return process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            raise AssertionError("the program did not end")

    def sound_log(self):
        with open(self.log) as f:
            return [line.split()[1:] for line in f]

    def watch_media_page(self, window, name):
        """The animation goes through its frames and the movie moves."""
        width = xsession.read_ppm(self.dumps % "InstallerPage.xml")[0]
        seen, movies = [], set()

        def moving():
            _, _, pixels = self.screenshot(window, "%s-media-%02d" % (name, len(movies)))
            i = (SPINNER[1] * width + SPINNER[0]) * 3
            colour = tuple(pixels[i:i + 3])
            if colour in SPINNER_COLOURS and colour not in seen:
                seen.append(colour)
            rows = [pixels[((MOVIE[1] + y) * width + MOVIE[0]) * 3:][:MOVIE[2] * 3] for y in range(MOVIE[3])]
            movies.add(b"".join(rows))
            return len(seen) >= 3 and len(movies) >= 3

        wait_until(moving, "the animation's frames and the movie's")

    def music_channel(self):
        found = Channels(self.record).with_frames(MUSIC_FRAMES)
        return found[0] if found else None

    # -- tests ---------------------------------------------------------------

    def test_pages_sounds_loop_and_fade_on_the_channels(self):
        process, window = self.start(NULL_DEVICE)
        # The device opens once the window shows, which may be after the
        # first page is drawn.
        opened = wait_until(lambda: Channels(self.record).lines, "the sound device's opening")
        self.assertEqual(opened[0], ["output", "alsa", "default", "null"])
        # The hover sound: heard to its end at volume 35 on both sides.
        self.hover(window, MEDIA_BUTTON)

        def hover_heard():
            channels = Channels(self.record)
            for c in channels.with_frames(HOVER_FRAMES):
                events = channels.events[c]
                if ["volume", str(HOVER_VOLUME), str(HOVER_VOLUME)] in events and ["end"] in events:
                    return events
            return None

        hover = wait_until(hover_heard, "the hover sound to be heard")
        self.assertLess(hover.index(["volume", str(HOVER_VOLUME), str(HOVER_VOLUME)]),
                        hover.index(["start", str(HOVER_FRAMES)]))

        self.click(window, MEDIA_BUTTON)
        wait_until(lambda: os.path.exists(self.dumps % "MediaPage.xml"), "the media page")
        self.watch_media_page(window, "device")

        # The music fades in from silence to the page's volume, and its
        # channel's call-back queues it again after each round.
        def music_looped():
            channels = Channels(self.record)
            c = self.music_channel()
            if c is None:
                return None
            starts = channels.events[c].count(["start", str(MUSIC_FRAMES)])
            return c if starts >= 2 and max(channels.volumes(c)) >= MUSIC_FADED_IN else None

        music = wait_until(music_looped, "the music to fade in and loop")
        # The movie's sound goes round its ring, segment after segment.
        def ring_went_round():
            channels = Channels(self.record)
            for c in channels.rings():
                tags = [int(e[1]) for e in channels.events[c] if e[0] == "callback"]
                segments = max(tags) + 1
                if len(tags) > segments:
                    return c, tags, segments
            return None

        ring, tags, segments = wait_until(ring_went_round, "the movie's ring to go round")
        self.assertEqual(tags, [i % segments for i in range(len(tags))])

        # Back on the first page its sound_stop fades the music out from where
        # it plays (no new round is queued for the fade), then quiets it.
        self.click(window, BACK_BUTTON)

        def music_stopped():
            events = Channels(self.record).events[music]
            first_start = events.index(["start", str(MUSIC_FRAMES)])
            return events if any(e[0] == "quiet" for e in events[first_start:]) else None

        events = wait_until(music_stopped, "the music's fade-out and stop")
        # The movie stops with its page: its ring's channel falls quiet (its
        # first quiet came before its first segment).
        wait_until(lambda: [e[0] for e in Channels(self.record).events[ring]].count("quiet") == 2,
                   "the movie's sound to stop")
        first_start = events.index(["start", str(MUSIC_FRAMES)])
        stop = next(i for i in range(first_start, len(events)) if events[i][0] == "quiet")
        heard = [int(e[1]) for e in events[first_start:stop] if e[0] == "volume"]
        top = heard.index(max(heard))
        self.assertGreaterEqual(heard[top], MUSIC_FADED_IN, heard)
        self.assertGreaterEqual(top, 50, heard)  # the fade-in's steps
        self.assertEqual(heard[:top + 1], sorted(heard[:top + 1]), "the fade-in falls somewhere")
        self.assertEqual(heard[top:], sorted(heard[top:], reverse=True), "the fade-out rises somewhere")
        self.assertGreaterEqual(len(heard) - top, 50, heard)
        self.assertEqual(heard[-1], 0)
        # Every round was queued by the call-back of the one before.
        rounds = [e for e in events[first_start:stop] if e[0] in ("start", "callback")]
        self.assertEqual(rounds[1::2], [["callback", "0"]] * (len(rounds) // 2))

        self.click(window, EXIT_BUTTON)
        self.assertEqual(self.wait_exit(process), 0)
        channels = Channels(self.record)
        self.assertEqual(channels.lines[-1], ["close", "0"])
        for c, events in channels.events.items():
            self.assertEqual(events[-1], ["dispose"], "channel %s" % c)
        self.assertIn(["output", "available", "1"], self.sound_log())

    def test_quit_right_after_the_looping_music_starts_ends(self):
        process, window = self.start(NULL_DEVICE)
        self.click(window, MEDIA_BUTTON)
        wait_until(lambda: self.music_channel() and
                   ["start", str(MUSIC_FRAMES)] in Channels(self.record).events[self.music_channel()],
                   "the music to start")
        # The exit button's hotkey (Escape): the shutdown stops the looping
        # sound within its time limit and the program ends.
        self.xdotool("key", "--window", window, "Escape")
        self.assertEqual(self.wait_exit(process), 0)
        self.assertEqual(Channels(self.record).lines[-1], ["close", "0"])

    def test_without_a_device_the_pages_go_on_silent(self):
        process, window = self.start(NO_DEVICE)
        self.hover(window, MEDIA_BUTTON)
        self.click(window, MEDIA_BUTTON)
        wait_until(lambda: os.path.exists(self.dumps % "MediaPage.xml"), "the media page")
        self.watch_media_page(window, "silent")
        self.click(window, BACK_BUTTON)
        media = self.pages.wait_line("MediaPage.xml", 0, WAIT)
        self.pages.wait_line("InstallerPage.xml", media + 1, WAIT)
        self.click(window, EXIT_BUTTON)
        self.assertEqual(self.wait_exit(process), 0)
        self.assertEqual(Channels(self.record).lines, [["output", "none", "default"]])
        self.assertIn("No sound device", self.stderr_text())
        log = self.sound_log()
        self.assertIn(["output", "available", "0"], log)
        self.assertEqual([l for l in log if l[2:3] == ["create"] and l[1] != "0"], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
