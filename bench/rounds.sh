# Helpers of the install comparisons (sourced, not run).

# The median and the largest of the numbers on standard input.
median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
largest() { tr ' ' '\n' | grep . | sort -n | tail -1; }

# The folder the outputs go into without a disk: OUT_DIR, else /dev/shm
# (the page cache), else TMPDIR.
page_cache_folder() {
  local folder="${OUT_DIR:-/dev/shm}"
  [ -d "$folder" ] && [ -w "$folder" ] || folder="${TMPDIR:-/tmp}"
  echo "$folder"
}

# per_file_costs A_NAME B_NAME "FILES A_SECONDS B_SECONDS LOAD"...: the
# cost of a file of both sides between each game and the next with more
# files, and B / A.
per_file_costs() {
  local a="$1" b="$2"
  shift 2
  local games=("$@") i
  for ((i = 1; i < ${#games[@]}; ++i)); do
    awk -v a="${games[i - 1]}" -v b="${games[i]}" -v an="$a" -v bn="$b" 'BEGIN {
      split(a, x, " "); split(b, y, " ")
      if (y[1] <= x[1]) exit
      first = (y[2] - x[2]) / (y[1] - x[1]) * 1e6; second = (y[3] - x[3]) / (y[1] - x[1]) * 1e6
      printf "per file from %d to %d files: %s %.1f us, %s %.1f us, %s / %s %.2f   load %s to %s\n",
        x[1], y[1], an, first, bn, second, bn, an, second / first, x[4], y[4] }'
  done
}

# settle FILE...: brings each file into the page cache as a read from the
# disk does. Just written, each lies in pages shaped by its maker's writes:
# the archive writer's sector-sized writes leave the installer data in small
# pages, which cost the install's mapping of it twice the page faults of the
# floor's input, written whole at once.
settle() {
  local file
  for file in "$@"; do
    [ -f "$file" ] || continue
    sync "$file"
    dd if="$file" iflag=nocache count=0 status=none
    cat "$file" >/dev/null
  done
}

# dd_floor TAR BYTES FOLDER: the disk's floor, eight dd writers of an eighth
# of TAR's BYTES each into FOLDER, at once, each made durable.
dd_floor() {
  local tar="$1" bytes="$2" folder="$3" part i
  part=$(((bytes + 7) / 8))
  for i in 0 1 2 3 4 5 6 7; do
    dd if="$tar" of="$folder/part$i" bs=1M iflag=skip_bytes,count_bytes skip=$((i * part)) \
      count=$part conv=fdatasync status=none &
  done
  wait
}
