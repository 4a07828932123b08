#!/usr/bin/env python3
"""Time from process start to the first window on screen under Wine:
Installer.exe with the sample page set against the trivial winelib program
bench/win32/EmptyWindow.cpp, side by side, round after round.

    bench/compare_startup.py [WIN32_BUILD_DIR] [ROUNDS]    # defaults: build/win32, 7

Both run on one Xvfb display in a Wine prefix of the benchmark's own, whose
server stays up for all rounds (so neither side pays for Wine's services).
A round starts each program and polls every 5 ms (xdotool) until its window
is mapped; the program is then closed with Esc and waited for. A third
line runs the empty program after the same Windows libraries Installer.exe
prepares first (EmptyWindow services). Prints the minimum and median
seconds of each and the ratios (the goal: ours / empty at most 1.5).
"""
import os
import statistics
import subprocess
import sys
import time

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/win32")
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 7
INSTALLER = os.path.join(BUILD, "Source", "Win32", "Installer", "Installer.exe.so")
EMPTY = os.path.join(BUILD, "bench", "win32", "EmptyWindow.exe.so")
TOME_MAKER = os.path.join(BUILD, "tests", "MakeInstallerTome.exe.so")
FOLDER = os.path.join(BUILD, "startup-bench")
DATA = os.path.join(FOLDER, "data")


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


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


def visible(env, name):
    result = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name], env=env, capture_output=True,
                            text=True)
    return result.stdout.split()


def one_run(env, command, name):
    begin = time.monotonic()
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = begin + 120
    windows = []
    while not windows:
        if time.monotonic() > deadline or process.poll() is not None:
            process.kill()
            sys.exit("no window named %r appeared" % name)
        windows = visible(env, name)
        if not windows:
            time.sleep(0.005)
    elapsed = time.monotonic() - begin
    subprocess.run(["xdotool", "windowfocus", windows[0]], env=env)
    subprocess.run(["xdotool", "key", "--window", windows[0], "Escape"], env=env)
    try:
        process.wait(timeout=60)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    return elapsed


def main():
    for program in (INSTALLER, EMPTY, TOME_MAKER):
        if not os.path.exists(program):
            sys.exit("missing %s: build the win32 targets Installer, EmptyWindow and MakeInstallerTome" % program)
    os.makedirs(DATA, exist_ok=True)
    xvfb, display = start_display()
    env = dict(os.environ, DISPLAY=display, WINEPREFIX=os.path.join(FOLDER, "wineprefix"), WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=")
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        subprocess.run(["wineserver", "-p"], env=env, **quiet)
        subprocess.run(["wine", "wineboot", "-i"], env=env, timeout=300, **quiet)
        subprocess.run(["wine", TOME_MAKER, windows_path(DATA)], env=env, timeout=300, check=True, **quiet)
        ours_command = ["wine", INSTALLER, "--tomes=" + windows_path(DATA) + "\\"]
        empty_command = ["wine", EMPTY]
        # One untimed run of each: the first start of a program loads its libraries from disk.
        one_run(env, ours_command, "Tessaril Sample Game Setup")
        one_run(env, empty_command, "Empty Window")
        one_run(env, empty_command + ["services"], "Empty Window")
        ours, empty, services = [], [], []
        for _ in range(ROUNDS):
            ours.append(one_run(env, ours_command, "Tessaril Sample Game Setup"))
            empty.append(one_run(env, empty_command, "Empty Window"))
            services.append(one_run(env, empty_command + ["services"], "Empty Window"))
    finally:
        subprocess.run(["wineserver", "-k"], env=env, **quiet)
        subprocess.run(["wineserver", "-w"], env=env, **quiet)
        xvfb.terminate()
        xvfb.wait()
    print("%-22s %10s %10s" % ("first window", "min s", "median s"))
    print("%-22s %10.3f %10.3f" % ("Installer.exe", min(ours), statistics.median(ours)))
    print("%-22s %10.3f %10.3f" % ("EmptyWindow.exe", min(empty), statistics.median(empty)))
    print("%-22s %10.3f %10.3f" % ("EmptyWindow services", min(services), statistics.median(services)))
    print("%-22s %10.2f %10.2f" % ("ratio ours / empty", min(ours) / min(empty),
                                   statistics.median(ours) / statistics.median(empty)))
    print("%-22s %10.2f %10.2f" % ("ratio ours / services", min(ours) / min(services),
                                   statistics.median(ours) / statistics.median(services)))


if __name__ == "__main__":
    main()
