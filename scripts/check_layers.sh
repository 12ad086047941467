#!/usr/bin/env bash
# Checks that no #include climbs the layers:
#   scripts/check_layers.sh [--root DIR] [src|host|all]     (default: all)
#
# src: the folders of src/, bottom to top, are
#   tree <- util <- engine <- ncore <- run <- plugin
# and a file may include its own folder, any folder below it, and the public
# headers in include/ ("thinning/..."). ui/ (the dialog and message bridge)
# sits beside them: it may include tree/, util/ and the settings record
# (engine/filtersettings.h), and only plugin/ may include it.
#
# host: hosts reach the plug-in through its boundary only, so files under
# host/ include their own folder's files, include/ ("thinning/...") and the
# settings tree ("tree/...") and nothing else of the product.
#
# Prints one line per offending include and exits 1 if there is any.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ ${1:-} == --root ]]; then
  root=$(cd "$2" && pwd)
  shift 2
fi
part=${1:-all}
case $part in
  src | host | all) ;;
  *)
    echo "usage: $0 [--root DIR] [src|host|all]" >&2
    exit 2
    ;;
esac

declare -A rank=([tree]=0 [util]=1 [engine]=2 [ncore]=3 [run]=4 [plugin]=5)
failures=0

fail() {
  echo "$1" >&2
  failures=$((failures + 1))
}

# Every quoted include of the files under $1, as "file<TAB>line<TAB>path".
includes() {
  [[ -d $1 ]] || return 0
  find "$1" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.inc' \) -print0 |
    sort -z |
    xargs -0 -r awk '
      match($0, /^[ \t]*#[ \t]*include[ \t]*"[^"]+"/) {
        s = substr($0, RSTART, RLENGTH)
        sub(/^[^"]*"/, "", s); sub(/"$/, "", s)
        print FILENAME "\t" FNR "\t" s
      }'
}

check_src() {
  while IFS=$'\t' read -r file line path; do
    local rel=${file#"$root"/src/}
    local from=${rel%%/*}
    local to=${path%%/*}
    local where="src/$rel:$line: includes \"$path\""
    [[ $path == thinning/* || $to == "$from" ]] && continue
    if [[ $path != */* ]]; then
      [[ -f $(dirname "$file")/$path ]] || fail "$where, which is not in its folder"
      continue
    fi
    if [[ $from == ui ]]; then
      [[ $to == tree || $to == util || $path == engine/filtersettings.h ]] ||
        fail "$where: ui/ includes only tree/, util/ and engine/filtersettings.h"
      continue
    fi
    if [[ $to == ui ]]; then
      [[ $from == plugin ]] || fail "$where: only plugin/ includes ui/"
      continue
    fi
    if [[ -z ${rank[$from]+x} ]]; then
      fail "$where: src/$from/ has no place in the layer order"
    elif [[ -z ${rank[$to]+x} ]]; then
      fail "$where: $to/ is not a layer of src/"
    elif ((rank[$to] > rank[$from])); then
      fail "$where: $to/ is a layer above $from/"
    fi
  done < <(includes "$root/src")
}

check_host() {
  while IFS=$'\t' read -r file line path; do
    [[ $path == thinning/* || $path == tree/* ]] && continue
    [[ -f $(dirname "$file")/$path ]] && continue
    fail "${file#"$root"/}:$line: includes \"$path\": host/ may include only include/ and tree/ of the product"
  done < <(includes "$root/host")
}

if [[ $part == src || $part == all ]]; then check_src; fi
if [[ $part == host || $part == all ]]; then check_host; fi
if ((failures > 0)); then
  echo "check_layers ($part): $failures include(s) out of order" >&2
  exit 1
fi
echo "check_layers ($part): every include keeps to the layers"
