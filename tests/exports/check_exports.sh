#!/usr/bin/env bash
# Compares the symbols a shared library defines for the dynamic linker with the
# checked-in host API list: a symbol exported but not listed (a leak) or listed
# but not exported (missing) fails.
# Usage: check_exports.sh NM LIBRARY LIST
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 NM LIBRARY LIST" >&2; exit 2; }
nm_tool=$1 lib=$2 list=$3
export LC_ALL=C

exported=$("$nm_tool" -D --defined-only "$lib" | awk 'NF >= 3 { print $3 }' | sort -u)
listed=$(grep -Ev '^[[:space:]]*(#|$)' "$list" | sort -u)
leaked=$(comm -23 <(printf '%s\n' "$exported") <(printf '%s\n' "$listed") | sed '/^$/d')
missing=$(comm -13 <(printf '%s\n' "$exported") <(printf '%s\n' "$listed") | sed '/^$/d')

if [ -z "$exported" ]; then
  echo "$lib: no exported symbols read (is $nm_tool able to read it?)" >&2
  exit 1
fi
if [ -n "$leaked" ] || [ -n "$missing" ]; then
  [ -n "$leaked" ] && printf 'exported but not in %s:\n%s\n' "$list" "$(sed 's/^/  + /' <<<"$leaked")"
  [ -n "$missing" ] && printf 'in %s but not exported:\n%s\n' "$list" "$(sed 's/^/  - /' <<<"$missing")"
  echo "$lib: exported symbols differ from the host API list"
  exit 1
fi
echo "$lib: $(wc -l <<<"$exported") exported symbols, as listed"
