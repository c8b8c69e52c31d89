#!/usr/bin/env bash
# Sets up, builds and runs Tavri Assistant: the desktop program when a display
# is available, otherwise the headless server tavri-server in the foreground.
# Arguments are passed to tavri-server (see: ./scripts/run.sh --help).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
# shellcheck disable=SC2086
ensure_packages $TAVRI_BUILD_PACKAGES $TAVRI_RUNTIME_PACKAGES

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

if { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; } && [ -x build/app/tavri-assistant ] && [ $# -eq 0 ]; then
  exec build/app/tavri-assistant
fi
exec build/headless/tavri-server "$@"
