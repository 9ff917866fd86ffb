#!/usr/bin/env bash
# Sets up the machine, checks the code's format, builds, and runs every
# test: the whole suite on a Release build, the unit tests again under
# ThreadSanitizer and under AddressSanitizer+UndefinedBehaviorSanitizer,
# then every fuzz target briefly
# (FUZZ_SECONDS each, default 20; the seed corpora also run as unit tests).
#
# Every tree is configured with every option it depends on, so that what an
# earlier command left in a cache (scripts/sample.sh builds build/ without
# tests) cannot make a stage run fewer tests, and every ctest call fails when
# it finds none. Ends with the wall time of each stage.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
# Tests that drive the real browser run a few at a time: on a small machine
# a loaded CPU makes the browser's recorder drop frames.
browser_jobs=$(( jobs / 4 > 1 ? jobs / 4 : 1 ))

stage_times=()
report() {
  echo "== stage times (${jobs} cores)"
  printf '%s\n' "${stage_times[@]}"
}
trap report EXIT
# stage NAME COMMAND...: runs the command and notes its wall time.
stage() {
  local name=$1 start=$SECONDS
  shift
  echo "== $name"
  "$@"
  stage_times+=("$(printf '%-16s %5d s' "$name" $((SECONDS - start)))")
}

# build_tree DIR C-COMPILER C++-COMPILER BUILD-TYPE SANITIZE BENCH FUZZ BROWSER-TESTS
build_tree() {
  cmake -S . -B "$1" -G Ninja -DCMAKE_C_COMPILER="$2" -DCMAKE_CXX_COMPILER="$3" \
    -DCMAKE_BUILD_TYPE="$4" -DOXL_SANITIZE="$5" -DOXL_BUILD_BENCH="$6" \
    -DOXL_BUILD_FUZZ="$7" -DOXL_BUILD_BROWSER_TESTS="$8" \
    -DOXL_BUILD_TESTS=ON -DOXL_WERROR=ON -DOXL_DIRS=
  cmake --build "$1"
}
run_ctest() {
  local dir=$1
  shift
  (cd "$dir" && ctest --no-tests=error --output-on-failure --timeout 900 "$@")
}

# The code keeps its own format (.clang-format): a drift fails the run, so
# that it is mended where it is made.
format_check() {
  local files
  if git rev-parse --is-inside-work-tree > /dev/null 2>&1; then
    files=$(git ls-files '*.cc' '*.h')
  else
    files=$(find base encoder language_server bench -name '*.cc' -o -name '*.h')
  fi
  # shellcheck disable=SC2086
  clang-format --dry-run -Werror $files
}
stage format format_check

# Release, in a tree of its own: everything, benchmarks included.
stage release-build build_tree build-test gcc g++ Release "" ON OFF ON
stage release-unit run_ctest build-test -j "$jobs" -LE 'e2e|browser'
stage release-browser run_ctest build-test -j "$browser_jobs" -L 'e2e|browser'

# The sanitizer trees build only what their unit tests and the fuzz targets
# need: no benchmarks, no browser tests.
# ThreadSanitizer: the task primitives and everything built on them.
stage tsan-build build_tree build-tsan clang clang++ RelWithDebInfo thread OFF OFF OFF
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  stage tsan-unit run_ctest build-tsan -j "$jobs" -L unit

# AddressSanitizer and UndefinedBehaviorSanitizer: the unit tests and the
# fuzz targets' seeds, then a short run of every fuzz target, which share the
# tree's objects.
stage asan-build build_tree build-asan clang clang++ RelWithDebInfo address,undefined OFF ON OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  stage asan-unit run_ctest build-asan -j "$jobs" -L unit
# The targets side by side, each on a core of its own, on at most half the
# cores.
fuzz_jobs=$(( jobs / 2 > 1 ? jobs / 2 : 1 ))
FUZZ_BUILD_DIR=build-asan FUZZ_SECONDS=${FUZZ_SECONDS:-20} FUZZ_JOBS=$fuzz_jobs \
  stage fuzz bash scripts/fuzz.sh
