#!/usr/bin/env bash
# Runs the suites whose tests start threads (CTest labels engine, ncore and
# host) pinned to one core, then to two cores that spinning loops keep busy,
# each ROUNDS times in a row: no test may depend on timing or on how many
# cores are free. Exits non-zero if any run fails.
#   scripts/pinned_tests.sh BUILD_DIR [ROUNDS]      (ROUNDS defaults to 3)
# PINNED_CORES picks the two cores (default 0,1; the first is the single
# one), PINNED_JOBS the tests run at once on them (default 2). For a
# ThreadSanitizer tree the TSan options of scripts/test.sh apply unless set.
set -euo pipefail
dir=${1:?usage: pinned_tests.sh BUILD_DIR [ROUNDS]}
rounds=${2:-3}
cores=${PINNED_CORES:-0,1}
jobs=${PINNED_JOBS:-2}
one=${cores%%,*}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

busy=()
stop_busy() {
  for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${busy[@]}"; do wait "$pid" 2>/dev/null || true; done
  busy=()
}
trap stop_busy EXIT
trap 'exit 130' INT TERM

failed=0
results=()
run() {  # run CPUS WHAT
  local cpus=$1 what=$2 i
  for ((i = 1; i <= rounds; ++i)); do
    printf '\n=== %s, run %d of %d ===\n' "$what" "$i" "$rounds"
    local start=$SECONDS status=passed
    taskset -c "$cpus" ctest --test-dir "$dir" -L '^(engine|ncore|host)$' -j "$jobs" \
      --timeout 900 --output-on-failure || status=FAILED
    [ "$status" = passed ] || failed=1
    results+=("$what, run $i: $status ($((SECONDS - start)) s)")
  done
}

run "$one" "one core ($one)"

for c in ${cores//,/ }; do
  taskset -c "$c" sh -c 'while :; do :; done' &
  busy+=($!)
done
run "$cores" "two busy cores ($cores)"
stop_busy

printf '\n=== pinned runs of %s ===\n' "$dir"
printf '%s\n' "${results[@]}"
exit "$failed"
