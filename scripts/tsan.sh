#!/usr/bin/env bash
# Builds the server side with ThreadSanitizer into build-tsan/ (no desktop
# program: the widget tests are not run here) and runs the unit tests of the
# protocol, store and host layers and the end-to-end tests against it.
#
#   scripts/tsan.sh [ctest options...]     e.g. scripts/tsan.sh -R ServerUpload
#
# Every instrumented process (the test programs, the tavri-server they start,
# its thumbnail helper) writes its reports to build-tsan/tsan-logs/report.PID;
# tests/tsan.supp silences only reports inside Qt or system libraries. Exit
# status 0 when every test passed and no process reported anything; the reports
# are printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-tsan
logs=$build/tsan-logs
jobs=${TAVRI_TSAN_JOBS:-$(nproc)}  # TAVRI_TSAN_JOBS=N: builds and tests N at a time

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRI_TSAN=ON -DTAVRI_WERROR=ON \
  -DTAVRI_BUILD_APP=OFF
cmake --build "$build" -j "$jobs"

rm -rf "$logs"
mkdir -p "$logs"
status=0
# The longest access history the sanitizer keeps (history_size=7): an older
# access's stack is then restored in a report, and a suppression in
# tests/tsan.supp can see it.
TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:history_size=7:exitcode=66:log_path=$logs/report:suppressions=$root/tests/tsan.supp" \
  ctest --test-dir "$build" --output-on-failure -j "$jobs" -L '^(protocol|store|host|e2e)$' "$@" |
  tee "$build/ctest.log" || status=1

shopt -s nullglob
reports=("$logs"/report.*)
if [ ${#reports[@]} -gt 0 ]; then
  echo "== ThreadSanitizer reports: ${#reports[@]} process(es)"
  for r in "${reports[@]}"; do
    echo "---- $r"
    cat "$r"
  done
  status=1
fi
if [ "$status" -eq 0 ]; then
  echo "tsan: every test passed, no report"
else
  echo "tsan: failed (a test failed or a report was written; see above)"
fi
exit "$status"
