#!/usr/bin/env bash
# Takes the README's screenshots of the desktop program under Xvfb, in English
# and Chinese: the tray menu (with trayer as the system tray), the settings
# panel, the no-network state, and the Photos tab with an album's photo grid
# at the first size (700x340) and at 1280x800 (docs/screenshots/). Each start runs in its own network
# namespace (root and unshare needed), so it never meets a real server on
# port 21575; a tun interface gives it an address where one is wanted.
#
#   scripts/screenshots.sh [BUILD_DIR]     (default build; writes docs/*.png)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
APP=$PWD/$BUILD/app/tavri-assistant
[ -x "$APP" ] || { echo "screenshots: build $APP first" >&2; exit 1; }
for p in Xvfb openbox trayer xdotool import convert unshare nsenter ip ffmpeg; do
  command -v $p >/dev/null || { echo "screenshots: $p is missing" >&2; exit 1; }
done

BASE=$(mktemp -d /tmp/tavri-shots-XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$BASE"
}
trap cleanup EXIT

exec 3> "$BASE/displayfd"
SCREEN_W=1600
Xvfb -displayfd 3 -screen 0 ${SCREEN_W}x1000x24 -nolisten tcp > "$BASE/x.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 50); do [ -s "$BASE/displayfd" ] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$BASE/displayfd")"
openbox > /dev/null 2>&1 &
PIDS+=($!)
trayer --edge top --align right --widthtype pixel --width 120 --height 28 --SetDockType true \
  --transparent false --tint 0xdddddd > /dev/null 2>&1 &
PIDS+=($!)
sleep 1

wait_window() {  # title -> window id
  for _ in $(seq 150); do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1 || true)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  return 1
}

# start LANG NETWORK(yes|no) HOME_DIR [ARGS...] -> pid of the program
start() {
  local lang=$1 net=$2 home=$3
  shift 3
  local root="$home/home/alice/Pictures/Phone backups"
  mkdir -p "$home"/{home/alice,data/tavri-assistant,config,run} && chmod 700 "$home/run"
  mkdir -p "$root/kelpbox_data/alice/private/"{Holiday\ 2026,Garden} "$root/kelpbox_data/alice/public/Family"
  [ -d "$BASE/photos" ] && cp -a "$BASE/photos/." "$root/kelpbox_data/alice/private/Holiday 2026/"
  printf '{"root":"%s"}' "$root" > "$home/data/tavri-assistant/cfg.txt"
  env HOME="$home/home/alice" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run" \
    LANG="$lang.UTF-8" LC_ALL="$lang.UTF-8" LANGUAGE= QT_QPA_PLATFORM=xcb \
    unshare -n -- sh -c 'ip link set lo up; exec "$0" "$@"' "$APP" "$@" > "$home/app.log" 2>&1 &
  local pid=$!
  if [ "$net" = yes ]; then
    sleep 0.3
    nsenter -t "$pid" -n sh -c 'ip tuntap add dev tv0 mode tun && ip link set tv0 up &&
      ip addr add 192.168.1.23/24 dev tv0 && ip route add default via 192.168.1.1 dev tv0'
  fi
  echo "$pid"
}

