#!/usr/bin/env bash
# Sets up, builds and runs Tavri Assistant: the desktop program when a display
# is available, otherwise the headless server tavri-server in the foreground.
# Arguments are passed to tavri-server (see: ./scripts/run.sh --help).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
# shellcheck disable=SC2086
ensure_packages $TAVRI_BUILD_PACKAGES $TAVRI_RUNTIME_PACKAGES

# The programs only, without the tests (whose packages the test command
# brings), in a folder of their own so that the test command's build/ keeps
# its tests.
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRI_BUILD_TESTS=OFF >/dev/null
cmake --build build-run -j "$(nproc)"

if { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; } && [ -x build-run/app/tavri-assistant ] && [ $# -eq 0 ]; then
  exec build-run/app/tavri-assistant
fi
exec build-run/headless/tavri-server "$@"
