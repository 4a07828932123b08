#!/bin/sh
# Runs a program under an Xvfb server of its own (AppKit needs a display,
# even to draw into an image): Xvfb picks a free display number and writes
# it to the pipe, so that programs started side by side never share one.
# The program's exit code is this script's.
set -u
fifo=$(mktemp -u "${TMPDIR:-/tmp}/xvfb-display.XXXXXX")
mkfifo "$fifo" || exit 2
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$fifo" >/dev/null 2>&1 &
server=$!
read -r display <"$fifo"
rm -f "$fifo"
if [ -z "${display:-}" ]; then
  kill "$server" 2>/dev/null
  echo "Xvfb did not start" >&2
  exit 2
fi
DISPLAY=":$display" "$@"
status=$?
kill "$server" 2>/dev/null
wait "$server" 2>/dev/null
exit $status
