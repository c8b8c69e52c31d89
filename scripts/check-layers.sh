#!/usr/bin/env bash
# Checks the layering of the source folders: a file may include headers of its
# own folder and of the folders below it, never of a folder above it, and no
# Qt header is included below host/.
#
#   base -> media -> store -> protocol -> host -> app, headless
#
# Prints one line per offending include; exit 0 when there is none, else 1.
set -uo pipefail
cd "$(dirname "$0")/.."
declare -A rank=([base]=1 [media]=2 [store]=3 [protocol]=4 [host]=5 [app]=6 [headless]=6)
bad=0
for dir in "${!rank[@]}"; do
  [ -d "$dir" ] || continue
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    inc=$(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' <<<"${rest#*:}")
    top=${inc%%/*}
    [ "$top" != "$inc" ] || continue
    [ -n "${rank[$top]:-}" ] || continue
    if [ "$top" != "$dir" ] && [ "${rank[$top]}" -ge "${rank[$dir]}" ]; then
      echo "check-layers: $file:$line includes \"$inc\": $dir/ may not include $top/"
      bad=$((bad + 1))
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$dir" --include='*.h' --include='*.cpp')
  if [ "${rank[$dir]}" -lt "${rank[host]}" ]; then
    while IFS= read -r hit; do
      echo "check-layers: ${hit%%:*}: includes a Qt header below host/: ${hit#*:*:}"
      bad=$((bad + 1))
    done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<Q' "$dir" --include='*.h' --include='*.cpp')
  fi
done
if [ "$bad" -gt 0 ]; then
  echo "check-layers: $bad include(s) against the layering"
  exit 1
fi
echo "check-layers: every include follows base -> media -> store -> protocol -> host -> app, headless"
