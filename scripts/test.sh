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
  # Each test runs once: a failure fails the run, and its output is shown.
  # The output streams as the tests end, so a hang shows while it happens.
  ctest --preset "$preset" -j "$jobs" --output-on-failure 2>&1 | tee "build/logs/$preset-test.log"
  rc=${PIPESTATUS[0]}
  summary[$preset]=$(grep -E 'tests passed|No tests were found' "build/logs/$preset-test.log" | tail -n 1)
  [ $rc -ne 0 ] && status=1
done

# The two programs as shipped: the release presets build them without the
# test hooks, and the check finds none of the hooks' names in them (and every
# one in the test builds' programs).
echo "=== release: build the programs without test hooks"
release_ok=1
for preset in release release-win32; do
  log="build/logs/$preset.log"
  if ! cmake --preset "$preset" >"$log" 2>&1 || ! cmake --build --preset "$preset" -j "$jobs" >>"$log" 2>&1; then
    tail -n 60 "$log"
    release_ok=0
  fi
  grep -E 'warning:' "$log" | grep -v '^/usr/' | sort -u | head -n 20
done
if [ $release_ok -eq 1 ] && python3 tests/release/no_test_hooks.py build/release build/release-win32 build/posix build/win32; then
  summary[release]="programs built, no test hook in them"
else
  summary[release]="FAILED (see build/logs/release*.log)"
  status=1
fi

# libFuzzer targets: a short run of each (longer by hand, see fuzz/README.md),
# five at a time; a crash, a leak or a timeout counts as a failure.
fuzz_seconds=${TESSARIL_FUZZ_SECONDS:-10}
fuzz_start=$SECONDS
echo "=== fuzz: configure and build"
mkdir -p build/logs
log="build/logs/fuzz.log"
if ! cmake --preset fuzz >"$log" 2>&1 || ! cmake --build --preset fuzz -j "$jobs" >>"$log" 2>&1; then
  tail -n 60 "$log"
  summary[fuzz]="build failed (see $log)"
  status=1
else
  grep -E 'warning:' "$log" | grep -v '^/usr/' | sort -u | head -n 20
  echo "=== fuzz: run each target for ${fuzz_seconds} s"
  fuzz_bin=build/fuzz/fuzz
  rm -rf build/fuzz/artifacts && mkdir -p build/fuzz/artifacts build/fuzz/corpus build/logs/fuzz
  "$fuzz_bin/MakeSeeds" build/fuzz/corpus
  targets=()
  for t in "$fuzz_bin"/*Fuzz; do targets+=("$(basename "$t")"); done
  declare -A fuzz_pid
  failed=0
  run_fuzz_target() {
    local t=$1
    mkdir -p "build/fuzz/corpus/$t"
    : >"build/logs/fuzz/$t.log"
    # Kept regression inputs first (each once), then the timed run.
    if [ -d "fuzz/regressions/$t" ]; then
      "$fuzz_bin/$t" -rss_limit_mb=1024 -timeout=10 fuzz/regressions/"$t"/* >"build/logs/fuzz/$t.log" 2>&1 || return 1
    fi
    "$fuzz_bin/$t" -max_total_time="$fuzz_seconds" -rss_limit_mb=1024 -timeout=10 -print_final_stats=1 \
      -artifact_prefix="build/fuzz/artifacts/$t-" "build/fuzz/corpus/$t" >>"build/logs/fuzz/$t.log" 2>&1
  }
  for ((i = 0; i < ${#targets[@]}; i += 5)); do
    for t in "${targets[@]:i:5}"; do
      run_fuzz_target "$t" &
      fuzz_pid[$t]=$!
    done
    for t in "${targets[@]:i:5}"; do
      if wait "${fuzz_pid[$t]}"; then
        echo "$t: $(grep -E '^stat::number_of_executed_units' "build/logs/fuzz/$t.log" | awk '{print $2}') runs, ok"
      else
        echo "$t: FAILED (log build/logs/fuzz/$t.log, inputs in build/fuzz/artifacts)"
        grep -E 'ERROR|SUMMARY|^    #[0-9]' "build/logs/fuzz/$t.log" | head -n 20
        failed=$((failed + 1))
      fi
    done
  done
  summary[fuzz]="${#targets[@]} targets, $failed failed"
  echo "fuzz: ${summary[fuzz]}"
  echo "(fuzz step: $((SECONDS - fuzz_start)) s)"
  [ $failed -ne 0 ] && status=1
fi

echo
echo "=== Summary"
for preset in "${presets[@]}"; do
  printf '%-11s %s\n' "$preset:" "${summary[$preset]:-not run}"
done
printf '%-11s %s\n' "release:" "${summary[release]:-not run}"
printf '%-11s %s\n' "fuzz:" "${summary[fuzz]:-not run}"
exit $status
