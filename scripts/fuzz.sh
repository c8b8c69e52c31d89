#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UBSan) into
# build-fuzz/ and runs each for a bounded time, all four at once.
#
#   scripts/fuzz.sh --ci              each target for 45 s (CI)
#   scripts/fuzz.sh --hours N         each target for N hours (N may be a fraction)
#   scripts/fuzz.sh --seconds N       each target for N seconds
#   options: --target NAME (repeatable: run only these), --build-only,
#            --keep-going (fork mode: record every crash and go on fuzzing)
#
# Seeds come from fuzz/corpus/<target>/ and fuzz/regressions/<target>/; new
# inputs the fuzzer finds go to build-fuzz/fuzz-work/<target>/corpus/ and are
# reused by the next run. A crash leaves its input in
# build-fuzz/fuzz-work/<target>/artifacts/; copy it into fuzz/regressions/<target>/
# so that tests/unit/test_fuzz_regressions.cpp replays it in every ctest run.
# Exit status 0 when no target found a fault.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-fuzz
work=$build/fuzz-work

seconds=""
build_only=0
keep_going=0
targets=()
all_targets=(fuzz_header fuzz_query fuzz_url fuzz_request_loop)

usage() { sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; }

while [ $# -gt 0 ]; do
  case "$1" in
    --ci) seconds=45 ;;
    --hours) shift; seconds=$(awk -v h="${1:?--hours needs a number}" 'BEGIN { printf "%d", h * 3600 }') ;;
    --seconds) shift; seconds=${1:?--seconds needs a number} ;;
    --target) shift; targets+=("${1:?--target needs a name}") ;;
    --build-only) build_only=1 ;;
    --keep-going) keep_going=1 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "fuzz.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
if [ -z "$seconds" ] && [ "$build_only" = 0 ]; then
  usage >&2
  exit 2
fi

for tool in clang clang++ cmake ninja; do
  command -v "$tool" >/dev/null || { echo "fuzz.sh: $tool is missing (apt-get install clang cmake ninja-build)" >&2; exit 1; }
done

# A build folder configured with another compiler cannot switch in place.
if [ -f "$build/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang' "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi
echo "== build (clang, libFuzzer, AddressSanitizer + UBSan) in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTAVRI_FUZZ=ON -DTAVRI_BUILD_APP=OFF -DTAVRI_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}"
[ "$build_only" = 1 ] && exit 0

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# The request-loop target rebuilds its data folder before every input: on a
# memory file system when there is one.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  scratch=$(mktemp -d /dev/shm/tavri-fuzz.XXXXXX)
else
  mkdir -p "$work"
  scratch=$(mktemp -d "$work/scratch.XXXXXX")
fi
trap 'rm -rf "$scratch"' EXIT

status=0
pids=()
for t in "${targets[@]}"; do
  dir=$work/$t
  mkdir -p "$dir/corpus" "$dir/artifacts" "$scratch/$t" "$root/fuzz/regressions/$t"
  # Crash inputs of earlier runs are kept aside; artifacts/ holds this run's.
  if [ -n "$(ls -A "$dir/artifacts")" ]; then
    mkdir -p "$dir/artifacts.previous"
    mv "$dir/artifacts/"* "$dir/artifacts.previous/"
  fi
  seeds=("$root/fuzz/corpus/$t" "$root/fuzz/regressions/$t")
  opts=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1
        -artifact_prefix="$dir/artifacts/")
  case "$t" in
    fuzz_header|fuzz_request_loop) opts+=(-dict="$root/fuzz/protocol.dict") ;;
  esac
  [ "$keep_going" = 1 ] && opts+=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  case "$t" in
    fuzz_request_loop) opts+=(-max_len=16384) ;;
    *) opts+=(-max_len=4096) ;;
  esac

  # Known crash inputs first: each must pass before new ones are looked for.
  mapfile -t known < <(find "$root/fuzz/regressions/$t" -type f ! -name '.*' | sort)
  if [ ${#known[@]} -gt 0 ]; then
    if ! TMPDIR=$scratch/$t "$build/fuzz/$t" -runs=1 "${known[@]}" >"$dir/regressions.log" 2>&1; then
      echo "!! $t fails on a stored regression input; see $dir/regressions.log" >&2
      tail -n 30 "$dir/regressions.log" >&2
      status=1
      [ "$keep_going" = 1 ] || continue
    fi
  fi
  echo "== $t for ${seconds}s (log: $dir/fuzz.log)"
  (cd "$dir" && TMPDIR=$scratch/$t exec "$build/fuzz/$t" "${opts[@]}" "$dir/corpus" "${seeds[@]}" \
    >"$dir/fuzz.log" 2>&1) &
  pids+=("$t:$!")
done

for entry in "${pids[@]}"; do
  t=${entry%%:*}
  pid=${entry#*:}
  dir=$work/$t
  if wait "$pid"; then
    result=ok
  else
    result=FAULT
    status=1
  fi
  # Final stats of a plain run; in fork mode the last status line counts.
  last=$(grep -E '^#[0-9]+.*cov: [0-9]+' "$dir/fuzz.log" | tail -n1 || true)
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/fuzz.log" | grep -o '[0-9]*$' | tail -n1 || true)
  [ -n "$execs" ] || execs=$(grep -oE '^#[0-9]+' <<<"$last" | tr -d '#' || true)
  cov=$(grep -oE 'cov: [0-9]+' <<<"$last" | grep -oE '[0-9]+' || true)
  ft=$(grep -oE 'ft: [0-9]+' <<<"$last" | grep -oE '[0-9]+' || true)
  corpus=$(find "$dir/corpus" -type f | wc -l)
  crashes=$(find "$dir/artifacts" -type f | wc -l)
  [ "$crashes" -eq 0 ] || { result=FAULT; status=1; }
  printf '%-18s %-5s executions=%s coverage(edges)=%s features=%s corpus=%s crash_inputs=%s\n' \
    "$t" "$result" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$corpus" "$crashes"
  if [ "$result" = FAULT ]; then
    grep -E 'ERROR|SUMMARY|fuzz property broken|Test unit written' "$dir/fuzz.log" | head -n 20 >&2 || true
    echo "   full log: $dir/fuzz.log; crash input under $dir/artifacts/" >&2
  fi
done
exit $status
