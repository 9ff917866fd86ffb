#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test: the whole suite on the
# Release build, the unit tests again under ThreadSanitizer and under
# AddressSanitizer+UndefinedBehaviorSanitizer, then every fuzz target briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh -DOXL_BUILD_BENCH=ON
jobs=$(nproc)
# Tests that drive the real browser run a few at a time: on a small machine
# a loaded CPU makes the browser's recorder drop frames.
browser_jobs=$(( jobs / 4 > 1 ? jobs / 4 : 1 ))
(cd build && ctest --output-on-failure -j "$jobs" -LE 'e2e|browser' --timeout 900)
(cd build && ctest --output-on-failure -j "$browser_jobs" -L 'e2e|browser' --timeout 900)

# ThreadSanitizer: the task primitives and everything built on them.
CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOXL_WERROR=ON -DOXL_SANITIZE=thread -DOXL_BUILD_BENCH=OFF
cmake --build build-tsan
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --output-on-failure -j "$jobs" -L unit --timeout 900)

# AddressSanitizer and UndefinedBehaviorSanitizer: the unit tests, then a
# short run of every fuzz target.
CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOXL_WERROR=ON -DOXL_SANITIZE=address,undefined -DOXL_BUILD_BENCH=OFF -DOXL_BUILD_FUZZ=ON
cmake --build build-asan
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs" -L unit --timeout 900)
# The fuzz targets share the sanitizer build's objects.
FUZZ_BUILD_DIR=build-asan FUZZ_SECONDS=${FUZZ_SECONDS:-60} bash scripts/fuzz.sh
