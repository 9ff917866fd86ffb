#!/usr/bin/env bash
# Builds the libFuzzer targets under ASan+UBSan with clang and runs each for
# FUZZ_SECONDS (default 60) on a scratch copy of its seed corpus, so that
# nothing is written into the tree. Fails on the first crash, leak or
# sanitizer report; prints one summary line per target.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD_DIR:-build-fuzz}
targets=(png_split_fuzz receiver_fuzz recorder_script_fuzz conn_fuzz json_read_fuzz muxer_fuzz)

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOXL_BUILD_FUZZ=ON -DOXL_SANITIZE=address,undefined -DOXL_BUILD_TESTS=OFF \
  -DOXL_BUILD_BENCH=OFF -DOXL_WERROR=ON >/dev/null
cmake --build "$build" --target "${targets[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
summary=()
status=0
for t in "${targets[@]}"; do
  corpus="$work/$t"
  mkdir -p "$corpus"
  cp encoder/testdata/fuzz/"${t%_fuzz}"/* "$corpus"/
  log="$work/$t.log"
  echo "== $t: ${seconds}s"
  # Crash inputs land in the scratch directory; the log names them.
  if ! "$build/$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$work/$t-" "$corpus" >"$log" 2>&1; then
    tail -n 60 "$log"
    for a in "$work/$t"-*; do
      [ -f "$a" ] || continue
      echo "-- crash input $(basename "$a") (base64):"
      base64 -w0 "$a"; echo
    done
    summary+=("$t: FAILED")
    status=1
    continue
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  summary+=("$t: ${runs:-?} runs, ${rate:-?} execs/s")
done
echo "== fuzz summary (${seconds}s each)"
printf '%s\n' "${summary[@]}"
exit "$status"
