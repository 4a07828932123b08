#!/usr/bin/env bash
# The one test command: builds the posix, posix-asan and win32 presets and runs
# every test of each (the win32 tests under Wine). Exits non-zero on any failure.
set -u
TESSARIL_ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$TESSARIL_ROOT"
source scripts/setup.sh

tessaril_ensure_packages || exit 1

jobs=$(nproc)
presets=(posix posix-asan win32)
declare -A summary
status=0

trap tessaril_stop_wine EXIT

for preset in "${presets[@]}"; do
  echo "=== $preset: configure and build"
  log="build/logs/$preset.log"
  mkdir -p build/logs
  if ! cmake --preset "$preset" >"$log" 2>&1 \
      || ! cmake --build --preset "$preset" -j "$jobs" >>"$log" 2>&1; then
    tail -n 60 "$log"
    summary[$preset]="build failed (see $log)"
    status=1
    continue
  fi
  grep -E 'warning:' "$log" | grep -v '^/usr/' | sort -u | head -n 20
  [ "$preset" = win32 ] && tessaril_start_wine
  echo "=== $preset: test"
  out=$(ctest --preset "$preset" -j "$jobs" 2>&1)
  rc=$?
  echo "$out"
  summary[$preset]=$(echo "$out" | grep -E 'tests passed|No tests were found' | tail -n 1)
  [ $rc -ne 0 ] && status=1
done

echo
echo "=== Summary"
for preset in "${presets[@]}"; do
  printf '%-11s %s\n' "$preset:" "${summary[$preset]:-not run}"
done
exit $status
