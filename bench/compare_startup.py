#!/usr/bin/env python3
"""Time from process start to the first window on screen under Wine:
Installer.exe with the sample page set against the trivial winelib program
bench/win32/EmptyWindow.cpp, side by side, round after round.

    bench/compare_startup.py [WIN32_BUILD_DIR] [ROUNDS] [PEER]    # defaults: build/win32, 9

PEER, when given, is another build's Installer.exe.so (an older commit's,
copied aside): it runs as a fourth side with the same data, and the ratio
of the two installers is printed too.

Both run on one Xvfb display (no window manager) in a Wine prefix of the
benchmark's own, whose server stays up for all rounds (so neither side pays
for Wine's services). A side's time runs from just before its process starts
to the X server's MapNotify of its window, as `xev -root -event
substructure` reports it (line-buffered, read as it comes): no polling
between the two. The program is then closed with Esc and waited for. A
third side runs the empty program after the same Windows libraries
Installer.exe prepares first (EmptyWindow services). The order of the sides
turns every round. Prints every round, then the minimum and median seconds
of each side and the ratios (the goal: ours / empty at most 1.3 by the
medians), with the load average before the first and after the last round.
"""
import os
import queue
import re
import statistics
import subprocess
import sys
import threading
import time

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/win32")
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 9
PEER = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
INSTALLER = os.path.join(BUILD, "Source", "Win32", "Installer", "Installer.exe.so")
EMPTY = os.path.join(BUILD, "bench", "win32", "EmptyWindow.exe.so")
TOME_MAKER = os.path.join(BUILD, "tests", "MakeInstallerTome.exe.so")
FOLDER = os.path.join(BUILD, "startup-bench")
DATA = os.path.join(FOLDER, "data")


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def start_display():
    read_end, write_end = os.pipe()
    process = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0",
                                "1024x768x24"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_end, 16)
        if not chunk:
            sys.exit("Xvfb did not start")
        number += chunk
    os.close(read_end)
    return process, ":" + number.decode().strip()


class MapWatch:
    """The MapNotify events of the root window's children, each with the
    monotonic time its line arrived."""

    def __init__(self, env):
        self.events = queue.Queue()
        self.process = subprocess.Popen(["stdbuf", "-oL", "xev", "-root", "-event", "substructure"], env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        mapping = False
        for line in self.process.stdout:
            now = time.monotonic()
            if line.startswith("MapNotify event"):
                mapping = True
                continue
            found = re.search(r"window (0x[0-9a-f]+), override", line) if mapping else None
            mapping = False
            if found:
                self.events.put((now, int(found.group(1), 16)))

    def stop(self):
        self.process.terminate()
        self.process.wait()


def window_name(env, window):
    result = subprocess.run(["xdotool", "getwindowname", str(window)], env=env, capture_output=True, text=True)
    return result.stdout.strip()


def one_run(env, watch, command, name):
    while not watch.events.empty():
        watch.events.get_nowait()
    begin = time.monotonic()
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = begin + 120
    window = None
    while window is None:
        if time.monotonic() > deadline or process.poll() is not None:
            process.kill()
            sys.exit("no window named %r was mapped" % name)
        try:
            mapped, candidate = watch.events.get(timeout=0.5)
        except queue.Empty:
            continue
        if mapped >= begin and window_name(env, candidate) == name:
            window = candidate
    elapsed = mapped - begin
    subprocess.run(["xdotool", "windowfocus", str(window)], env=env, stderr=subprocess.DEVNULL)
    subprocess.run(["xdotool", "key", "--window", str(window), "Escape"], env=env)
    try:
        process.wait(timeout=60)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    return elapsed


def main():
    for program in (INSTALLER, EMPTY, TOME_MAKER) + ((PEER,) if PEER else ()):
        if not os.path.exists(program):
            sys.exit("missing %s: build the win32 targets Installer, EmptyWindow and MakeInstallerTome" % program)
    os.makedirs(DATA, exist_ok=True)
    xvfb, display = start_display()
    env = dict(os.environ, DISPLAY=display, WINEPREFIX=os.path.join(FOLDER, "wineprefix"), WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=")
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    watch = None
    sides = [
        ("Installer.exe", ["wine", INSTALLER, "--tomes=" + windows_path(DATA) + "\\"], "Tessaril Sample Game Setup"),
        ("EmptyWindow.exe", ["wine", EMPTY], "Empty Window"),
        ("EmptyWindow services", ["wine", EMPTY, "services"], "Empty Window"),
    ]
    if PEER:
        sides.append(("Installer.exe peer", ["wine", PEER, "--tomes=" + windows_path(DATA) + "\\"],
                      "Tessaril Sample Game Setup"))
    times = {label: [] for label, _, _ in sides}
    try:
        # The prefix's folder first: the server does not start without it,
        # and every start would then start one (and Wine's services) anew.
        os.makedirs(env["WINEPREFIX"], exist_ok=True)
        subprocess.run(["wineserver", "-p"], env=env, **quiet)
        subprocess.run(["wine", "wineboot", "-i"], env=env, timeout=300, **quiet)
        subprocess.run(["wine", TOME_MAKER, windows_path(DATA)], env=env, timeout=300, check=True, **quiet)
        watch = MapWatch(env)
        time.sleep(0.5)  # xev has selected the events before the first side starts
        # One untimed run of each: the first start of a program loads its libraries from disk.
        for _, command, name in sides:
            one_run(env, watch, command, name)
        first_load = load()
        for r in range(ROUNDS):
            order = sides[r % len(sides):] + sides[:r % len(sides)]
            line = []
            for label, command, name in order:
                elapsed = one_run(env, watch, command, name)
                times[label].append(elapsed)
                line.append("%s %.3f" % (label, elapsed))
            print("round %d (load %s): %s" % (r + 1, load(), ", ".join(line)), flush=True)
        last_load = load()
    finally:
        if watch:
            watch.stop()
        subprocess.run(["wineserver", "-k"], env=env, **quiet)
        subprocess.run(["wineserver", "-w"], env=env, **quiet)
        xvfb.terminate()
        xvfb.wait()
    ours, empty, services = (times[label] for label, _, _ in sides[:3])
    print("%-22s %10s %10s" % ("first window mapped", "min s", "median s"))
    for label, _, _ in sides:
        print("%-22s %10.3f %10.3f" % (label, min(times[label]), statistics.median(times[label])))
    print("%-22s %10.2f %10.2f   load %s to %s" % ("ratio ours / empty", min(ours) / min(empty),
                                                   statistics.median(ours) / statistics.median(empty), first_load,
                                                   last_load))
    print("%-22s %10.2f %10.2f" % ("ratio ours / services", min(ours) / min(services),
                                   statistics.median(ours) / statistics.median(services)))
    if PEER:
        peer = times["Installer.exe peer"]
        empty_peer = statistics.median(peer) / statistics.median(empty)
        print("%-22s %10.2f %10.2f" % ("ratio peer / empty", min(peer) / min(empty), empty_peer))
        print("%-22s %10.2f %10.2f" % ("ratio ours / peer", min(ours) / min(peer),
                                       statistics.median(ours) / statistics.median(peer)))


if __name__ == "__main__":
    main()
