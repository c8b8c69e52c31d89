#!/usr/bin/env bash
# The two checks of the test command catch what they are for:
#   layers  scripts/check-layers.sh passes on the tree and fails, naming the
#           file, when a lower folder includes a header of an upper one or a
#           Qt header sits below host/;
#   deps    scripts/check-deps.sh passes on the configured build folder and
#           fails, naming the package, when a package the build found is
#           taken out of scripts/deps.sh.
# Usage: check_scripts_test.sh layers|deps SOURCE_DIR [BUILD_DIR]
set -uo pipefail
what=$1
src=$2
build=${3:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

case "$what" in
layers)
  "$src/scripts/check-layers.sh" >/dev/null || fail "check-layers.sh fails on the tree itself"
  mkdir -p "$tmp/scripts"
  cp "$src/scripts/check-layers.sh" "$tmp/scripts/"
  for d in base media store protocol host app headless; do mkdir -p "$tmp/$d"; done
  printf '#pragma once\n#include "base/owners.h"\n' >"$tmp/store/ok.h"
  printf '#include "media/ffh.h"\n#include <cstdio>\n' >"$tmp/host/ok.cpp"
  "$tmp/scripts/check-layers.sh" >/dev/null || fail "a downward include was refused"
  while IFS='|' read -r file text expect; do
    rm -f "$tmp"/*/bad.*
    printf '%b\n' "$text" >"$tmp/$file"
    out=$("$tmp/scripts/check-layers.sh")
    [ $? -eq 1 ] || fail "$file with '$text' passed"
    grep -q -- "$expect" <<<"$out" || fail "$file: expected '$expect' in: $out"
  done <<'CASES'
store/bad.h|#include "protocol/tcontext.h"|store/bad.h:1 includes "protocol/tcontext.h"
base/bad.cpp|// a lower folder\n#include "media/ffh.h"|base/bad.cpp:2
protocol/bad.cpp|#include "host/server.h"|protocol/ may not include host/
host/bad.cpp|#include "app/mainwindow.h"|host/ may not include app/
headless/bad.cpp|#include "app/mainwindow.h"|headless/ may not include app/
media/bad.h|#include <QString>|Qt header below host/
CASES
  echo "layers: ok"
  ;;
deps)
  [ -f "$build/CMakeCache.txt" ] || fail "no configured build folder $build"
  "$src/scripts/check-deps.sh" "$build" >/dev/null || fail "check-deps.sh fails on the build itself"
  mkdir -p "$tmp/scripts"
  cp "$src/scripts/check-deps.sh" "$tmp/scripts/"
  for pkg in qttools5-dev libqrencode-dev nlohmann-json3-dev; do
    # The whole word only: qttools5-dev goes, qttools5-dev-tools stays.
    sed -E "s/(^|[ \"])$pkg([ \"\\]|$)/\1\2/" "$src/scripts/deps.sh" >"$tmp/scripts/deps.sh"
    grep -qE "(^|[ \"])$pkg([ \"\\]|$)" "$tmp/scripts/deps.sh" && fail "$pkg was not taken out"
    out=$("$tmp/scripts/check-deps.sh" "$build")
    [ $? -eq 1 ] || fail "without $pkg the check passed: $out"
    grep -q "package $pkg is used by the build" <<<"$out" || fail "without $pkg: $out"
  done
  echo "deps: ok"
  ;;
*) fail "unknown check $what" ;;
esac
