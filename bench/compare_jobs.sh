#!/usr/bin/env bash
# Runs the JobsBench of two builds in turn, in rounds (the order swapped
# every round), so that both see the same load on a shared machine, and
# prints per benchmark and counter the median of each side and the ratio
# old / new of the medians, with the machine's load before the first and
# after the last round.
#
#   bench/compare_jobs.sh OLD_BUILD [NEW_BUILD] [ROUNDS] [FILTER]
#        (defaults: build/posix, 5, every case of JobsBench)
#
# Each run is also timed with /usr/bin/time (the process's user and system
# seconds) and, where `perf stat` can read the system-call trace points,
# counts the process's sched_yield, futex, poll and write calls: those
# counts depend little on the load.
#
# Build the old side from a commit into its own folder, for instance:
#   mkdir /tmp/jobs-old && git archive main | tar -x -C /tmp/jobs-old
#   (cd /tmp/jobs-old && cmake --preset posix && cmake --build build/posix -j6 --target JobsBench)
#   bench/compare_jobs.sh /tmp/jobs-old/build/posix
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
old="${1:?usage: $0 OLD_BUILD [NEW_BUILD] [ROUNDS] [FILTER]}"
new="${2:-$root/build/posix}"
rounds="${3:-5}"
filter="${4:-.}"
for side in "$old" "$new"; do
  [ -x "$side/bench/JobsBench" ] || { echo "no $side/bench/JobsBench" >&2; exit 1; }
done

events=syscalls:sys_enter_sched_yield,syscalls:sys_enter_futex,syscalls:sys_enter_poll,syscalls:sys_enter_write
use_perf=0
if command -v perf >/dev/null && perf stat -x, -e "$events" true >/dev/null 2>&1; then use_perf=1; fi

out="$(mktemp -d /tmp/compare_jobs.XXXXXX)"
trap 'rm -rf "$out"' EXIT

# run SIDE_NAME BUILD: one run, its figures appended to $out/SIDE_NAME as
# "benchmark counter value" lines.
run() {
  local name="$1" build="$2" log="$out/run.log" stats="$out/run.stats"
  if [ "$use_perf" = 1 ]; then
    /usr/bin/time -f "process user_s=%U sys_s=%S" -o "$out/run.time" \
      perf stat -x, -o "$stats" -e "$events" \
      "$build/bench/JobsBench" --benchmark_filter="$filter" >"$log" 2>/dev/null
  else
    : >"$stats"
    /usr/bin/time -f "process user_s=%U sys_s=%S" -o "$out/run.time" \
      "$build/bench/JobsBench" --benchmark_filter="$filter" >"$log" 2>/dev/null
  fi
  {
    awk '/^BM_/ { for (i = 2; i <= NF; ++i) if ($i ~ /=/) { split($i, kv, "="); print $1, kv[1], kv[2] } }' "$log"
    awk '{ for (i = 2; i <= NF; ++i) { split($i, kv, "="); print $1, kv[1], kv[2] } }' "$out/run.time"
    awk -F, '$3 ~ /sys_enter_/ { sub(/.*sys_enter_/, "", $3); print "process", $3 "_calls", $1 }' "$stats"
  } >>"$out/$name"
}

echo "load before: $(uptime)"
for ((r = 1; r <= rounds; ++r)); do
  if ((r % 2)); then run old "$old"; run new "$new"; else run new "$new"; run old "$old"; fi
done
echo "load after:  $(uptime)"
echo "rounds: $rounds; old: $old; new: $new"

# Medians per benchmark and counter, k/M suffixes expanded.
awk '
  function value(text) {
    if (text ~ /k$/) return substr(text, 1, length(text) - 1) * 1e3
    if (text ~ /M$/) return substr(text, 1, length(text) - 1) * 1e6
    return text + 0
  }
  function median(key, side,    n, i, j, t, a) {
    n = count[side, key]
    for (i = 1; i <= n; ++i) a[i] = v[side, key, i]
    for (i = 2; i <= n; ++i) for (j = i; j > 1 && a[j - 1] > a[j]; --j) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  FNR == 1 { side = FILENAME; sub(/.*\//, "", side) }
  {
    key = $1 " " $2
    if (!(key in seen)) { seen[key] = 1; order[++keys] = key }
    v[side, key, ++count[side, key]] = value($3)
  }
  END {
    printf "%-52s %-18s %12s %12s %9s\n", "benchmark", "figure", "old median", "new median", "old/new"
    for (k = 1; k <= keys; ++k) {
      key = order[k]
      if (!count["old", key] || !count["new", key]) continue
      split(key, part, " ")
      o = median(key, "old"); n = median(key, "new")
      printf "%-52s %-18s %12.4g %12.4g %9s\n", part[1], part[2], o, n, n ? sprintf("%.2f", o / n) : "-"
    }
  }' "$out/old" "$out/new"
