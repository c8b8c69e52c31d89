#!/usr/bin/env bash
# Measures tavri-server side by side with its anchors (raw socat streams, tar,
# nginx, vipsthumbnail, a plain stat walk, ffprobe) in one run on this machine
# and prints one table; the table also goes to bench/results.md.
#
#   bench/run.sh [--quick] [--out FILE] [--keep] [--only log|copy]
#
# --quick  smaller sizes (64 MiB instead of 1 GiB, fewer files); under two minutes.
# --out    where the Markdown table goes (default bench/results.md for the full
#          form; the quick form writes none unless asked, so that it never
#          replaces the full table).
# --keep   leave the temporary folder behind for a look at the logs.
# --only log  the log volume alone (lines and bytes per 1,000 mixed requests).
# --only copy the second copy's figures alone (copy, restore, verify by read-back).
#
# Exit status 0 when every figure was measured, whatever met or missed says.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/.." && pwd)"
build="${TAVRI_BENCH_BUILD:-$repo/build-bench}"

quick=0
keep=0
only=""
out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --keep) keep=1 ;;
    --out) shift; out="${1:?--out needs a file}" ;;
    --only) shift; only="${1:?--only needs a figure}" ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench/run.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

# shellcheck source=../scripts/deps.sh
. "$repo/scripts/deps.sh"
# shellcheck disable=SC2086
ensure_packages $TAVRI_BUILD_PACKAGES $TAVRI_RUNTIME_PACKAGES $TAVRI_BENCH_PACKAGES

# An optimised build without sanitizers: the figures are of the program as shipped.
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRI_SANITIZE=OFF \
    -DTAVRI_BUILD_APP=OFF -DTAVRI_BUILD_TESTS=OFF >/dev/null
fi
ninja -C "$build" tavri-server >/dev/null

work="$(mktemp -d "${TMPDIR:-/tmp}/tavri-bench-XXXXXX")"
cleanup() {
  if [ "$keep" = 1 ]; then
    echo "bench: kept $work" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

[ -z "$out" ] && [ "$quick" = 0 ] && [ -z "$only" ] && out="$here/results.md"
args=(--server "$build/headless/tavri-server" --work "$work" --out "$out")
[ "$quick" = 1 ] && args+=(--quick)
[ -n "$only" ] && args+=(--only "$only")
# bench.py stops every child it started (servers, nginx, socat) before it
# returns, also when it gets SIGINT or SIGTERM, which are passed on to it.
python3 "$here/bench.py" "${args[@]}" &
pid=$!
trap 'kill -TERM "$pid" 2>/dev/null || true' INT TERM
rc=0
wait "$pid" || rc=$?
# A signal ends the first wait early; the second one collects the status.
if kill -0 "$pid" 2>/dev/null; then
  rc=0
  wait "$pid" || rc=$?
fi
exit "$rc"
