#!/usr/bin/env bash
# Whole installs of synthetic games against plain unpackers of the same
# trees: the headless install (tools/install/TessarilInstall) of a game's
# installer data into a fresh folder, `bsdtar -xf` of a zip of the installed
# tree, `tar -I zstd -xf` of a tar of it, and the machine's floor. For each
# game the sides run ROUNDS times, each into a fresh folder, in an order that
# turns by one side every round (so that no side always runs after the same
# one); each round's times and ratios peer / install (above 1: the install is
# faster) are printed, then the median wall time of each side with its rate
# in MB/s of installed bytes, its largest peak memory (max RSS), the ratios
# of the medians and the load average before each round. Given more than
# one game, it ends with the cost of a file between each game and the next,
# where that has more files (the difference of the medians over the difference of the file counts) of
# the install and of zstd, and their ratio: the per-file cost without the
# start and the end that every run pays once.
#
#   bench/compare_install.sh [--disk] [ROUNDS] [GAME...]   (defaults: 5, big tiny)
#
# Games:
#   big         2,000 files, 1 GiB, 60 % of the bytes text-like (zlib about
#               3:1), the rest random
#   tiny        20,000 files of 512 B to 3.5 KiB (40 MB), 60 % text-like
#   FILES:BYTES a synthetic game of that shape, 60 % text-like
#   sample:N    the demo's sample product, its bulk files times N
#
# Without --disk every side writes into OUT_DIR (default /dev/shm, a tmpfs:
# the page cache), and the floor is bench/DecodeWriteFloor: the sectors of
# the installer data's archives (taken out before the rounds) decoded by
# libdeflate on every processor and written into fresh files by as many
# writer threads. With --disk they write into DISK_DIR (default
# build/disk-bench under the work tree: a real file system, ext4 here), each
# peer is followed by `sync` (the install makes its files durable itself),
# and the floor is eight `dd ... conv=fdatasync` writing an eighth of the
# tree's bytes each, at once; a fifth side, "files", is the page cache's
# floor writing the game's own files and making them durable
# (DecodeWriteFloor --durable: each file's writeback started at once, one
# syncfs at the end), the disk's cost of those files with nothing else an
# install does. Every fresh folder is made, and the old one's deletion
# synced, before the clock starts.
#
# The installer data and the peers' archives are made in a folder under
# $TMPDIR (default /tmp), then dropped from the page cache and read back, so
# that every side reads its input as a read from the disk left it.
# Everything is deleted at the end. Needs the posix
# build's tools (cmake --build build/posix --target MakeSampleInstaller
# MakeSyntheticGame TessarilInstall DecodeWriteFloor), bsdtar
# (libarchive-tools), zip, zstd and GNU time.
set -eu
# shellcheck source=rounds.sh
source "$(dirname "$0")/rounds.sh"
root="$(cd "$(dirname "$0")/.." && pwd)"
disk=0
if [ "${1:-}" = --disk ]; then
  disk=1
  shift
