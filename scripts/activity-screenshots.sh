#!/usr/bin/env bash
# Takes the activity screenshots of docs/ under a private X server (Xvfb with
# openbox), in English and Chinese: the empty Photos tab, a backup in
# progress, the finished summary and the album tree with its counts.
#
#   scripts/activity-screenshots.sh [BUILD_DIR]     (default build/)
#
# Each language gets a fresh data folder; a small client (python3) plays two
# phones uploading generated files over the real protocol. The desktop
# program listens on its fixed port 21575, which must be free. The backup
# summary appears 30 s after the last upload, so a run takes about 80 s.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
app="$build/app/tavri-assistant"
[ -x "$app" ] || { echo "screenshots: build $app first" >&2; exit 2; }
for p in Xvfb openbox xdotool import python3; do
  command -v "$p" >/dev/null || { echo "screenshots: $p is missing" >&2; exit 2; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/tavri-shots-XXXXXX")"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

display=":$((90 + RANDOM % 50))"
Xvfb "$display" -screen 0 900x520x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY="$display"
for _ in $(seq 50); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done
openbox >/dev/null 2>&1 &
pids+=($!)
sleep 1

cat >"$work/phone.py" <<'PY'
import os, socket, sys, time
port, token, step = int(sys.argv[1]), sys.argv[2], sys.argv[3]

def block(**kv):
    return "".join("%s:%s\r\n" % (k, v) for k, v in kv.items()).encode() + b"\r\n"

def push(user, access, album, name, size, pause_at=None, flag=None):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(block(cmd="push", token=token, user=user, access=access, dir=album, fname=name, len=size))
    body = os.urandom(1 << 20)
    sent = 0
    while sent < size:
        n = min(len(body), size - sent)
        s.sendall(body[:n])
        sent += n
        if pause_at is not None and sent >= pause_at:
            open(flag, "w").close()           # the picture is taken now
            while os.path.exists(flag):
                time.sleep(0.05)
            pause_at = None
        elif pause_at is not None:
            time.sleep(0.02)
    s.shutdown(socket.SHUT_WR)
    s.recv(1)
    s.close()

if step == "phones":
    for i in range(1, 13):
        push("alice", "public", "Camera", "IMG_%04d.JPG" % i, 3_400_000 + i * 7919)
    push("alice", "public", "Camera", "VID_0013.MP4", 48_000_000)
    push("alice", "private", "Screenshots", "Screenshot_0001.png", 900_000)
    push("bob", "public", "Holiday 2026", "IMG_0100.HEIC", 2_600_000)
    push("alice", "public", "Camera", "IMG_0042.HEIC", 180_000_000, pause_at=111_000_000, flag=sys.argv[4])
PY

shoot() {  # window-id file
  import -window "$1" "$2"
  echo "screenshots: $2"
}

for lang in en zh_CN; do
  case $lang in en) loc=en_US.UTF-8 ;; zh_CN) loc=zh_CN.UTF-8 ;; esac
  home="$work/$lang"
  mkdir -p "$home/data" "$home/tmp"
  HOME="$home" XDG_DATA_HOME="$home/data" TMPDIR="$home/tmp" LANG="$loc" LC_ALL="$loc" LANGUAGE="" \
    "$app" >"$home/app.log" 2>&1 &
  app_pid=$!
  pids+=("$app_pid")
  win=""
  for _ in $(seq 100); do
    win=$(xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null | head -1 || true)
    [ -n "$win" ] && break
    sleep 0.1
  done
  [ -n "$win" ] || { echo "screenshots: no window ($lang)" >&2; cat "$home/app.log" >&2; exit 1; }
  xdotool windowmove "$win" 40 40
  sleep 1.5
  shoot "$win" "docs/empty-$lang.png"

  token=$(cat "$home/data/tavri-assistant/token.txt")
  flag="$work/pause-$lang"
  python3 "$work/phone.py" 21575 "$token" phones "$flag" &
  phone=$!
  for _ in $(seq 600); do [ -e "$flag" ] && break; sleep 0.1; done
  # Expand both users: the first item, '*' expands it all; the last one too.
  xdotool mousemove --window "$win" 300 60 click 1
  xdotool key --window "$win" Home asterisk End asterisk Home
  sleep 0.6
  shoot "$win" "docs/uploading-$lang.png"
  rm -f "$flag"
  wait "$phone"
  sleep 32
  shoot "$win" "docs/finished-$lang.png"
  kill "$app_pid"
  wait "$app_pid" 2>/dev/null || true
done
