#!/usr/bin/env python3
"""Installer.exe against the headless install of the same synthetic game,
side by side under Wine, and the UI thread's processor time while the
program paints the installing page.

    bench/compare_road.py [ROUNDS] [WORK] [EARLIER_INSTALLER]
        (defaults: 3, /dev/shm/tessaril-road, none)

Needs the win32 build's Installer, MakeSyntheticGameWine and
TessarilInstallWine (cmake --build --preset win32 --target Installer
MakeSyntheticGameWine TessarilInstallWine), Xvfb, twm, xdotool and
ImageMagick. The display has a window manager (twm), as a desktop has.

The game: 2,000 files, 1 GiB, 60 % text-like, with the sample's pages, its
install beginning as the program starts (tools/sample/MakeSyntheticGame.cpp
--pages 1). Each round runs both sides into fresh folders under WORK, the
order turning every round:

  headless  wine TessarilInstallWine.exe.so DATA TARGET: the whole run
  program   wine Installer.exe.so --destination=TARGET: from the press of OK
            in the install-folder dialog (the licence agreed before) to the
            program's exit, through the installing page and the completion

The UI thread is the program's main thread (under Wine the first Windows
thread runs on the process's first Unix thread): its time on the processor
between OK and the completion page, against the wall time. It is read from
/proc's schedstat (nanoseconds) where the kernel keeps it, else from the
user and system time in 10 ms ticks, too coarse for the share of a
one-second install.

EARLIER_INSTALLER names an Installer.exe of another build (its .exe.so
beside it): it runs as a third side in every round, for a comparison of
two builds in one run.
"""
import os
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "ui"))
import installer_driver as d  # noqa: E402

BUILD = os.path.join(ROOT, "build", "win32")
INSTALLER = os.path.join(BUILD, "Source", "Win32", "Installer", "Installer.exe")
MAKER = os.path.join(BUILD, "bench", "win32", "MakeSyntheticGameWine.exe")
HEADLESS = os.path.join(BUILD, "bench", "win32", "TessarilInstallWine.exe")
TICKS = os.sysconf("SC_CLK_TCK")


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def program_pid(data):
    """The Wine process of Installer.exe on the data."""
    key = d.windows_path(data).encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                line = f.read()
        except OSError:
            continue
        program = line.split(b"\0")[0]
        # Neither the loader nor start.exe, which waits for the program with the same arguments.
        if b"Installer.exe" in line and key in line and b"wine-preloader" not in program \
                and b"start.exe" not in program.lower():
            return int(entry)
    return None


def thread_seconds(pid):
    """Processor time of the process's first thread; None once it is gone."""
    try:
        with open("/proc/%d/task/%d/schedstat" % (pid, pid)) as f:
            return int(f.read().split()[0]) / 1e9
    except (OSError, ValueError, IndexError):
        pass
    try:
        with open("/proc/%d/task/%d/stat" % (pid, pid)) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / TICKS


