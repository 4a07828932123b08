#!/usr/bin/env bash
# The demo: builds the win32 preset, generates the sample installer data,
# starts Xvfb and runs Installer.exe under Wine, driving it through every
# page and dialog as a person would (tests/ui/installer_driver.py: clicks at
# the widgets' places, the licence scrolled with the wheel), with a
# screenshot of each step, then verifies every installed file against the
# source and prints the summary with the screenshots' paths.
#
#   scripts/demo.sh [FOLDER]              work in FOLDER (default build/demo)
#   scripts/demo.sh --headless [FOLDER]   the headless install of the posix
#                                         build instead: the engine through the
#                                         controller's install flow, no pages
#   scripts/demo.sh --mac [FOLDER]        MacInstaller's road (scripts/demo_mac.sh)
#
# Exits non-zero when the build, the install or the verification failed.
set -u
TESSARIL_ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$TESSARIL_ROOT"
# --mac: the same road with MacInstaller (scripts/demo_mac.sh).
if [ "${1:-}" = "--mac" ]; then
  shift
  exec scripts/demo_mac.sh "$@"
fi
source scripts/setup.sh

tessaril_ensure_packages || exit 1

headless=0
if [ "${1:-}" = "--headless" ]; then
  headless=1
  shift
fi
work="${1:-build/demo}"
jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4
log="build/logs/demo-build.log"
mkdir -p build/logs

if [ $headless -eq 0 ]; then
  echo "=== building (win32 preset; log: $log)"
  if ! cmake --preset win32 >"$log" 2>&1 \
      || ! cmake --build --preset win32 -j "$jobs" --target Installer MakeSampleInstallerWine >>"$log" 2>&1; then
    tail -n 40 "$log"
    echo "demo: the build failed (see $log)" >&2
    exit 1
  fi
  mkdir -p "$work"
  exec python3 tests/ui/installer_driver.py demo build/win32/Source/Win32/Installer/Installer.exe \
    build/win32/tests/MakeSampleInstallerWine.exe "$work"
fi

echo "=== building (posix preset; log: $log)"
if ! cmake --preset posix >"$log" 2>&1 \
    || ! cmake --build --preset posix -j "$jobs" --target MakeSampleInstaller TessarilInstall >>"$log" 2>&1; then
  tail -n 40 "$log"
  echo "demo: the build failed (see $log)" >&2
  exit 1
fi

rm -rf "$work"
mkdir -p "$work"
work="$(cd "$work" && pwd)"
data="$work/installer-data"
target="$work/Installed Game"

echo "=== generating the sample installer data in $data"
build/posix/tools/MakeSampleInstaller "$data" || exit 1

echo "=== installing into $target"
started=$(date +%s.%N)
build/posix/tools/TessarilInstall "$data" "$target" --verify "$data/Expected.lst"
rc=$?
ended=$(date +%s.%N)

echo "=== summary"
if [ $rc -eq 0 ]; then
  files=$(find "$target" -type f | wc -l)
  # The files' own bytes: du counts the folders' blocks as well.
  bytes=$(find "$target" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
  printf '  installed:  %s files (the install log included), %s bytes in "%s"\n' "$files" "$bytes" "$target"
  awk -v a="$started" -v b="$ended" 'BEGIN { printf "  time:       %.2f s (install and verification)\n", b - a }'
  log_file=$(find "$target" -maxdepth 1 -name '*.html' | head -n 1)
  printf '  install log: %s\n' "${log_file:-(none)}"
  echo "demo: OK"
else
  echo "demo: FAILED (exit status $rc)" >&2
fi
exit $rc
