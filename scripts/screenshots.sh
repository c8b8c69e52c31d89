#!/usr/bin/env bash
# Takes the README's screenshots of the desktop program under Xvfb, in English
# and Chinese: the tray menu (with trayer as the system tray), the settings
# panel and the no-network state. Each start runs in its own network
# namespace (root and unshare needed), so it never meets a real server on
# port 21575; a tun interface gives it an address where one is wanted.
#
#   scripts/screenshots.sh [BUILD_DIR]     (default build; writes docs/*.png)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
APP=$PWD/$BUILD/app/tavri-assistant
[ -x "$APP" ] || { echo "screenshots: build $APP first" >&2; exit 1; }
for p in Xvfb openbox trayer xdotool import convert unshare nsenter ip; do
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
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp > "$BASE/x.log" 2>&1 &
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
  import -window root -crop 232x124+792+0 +repage "docs/tray-menu-$short.png"
  xdotool key Escape
  kill "$pid"; wait "$pid" 2>/dev/null || true
done
echo "screenshots: written to docs/"
