#!/usr/bin/env python3
"""The demo's macOS road: MacInstaller under an Xvfb display of its own,
driven as a person would through its pages (the first page, the options page,
the information page's Install), the licence sheet (read to its end with the
wheel), the folder sheet (the default folder, made in the demo's folder), the
installing page (the install held at its first file for the screenshot) and
the completion page, whose Exit quits; every installed file is checked
against the sample's list (size and MD5) and the screenshots are kept.

    demo_mac.py MACINSTALLER TOME_MAKER WORK_FOLDER

Exits non-zero when a step or the verification failed.
"""
import hashlib
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "ui"))
import xsession  # noqa: E402

PROGRAM, TOME_MAKER, WORK = (os.path.abspath(a) for a in sys.argv[1:4])
BUNDLE = os.path.dirname(os.path.dirname(os.path.dirname(PROGRAM)))
RESOURCES = os.path.join(BUNDLE, "Contents", "Resources")
SHEET = "^Tessaril Sample Game$"


def fail(message):
    print("demo: " + message, file=sys.stderr)
    sys.exit(1)


def wait_until(condition, what, limit=60.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        result = condition()
        if result:
            return result
        time.sleep(0.05)
    fail("timed out waiting for " + what)


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    home = os.path.join(WORK, "home")
    shots = os.path.join(WORK, "screenshots")
    applications = os.path.join(WORK, "Applications")
    target = os.path.join(applications, "Tessaril Sample Game")
    gate = os.path.join(WORK, "gate")
    os.makedirs(os.path.join(home, "GNUstep", "Defaults"))
    os.makedirs(shots)
    os.makedirs(applications)
    with open(os.path.join(home, "GNUstep", "Defaults", "NSGlobalDomain.plist"), "w") as f:
        f.write("{\n    GSSuppressAppIcon = YES;\n}\n")
    print("=== writing the sample's installer data into " + RESOURCES)
    if subprocess.run([TOME_MAKER, RESOURCES, "--base-location=" + applications]).returncode != 0:
        fail("the tome maker failed")

    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0", "1024x768x24"],
                            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_end, 16)
        if not chunk:
            fail("Xvfb did not start")
        number += chunk
    os.close(read_end)
    env = dict(os.environ, DISPLAY=":" + number.decode().strip(), HOME=home,
               GNUSTEP_USER_ROOT=os.path.join(home, "GNUstep"),
               TESSARIL_BACKBUFFER_DUMP=os.path.join(shots, "page-%s.ppm"), TESSARIL_INSTALL_GATE=gate)
    xdotool = lambda *a: subprocess.run(["xdotool"] + list(a), env=env, capture_output=True, text=True,
                                        timeout=30).stdout.strip()

    # A window manager as on a user's desktop: the windows and sheets get
    # their title bars, which the screenshots show.
    manager = xsession.start_window_manager(env, WORK)

    def framed(window):
        """The window's frame (the root's child that holds it); the window
        itself when it has none."""
        current = window
        while True:
            tree = subprocess.run(["xwininfo", "-tree", "-id", current], env=env, capture_output=True, text=True,
                                  timeout=30).stdout
            if "Parent window id:" not in tree:
                return window
            parent = tree.split("Parent window id:")[1].split()[0]
            if "(the root window)" in tree.split("Parent window id:")[1].splitlines()[0]:
                return current
            current = str(int(parent, 16))

    def shoot(window, name):
        path = os.path.join(shots, name + ".png")
        subprocess.run(["import", "-display", env["DISPLAY"], "-window", framed(window), "+repage", path], env=env,
                       check=False, timeout=30)
        print("    screenshot: " + path)

    def sheet(width, height=None):
        for window in xdotool("search", "--onlyvisible", "--name", SHEET).split():
            values = dict(line.split("=") for line in xdotool("getwindowgeometry", "--shell", window).splitlines())
            if int(values["WIDTH"]) == width and (height is None or int(values["HEIGHT"]) == height):
                return window, int(values["HEIGHT"])
        return None

    def click(window, x, y):
        xdotool("windowfocus", "--sync", window)
        xdotool("mousemove", "--window", window, str(x), str(y))
        xdotool("click", "4")  # the focusing press GNUstep's X back end takes without a window manager
        xdotool("click", "1")

    def wait_page(page):
        # A page has been painted once its back-buffer dump is there.
        wait_until(lambda: os.path.exists(os.path.join(shots, "page-%s.ppm" % page)), "the page " + page)

    started = time.monotonic()
    errors = open(os.path.join(WORK, "MacInstaller.log"), "w")
    process = subprocess.Popen([PROGRAM, "--tomes=" + RESOURCES + "/"], env=env, stdout=errors, stderr=errors)
    try:
        print("=== the pages")
        window = wait_until(lambda: xdotool("search", "--onlyvisible", "--name", "^Tessaril Sample Game Setup$"),
                            "the main window").split()[0]
        for number, page in ((1, "InstallerPage.xml"), (2, "MainPage.xml"), (3, "InstallerInfo.xml")):
            wait_page(page)
            shoot(window, "%d-%s" % (number, page.replace(".xml", "")))
            click(window, 540, 430)  # Next, then Install
        print("=== the licence sheet")
        licence, _ = wait_until(lambda: sheet(560, 420), "the licence sheet")
        shoot(licence, "4-licence")
        xdotool("mousemove", "--window", licence, "270", "150")
        for _ in range(12):
            xdotool("click", "--repeat", "100", "--delay", "2", "5")
        shoot(licence, "5-licence-read")
        click(licence, 476, 392)
        print("=== the folder sheet")
        folder, height = wait_until(lambda: sheet(600), "the folder sheet")
        shoot(folder, "6-folder-sheet")
        click(folder, 516, height - 28)
        print("=== installing into " + target)
        wait_until(lambda: os.path.exists(gate + ".reached"), "the install's first file")
        wait_page("Installing.xml")
        shoot(window, "7-installing-page")
        open(gate + ".open", "w").close()
        wait_page("InstallCompletePage.xml")
        time.sleep(0.5)  # the paint that wrote the dump has reached the screen
        shoot(window, "8-completion-page")
        click(window, 330, 430)  # Exit
        if process.wait(timeout=300) != 0:
            fail("MacInstaller ended with %d (see %s)" % (process.returncode, errors.name))
    finally:
        if process.poll() is None:
            process.kill()
        manager.terminate()
        manager.wait(timeout=30)
        xvfb.terminate()
        xvfb.wait(timeout=30)
    elapsed = time.monotonic() - started

    print("=== verifying the installed files")
    expected = {}
    with open(os.path.join(RESOURCES, "Expected.lst")) as f:
        for line in f:
            size, digest, path = line.rstrip("\n").split("\t")
            expected[path.replace("\\", "/")] = (int(size), digest)
    found, logs, total = {}, [], 0
    for root, _, names in os.walk(target):
        for name in names:
            path = os.path.join(root, name)
            relative = os.path.relpath(path, target)
            if relative.startswith("Install Log"):
                logs.append(path)
                continue
            with open(path, "rb") as f:
                found[relative] = (os.path.getsize(path), hashlib.md5(f.read()).hexdigest())
            total += os.path.getsize(path)
    if found != expected:
        missing = sorted(set(expected) - set(found))
        extra = sorted(set(found) - set(expected))
        wrong = sorted(p for p in expected if p in found and found[p] != expected[p])
        fail("the installed files differ: missing %r, extra %r, wrong %r" % (missing, extra, wrong))
    print("=== done: %d files, %d bytes, %.1f s from launch to quit; install log %s" %
          (len(found), total, elapsed, logs[0] if logs else "(none)"))
    print("    screenshots in " + shots)


if __name__ == "__main__":
    main()
