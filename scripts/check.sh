#!/usr/bin/env bash
# Developer loop: configure, build and test one preset in a build folder of
# your choice, e.g.  scripts/check.sh win32 build/mine-win32 -R Lock
# Unlike scripts/test.sh it leaves the Wine server running for the next call.
set -u
TESSARIL_ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$TESSARIL_ROOT"
source scripts/setup.sh
preset="${1:?usage: check.sh PRESET [BUILD_DIR] [ctest args...]}"
dir="${2:-build/$preset}"
shift; [ $# -gt 0 ] && shift
cmake --preset "$preset" -B "$dir" >/dev/null || exit 1
cmake --build "$dir" -j "$(nproc)" 2>&1 | grep -E 'error|warning:|Error' | grep -v '^/usr/'
[ "${PIPESTATUS[0]}" -eq 0 ] || exit 1
if [ "$preset" = win32 ]; then
  export WINEPREFIX="$TESSARIL_ROOT/build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  wineserver -p >/dev/null 2>&1 </dev/null
  # Wine starts its services with the first program: let that be wineboot, not a test.
  wine wineboot >/dev/null 2>&1 </dev/null
fi
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" "$@"
