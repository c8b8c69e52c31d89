#!/usr/bin/env bash
# Sets up and runs the whole test suite: installs missing Debian packages (as
# root), builds, runs ctest, then builds and runs the same tests with
# AddressSanitizer and UndefinedBehaviorSanitizer; then builds and checks the
# Debian package and runs the benchmarks' quick form (which only has to run).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
# shellcheck disable=SC2086
ensure_packages $TAVRI_BUILD_PACKAGES $TAVRI_RUNTIME_PACKAGES $TAVRI_TEST_PACKAGES $TAVRI_BENCH_PACKAGES

jobs=$(nproc)
echo "== layering of the source folders"
./scripts/check-layers.sh
echo "== formatting of the C++ files"
./scripts/check-format.sh
echo "== build (RelWithDebInfo)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRI_WERROR=ON
echo "== every package the build found is brought by scripts/deps.sh"
./scripts/check-deps.sh build
cmake --build build -j "$jobs"
echo "== tests"
ctest --test-dir build --output-on-failure -j "$jobs" | tee build/ctest.log

echo "== build (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVRI_SANITIZE=ON -DTAVRI_WERROR=ON
cmake --build build-asan -j "$jobs"
echo "== tests under sanitizers"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1" \
LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" | tee build-asan/ctest.log

echo "== fuzz targets, bounded run"
./scripts/fuzz.sh --ci

echo "== Debian package"
./scripts/package.sh

echo "== every package the fuzz and package builds found is brought by scripts/deps.sh"
./scripts/check-deps.sh

echo "== benchmarks, quick form (checks that they run; times are reported, never asserted)"
./bench/run.sh --quick

# One closing line for both test runs: N passed, N failed, N skipped.
count() {
  local failed total skipped
  read -r failed total <<<"$(sed -n 's/.* tests passed, \([0-9]*\) tests failed out of \([0-9]*\)$/\1 \2/p' "$1" | tail -1)"
  skipped=$(grep -c '(Skipped)$' "$1" || true)
  echo "$(( total - failed - skipped )) $failed $skipped"
}
read -r p1 f1 s1 <<<"$(count build/ctest.log)"
read -r p2 f2 s2 <<<"$(count build-asan/ctest.log)"
echo "tests: $(( p1 + p2 )) passed, $(( f1 + f2 )) failed, $(( s1 + s2 )) skipped"
