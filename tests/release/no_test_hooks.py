#!/usr/bin/env python3
"""The programs as shipped carry no test hook.

Reads the hooks' environment variables from the one unit that defines them
(Source/Controller/Include/Controller/TestHooks.h) and looks for each name in
the two programs of the release builds, which must hold none, and of the test
builds, which must hold every one (so that the search finds what it looks for).

    tests/release/no_test_hooks.py RELEASE-POSIX RELEASE-WIN32 TEST-POSIX TEST-WIN32
"""
import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
HOOKS_HEADER = os.path.join(ROOT, "Source", "Controller", "Include", "Controller", "TestHooks.h")
PROGRAMS = {"posix": ["MacInstaller"], "win32": ["Installer.exe", "Installer.exe.so"]}


def hook_names():
    with open(HOOKS_HEADER, encoding="utf-8") as header:
        names = sorted(set(re.findall(r"\bTESSARIL_[A-Z_]+\b", header.read())) - {"TESSARIL_TEST_HOOKS"})
    if not names:
        sys.exit("no hook variable found in " + HOOKS_HEADER)
    return names


def programs(build, platform):
    found = []
    for folder, _, files in os.walk(build):
        found += [os.path.join(folder, f) for f in files if f in PROGRAMS[platform]]
    missing = set(PROGRAMS[platform]) - {os.path.basename(f) for f in found}
    if missing:
        sys.exit("%s: %s not built" % (build, ", ".join(sorted(missing))))
    return found


def names_in(path, names):
    with open(path, "rb") as program:
        data = program.read()
    return [name for name in names if name.encode() in data]


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    release_posix, release_win32, test_posix, test_win32 = sys.argv[1:]
    names = hook_names()
    failures = 0
    for build, platform in ((release_posix, "posix"), (release_win32, "win32")):
        for program in programs(build, platform):
            held = names_in(program, names)
            print("%s: %s" % (program, "no test hook" if not held else "HOLDS " + ", ".join(held)))
            failures += bool(held)
    for build, platform in ((test_posix, "posix"), (test_win32, "win32")):
        held = set()
        for program in programs(build, platform):
            held |= set(names_in(program, names))
        lacking = sorted(set(names) - held)
        print("%s (test build): %s" % (build, "every hook" if not lacking else "LACKS " + ", ".join(lacking)))
        failures += bool(lacking)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
