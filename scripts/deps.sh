# Debian 12 packages the build, the programs and the tests need.
# Sourced by scripts/test.sh and scripts/run.sh.

TAVRI_BUILD_PACKAGES="cmake ninja-build g++ pkg-config qtbase5-dev qttools5-dev qttools5-dev-tools libqt5svg5-dev \
libavformat-dev libavcodec-dev libavutil-dev libheif-dev libqrencode-dev nlohmann-json3-dev libvips-dev \
libsqlite3-dev"
TAVRI_RUNTIME_PACKAGES="ffmpeg fonts-liberation fonts-noto-cjk fonts-noto-color-emoji"
TAVRI_TEST_PACKAGES="libgtest-dev libgmock-dev libheif-examples zbar-tools libzbar-dev clang libclang-rt-14-dev \
python3 socat file dpkg-dev xvfb openbox trayer xdotool imagemagick tesseract-ocr tesseract-ocr-eng \
iproute2 util-linux dbus-daemon at-spi2-core clang-format rclone"
# Side-by-side measurements (bench/run.sh): the anchors and the fixture makers.
TAVRI_BENCH_PACKAGES="python3 socat nginx libvips-tools imagemagick libheif-examples ffmpeg rclone"

# ensure_packages PKG... : installs what is missing when run as root; otherwise
# prints the one apt-get line needed and fails.
ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    if ! grep -q 'install ok installed' <<<"$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)"; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "Missing Debian packages. Install them with:" >&2
    echo "  sudo apt-get install ${missing[*]}" >&2
    return 1
  fi
}
