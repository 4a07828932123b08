#!/bin/sh
# Maps a small tmpfs as a drive letter of the Wine prefix in $WINEPREFIX, so
# that the Windows file layer's tests can fill a volume for real.
#   FileWin32DiskFull.sh up LETTER MOUNTPOINT [KIB]   mount (1024 KiB by default) and link
#   FileWin32DiskFull.sh down LETTER MOUNTPOINT       unlink and unmount
# "up" first clears what an interrupted run may have left. Mounting needs
# root (CAP_SYS_ADMIN); the exit status says which step failed.
set -u
action="${1:?usage: $0 up|down LETTER MOUNTPOINT [KIB]}"
letter="${2:?letter}"
mountpoint="${3:?mount point}"
size="${4:-1024}"
[ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX/dosdevices" ] || { echo "no Wine prefix" >&2; exit 2; }
link="$WINEPREFIX/dosdevices/$letter:"

down() {
  # Only our own link and mount are removed.
  if [ -L "$link" ] && [ "$(readlink "$link")" = "$mountpoint" ]; then rm -f "$link"; fi
  if grep -qs " $mountpoint tmpfs " /proc/mounts; then umount "$mountpoint" || return 1; fi
  [ -d "$mountpoint" ] && rmdir "$mountpoint" 2>/dev/null
  return 0
}

case "$action" in
up)
  down || exit 3
  [ -e "$link" ] && { echo "$link is taken" >&2; exit 4; }
  mkdir -p "$mountpoint" || exit 5
  mount -t tmpfs -o "size=${size}k" tmpfs "$mountpoint" || { rmdir "$mountpoint"; exit 6; }
  ln -s "$mountpoint" "$link" || { umount "$mountpoint"; rmdir "$mountpoint"; exit 7; }
  ;;
down)
  down || exit 3
  ;;
*)
  echo "unknown action $action" >&2
  exit 1
  ;;
esac
