#!/usr/bin/env bash
# Checks that every Debian package a configured build found is brought by the
# lists of scripts/deps.sh, so that the README's two commands keep working on
# a fresh machine and not only where a package happens to be installed.
#
#   scripts/check-deps.sh [BUILD_DIR...]     (default: every build*/ folder)
#
# For each BUILD_DIR/CMakeCache.txt it takes the CMake package folders
# (*_DIR entries), the programs and libraries found (FILEPATH entries, among
# them pkg-config's), skipping CMake's own toolchain probes; asks dpkg which
# package owns each; and checks that the package is named in scripts/deps.sh
# or is a dependency of a named one. Prints one line per package that is not
# brought. Exit 0 when all are brought, 1 when some are not, 2 when it cannot
# check.
set -uo pipefail
cd "$(dirname "$0")/.."
if [ $# -gt 0 ]; then dirs=("$@"); else dirs=(build*/); fi
caches=()
for d in "${dirs[@]}"; do [ -f "${d%/}/CMakeCache.txt" ] && caches+=("${d%/}/CMakeCache.txt"); done
[ ${#caches[@]} -gt 0 ] || { echo "check-deps: no CMakeCache.txt in ${dirs[*]} (configure first)"; exit 2; }
command -v dpkg >/dev/null && command -v apt-cache >/dev/null || { echo "check-deps: needs dpkg and apt-cache"; exit 2; }

# Every package named by a TAVRI_*_PACKAGES list.
lists=$(bash -c '. scripts/deps.sh; for v in ${!TAVRI_@}; do case $v in *_PACKAGES) echo "${!v}";; esac; done' |
  tr ' ' '\n' | sed '/^$/d' | sort -u)
[ -n "$lists" ] || { echo "check-deps: scripts/deps.sh names no packages"; exit 2; }
# What installing them brings: the named packages and everything they depend on.
# shellcheck disable=SC2086
brought=$( { echo "$lists"; apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts \
  --no-breaks --no-replaces --no-enhances $lists 2>/dev/null | grep -v '^ '; } | sed 's/:any$//' | sort -u)

owner() {  # the package owning a file, without its architecture
  dpkg -S "$1" 2>/dev/null | head -1 | cut -d: -f1 | cut -d, -f1
}

declare -A reported=()
missing=0
checked=0
while IFS= read -r line; do
  key=${line%%=*}
  path=${line#*=}
  case "$path" in /usr/*) ;; *) continue ;; esac
  if [ -d "$path" ]; then
    file=$(find "$path" -maxdepth 1 \( -name '*Config.cmake' -o -name '*-config.cmake' \) | head -1)
    [ -n "$file" ] || continue
  else
    file=$path
  fi
  # A path through a symbolic link (/usr/lib/... -> /lib/...) is owned under its real name.
  pkg=$(owner "$file")
  [ -n "$pkg" ] || pkg=$(owner "$(readlink -f "$file")")
  [ -n "$pkg" ] || continue
  checked=$((checked + 1))
  if ! grep -qx "$pkg" <<<"$brought"; then
    if [ -z "${reported[$pkg]:-}" ]; then
      echo "check-deps: package $pkg is used by the build (${key%%:*} = $file) but scripts/deps.sh does not bring it"
      reported[$pkg]=1
      missing=$((missing + 1))
    fi
  fi
done < <(grep -hE '^[A-Za-z0-9_.+-]+(_DIR:PATH|:FILEPATH)=/usr/' "${caches[@]}" |
  grep -v '^CMAKE_' | sort -u)

if [ "$missing" -gt 0 ]; then
  echo "check-deps: $missing package(s) missing from scripts/deps.sh; a fresh Debian 12 machine cannot build"
  exit 1
fi
echo "check-deps: all packages of $checked found paths are brought by scripts/deps.sh"
