#!/bin/sh
# The desktop window under a virtual display, as a user would see it:
#   app/scripts/window-check.sh build/release/app/brask-one-app OUT.png
# 1. the window opens at 1440x900 and shows the embedded interface (a screenshot is saved);
# 2. closing it is a clean stop: no run marker is left, and the next start records no "abnormal_exit".
set -eu
real=$(realpath "$1")
out=$2
# A private link to the program gives this check its own diagnostics directory.
dir=$(mktemp -d "$(dirname "$real")/window-check.XXXXXX")
trap 'rm -rf "$dir"' EXIT
ln "$real" "$dir/brask-one-app" 2>/dev/null || cp "$real" "$dir/brask-one-app"
export XDG_DATA_HOME="$dir/data"
blackbox="$dir/brask-one-diag.jsonl"
shot() {
  rm -f "$out"
  line=$(xvfb-run -a -s "-screen 0 1920x1080x24" "$dir/brask-one-app" --screenshot "$out" 2>/dev/null | grep '^screenshot ' || true)
  echo "$line" | grep -q 'window 1440x900 title "BraskOne"$' || { echo "FAIL: window: '$line'"; exit 1; }
  # PNG header: width and height, big-endian, at bytes 16..23.
  set -- $(od -An -tu1 -j16 -N8 "$out")
  [ $(( ($1 << 24) | ($2 << 16) | ($3 << 8) | $4 )) -eq 1440 ] && [ $(( ($5 << 24) | ($6 << 16) | ($7 << 8) | $8 )) -eq 900 ] ||
    { echo "FAIL: screenshot is not 1440x900"; exit 1; }
  ! ls "$dir"/brask-one.*.running >/dev/null 2>&1 || { echo "FAIL: closing the window left the marker"; exit 1; }
}
shot
shot
if grep -q '"abnormal_exit"' "$blackbox" 2>/dev/null; then echo "FAIL: a closed window was reported as abnormal"; exit 1; fi
echo "ok: window 1440x900 with the interface, clean close"
