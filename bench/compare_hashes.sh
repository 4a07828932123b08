#!/usr/bin/env bash
# Sets the MD5 and SHA-1 throughput of HashBench against md5sum and sha1sum on
# the same 64 MiB of data, in rounds that alternate the tools and the
# benchmark so that both see the same load on a shared machine.
#
#   bench/compare_hashes.sh [BUILD_DIR] [ROUNDS]     (defaults: build/posix, 7)
#
# Prints, per digest, the minimum and median seconds of both sides over the
# rounds and the ratio ours / tool (below 1: ours is faster). The tools' time
# includes reading the file from the page cache and starting the process;
# "cat" on the same file is printed as a measure of that part, and the load
# average before the first and after the last round beside the ratios.
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/posix}"
rounds="${2:-7}"
bench="$build/bench/HashBench"
[ -x "$bench" ] || { echo "no $bench: build the posix preset first" >&2; exit 1; }
for tool in md5sum sha1sum; do
  command -v "$tool" >/dev/null || { echo "$tool not found" >&2; exit 1; }
done

file="$(mktemp /tmp/hashbench.XXXXXX)"
trap 'rm -f "$file"' EXIT
head -c $((64 << 20)) /dev/urandom >"$file"
cat "$file" >/dev/null  # into the page cache

now() { echo "${EPOCHREALTIME:-$(date +%s.%N)}"; }
# seconds TOOL: wall time of one run of TOOL on the file
seconds() {
  local start end
  start=$(now)
  "$1" "$file" >/dev/null
  end=$(now)
  echo "$start $end" | awk '{ printf "%.6f\n", $2 - $1 }'
}

: >"$file.md5sum"; : >"$file.sha1sum"; : >"$file.cat"; : >"$file.bench"
trap 'rm -f "$file" "$file.md5sum" "$file.sha1sum" "$file.cat" "$file.bench"' EXIT
load_before="$(cut -d' ' -f1 /proc/loadavg)"
for ((r = 1; r <= rounds; ++r)); do
  seconds md5sum >>"$file.md5sum"
  seconds sha1sum >>"$file.sha1sum"
  seconds cat >>"$file.cat"
  # One repetition per round; the library picks the iteration count.
  "$bench" --benchmark_filter='^BM_(MD5|SHA1|CRC32)$' --benchmark_format=csv 2>/dev/null |
    awk -F, 'NR > 1 { gsub(/"/, "", $1); print $1, $3 / 1000 }' >>"$file.bench"
  printf '.' >&2
done
echo >&2
load_after="$(cut -d' ' -f1 /proc/loadavg)"

# stats FILE [NAME]: "min median" of the numbers in FILE (lines "NAME value"
# when NAME is given).
stats() {
  if [ $# -gt 1 ]; then awk -v n="$2" '$1 == n { print $2 }' "$1"; else cat "$1"; fi |
    sort -g | awk '{ v[NR] = $1 } END {
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%.4f %.4f\n", v[1], m }'
}

mib=64
printf '%-8s %12s %12s %12s %12s %10s %10s  %s\n' digest "ours min s" "ours med s" "tool min s" "tool med s" "ratio min" \
  "ratio med" "load"
for pair in "MD5 md5sum" "SHA1 sha1sum"; do
  set -- $pair
  read -r omin omed < <(stats "$file.bench" "BM_$1")
  read -r tmin tmed < <(stats "$file.$2")
  awk -v d="$1" -v a="$omin" -v b="$omed" -v c="$tmin" -v e="$tmed" -v l="$load_before to $load_after" 'BEGIN {
    printf "%-8s %12.4f %12.4f %12.4f %12.4f %10.2f %10.2f  %s\n", d, a, b, c, e, a / c, b / e, l }'
done
read -r cmin cmed < <(stats "$file.bench" BM_CRC32)
read -r kmin kmed < <(stats "$file.cat")
awk -v a="$cmin" -v m="$mib" 'BEGIN { printf "CRC32: %.4f s min (%.0f MiB/s)\n", a, m / a }'
awk -v a="$kmin" 'BEGIN { printf "cat of the file (I/O part of the tool times): %.4f s min\n", a }'
