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
#   bench/compare_builds.sh [--disk] EARLIER_TESSARILINSTALL [ROUNDS] [GAME...]   (defaults: 7, 5000:10240000 tiny)
#
# With --disk both write into DISK_DIR (default build/disk-bench under the
# work tree: ext4 here) instead, the game's installer data dropped from the
# page cache and read back before the rounds (as a read from the disk left
# it), every fresh folder made and the old one's deletion synced before the
# clock starts; each round also runs the floor of compare_install.sh --disk
# (eight `dd ... conv=fdatasync` writing an eighth of the installed bytes
# each, at once) in its turn, and each build's time over it is printed
# beside new / earlier: the disk's speed drifts between rounds, the floor
# shows by how much.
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
disk=0
if [ "${1:-}" = --disk ]; then
  disk=1
  shift
fi
[ $# -ge 1 ] || { echo "usage: $0 [--disk] EARLIER_TESSARILINSTALL [ROUNDS] [GAME...]" >&2; exit 2; }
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
if [ $disk = 1 ]; then
  for command in dd sync tar; do
    command -v "$command" >/dev/null || { echo "$command is missing" >&2; exit 1; }
  done
  out_parent="${DISK_DIR:-$root/build/disk-bench}"
  mkdir -p "$out_parent"
else
  out_parent="$(page_cache_folder)"
fi
work="$(mktemp -d "${TMPDIR:-/tmp}/compare_builds.XXXXXX")"
out="$(mktemp -d "$out_parent/compare_builds_out.XXXXXX")"
trap 'rm -rf "$work" "$out"' EXIT

now() { date +%s.%N; }

# A fresh, empty output folder; onto the disk, the old one's deletion synced.
fresh() {
  rm -rf "$out/tree" && mkdir -p "$out/tree"
  [ $disk = 0 ] || sync
}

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
  sides=(earlier new)
  if [ $disk = 1 ]; then
    rm -f "$out/tree/"*.html
    rm -f "$work/game.tar"
    (cd "$out/tree" && tar -cf "$work/game.tar" .)
    tar_bytes=$(stat -c %s "$work/game.tar")
    settle "$data"/* "$work/game.tar"
    sides=(earlier new floor)
  fi
  declare -A times=([earlier]="" [new]="" [floor]="")
  first_load="$(cut -d' ' -f1 /proc/loadavg)"
  for r in $(seq "$rounds"); do
    load="$(cut -d' ' -f1 /proc/loadavg)"
    # Two sides: they swap every round. Three (onto the disk): the order
    # turns by one every round.
    order=()
    for i in "${!sides[@]}"; do order+=("${sides[$(((i + r - 1) % ${#sides[@]}))]}"); done
    declare -A round=()
    for side in "${order[@]}"; do
      tool="$current"
      [ "$side" = new ] || tool="$earlier"
      fresh
      started=$(now)
      if [ "$side" = floor ]; then
        dd_floor "$work/game.tar" "$tar_bytes" "$out/tree"
      else
        "$tool" "$data" "$out/tree/Game" >/dev/null
      fi
      ended=$(now)
      round[$side]=$(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.3f", b - a }')
      times[$side]+="${round[$side]} "
    done
    line="  $game round $r (${order[*]}; load $load): earlier ${round[earlier]} s, new ${round[new]} s,"
    [ $disk = 0 ] || line+=" dd x8 ${round[floor]} s,"
    line+=" new / earlier $(awk -v e="${round[earlier]}" -v n="${round[new]}" 'BEGIN { printf "%.2f", n / e }')"
    [ $disk = 0 ] || line+="$(awk -v e="${round[earlier]}" -v n="${round[new]}" -v f="${round[floor]}" \
      'BEGIN { printf "; earlier/floor %.2f new/floor %.2f", e / f, n / f }')"
    echo "$line"
  done
  e=$(echo "${times[earlier]}" | median)
  n=$(echo "${times[new]}" | median)
  line="$game ($files files): median earlier $e s, new $n s"
  if [ $disk = 1 ]; then
    f=$(echo "${times[floor]}" | median)
    line+=", dd x8 $f s; earlier/floor $(awk -v e="$e" -v f="$f" 'BEGIN { printf "%.3f", e / f }')"
    line+=", new/floor $(awk -v n="$n" -v f="$f" 'BEGIN { printf "%.3f", n / f }')"
  fi
  echo "$line; new / earlier $(awk -v e="$e" -v n="$n" 'BEGIN { printf "%.3f", n / e }')" \
    "  load $first_load to $(cut -d' ' -f1 /proc/loadavg)"
  slopes+=("$files $e $n $first_load")
done
per_file_costs earlier new "${slopes[@]}"
echo "uptime after:  $(uptime)"
