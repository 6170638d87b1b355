#!/bin/sh
# Checks the run marker and the previous-run record from outside, as a user would:
#   app/scripts/exit-check.sh build/release/app/brask-one-app [PORT]
# 1. browser mode answers get_project with the demo project;
# 2. kill -9 leaves the marker, and the next start writes one "abnormal_exit" record;
# 3. SIGTERM leaves no marker, and the start after it writes no such record;
# 4. a fatal signal leaves "PANIC last words" in the blackbox and the marker behind.
# The diagnostics files live beside the program when its directory is writable; each running
# program has its own marker "brask-one.<pid>.running".
set -eu
real=$(realpath "$1")
# Without a port, one the system reports free.
port=${2:-$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')}
# A private link to the program gives this check its own diagnostics directory.
dir=$(mktemp -d "$(dirname "$real")/exit-check.XXXXXX")
trap 'rm -rf "$dir"' EXIT
ln "$real" "$dir/brask-one-app" 2>/dev/null || cp "$real" "$dir/brask-one-app"
app="$dir/brask-one-app"
blackbox="$dir/brask-one-diag.jsonl"
export BRASK_TOKEN=exit-check
if curl -s -o /dev/null "http://127.0.0.1:$port/"; then echo "FAIL: port $port is in use"; exit 1; fi
count() { grep -c '"abnormal_exit"' "$blackbox" 2>/dev/null || true; }
start() {
  "$app" --serve "127.0.0.1:$port" >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 50); do
    curl -s -o /dev/null -X POST -H "Authorization: Bearer $BRASK_TOKEN" "http://127.0.0.1:$port/ipc/update_platform" && return 0
    sleep 0.2
  done
  echo "FAIL: no answer on port $port"; exit 1
}
marker() { echo "$dir/brask-one.$pid.running"; }

start
curl -s -X POST -H "Authorization: Bearer $BRASK_TOKEN" "http://127.0.0.1:$port/ipc/get_project" |
  grep -q '^"{\\n  \\"format_version\\": 2,\\n  \\"name\\": \\"BraskOne Demo\\"' || { echo "FAIL: get_project"; exit 1; }
[ -f "$(marker)" ] || { echo "FAIL: no run marker while running"; exit 1; }
before=$(count)
kill -9 "$pid"; wait "$pid" 2>/dev/null || true
[ -f "$(marker)" ] || { echo "FAIL: kill -9 removed the marker"; exit 1; }

start
kill -TERM "$pid"; wait "$pid" || true
[ ! -f "$(marker)" ] || { echo "FAIL: SIGTERM left the marker"; exit 1; }
# The record reaches the file during the start-up.
after=$(count)
[ "$after" -eq $((before + 1)) ] || { echo "FAIL: expected one abnormal_exit record, got $((after - before))"; exit 1; }

start
kill -TERM "$pid"; wait "$pid" || true
[ "$(count)" -eq "$after" ] || { echo "FAIL: a clean stop was reported as abnormal"; exit 1; }

start
kill -SEGV "$pid"; wait "$pid" 2>/dev/null || true
grep -q 'PANIC last words: fatal signal 11' "$blackbox" || { echo "FAIL: no last words after SIGSEGV"; exit 1; }
[ -f "$(marker)" ] || { echo "FAIL: a crash removed the marker"; exit 1; }
echo "ok: get_project, kill -9 -> abnormal_exit, SIGTERM -> clean, SIGSEGV -> last words"
