#!/usr/bin/env python3
"""The win32 build's headless install under Wine against the posix build's
natively, on the same installer data, side by side, round after round.

    bench/compare_wine.py [--before EXE_SO] [ROUNDS] [WORK] [FILES] [BYTES]
        (defaults: 7, /dev/shm/tessaril-wine, 2000, 1073741824: the big game)

--before names an earlier build's TessarilInstallWine.exe.so (a copy kept
aside): it then runs as a third side every round, and the summary adds
its median and new / before, both under Wine in the same run.

Needs the posix build's MakeSyntheticGame and TessarilInstall and the win32
build's TessarilInstallWine (cmake --build --preset posix --target
MakeSyntheticGame TessarilInstall; cmake --build --preset win32 --target
TessarilInstallWine). The game is made once by the native maker (60 % of
its bytes text-like) and checked by one install of each side against its
Expected.lst; then both sides install it into a fresh folder under WORK
(a tmpfs: the page cache) every round, the order turning each round, each
side's whole run timed, the Wine server up for every round (so neither
side pays for starting it). Every round is printed with the load average;
then the medians and wine / native (the goal: at most 3).
"""
import os
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
POSIX = os.path.join(ROOT, "build", "posix")
WIN32 = os.path.join(ROOT, "build", "win32")
MAKER = os.path.join(POSIX, "tools", "MakeSyntheticGame")
NATIVE = os.path.join(POSIX, "tools", "TessarilInstall")
WINE = os.path.join(WIN32, "bench", "win32", "TessarilInstallWine.exe.so")


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def main():
    args = sys.argv[1:]
    before_build = None
    if args[:1] == ["--before"]:
        if len(args) < 2:
            sys.exit("--before needs the earlier build's TessarilInstallWine.exe.so")
        before_build = os.path.abspath(args[1])
        args = args[2:]
    rounds = int(args[0]) if len(args) > 0 else 7
    work = os.path.abspath(args[1] if len(args) > 1 else "/dev/shm/tessaril-wine")
    files = args[2] if len(args) > 2 else "2000"
    size = args[3] if len(args) > 3 else "1073741824"
    for tool in (MAKER, NATIVE, WINE) + ((before_build,) if before_build else ()):
        if not os.path.exists(tool):
            sys.exit("no %s: build it first" % tool)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    data = os.path.join(work, "data")
    target = os.path.join(work, "target")
    env = dict(os.environ, WINEPREFIX=os.path.join(work, "wineprefix"), WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=")
    env.pop("DISPLAY", None)
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    commands = {
        "native": lambda check: [NATIVE, data, target] + (["--verify", os.path.join(data, "Expected.lst")]
                                                          if check else []),
        "wine": lambda check: ["wine", WINE, windows_path(data), windows_path(target)] +
                              (["--verify", windows_path(os.path.join(data, "Expected.lst"))] if check else []),
        "before": lambda check: ["wine", before_build, windows_path(data), windows_path(target)] +
                                (["--verify", windows_path(os.path.join(data, "Expected.lst"))] if check else []),
    }
    sides = ["native", "wine"] + (["before"] if before_build else [])

    def run(side, check=False):
        shutil.rmtree(target, ignore_errors=True)
        subprocess.run(["sync"], check=False)
        started = time.monotonic()
        result = subprocess.run(commands[side](check), env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, timeout=1800)
        elapsed = time.monotonic() - started
        if result.returncode != 0:
            sys.exit("%s install failed (%d): %s" % (side, result.returncode, result.stdout[-2000:]))
        return elapsed

    try:
        # The prefix's folder first: the server does not start without it,
        # and every run would then start one (and Wine's services) anew.
        os.makedirs(env["WINEPREFIX"])
        subprocess.run(["wineserver", "-p"], env=env, **quiet)
        subprocess.run(["wine", "wineboot", "-i"], env=env, timeout=300, **quiet)
        subprocess.run([MAKER, data, "--files", files, "--bytes", size, "--compressible", "60"], check=True,
                       stdout=subprocess.DEVNULL)
        # One checked run of each: both install the same files, and the
        # first start of each loads its libraries from the disk.
        for side in sides:
            run(side, check=True)
        times = {side: [] for side in sides}
        first_load = load()
        for r in range(rounds):
            # Each side first, middle and last in turn.
            shift = r % len(sides)
            order = sides[shift:] + sides[:shift]
            if r % 2 == 1:
                order.reverse()
            line = {}
            before = load()
            for side in order:
                line[side] = run(side)
                times[side].append(line[side])
            extra = (", before %.3f s, wine / before %.2f" % (line["before"], line["wine"] / line["before"])
                     if before_build else "")
            print("round %d (load %s): native %.3f s, wine %.3f s, wine / native %.2f%s" %
                  (r + 1, before, line["native"], line["wine"], line["wine"] / line["native"], extra), flush=True)
        last_load = load()
        n, w = statistics.median(times["native"]), statistics.median(times["wine"])
        print("median: native %.3f s, wine %.3f s; wine / native %.2f (min %.2f)   load %s to %s" %
              (n, w, w / n, min(times["wine"]) / min(times["native"]), first_load, last_load))
        if before_build:
            b = statistics.median(times["before"])
            print("median: before %.3f s; before / native %.2f; wine / before %.2f   load %s to %s" %
                  (b, b / n, w / b, first_load, last_load))
    finally:
        subprocess.run(["wineserver", "-k"], env=env, **quiet)
        subprocess.run(["wineserver", "-w"], env=env, **quiet)
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
