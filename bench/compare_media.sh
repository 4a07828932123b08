#!/bin/sh
# The Vorbis decode of the sound core beside oggdec (package vorbis-tools,
# bench-only) on the same 30 s file, and the media's cost per second of
# media. Run from the worktree after building MediaBench in the posix preset:
#   bench/compare_media.sh [RUNS]
# Prints MediaBench's cases, oggdec's runs, then the medians of
# BM_VorbisFile and of oggdec with ours / oggdec (below 1: ours is faster;
# oggdec's time includes its start) and the load average before and after.
set -e
runs=${1:-5}
bench=build/posix/bench/MediaBench
dir=${TESSARIL_BENCH_DIR:-/tmp}
[ -x "$bench" ] || { echo "build MediaBench first (cmake --build --preset posix --target MediaBench)"; exit 1; }
command -v oggdec >/dev/null || { echo "oggdec is missing (apt-get install vorbis-tools)"; exit 1; }
# The benchmark writes the file on its first run.
TESSARIL_BENCH_DIR=$dir "$bench" --benchmark_filter=VorbisFile --benchmark_min_time=0.01 >/dev/null
music=$dir/TessarilBenchMusic.ogg
ours=$(mktemp) theirs=$(mktemp)
trap 'rm -f "$ours" "$theirs"' EXIT
load_before=$(cut -d' ' -f1 /proc/loadavg)
echo "== the sound core (OggStream into the paced ring), $runs repetitions"
TESSARIL_BENCH_DIR=$dir "$bench" --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true | tee "$ours"
echo "== oggdec -o /dev/null on the same file, $runs runs (seconds each)"
i=0
while [ "$i" -lt "$runs" ]; do
  start=$(date +%s.%N)
  oggdec -Q -o /dev/null "$music"
  end=$(date +%s.%N)
  echo "$start $end" | awk '{ printf "%.4f\n", $2 - $1 }' | tee -a "$theirs"
  i=$((i + 1))
done
load_after=$(cut -d' ' -f1 /proc/loadavg)
# BM_VorbisFile_median's time, in ms or us as the library printed it.
vorbis=$(awk '$1 == "BM_VorbisFile_median" { t = $2; if ($3 == "us") t /= 1000; if ($3 == "s") t *= 1000; print t }' "$ours")
oggdec=$(sort -g "$theirs" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] * 1000 }')
awk -v a="$vorbis" -v b="$oggdec" -v l="$load_before to $load_after" 'BEGIN {
  printf "Vorbis file, medians: ours %.1f ms, oggdec %.1f ms, ours / oggdec %.2f   load %s\n", a, b, a / b, l }'
