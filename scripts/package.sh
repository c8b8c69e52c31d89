#!/usr/bin/env bash
# Builds the Debian package into build-pkg/ with CPack and checks it: its
# name and version, its file list, its dependencies, and that the programs
# unpacked into a fresh root folder start.
#
#   ./scripts/package.sh        build and check build-pkg/tavri-assistant_*.deb
#
# Install the result with: sudo apt-get install ./build-pkg/tavri-assistant_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
# shellcheck disable=SC2086
ensure_packages $TAVRI_BUILD_PACKAGES $TAVRI_RUNTIME_PACKAGES dpkg-dev binutils python3

build="build-pkg"
jobs=$(nproc)
echo "== build for the package (Release, prefix /usr)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DTAVRI_SANITIZE=OFF -DTAVRI_FUZZ=OFF -DTAVRI_BUILD_APP=ON -DTAVRI_BUILD_TESTS=OFF
cmake --build "$build" -j "$jobs" --target tavri-assistant tavri-server tavri-thumbd

echo "== cpack"
rm -f "$build"/tavri-assistant_*.deb
(cd "$build" && cpack -G DEB --config CPackConfig.cmake)
debs=("$build"/tavri-assistant_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "package.sh: expected one tavri-assistant_*.deb in $build, found: ${debs[*]}" >&2
  exit 1
fi
deb=${debs[0]}
echo "package: $deb"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

echo "== control fields"
version=$(sed -n 's/^set(TAVRI_VERSION \([0-9.]*\))$/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "cannot read the project version from CMakeLists.txt"
[ "$(dpkg-deb -f "$deb" Package)" = tavri-assistant ] || fail "package name is not tavri-assistant"
case "$(dpkg-deb -f "$deb" Version)" in
  "$version" | "$version"-*) ;;
  *) fail "package version $(dpkg-deb -f "$deb" Version) does not start with the project version $version" ;;
