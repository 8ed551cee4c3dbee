#!/usr/bin/env bash
# Installs what is missing, builds QOR and boot, and runs every test:
#   1. the normal build and its CTest suite (GUI tests offscreen, screenshot under Xvfb),
#      then the suite again beside as many spinning processes as there are cores;
#   2. each test program again in one process, shuffled;
#   3. the core, receiver and boot tests again under AddressSanitizer + UBSan (clang),
#      in one build with the fuzz targets;
#   4. the concurrency stress tests under ThreadSanitizer (clang);
#   5. every fuzz target for a bounded time.
# The sanitizer builds compile in the background beside the test runs before
# them (steps 2 and 3), which mostly wait on simulated links. Each step's time
# is printed as it ends, and all of them with the total at the end.
# Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")"
source ./scripts/deps.sh
qor_install_deps

JOBS=${QOR_JOBS:-$(nproc)}
# The device tests mostly wait on simulated links, so they run eight at a time
# even on a small machine.
TEST_JOBS=${QOR_TEST_JOBS:-$(( $(nproc) > 8 ? $(nproc) : 8 ))}
FUZZ_SECONDS=${QOR_FUZZ_SECONDS:-20}
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

# Each step's time is printed as it ends, and every step's time with the total
# when the script ends, passed or failed, so each log shows where the time went.
started=$SECONDS
step_name=""
step_started=0
step_times=()
fmt_time() { printf '%dm %02ds' $(( $1 / 60 )) $(( $1 % 60 )); }
end_step() {
  [ -n "$step_name" ] || return 0
  local took=$(( SECONDS - step_started ))
  printf '==== %s: %s ====\n' "$step_name" "$(fmt_time "$took")"
  step_times+=("$(printf '%10s  %s' "$(fmt_time "$took")" "$step_name")")
  step_name=""
}
step() {
  end_step
  step_name="$*"
  step_started=$SECONDS
  printf '\n==== %s ====\n' "$*"
}
report_times() {
  end_step
  [ ${#step_times[@]} -ne 0 ] || return 0
  printf '\nStep times:\n'
  printf '%s\n' "${step_times[@]}"
  printf '%10s  total\n' "$(fmt_time $(( SECONDS - started )))"
}

# The spinning processes of the loaded run below.
spinners=()
stop_spinners() {
  [ ${#spinners[@]} -eq 0 ] && return 0
  kill "${spinners[@]}" 2>/dev/null || true
  wait "${spinners[@]}" 2>/dev/null || true
  spinners=()
}
# A sanitizer build that runs in the background (below), with its compilers.
background_build=""
kill_tree() {
  local child
  for child in $(pgrep -P "$1" || true); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
stop_background_build() {
  [ -n "$background_build" ] || return 0
  kill_tree "$background_build"
  wait "$background_build" 2>/dev/null || true
  background_build=""
}
trap 'stop_spinners; stop_background_build; report_times' EXIT

step "build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$JOBS"

step "tests"
ctest --test-dir build --output-on-failure -j "$TEST_JOBS"

step "tests again, beside as many spinning processes as there are cores"
# A verdict must not need the scheduler's favour: the same suite runs again
# on a machine whose cores are all busy.
for _ in $(seq 1 "$(nproc)"); do ( while :; do :; done ) & spinners+=($!); done
ctest --test-dir build --output-on-failure -j "$TEST_JOBS"
stop_spinners

# The sanitizer builds only compile, while the test runs beside them mostly
# wait on simulated links and real time-outs: each build runs in the
# background beside the test step before the one that needs it, and a
# failed build stops the script once that test step has ended.
start_build() {  # name log command...
  local name=$1 log=$2
  shift 2
  ( local t0=$SECONDS rc=0
    "$@" >"$log" 2>&1 || rc=$?
    echo "$(( SECONDS - t0 ))" >"$log.time"
    exit "$rc" ) &
  background_build=$!
  background_name=$name
  background_log=$log
}
finish_build() {
  local rc=0 waited_from=$SECONDS
  wait "$background_build" || rc=$?
  background_build=""
  local took waited=$(( SECONDS - waited_from ))
  took=$(cat "$background_log.time" 2>/dev/null || echo 0)
  printf '==== %s (beside the step above): %s, of which %s after that step ====\n' \
    "$background_name" "$(fmt_time "$took")" "$(fmt_time "$waited")"
  step_times+=("$(printf '%10s  %s (in the background; %s after the step above)' \
    "$(fmt_time "$took")" "$background_name" "$(fmt_time "$waited")")")
  if [ "$rc" != 0 ]; then tail -n 80 "$background_log"; echo "FAILED: $background_name"; exit 1; fi
  echo "-- $(tail -n 1 "$background_log")"
}

# One build serves the ASan+UBSan tests and the fuzz targets: -O1 keeps the
# fuzzers quick without slowing the build much.
asan_build() {
  CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
    -DQOR_APP=OFF -DQOR_BENCH=OFF -DQOR_FUZZ=ON -DQOR_SANITIZE=address,undefined || return
  cmake --build build-asan -j "$JOBS"
}
# The ThreadSanitizer build serves the stress tests.
tsan_build() {
  CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQOR_APP=OFF -DQOR_BENCH=OFF -DQOR_SANITIZE=thread || return
  local targets
  targets=$(cmake --build build-tsan --target help) || return
  if grep -q '^qor_stress_tests:' <<<"$targets"; then
    cmake --build build-tsan -j "$JOBS" --target qor_stress_tests
  fi
}

step "each test program in one process, in random order"
start_build "sanitizer build (address, undefined) with the fuzz targets" build-asan.log asan_build
# CTest runs every test alone; this run catches a test that leaves state
# (a seam, an environment variable, a descriptor) to the ones after it.
# The programs run side by side, as many at once as the suite's CTest runs
# (they mostly wait on simulated links, and their verdicts hold on a loaded
# machine, as the run beside the spinners shows), the largest first; each has
# its own environment and COM numbers. The
# window-title tests need an X server: they run under Xvfb in the suite above,
# not here among the offscreen ones.
binaries=$(find build/tests -name 'qor_*_tests' -type f -executable | xargs -r ls -S)
( at_once=$TEST_JOBS
  for binary in $binaries; do
    while [ "$(jobs -rp | wc -l)" -ge "$at_once" ]; do wait -n || true; done
    log="build/$(basename "$binary").one-process.log"
    ( rc=0
      (cd "$(dirname "$binary")" && "./$(basename "$binary")" --gtest_shuffle --gtest_brief=1 --gtest_filter=-XvfbTitles.*) \
        > "$log" 2>&1 || rc=$?
      echo "$rc" > "$log.rc" ) &
  done
  wait )
for binary in $binaries; do
  log="build/$(basename "$binary").one-process.log"
  if [ "$(cat "$log.rc")" != 0 ]; then tail -n 80 "$log"; echo "FAILED in one process: $binary"; exit 1; fi
  echo "-- $binary: $(tail -n 1 "$log")"
done
end_step
finish_build

step "sanitizer tests (address, undefined)"
start_build "thread sanitizer build (stress tests)" build-tsan.log tsan_build
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$TEST_JOBS"
end_step
finish_build

step "thread sanitizer (stress tests)"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j "$JOBS" -L stress --no-tests=ignore

step "fuzz targets (${FUZZ_SECONDS} s each)"
# Each target runs on one core for its whole time; as many run at once as
# there are cores.
shopt -s nullglob
fuzz_targets=()
for target in build-asan/tests/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  fuzz_targets+=("$target")
  name=$(basename "$target")
  corpus="build-asan/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "tests/fuzz/corpus/$name" ] && seeds=("tests/fuzz/corpus/$name")
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
  echo "-- $name"
  ( rc=0
    "$target" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
      "$corpus" "${seeds[@]}" 2>build-asan/"$name".log || rc=$?
    echo "$rc" > build-asan/"$name".rc ) &
done
wait
for target in "${fuzz_targets[@]}"; do
  name=$(basename "$target")
  if [ "$(cat build-asan/"$name".rc)" != 0 ]; then tail -n 60 build-asan/"$name".log; echo "FAILED: $name"; exit 1; fi
done

end_step
printf '\n==== all tests passed ====\n'
