#!/usr/bin/env bash
# Sets up and runs the whole test suite: installs missing Debian packages (as
# root), builds, runs ctest, then builds and runs the same tests with
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
# shellcheck disable=SC2086
ensure_packages $TAVRI_BUILD_PACKAGES $TAVRI_RUNTIME_PACKAGES $TAVRI_TEST_PACKAGES

jobs=$(nproc)
echo "== build (RelWithDebInfo)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
echo "== tests"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== build (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVRI_SANITIZE=ON
cmake --build build-asan -j "$jobs"
echo "== tests under sanitizers"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1" \
LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== Debian package"
./scripts/package.sh
