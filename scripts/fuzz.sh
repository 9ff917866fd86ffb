#!/usr/bin/env bash
# Builds the libFuzzer targets under ASan+UBSan with clang and runs each for
# FUZZ_SECONDS (default 60) on a scratch copy of its seed corpus, so that
# nothing is written into the tree; FUZZ_JOBS of them at a time (default 1).
# Fails if any target finds a crash, leak or sanitizer report, showing its
# log and input; prints one summary line per target.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD_DIR:-build-fuzz}
targets=(png_split_fuzz wav_reader_fuzz receiver_fuzz recorder_script_fuzz conn_fuzz json_read_fuzz cbor_fuzz
         webm_frames_fuzz seekable_recording_fuzz muxer_fuzz segment_order_fuzz av1_fuzz)

# A tree named by FUZZ_BUILD_DIR is the caller's, configured with
# OXL_BUILD_FUZZ=ON: it is only built, so that its other options stay.
if [ -z "${FUZZ_BUILD_DIR:-}" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOXL_BUILD_FUZZ=ON -DOXL_SANITIZE=address,undefined \
    -DOXL_BUILD_TESTS=OFF -DOXL_BUILD_BENCH=OFF -DOXL_WERROR=ON -DOXL_DIRS= >/dev/null
fi
cmake --build "$build" --target "${targets[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
# fuzz_one TARGET: one target's run; its log and exit status land in $work.
fuzz_one() {
  local t=$1 corpus="$work/$1" rc=0
  mkdir -p "$corpus"
  cp encoder/testdata/fuzz/"${t%_fuzz}"/* "$corpus"/
  # Crash inputs land in the scratch directory; the log names them.
  "$build/$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/$t-" "$corpus" >"$work/$t.log" 2>&1 || rc=$?
  echo "$rc" >"$work/$t.status"
}

# FUZZ_JOBS targets at a time (default 1), each for the whole time on a core
# of its own: running side by side fuzzes as much in less wall time.
parallel=${FUZZ_JOBS:-1}
running=0
for t in "${targets[@]}"; do
  if ((running >= parallel)); then
    wait -n || true
    running=$((running - 1))
  fi
  echo "== $t: ${seconds}s"
  fuzz_one "$t" &
  running=$((running + 1))
done
wait

summary=()
status=0
for t in "${targets[@]}"; do
  log="$work/$t.log"
  if [ "$(cat "$work/$t.status" 2>/dev/null)" != 0 ]; then
    echo "== $t FAILED"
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
