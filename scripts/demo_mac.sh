#!/usr/bin/env bash
# The demo's macOS road: builds MacInstaller (posix preset, GNUstep's AppKit)
# and its tome maker, writes the sample's installer data into the
# application's bundle folder and drives the application under an Xvfb
# display of its own through its pages, whose Install goes through the
# licence and folder sheets and the installing page to the completion page
# (scripts/demo_mac.py), verifying every installed file and keeping the
# screenshots.
#
#   scripts/demo.sh --mac [FOLDER]     work in FOLDER (default build/demo-mac)
#
# Exits non-zero when the build, the install or the verification failed.
set -u
TESSARIL_ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$TESSARIL_ROOT"
source scripts/setup.sh

tessaril_ensure_packages || exit 1

work="${1:-build/demo-mac}"
jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4
log="build/logs/demo-mac-build.log"
mkdir -p build/logs

echo "=== building MacInstaller (posix preset; log: $log)"
if ! cmake --preset posix >"$log" 2>&1 \
    || ! cmake --build --preset posix -j "$jobs" --target MacInstaller MakeMacInstallerTome >>"$log" 2>&1; then
  tail -n 40 "$log"
  echo "demo: the build failed (see $log)" >&2
  exit 1
fi
exec python3 scripts/demo_mac.py build/posix/macos/Installer/MacInstaller.app/Contents/MacOS/MacInstaller \
  build/posix/tests/MakeMacInstallerTome "$work"
