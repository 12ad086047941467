#!/usr/bin/env bash
# Builds and runs every test: a normal build (gcc, warnings as errors), an
# ASan + UBSan build, the threaded tests under TSan (clang), and each fuzz
# target for a bounded time. Exits non-zero if anything fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-30}
export QT_QPA_PLATFORM=offscreen

step() { printf '\n=== %s ===\n' "$*"; }

step "layers: no include climbs the folder order (src/, then host/)"
"$root/scripts/check_layers.sh" src
"$root/scripts/check_layers.sh" host

step "normal build (gcc)"
"$root/scripts/build.sh" "$root/build/normal" -DTHINNING_WERROR=ON
ctest --test-dir "$root/build/normal" --output-on-failure -j "$jobs"

step "threaded suites pinned to one core, then to two busy ones"
"$root/scripts/pinned_tests.sh" "$root/build/normal" 1

step "installation: cmake --install into a temporary prefix, and the Debian package"
"$root/scripts/install_test.sh" "$root/build/normal"

step "Python package: pytest in a venv over Debian's packages (Dask tests included)"
# Debian's interpreter, not whichever python3 is first on PATH: the venv sees
# Debian's numpy, pytest, Dask and Pillow, and pip installs offline.
venv="$root/build/python-venv"
/usr/bin/python3 -m venv --system-site-packages --clear "$venv"
THINNING_BUILD_DIR="$root/build/normal" "$venv/bin/python" -m pip install --quiet \
  --no-build-isolation --no-index --no-cache-dir "$root/python"
THINNING_BUILD_DIR="$root/build/normal" "$venv/bin/python" -m pytest -q -p no:cacheprovider \
  "$root/tests/python"

step "AddressSanitizer + UndefinedBehaviorSanitizer build (gcc)"
"$root/scripts/build.sh" "$root/build/asan" -DTHINNING_SANITIZE=address -DTHINNING_BUILD_UI=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$root/build/asan" --output-on-failure -j "$jobs"

step "ThreadSanitizer build of the threaded tests (clang)"
CC=clang-14 CXX=clang++-14 "$root/scripts/build.sh" "$root/build/tsan" \
  -DTHINNING_SANITIZE=thread -DTHINNING_WERROR=ON -DTHINNING_BUILD_UI=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir "$root/build/tsan" --output-on-failure -j "$jobs" -L "^(engine|ncore|host)$"

step "fuzz targets, ${fuzz_seconds} s each (clang, ASan + UBSan)"
CC=clang-14 CXX=clang++-14 "$root/scripts/build.sh" "$root/build/fuzz" \
  -DTHINNING_FUZZ=ON -DTHINNING_SANITIZE=address -DTHINNING_BUILD_TESTS=OFF \
  -DTHINNING_BUILD_UI=OFF -DTHINNING_BUILD_HOST=OFF
for fuzzer in "$root"/build/fuzz/bin/fuzz_*; do
  name=$(basename "$fuzzer")
  corpus="$root/build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  echo "--- $name"
  "$fuzzer" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -print_final_stats=0 \
    "$corpus" "$root/fuzz/corpus/${name#fuzz_}" 2>&1 | tail -n 3
  test "${PIPESTATUS[0]}" -eq 0
done

echo
echo "All test stages passed."
