#!/bin/sh
# The Vorbis decode of the sound core beside oggdec (package vorbis-tools,
# bench-only) on the same 30 s file, and the media's cost per second of
# media. Run from the worktree after building MediaBench in the posix preset:
#   bench/compare_media.sh [RUNS]
set -e
runs=${1:-5}
bench=build/posix/bench/MediaBench
dir=${TESSARIL_BENCH_DIR:-/tmp}
[ -x "$bench" ] || { echo "build MediaBench first (cmake --build --preset posix --target MediaBench)"; exit 1; }
command -v oggdec >/dev/null || { echo "oggdec is missing (apt-get install vorbis-tools)"; exit 1; }
# The benchmark writes the file on its first run.
TESSARIL_BENCH_DIR=$dir "$bench" --benchmark_filter=VorbisFile --benchmark_min_time=0.01 >/dev/null
music=$dir/TessarilBenchMusic.ogg
echo "== the sound core (OggStream into the paced ring), $runs repetitions"
TESSARIL_BENCH_DIR=$dir "$bench" --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true
echo "== oggdec -o /dev/null on the same file, $runs runs (seconds each)"
i=0
while [ "$i" -lt "$runs" ]; do
  start=$(date +%s.%N)
  oggdec -Q -o /dev/null "$music"
  end=$(date +%s.%N)
  echo "$start $end" | awk '{ printf "%.4f\n", $2 - $1 }'
  i=$((i + 1))
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
