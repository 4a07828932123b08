#!/usr/bin/env bash
# A whole install of a synthetic game against plain unpackers of the same
# tree: the headless install of the sample product (tools/sample/, its bulk
# files times SCALE) into a fresh folder, `bsdtar -xf` of a zip of the
# installed tree and `tar -I zstd -xf` of a tar of it. Each side runs ROUNDS
# times, in turn, into a fresh folder; the median wall time of each is
# printed with its rate in MB/s of installed bytes.
#
#   bench/compare_install.sh [SCALE] [ROUNDS]   (defaults: 4, 5)
#
# Needs the posix build's tools (cmake --build --preset posix --target
# MakeSampleInstaller TessarilInstall), bsdtar (libarchive-tools), zip and zstd.
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
scale="${1:-4}"
rounds="${2:-5}"
tools="$root/build/posix/tools"
for tool in MakeSampleInstaller TessarilInstall; do
  [ -x "$tools/$tool" ] || { echo "no $tools/$tool: build the posix preset first" >&2; exit 1; }
done
for command in bsdtar zip zstd; do
  command -v "$command" >/dev/null || { echo "$command is missing" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/compare_install.XXXXXX")"
trap 'rm -rf "$work"' EXIT
"$tools/MakeSampleInstaller" "$work/data" --scale "$scale" >/dev/null
"$tools/TessarilInstall" "$work/data" "$work/tree" --verify "$work/data/Expected.lst" >/dev/null
rm -f "$work/tree/"*.html
(cd "$work/tree" && zip -qr -6 "$work/game.zip" . && tar -cf - . | zstd -q -3 -o "$work/game.tar.zst")
bytes=$(du -sb "$work/tree" | cut -f1)

now() { date +%s.%N; }
declare -A times
run() {
  local side="$1"; shift
  rm -rf "$work/out" && mkdir -p "$work/out"
  local started ended
  started=$(now)
  "$@" >/dev/null
  ended=$(now)
  times[$side]+="$(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.3f", b - a }') "
}
for _ in $(seq "$rounds"); do
  run install "$tools/TessarilInstall" "$work/data" "$work/out/Game"
  run bsdtar bsdtar -xf "$work/game.zip" -C "$work/out"
  run zstd tar -I zstd -xf "$work/game.tar.zst" -C "$work/out"
done

median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "installed tree: $bytes bytes; sources: Game.kvx $(stat -c %s "$work/data/Game.kvx"), zip $(stat -c %s "$work/game.zip"), tar.zst $(stat -c %s "$work/game.tar.zst") bytes"
echo "load before the summary: $(cut -d' ' -f1-3 /proc/loadavg)"
for side in install bsdtar zstd; do
  m=$(echo "${times[$side]}" | median)
  awk -v s="$side" -v m="$m" -v b="$bytes" 'BEGIN { printf "%-8s median %.3f s  %.1f MB/s\n", s, m, b / 1e6 / m }'
done