# The album "Holiday 2026": pictures drawn by ffmpeg's test sources, a short
# video, and their 90-pixel thumbnails as the program makes them; the files'
# times give the grid its order.
make_photos() {
  local album="$BASE/photos" i=0 src
  mkdir -p "$album/raw" "$album/thumb"
  for src in "mandelbrot=s=640x480" "testsrc2=s=640x480" "smptehdbars=s=640x480" "cellauto=s=640x480:rule=110" \
      "life=s=640x480:mold=10:ratio=0.3:death_color=#336699:life_color=#ffcc33" "rgbtestsrc=s=640x480" \
      "gradients=s=480x640:c0=#ff8800:c1=#2244aa" "yuvtestsrc=s=640x480" "mandelbrot=s=480x640:start_scale=1" \
      "testsrc=s=640x480" "gradients=s=640x480:c0=#117744:c1=#eeee88" "allrgb" ; do
    i=$((i + 1))
    local name; name=$(printf 'IMG_%04d.JPG' "$i")
    ffmpeg -loglevel error -y -f lavfi -i "$src" -frames:v 1 "$album/raw/$name"
    ffmpeg -loglevel error -y -i "$album/raw/$name" -vf scale=90:-2 "$album/thumb/$name.jpg"
    touch -d "2026-07-$((10 + i)) 12:00" "$album/raw/$name"
  done
  ffmpeg -loglevel error -y -f lavfi -i "testsrc2=s=320x240:d=83" -pix_fmt yuv420p "$album/raw/VID_0013.MP4"
  ffmpeg -loglevel error -y -ss 1 -i "$album/raw/VID_0013.MP4" -frames:v 1 -vf scale=90:-2 "$album/thumb/VID_0013.MP4.jpg"
  touch -d "2026-07-30 12:00" "$album/raw/VID_0013.MP4"
  # One photo whose thumbnail is not made yet.
  ffmpeg -loglevel error -y -f lavfi -i "smptebars=s=640x480" -frames:v 1 "$album/raw/IMG_0014.JPG"
  touch -d "2026-07-31 12:00" "$album/raw/IMG_0014.JPG"
}
make_photos
mkdir -p docs/screenshots

for lang in en_US zh_CN; do
  short=${lang%_US}
  # No network: the Photos tab and the pairing dialog say so.
  pid=$(start "$lang" no "$BASE/$lang-offline")
  win=$(wait_window '^Tavri')
  sleep 1.5
  import -window "$win" "docs/no-network-$short.png"
  xdotool mousemove --window "$win" 50 22 click 1
  sleep 1
  for qr in $(xdotool search --onlyvisible --class tavri-assistant 2>/dev/null | grep -vx "$win" || true); do
    eval "$(xdotool getwindowgeometry --shell "$qr")"
    [ "$WIDTH" -eq 300 ] && import -window "$qr" "docs/no-network-qr-$short.png" && break
  done
  kill "$pid"; wait "$pid" 2>/dev/null || true

  # The settings panel and the tray menu, with an address.
  pid=$(start "$lang" yes "$BASE/$lang-online")
  win=$(wait_window '^Tavri')
  sleep 1.5
  xdotool mousemove --window "$win" 50 110 click 1
  sleep 1
  import -window "$win" "docs/settings-$short.png"
  # The icon is the program's small window embedded in the tray.
  for id in $(xdotool search --class tavri-assistant 2>/dev/null || true); do
    eval "$(xdotool getwindowgeometry --shell "$id")"
    [ "$WIDTH" -le 32 ] && [ "$HEIGHT" -le 32 ] && break
  done
  xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 3
  sleep 1
  import -window root -crop 232x124+$((SCREEN_W - 232))+0 +repage "docs/tray-menu-$short.png"
  xdotool key Escape
  kill "$pid"; wait "$pid" 2>/dev/null || true

  # The Photos tab with the album "Holiday 2026" chosen by the keyboard, at
  # the first size and at 1280x800.
  pid=$(start "$lang" yes "$BASE/$lang-photos")
  win=$(wait_window '^Tavri')
  sleep 2
  xdotool windowactivate --sync "$win" 2>/dev/null || true
  xdotool mousemove --window "$win" 200 40 click 1
  sleep 0.5
  xdotool key --window "$win" Home Right Down Right Down Down
  sleep 2
  import -window "$win" "docs/screenshots/photos-700x340-$lang.png"
  xdotool windowsize "$win" 1280 800
  sleep 2
  import -window "$win" "docs/screenshots/photos-1280x800-$lang.png"
  kill "$pid"; wait "$pid" 2>/dev/null || true
done
echo "screenshots: written to docs/"