def start_window_manager(session, work):
    """twm on the session's display, as a desktop has its manager. Without
    one, Wine waits two seconds for a manager's answer each time a framed
    window goes (the install-folder dialog after OK, the main window at the
    exit): four seconds of the program's time that no user's desktop costs.
    The server's built-in font, as Xvfb has no others here; no title bars,
    so that the driver's clicks land where the dialogs' controls are."""
    config = os.path.join(work, "twmrc")
    with open(config, "w") as f:
        f.write('RandomPlacement\nUsePPosition "on"\nNoTitle\n')
        for font in ("TitleFont", "ResizeFont", "MenuFont", "IconFont", "IconManagerFont"):
            f.write('%s "fixed"\n' % font)
    return subprocess.Popen(["twm", "-f", config], env=session.env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def run_headless(session, data, target):
    started = time.monotonic()
    result = session.wine(HEADLESS, d.windows_path(data), d.windows_path(target), timeout=1800)
    elapsed = time.monotonic() - started
    if result.returncode != 0:
        raise AssertionError("the headless install failed: " + result.stdout[-2000:])
    return elapsed


def run_program(session, data, target, name, installer=INSTALLER):
    run = d.InstallerRun(session, installer, data, name, ("--destination=" + d.windows_path(target),))
    try:
        if not run.answer_licence(agree=True):
            raise AssertionError("no licence dialog")
        dialog = run.folder_dialog()
        pid = program_pid(data)
        run.press_ok(dialog)
        started = time.monotonic()
        d.wait_until(lambda: "Installing.xml" in run.pages(), "the installing page", 600)
        # The UI thread's time while the installing page shows: sampled until
        # the completion page, the last sample taken while the process lives.
        page_shown = time.monotonic()
        first = last = thread_seconds(pid) if pid else None
        last_time = page_shown
        while "InstallCompletePage.xml" not in run.pages() and run.process.poll() is None:
            sample = thread_seconds(pid) if pid else None
            if sample is not None:
                last, last_time = sample, time.monotonic()
            time.sleep(0.05)
        painted = last_time - page_shown
        cpu = (last - first) if first is not None and painted > 0 else 0.0
        code = run.wait_exit(limit=600)
        elapsed = time.monotonic() - started
        if code != 0:
            raise AssertionError("the program ended with %d" % code)
        return elapsed, cpu, painted, page_shown - started
    finally:
        run.kill()


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    work = sys.argv[2] if len(sys.argv) > 2 else "/dev/shm/tessaril-road"
    earlier = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    data = os.path.join(work, "data")
    session = d.Session(os.path.join(work, "wineprefix"), os.path.join(work, "screenshots"))
    manager = start_window_manager(session, work)
    try:
        made = session.wine(MAKER, d.windows_path(data), "--files", "2000", "--bytes", "1073741824", "--pages", "1",
                            timeout=1800)
        print(made.stdout.strip(), flush=True)
        if made.returncode != 0:
            return 1
        # Up long before the program's first window: the game took seconds.
        if manager.poll() is not None:
            raise AssertionError("twm ended")
        headless, program, cpu_shares = [], [], []
        earlier_times, earlier_shares = [], []
        first_load = load()
        for index in range(rounds):
            round_load = load()
            order = ["headless", "program"] + (["earlier"] if earlier else [])
            order = order[index % len(order):] + order[:index % len(order)]
            times, shares = {}, {}
            for side in order:
                target = os.path.join(work, "target")
                shutil.rmtree(target, ignore_errors=True)
                subprocess.run(["sync"], check=False)
                if side == "headless":
                    times[side] = run_headless(session, data, target)
                else:
                    elapsed, cpu, painted, before_page = run_program(
                        session, data, target, "round%d-%s" % (index, side),
                        INSTALLER if side == "program" else earlier)
                    times[side] = elapsed
                    shares[side] = cpu / painted if painted > 0 else 0.0
                    times["before"] = before_page
                problems, _, _ = d.verify_install(os.path.join(data, "Expected.lst"), target)
                if problems:
                    raise AssertionError("%s: %s" % (side, problems[:5]))
            headless.append(times["headless"])
            program.append(times["program"])
            cpu_shares.append(shares["program"])
            line = ("round %d (load %s): headless %.2f s, program %.2f s (%.3f; %.2f s of it before the installing"
                    " page), UI thread %.1f %% of a core" %
                    (index + 1, round_load, times["headless"], times["program"], times["program"] / times["headless"],
                     times["before"], 100 * cpu_shares[-1]))
            if earlier:
                earlier_times.append(times["earlier"])
                earlier_shares.append(shares["earlier"])
                line += "; earlier build %.2f s, UI thread %.1f %%" % (times["earlier"], 100 * earlier_shares[-1])
            print(line, flush=True)
        h, p = statistics.median(headless), statistics.median(program)
        print("median: headless %.2f s (%.0f MB/s), program %.2f s (%.0f MB/s), program / headless %.3f"
              "   load %s to %s" % (h, 1024 / h, p, 1024 / p, p / h, first_load, load()))
        print("UI thread while the installing page paints: median %.1f %% of a core, largest %.1f %%" %
              (100 * statistics.median(cpu_shares), 100 * max(cpu_shares)))
        if earlier:
            e = statistics.median(earlier_times)
            print("earlier build: median %.2f s, earlier / headless %.3f; UI thread median %.1f %%, largest %.1f %%" %
                  (e, e / h, 100 * statistics.median(earlier_shares), 100 * max(earlier_shares)))
        return 0
    finally:
        manager.terminate()
        manager.wait(timeout=30)
        session.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
