#!/usr/bin/env bash
# The recorder's mode into a file, which makes the video seekable as it is
# written, against the same build into a pipe, which passes the recorder's
# bytes as they come: FRAMES (300) frames of SIZE (1920x1080) testsrc2 fed at
# once from a file, each run launching its own browser; the two outputs take
# turns, REPS (5) rounds. Prints the median wall of each, every round's, and
# the ratio file / pipe (the target is at most 1.03).
#
#   ENCODER=build/oxl-encoder bash bench/seekable_file.sh
#   FRAMES=300 SIZE=1920x1080 REPS=5 ...
set -u

FRAMES=${FRAMES:-300}
SIZE=${SIZE:-1920x1080}
REPS=${REPS:-5}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_encoder
bench_need ffmpeg ffprobe mkvinfo

tmp=$(mktemp -d -t oxl-seekable.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM

ffmpeg -v error -f lavfi -i "testsrc2=size=$SIZE:rate=30" -frames:v "$FRAMES" \
  -f image2pipe -c:v png - > "$tmp/in.png" || exit 1

# run OUTPUT: one run, its wall in seconds on standard output.
run() {
  local start end status
  start=$(date +%s.%N)
  if [[ $1 == file ]]; then
    env -u OXL_BROWSER_WS_URL -u OXL_FRAME_RATE -u OXL_TIMESTAMPS TMPDIR="$tmp" \
      "$ENCODER" < "$tmp/in.png" > "$tmp/out.webm" 2> "$tmp/err"
  else
    env -u OXL_BROWSER_WS_URL -u OXL_FRAME_RATE -u OXL_TIMESTAMPS TMPDIR="$tmp" \
      "$ENCODER" < "$tmp/in.png" 2> "$tmp/err" | cat > "$tmp/out.webm"
  fi
  status=${PIPESTATUS[0]}
  end=$(date +%s.%N)
  if [[ $status != 0 ]]; then tail -n3 "$tmp/err" >&2; fi
  # A file must have come out seekable, a pipe's bytes live.
  local cues
  cues=$(mkvinfo "$tmp/out.webm" 2> /dev/null | grep -c '^|+ Seek head')
  if [[ $1 == file && $cues == 0 ]] || [[ $1 == pipe && $cues != 0 ]]; then
    echo "seekable_file.sh: the $1's output is not what it should be" >&2
  fi
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }'
}

declare -A walls
for ((r = 1; r <= REPS; r++)); do
  if ((r % 2)); then order="file pipe"; else order="pipe file"; fi
  for out in $order; do
    walls[$out]+="$(run "$out") "
  done
done

file=$(median_of "${walls[file]}")
pipe=$(median_of "${walls[pipe]}")
echo "| output | median wall (s) | rounds (s) |"
echo "|---|---|---|"
echo "| file | $file | ${walls[file]}|"
echo "| pipe | $pipe | ${walls[pipe]}|"
awk -v f="$file" -v p="$pipe" 'BEGIN { printf "file / pipe: %.3f\n", f / p }'
