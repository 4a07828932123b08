#!/usr/bin/env bash
# Prints every figure of bench/README.md, in the README's order, at the
# checked-out commit: each comparison script and benchmark program as the
# README runs it, with the commit and the load average before and after
# each. Builds the posix and win32 presets' benchmark targets first.
#
#   bench/run_all.sh [--busy N] [OUTPUT_FILE]   (default: build/logs/bench-all.txt)
#
# With --busy N, only the goals' comparisons run (3 rounds each, 5 for the
# start-up), beside N busy processes started 20 s before the first and
# stopped after the last, for the goals under load.
#
# The install comparisons need bsdtar, zip and zstd, the media one oggdec
# (see the README); the Wine ones start the Wine server as the tests do.
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
busy=0
if [ "${1:-}" = --busy ]; then
  busy="$2"
  shift 2
fi
out="${1:-build/logs/bench-all.txt}"
mkdir -p "$(dirname "$out")"
export TESSARIL_ROOT="$root"
# shellcheck source=../scripts/setup.sh
source scripts/setup.sh

cmake --build --preset posix -j 8 --target MakeSampleInstaller MakeSyntheticGame TessarilInstall DecodeWriteFloor \
  HashBench MediaBench PageBench HtmlViewBench ZCompDirectBench JobsBench FileBench >/dev/null
cmake --build --preset win32 -j 8 --target Installer TessarilInstallWine MakeSyntheticGameWine EmptyWindow MakeInstallerTome >/dev/null
tessaril_start_wine >/dev/null 2>&1 || true  # (an already running server answers 2)

step() {
  echo
  echo "### $*"
  echo "    uptime before: $(uptime)"
  "$@" 2>&1 | sed 's/^/    /'
  echo "    uptime after:  $(uptime)"
}

busy_pids=()
stop_busy() { [ ${#busy_pids[@]} -eq 0 ] || kill "${busy_pids[@]}" 2>/dev/null || true; }
trap stop_busy EXIT
if [ "$busy" -gt 0 ]; then
  for ((i = 0; i < busy; ++i)); do
    python3 -c 'while True: pass' &
    busy_pids+=($!)
  done
  sleep 20
  {
    echo "commit $(git rev-parse --short HEAD) on $(date -u '+%Y-%m-%d %H:%M') UTC, $(nproc) processors, $busy busy processes beside"
    step bench/compare_install.sh 3 5000:10240000 tiny 80000:163840000 big
    step bench/compare_install.sh --disk 3 80000:163840000 big
    step bench/compare_wine.py 5
    step bench/compare_startup.py build/win32 5
  } | tee "$out"
  exit 0
fi

{
  echo "commit $(git rev-parse --short HEAD) on $(date -u '+%Y-%m-%d %H:%M') UTC, $(nproc) processors"
  step bench/compare_install.sh 5 5000:10240000 tiny 80000:163840000 big
  step bench/compare_install.sh --disk 5 80000:163840000 big
  step bench/compare_wine.py
  step bench/compare_startup.py
  step bench/compare_road.py
  step bench/compare_hashes.sh
  step bench/compare_media.sh
  step taskset -c 3 build/posix/bench/PageBench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
  step bench/compare_htmlview.py
  step build/posix/bench/ZCompDirectBench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
  step build/posix/bench/JobsBench
  step env TESSARIL_BENCH_DIR=/tmp build/posix/bench/FileBench --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true
} | tee "$out"
