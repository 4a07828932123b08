#!/usr/bin/env bash
# Whole installs of synthetic games against plain unpackers of the same
# trees: the headless install (tools/install/TessarilInstall) of a game's
# installer data into a fresh folder, `bsdtar -xf` of a zip of the installed
# tree and `tar -I zstd -xf` of a tar of it. For each game the three sides run
# ROUNDS times, in turn, each into a fresh folder; the median wall time of
# each side is printed with its rate in MB/s of installed bytes, its largest
# peak memory (max RSS) and the ratios peer / install (above 1: the install
# is faster), with the load average before each round.
#
#   bench/compare_install.sh [ROUNDS] [GAME...]   (defaults: 5, big tiny)
#
# Games:
#   big         2,000 files, 1 GiB, 60 % of the bytes text-like (zlib about
#               3:1), the rest random
#   tiny        20,000 files of 512 B to 3.5 KiB (40 MB), 60 % text-like
#   FILES:BYTES a synthetic game of that shape
#   sample:N    the demo's sample product, its bulk files times N
#
# The installer data and the peers' archives are made in a folder under
# $TMPDIR (default /tmp); every side writes into OUT_DIR (default /dev/shm, a
# tmpfs: the page cache, where the install's flush of its new files costs
# nothing, as it costs the peers, which flush nothing). Everything is deleted
# at the end. Needs the posix build's tools (cmake --build build/posix
# --target MakeSampleInstaller MakeSyntheticGame TessarilInstall), bsdtar
# (libarchive-tools), zip, zstd and GNU time.
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
rounds="${1:-5}"
shift || true
games=("$@")
[ ${#games[@]} -gt 0 ] || games=(big tiny)
tools="$root/build/posix/tools"
for tool in MakeSampleInstaller MakeSyntheticGame TessarilInstall; do
  [ -x "$tools/$tool" ] || { echo "no $tools/$tool: build the posix preset first" >&2; exit 1; }
done
for command in bsdtar zip zstd /usr/bin/time; do
  command -v "$command" >/dev/null || { echo "$command is missing" >&2; exit 1; }
done
out_parent="${OUT_DIR:-/dev/shm}"
[ -d "$out_parent" ] && [ -w "$out_parent" ] || out_parent="${TMPDIR:-/tmp}"

work="$(mktemp -d "${TMPDIR:-/tmp}/compare_install.XXXXXX")"
out="$(mktemp -d "$out_parent/compare_install_out.XXXXXX")"
trap 'rm -rf "$work" "$out"' EXIT

now() { date +%s.%N; }
median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
largest() { tr ' ' '\n' | grep . | sort -n | tail -1; }

# One side once into a fresh folder: its wall time and max RSS (KiB) are
# appended to times[side] and rss[side].
declare -A times rss
run() {
  local side="$1"; shift
  rm -rf "$out/tree" && mkdir -p "$out/tree"
  local started ended
  started=$(now)
  /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null
  ended=$(now)
  times[$side]+="$(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.3f", b - a }') "
  rss[$side]+="$(tail -1 "$work/rss") "
}

printf '%-12s %7s %11s  %-28s %-28s %-28s %7s %7s  %s\n' game files bytes "install s (MB/s, MiB)" \
  "bsdtar s (MB/s, MiB)" "zstd s (MB/s, MiB)" bsdtar/ zstd/ "load before the rounds"
for game in "${games[@]}"; do
  data="$work/data"
  rm -rf "$data" "$work/game.zip" "$work/game.tar.zst"
  case "$game" in
    big) "$tools/MakeSyntheticGame" "$data" --files 2000 --bytes 1073741824 --compressible 60 >/dev/null ;;
    tiny) "$tools/MakeSyntheticGame" "$data" --files 20000 --bytes 40960000 --compressible 60 >/dev/null ;;
    sample:*) "$tools/MakeSampleInstaller" "$data" --scale "${game#sample:}" >/dev/null ;;
    *:*) "$tools/MakeSyntheticGame" "$data" --files "${game%%:*}" --bytes "${game#*:}" >/dev/null ;;
    *) echo "unknown game $game" >&2; exit 2 ;;
  esac
  # The peers unpack what the install made, checked against the source.
  "$tools/TessarilInstall" "$data" "$out/verified" --verify "$data/Expected.lst" >/dev/null ||
    { echo "the install of $game failed its check" >&2; exit 1; }
  rm -f "$out/verified/"*.html
  (cd "$out/verified" && zip -qr -6 "$work/game.zip" . && tar -cf - . | zstd -q -3 -o "$work/game.tar.zst")
  bytes=$(du -sb --apparent-size "$out/verified" | cut -f1)
  files=$(find "$out/verified" -type f | wc -l)
  rm -rf "$out/verified"

  times=() rss=()
  loads=""
  for _ in $(seq "$rounds"); do
    loads+="$(cut -d' ' -f1 /proc/loadavg) "
    run install "$tools/TessarilInstall" "$data" "$out/tree/Game"
    run bsdtar bsdtar -xf "$work/game.zip" -C "$out/tree"
    run zstd tar -I zstd -xf "$work/game.tar.zst" -C "$out/tree"
  done
  declare -A med
  cells=()
  for side in install bsdtar zstd; do
    med[$side]=$(echo "${times[$side]}" | median)
    cells+=("$(awk -v m="${med[$side]}" -v b="$bytes" -v r="$(echo "${rss[$side]}" | largest)" \
      'BEGIN { printf "%.3f (%.0f, %.1f)", m, b / 1e6 / m, r / 1024 }')")
  done
  ratios=$(awk -v i="${med[install]}" -v b="${med[bsdtar]}" -v z="${med[zstd]}" \
    'BEGIN { printf "%7.2f %7.2f", b / i, z / i }')
  printf '%-12s %7s %11s  %-28s %-28s %-28s %s  %s\n' "$game" "$files" "$bytes" "${cells[0]}" "${cells[1]}" \
    "${cells[2]}" "$ratios" "$loads"
  echo "  rounds (s): install ${times[install]}| bsdtar ${times[bsdtar]}| zstd ${times[zstd]}"
done
