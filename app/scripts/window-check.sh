#!/bin/sh
# The desktop window under a virtual display, as a user would see it:
#   app/scripts/window-check.sh build/release/app/brask-one-app OUT.png
# 1. the window opens at 1440x900 and shows the embedded interface (a screenshot is saved);
# 2. closing it is a clean stop: no run marker is left, and the next start records no "abnormal_exit";
# 3. in the dark theme, the protocol catalog and the meter dialog with its select lists (OUT-dark-*.png)
#    fit the window whole, buttons included: the page reports it in its title.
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

# The dark theme's dialogs: the page opens them, then names in its title whether the dialog's last
# footer button lies wholly inside the window and whether the page asks for dark native controls.
dark='var r=document.documentElement;if(!r.classList.contains("dark"))document.querySelector("[data-test=theme]").click();
document.querySelector("[data-test=new-device]").click();'
report='var f=[...document.querySelectorAll("[role=dialog] footer button")].pop(),b=f&&f.getBoundingClientRect();
document.title="dialog "+(b&&b.top>=0&&b.bottom<=innerHeight?"whole":"cut")+" "+getComputedStyle(document.documentElement).colorScheme
+(document.querySelector("[role=dialog] select")?" select":"");'
dialog_shot() {
  rm -f "$1"
  line=$(xvfb-run -a -s "-screen 0 1920x1080x24" "$dir/brask-one-app" --screenshot "$1" --screenshot-script "$2" 2>/dev/null | grep '^screenshot ' || true)
  echo "$line" | grep -q "title \"$3\"\$" || { echo "FAIL: $1: '$line'"; exit 1; }
}
base=${out%.png}
dialog_shot "$base-dark-catalog.png" "$dark setTimeout(function(){$report},400);" "dialog whole dark"
dialog_shot "$base-dark-meter-dialog.png" "$dark setTimeout(function(){document.querySelector('[data-protocol=dlt645]').click();
setTimeout(function(){document.querySelectorAll('[data-test=dlt-transport] button')[0].click();setTimeout(function(){$report},300)},300)},400);" \
  "dialog whole dark select"
if grep -q '"abnormal_exit"' "$blackbox" 2>/dev/null; then echo "FAIL: a closed window was reported as abnormal"; exit 1; fi
echo "ok: window 1440x900 with the interface, clean close, dark dialogs whole"