fi
rounds="${1:-5}"
shift || true
games=("$@")
[ ${#games[@]} -gt 0 ] || games=(big tiny)
tools="$root/build/posix/tools"
floor_tool="$root/build/posix/bench/DecodeWriteFloor"
for tool in "$tools/MakeSampleInstaller" "$tools/MakeSyntheticGame" "$tools/TessarilInstall" "$floor_tool"; do
  [ -x "$tool" ] || { echo "no $tool: build the posix preset first" >&2; exit 1; }
done
for command in bsdtar zip zstd dd sync /usr/bin/time; do
  command -v "$command" >/dev/null || { echo "$command is missing" >&2; exit 1; }
done
if [ $disk = 1 ]; then
  out_parent="${DISK_DIR:-$root/build/disk-bench}"
  mkdir -p "$out_parent"
else
  out_parent="$(page_cache_folder)"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/compare_install.XXXXXX")"
out="$(mktemp -d "$out_parent/compare_install_out.XXXXXX")"
trap 'rm -rf "$work" "$out"' EXIT
echo "writing into $out ($(stat -f -c %T "$out")), $(nproc) processors"

now() { date +%s.%N; }

# One side once into a fresh folder: its wall time and max RSS (KiB) are
# appended to times[side] and rss[side], the time also to round[side].
declare -A times rss round
run() {
  local side="$1"; shift
  rm -rf "$out/tree" && mkdir -p "$out/tree"
  [ $disk = 0 ] || sync
  local started ended
  started=$(now)
  /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null
  ended=$(now)
  round[$side]=$(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.3f", b - a }')
  times[$side]+="${round[$side]} "
  rss[$side]+="$(tail -1 "$work/rss") "
}

# The sides, as commands.
side_install() { "$tools/TessarilInstall" "$data" "$out/tree/Game"; }
side_bsdtar() { bsdtar -xf "$work/game.zip" -C "$out/tree"; [ $disk = 0 ] || sync; }
side_zstd() { tar -I zstd -xf "$work/game.tar.zst" -C "$out/tree"; [ $disk = 0 ] || sync; }
side_files() { "$floor_tool" unpack --durable "$work/sectors" "$out/tree/Game"; }
side_floor() {
  if [ $disk = 0 ]; then
    "$floor_tool" unpack "$work/sectors" "$out/tree/Game"
  else
    dd_floor "$work/game.tar" "$tar_bytes" "$out/tree"
  fi
}
export -f side_install side_bsdtar side_zstd side_floor side_files dd_floor
export tools floor_tool out work disk
floor_name=$([ $disk = 0 ] && echo floor || echo "dd x8")

sides=(install bsdtar zstd floor)
[ $disk = 0 ] || sides+=(files)
slopes=()  # per game: "files install-median zstd-median load"
files_head=$([ $disk = 0 ] || printf '%-26s ' "files s (MB/s, MiB)")
files_ratio_head=$([ $disk = 0 ] || printf '%7s ' /files)
printf '%-12s %7s %11s  %-26s %-26s %-26s %-26s %s%7s %7s %7s %s %s\n' game files bytes "install s (MB/s, MiB)" \
  "bsdtar s (MB/s, MiB)" "zstd s (MB/s, MiB)" "$floor_name s (MB/s, MiB)" "$files_head" bsdtar/ zstd/ /floor \
  "$files_ratio_head" "load before the rounds"
for game in "${games[@]}"; do
  data="$work/data"
  rm -rf "$data" "$work/game.zip" "$work/game.tar.zst" "$work/game.tar" "$work/tree" "$work/sectors"
  case "$game" in
    big) "$tools/MakeSyntheticGame" "$data" --files 2000 --bytes 1073741824 --compressible 60 >/dev/null ;;
    tiny) "$tools/MakeSyntheticGame" "$data" --files 20000 --bytes 40960000 --compressible 60 >/dev/null ;;
    sample:*) "$tools/MakeSampleInstaller" "$data" --scale "${game#sample:}" >/dev/null ;;
    *:*) "$tools/MakeSyntheticGame" "$data" --files "${game%%:*}" --bytes "${game#*:}" --compressible 60 >/dev/null ;;
    *) echo "unknown game $game" >&2; exit 2 ;;
  esac
  # The peers unpack what the install made, checked against the source.
  "$tools/TessarilInstall" "$data" "$work/tree" --verify "$data/Expected.lst" >/dev/null ||
    { echo "the install of $game failed its check" >&2; exit 1; }
  rm -f "$work/tree/"*.html
  (cd "$work/tree" && zip -qr -6 "$work/game.zip" . && tar -cf "$work/game.tar" . &&
    zstd -q -3 "$work/game.tar" -o "$work/game.tar.zst")
  export data tar_bytes=$(stat -c %s "$work/game.tar")
  "$floor_tool" pack "$work/tree" "$work/sectors" "$data"/*.kvx
  settle "$data"/* "$work/game.zip" "$work/game.tar.zst" "$work/game.tar" "$work/sectors"
  bytes=$(find "$work/tree" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
  files=$(find "$work/tree" -type f | wc -l)

  times=() rss=()
  loads=""
  for r in $(seq "$rounds"); do
    load="$(cut -d' ' -f1 /proc/loadavg)"
    loads+="$load "
    order=()
    for ((i = 0; i < ${#sides[@]}; ++i)); do order+=("${sides[$(((i + r - 1) % ${#sides[@]}))]}"); done
    for side in "${order[@]}"; do run "$side" bash -c "side_$side"; done
    awk -v r="$r" -v o="${order[*]}" -v l="$load" -v i="${round[install]}" -v b="${round[bsdtar]}" \
      -v z="${round[zstd]}" -v m="${round[floor]}" -v f="${round[files]:-}" 'BEGIN {
        printf "  round %d (%s; load %s): install %.3f bsdtar %.3f zstd %.3f %s %.3f", r, o, l, i, b, z,
          "floor", m
        if (f != "") printf " files %.3f", f
        printf " s; bsdtar/ %.2f zstd/ %.2f install/floor %.2f", b / i, z / i, i / m
        if (f != "") printf " install/files %.2f", i / f
        printf "\n" }'
  done
  declare -A med
  cells=()
  for side in "${sides[@]}"; do
    med[$side]=$(echo "${times[$side]}" | median)
    cells+=("$(awk -v m="${med[$side]}" -v b="$bytes" -v r="$(echo "${rss[$side]}" | largest)" \
      'BEGIN { printf "%.3f (%.0f, %.1f)", m, b / 1e6 / m, r / 1024 }')")
  done
  ratios=$(awk -v i="${med[install]}" -v b="${med[bsdtar]}" -v z="${med[zstd]}" -v m="${med[floor]}" \
    -v f="${med[files]:-}" 'BEGIN { printf "%7.2f %7.2f %7.2f", b / i, z / i, i / m; if (f != "") printf " %7.2f", i / f }')
  files_cell=$([ $disk = 0 ] || printf '%-26s ' "${cells[4]}")
  printf '%-12s %7s %11s  %-26s %-26s %-26s %-26s %s%s  %s\n' "$game" "$files" "$bytes" "${cells[0]}" "${cells[1]}" \
    "${cells[2]}" "${cells[3]}" "$files_cell" "$ratios" "$loads"
  slopes+=("$files ${med[zstd]} ${med[install]} ${loads%% *}")
done
per_file_costs zstd install "${slopes[@]}"
