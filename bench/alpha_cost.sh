#!/usr/bin/env bash
# What transparency costs the WebCodecs engine: FRAMES frames of SIZE with a
# moving alpha, fed at once with OXL_FRAME_RATE=30, against the same frames
# with their alpha dropped (RGB PNGs, so no alpha stream). Whole processes,
# each launching its own browser; the two inputs take turns, REPS rounds,
# medians. Prints a markdown table.
#
#   bash bench/alpha_cost.sh
#   FRAMES=300 SIZE=1920x1080 REPS=3 ENCODER=/path/to/oxl-encoder bash bench/alpha_cost.sh
set -u

FRAMES=${FRAMES:-300}
SIZE=${SIZE:-1920x1080}
REPS=${REPS:-3}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_encoder
bench_need ffmpeg ffprobe

tmp=$(mktemp -d -t oxl-alpha-cost.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM

# testsrc2 under a moving gradient of alpha; the opaque input is the same
# colour with the alpha left out.
ffmpeg -v error -f lavfi -i "testsrc2=size=$SIZE:rate=30" \
  -f lavfi -i "gradients=size=$SIZE:rate=30:speed=0.02,format=gray" \
  -filter_complex "[0][1]alphamerge,format=rgba" -frames:v "$FRAMES" \
  -f image2pipe -c:v png - > "$tmp/rgba.png" || exit 1
ffmpeg -v error -f png_pipe -i "$tmp/rgba.png" -vf format=rgb24 \
  -f image2pipe -c:v png - > "$tmp/rgb.png" || exit 1

declare -A walls frames alpha ok
for kind in rgba rgb; do ok[$kind]=yes; done
for ((r = 1; r <= REPS; r++)); do
  for kind in rgba rgb; do
    start=$EPOCHREALTIME
    env -u OXL_BROWSER_WS_URL OXL_FRAME_RATE=30 "$ENCODER" < "$tmp/$kind.png" \
      > "$tmp/out.webm" 2> "$tmp/err"
    status=$?
    walls[$kind]+="$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }') "
    n=$(ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$tmp/out.webm" 2> /dev/null | head -n1)
    frames[$kind]=${n:-0}
    alpha[$kind]=$(ffprobe -v error -show_entries stream_tags=alpha_mode -of csv=p=0 "$tmp/out.webm" 2> /dev/null | head -n1)
    [[ $status == 0 && ${n:-0} == "$FRAMES" ]] || { ok[$kind]=no; cat "$tmp/err" >&2; }
  done
done

opaque=$(median_of "${walls[rgb]}")
echo "Transparency: $FRAMES frames of $SIZE testsrc2, fed from a file, OXL_FRAME_RATE=30, whole processes with launched browsers, medians of $REPS alternating rounds ($(nproc) cores):"
echo
echo "| input | median wall (s) | every round's wall (s) | x opaque | frames out (last round) | alpha_mode | exit 0 and all frames in every round |"
echo "|---|---|---|---|---|---|---|"
for kind in rgba rgb; do
  m=$(median_of "${walls[$kind]}")
  ratio=$(awk -v a="$m" -v b="$opaque" 'BEGIN { printf "%.2f", a / b }')
  echo "| $kind | $m | ${walls[$kind]% } | $ratio | ${frames[$kind]}/$FRAMES | ${alpha[$kind]:--} | ${ok[$kind]} |"
done