esac
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture is not $(dpkg --print-architecture)"
for field in Section Maintainer Description; do
  [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "control field $field is empty"
done

echo "== dependencies"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# One package name per line, without version constraints or alternatives.
dep_names=$(echo "$depends" | tr ',|' '\n' | sed 's/(.*//; s/^ *//; s/ *$//' | grep -v '^$')
# Library packages by name pattern (the soname suffix changes between
# releases), then the runtime packages the programs call or load by name.
# HEIF pictures are decoded by libvips in the thumbnail helper, so libheif
# comes with libvips, not with a program of ours.
for pattern in 'libqt5core5a' 'libqt5gui5' 'libqt5widgets5' 'libavformat[0-9]+' 'libavutil[0-9]+' \
               'libqrencode[0-9]+' 'libvips[0-9]+' 'libsqlite3-0' 'libc6' 'libstdc\+\+6' \
               'ffmpeg' 'fonts-liberation' 'fonts-noto-cjk' 'fonts-noto-color-emoji'; do
  grep -Eqx "$pattern" <<<"$dep_names" || fail "Depends lacks a package matching '$pattern'"
done
# Every dependency must be a package this system knows, so apt-get can resolve it.
while read -r name; do
  [ -n "$name" ] || continue
  apt-cache show "$name" >/dev/null 2>&1 || dpkg-query -W "$name" >/dev/null 2>&1 ||
    fail "dependency '$name' is not a known Debian package"
done <<<"$dep_names"

echo "== file list"
dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|' >"$tmp/files"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sed 's|^\./|/|' >"$tmp/regular"
expected=(
  /usr/bin/tavri-assistant
  /usr/bin/tavri-server
  /usr/lib/tavri-assistant/tavri-thumbd
  /usr/share/applications/tavri-assistant.desktop
  /usr/share/icons/hicolor/scalable/apps/tavri-assistant.svg
  /usr/lib/systemd/user/tavri-server.service
)
for size in 16 24 32 48 64 128 256 512; do
  expected+=("/usr/share/icons/hicolor/${size}x${size}/apps/tavri-assistant.png")
done
for f in "${expected[@]}"; do
  grep -qx "$f" "$tmp/files" || fail "package lacks $f"
done
# Nothing else: no test programs, build tools, headers or static libraries.
while read -r f; do
  found=0
  for e in "${expected[@]}"; do [ "$f" = "$e" ] && found=1 && break; done
  [ $found -eq 1 ] || fail "unexpected file in the package: $f"
done <"$tmp/regular"
if [ -n "$(dpkg-deb -c "$deb" | awk '$2 != "root/root"')" ]; then
  fail "files not owned by root/root"
fi

echo "== unpacked into a fresh root: $tmp/root"
mkdir "$tmp/root" "$tmp/home"
dpkg -x "$deb" "$tmp/root"
root=$tmp/root
for f in /usr/bin/tavri-assistant /usr/bin/tavri-server /usr/lib/tavri-assistant/tavri-thumbd; do
  [ -x "$root$f" ] || fail "$f is not executable"
  if grep -q 'not found' <<<"$(ldd "$root$f")"; then
    fail "$f needs libraries that are not installed:"
    ldd "$root$f" | grep 'not found' >&2
  fi
done

# The programs run in an empty home, so nothing touches the caller's data.
run_isolated() {
  env -u LD_LIBRARY_PATH HOME="$tmp/home" XDG_DATA_HOME="$tmp/home/.local/share" \
    XDG_CONFIG_HOME="$tmp/home/.config" XDG_CACHE_HOME="$tmp/home/.cache" \
    QT_QPA_PLATFORM=offscreen timeout 20 "$@"
}

# Both programs answer --version and --help without a window system (no
# DISPLAY, no WAYLAND_DISPLAY, no QT_QPA_PLATFORM) and without starting a server.
# check_options PROGRAM OPTION... : the options --help must list.
check_options() {
  local prog=$1 out opt
  shift
  if out=$(run_isolated env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$root/usr/bin/$prog" --version 2>&1); then
    echo "$prog --version: $out"
    [ "$out" = "tavri-assistant $version" ] || fail "$prog --version printed '$out', expected 'tavri-assistant $version'"
  else
    fail "$prog --version failed without a display: $out"
  fi
  if out=$(run_isolated env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$root/usr/bin/$prog" --help 2>&1); then
    for opt in "$@"; do
      grep -q -- "$opt" <<<"$out" || fail "$prog --help does not list $opt"
    done
  else
    fail "$prog --help failed without a display: $out"
  fi
}
check_options tavri-server --port --root --pairing --reset-pairing --version
check_options tavri-assistant --help --version

echo "== desktop entry and user unit"
desktop=$root/usr/share/applications/tavri-assistant.desktop
if [ -f "$desktop" ]; then
  grep -qx 'Exec=tavri-assistant' "$desktop" || fail "desktop entry does not run tavri-assistant"
  grep -qx 'Icon=tavri-assistant' "$desktop" || fail "desktop entry does not name the tavri-assistant icon"
  grep -qx 'Type=Application' "$desktop" || fail "desktop entry is not an application"
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$desktop" || fail "desktop-file-validate rejects the desktop entry"
  fi
fi
for size in 16 48 512; do
  png=$root/usr/share/icons/hicolor/${size}x${size}/apps/tavri-assistant.png
  [ -f "$png" ] || continue
  dims=$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print("%dx%d" % struct.unpack(">II", d[16:24]) if d[:8]==b"\x89PNG\r\n\x1a\n" else "not-png")' "$png")
  [ "$dims" = "${size}x${size}" ] || fail "icon ${size}x${size} is $dims"
done
unit=$root/usr/lib/systemd/user/tavri-server.service
if [ -f "$unit" ]; then
  grep -qx 'ExecStart=/usr/bin/tavri-server' "$unit" || fail "unit does not start /usr/bin/tavri-server"
  grep -qx 'Restart=on-failure' "$unit" || fail "unit does not restart on failure"
  grep -qx 'WantedBy=default.target' "$unit" || fail "unit cannot be enabled for the user session"
  if command -v systemd-analyze >/dev/null; then
    # A copy that starts the unpacked program, so the check needs nothing
    # installed; systemd-analyze names every line it ignores.
    mkdir "$tmp/unit"
    sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$tmp/unit/tavri-server.service"
    if ! out=$(systemd-analyze verify "$tmp/unit/tavri-server.service" 2>&1) || [ -n "$out" ]; then
      fail "systemd-analyze rejects the unit: $out"
    fi
  fi
fi

if [ $failures -ne 0 ]; then
  echo "== package checks: $failures failure(s)" >&2
  exit 1
fi
echo "== package checks passed: $deb"
