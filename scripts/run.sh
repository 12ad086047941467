#!/usr/bin/env bash
# The main job: builds the plug-in and `thin`, then thins the bundled sample.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" "$root/build/release" -DTHINNING_BUILD_TESTS=OFF
"$root/build/release/bin/thin" --verbose "$root/samples/text.png" "$root/build/text-thinned.png"
echo "Before: $root/samples/text.png"
echo "After:  $root/build/text-thinned.png"
