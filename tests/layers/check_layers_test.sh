#!/usr/bin/env bash
# scripts/check_layers.sh on small trees: each case is a file and one include
# line, and whether the check must pass. Run the repository's own tree too.
set -euo pipefail
script=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

# part | file under the root | include | expected exit status
cases=(
  "src|src/engine/a.cpp|util/b.h|0"
  "src|src/engine/a.cpp|engine/c.h|0"
  "src|src/engine/a.cpp|thinning/keys.h|0"
  "src|src/plugin/a.cpp|ui/d.h|0"
  "src|src/ui/qt/a.cpp|engine/filtersettings.h|0"
  "src|src/ui/a.cpp|tree/e.h|0"
  "src|src/engine/a.cpp|plugin/f.h|1"
  "src|src/engine/a.cpp|ncore/g.h|1"
  "src|src/util/a.h|engine/h.h|1"
  "src|src/ncore/a.cpp|run/i.h|1"
  "src|src/run/a.cpp|ui/j.h|1"
  "src|src/ui/a.cpp|engine/kernel.h|1"
  "src|src/newfolder/a.cpp|tree/k.h|1"
  "src|src/engine/a.cpp|missing.h|1"
  "host|host/a.cpp|tree/xml_node.h|0"
  "host|host/a.cpp|thinning/filter_plugin.h|0"
  "host|host/gimp/a.cpp|local.h|0"
  "host|host/a.cpp|util/base64.h|1"
  "host|host/a.cpp|plugin/image_filter.h|1"
)
for c in "${cases[@]}"; do
  IFS='|' read -r part file include want <<<"$c"
  rm -rf "$tmp/root"
  mkdir -p "$tmp/root/$(dirname "$file")"
  printf '#include <vector>\n\n#include "%s"\n' "$include" >"$tmp/root/$file"
  touch "$tmp/root/$(dirname "$file")/local.h"
  got=0
  "$script" --root "$tmp/root" "$part" >"$tmp/out" 2>&1 || got=$?
  if [[ $got != "$want" ]]; then
    echo "FAIL: $file including \"$include\" ($part): exit $got, expected $want"
    cat "$tmp/out"
    failures=$((failures + 1))
  elif [[ $want == 1 ]] && ! grep -q "$file:3: includes \"$include\"" "$tmp/out"; then
    echo "FAIL: the message does not say where: $(cat "$tmp/out")"
    failures=$((failures + 1))
  fi
done

# The repository itself keeps to its layers.
"$script" src || failures=$((failures + 1))
if ((failures > 0)); then exit 1; fi
echo "all ${#cases[@]} cases passed"
