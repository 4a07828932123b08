#!/usr/bin/env bash
# Two builds' headless installs of the same synthetic games, alternated in
# one run: an earlier TessarilInstall (a copy kept of another build) against
# this build's. Each round installs the game once with each into a fresh
# folder under OUT_DIR (default /dev/shm: the page cache), the order turning
# every round; each round is printed with the load average before it, then
# the medians and new / earlier (below 1: this build is faster) and, given
# several games, the cost of a file between each game and the next with
# more files, for both.
#
#   bench/compare_builds.sh EARLIER_TESSARILINSTALL [ROUNDS] [GAME...]   (defaults: 7, 5000:10240000 tiny)
#
# Games as compare_install.sh takes them: tiny (20,000 files, 40.96 MB),
# big (2,000 files, 1 GiB) or FILES:BYTES, 60 % of the bytes text-like,
# made once under $TMPDIR (default /tmp) and checked by one install of each
# build against the game's list. Needs the posix build's MakeSyntheticGame
# and TessarilInstall.
set -eu
# shellcheck source=rounds.sh
source "$(dirname "$0")/rounds.sh"
root="$(cd "$(dirname "$0")/.." && pwd)"
[ $# -ge 1 ] || { echo "usage: $0 EARLIER_TESSARILINSTALL [ROUNDS] [GAME...]" >&2; exit 2; }
earlier="$(realpath "$1")"
shift
rounds="${1:-7}"
shift || true
games=("$@")
[ ${#games[@]} -gt 0 ] || games=(5000:10240000 tiny)
tools="$root/build/posix/tools"
current="$tools/TessarilInstall"
for tool in "$tools/MakeSyntheticGame" "$current" "$earlier"; do
  [ -x "$tool" ] || { echo "no $tool" >&2; exit 1; }
done
out_parent="$(page_cache_folder)"
work="$(mktemp -d "${TMPDIR:-/tmp}/compare_builds.XXXXXX")"
out="$(mktemp -d "$out_parent/compare_builds_out.XXXXXX")"
trap 'rm -rf "$work" "$out"' EXIT

now() { date +%s.%N; }

echo "uptime before: $(uptime)"
echo "earlier: $earlier"
echo "new:     $current"
slopes=()
for game in "${games[@]}"; do
  data="$work/data"
  rm -rf "$data"
  case "$game" in
    big) shape=(--files 2000 --bytes 1073741824) ;;
    tiny) shape=(--files 20000 --bytes 40960000) ;;
    *:*) shape=(--files "${game%%:*}" --bytes "${game#*:}") ;;
    *) echo "unknown game $game" >&2; exit 2 ;;
  esac
  "$tools/MakeSyntheticGame" "$data" "${shape[@]}" --compressible 60 >/dev/null
  for tool in "$earlier" "$current"; do
    rm -rf "$out/tree"
    "$tool" "$data" "$out/tree" --verify "$data/Expected.lst" >/dev/null ||
      { echo "$tool failed the check of $game" >&2; exit 1; }
  done
  files=$(wc -l <"$data/Expected.lst")
  declare -A times=([earlier]="" [new]="")
  first_load="$(cut -d' ' -f1 /proc/loadavg)"
  for r in $(seq "$rounds"); do
    load="$(cut -d' ' -f1 /proc/loadavg)"
    order=(earlier new)
    [ $((r % 2)) = 1 ] || order=(new earlier)
    declare -A round=()
    for side in "${order[@]}"; do
      tool="$current"
      [ "$side" = new ] || tool="$earlier"
      rm -rf "$out/tree" && mkdir -p "$out/tree"
      started=$(now)
      "$tool" "$data" "$out/tree/Game" >/dev/null
      ended=$(now)
      round[$side]=$(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.3f", b - a }')
      times[$side]+="${round[$side]} "
    done
    echo "  $game round $r (${order[*]}; load $load): earlier ${round[earlier]} s, new ${round[new]} s," \
      "new / earlier $(awk -v e="${round[earlier]}" -v n="${round[new]}" 'BEGIN { printf "%.2f", n / e }')"
  done
  e=$(echo "${times[earlier]}" | median)
  n=$(echo "${times[new]}" | median)
  echo "$game ($files files): median earlier $e s, new $n s; new / earlier" \
    "$(awk -v e="$e" -v n="$n" 'BEGIN { printf "%.3f", n / e }')   load $first_load to $(cut -d' ' -f1 /proc/loadavg)"
  slopes+=("$files $e $n $first_load")
done
per_file_costs earlier new "${slopes[@]}"
echo "uptime after:  $(uptime)"
