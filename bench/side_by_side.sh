#!/usr/bin/env bash
# Side-by-side runs: one oxl-encoder alone, then RUNS of them started together
# with one TMPDIR, as `xargs -P` or GNU parallel start them. Each run is a
# whole process that launches its own browser (no OXL_BROWSER_WS_URL), so the
# browsers' start is in the figures. Prints a markdown table.
#
#   bash bench/side_by_side.sh
#   FRAMES=150 SIZE=1280x720 RUNS=4 REPS=3 ENCODER=/path/to/oxl-encoder bash bench/side_by_side.sh
set -u

FRAMES=${FRAMES:-150}
SIZE=${SIZE:-1280x720}
RUNS=${RUNS:-4}
REPS=${REPS:-3}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_encoder
bench_need ffmpeg ffprobe

tmp=$(mktemp -d -t oxl-side-by-side.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM
# The TMPDIR all runs share, kept across rounds as a user's /tmp is.
shared=$tmp/tmpdir
mkdir -p "$shared"

in=$tmp/in.png
ffmpeg -v error -f lavfi -i "testsrc2=size=$SIZE:rate=30" -frames:v "$FRAMES" \
  -f image2pipe -c:v png - > "$in" || exit 1

count_frames() {
  local n
  n=$(ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$1" 2> /dev/null | head -n1)
  echo "${n:-0}"
}
# batch N [own]: starts N encoders together on the same input and TMPDIR (with
# "own", each with a TMPDIR of its own, for reference) and waits for all of
# them. Leaves the wall time in batch_wall, each run's frames out
# in batch_frames and exit status in batch_status.
batch() {
  local n=$1 own=${2:-} i start dir
  rm -f "$tmp"/out* "$tmp"/status*
  start=$EPOCHREALTIME
  for ((i = 1; i <= n; i++)); do
    dir=$shared
    [[ -n $own ]] && dir=$tmp/own$i && mkdir -p "$dir"
    (
      env -u OXL_BROWSER_WS_URL TMPDIR="$dir" OXL_FRAME_RATE=30 \
        "$ENCODER" < "$in" > "$tmp/out$i.webm" 2> "$tmp/err$i"
      echo $? > "$tmp/status$i"
    ) &
  done
  wait
  batch_wall=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')
  batch_frames="" batch_status=""
  for ((i = 1; i <= n; i++)); do
    batch_frames+="$(count_frames "$tmp/out$i.webm")/$FRAMES "
    batch_status+="$(cat "$tmp/status$i") "
  done
}

# The kinds: 1 alone, RUNS with the shared TMPDIR, RUNS with one TMPDIR each.
kinds=(1 "$RUNS" "$RUNS own")
declare -A walls frames statuses all_ok label
label[1]="1"
label[$RUNS]="$RUNS, one TMPDIR"
label["$RUNS own"]="$RUNS, a TMPDIR each (reference)"
for k in "${kinds[@]}"; do all_ok[$k]=yes; done
# The kinds take turns, so that a busy spell of the machine hits all of them.
for ((r = 1; r <= REPS; r++)); do
  for k in "${kinds[@]}"; do
    # shellcheck disable=SC2086 # "N own" is two arguments
    batch $k
    walls[$k]+="$batch_wall "
    frames[$k]=$batch_frames
    statuses[$k]=$batch_status
    for f in $batch_frames; do [[ $f == "$FRAMES/$FRAMES" ]] || all_ok[$k]=no; done
    for s in $batch_status; do [[ $s == 0 ]] || all_ok[$k]=no; done
  done
done

one=$(median_of "${walls[1]}")
echo "Side-by-side runs: $FRAMES frames of $SIZE testsrc2 each, fed from a file, OXL_FRAME_RATE=30, whole processes with launched browsers, medians of $REPS rounds ($(nproc) cores):"
echo
echo "| runs started together | median wall (s) | every round's wall (s) | x one run | frames out per run (last round) | exit statuses (last round) | all N/N and 0 in every round |"
echo "|---|---|---|---|---|---|---|"
for k in "${kinds[@]}"; do
  m=$(median_of "${walls[$k]}")
  ratio=$(awk -v a="$m" -v b="$one" 'BEGIN { printf "%.2f", a / b }')
  echo "| ${label[$k]} | $m | ${walls[$k]% } | $ratio | ${frames[$k]% } | ${statuses[$k]% } | ${all_ok[$k]} |"
done
echo
profiles=""
for d in "$shared"/oxl_encoder_vantor_profile*; do
  [[ -d $d ]] && profiles+="${d##*/} "
done
echo "Profiles made under the shared TMPDIR: ${profiles% }"
