#!/usr/bin/env bash
# What sound costs beside the video (OXL_AUDIO).
#
# wall: FRAMES (300) frames of SIZE (1920x1080) testsrc2 fed at once at
#   OXL_FRAME_RATE=30, with SECONDS_OF_SOUND (10) of stereo WAV and without,
#   taking turns, REPS (5) rounds, each run launching its own browser.
#   Prints the median wall of each and the ratio (the target: at most 1.05).
# memory: for each of MINUTES ("5 20"), that many minutes of 64x64 frames at
#   30 fps and of stereo WAV, both from pipes (the WAV through a FIFO, as
#   ffmpeg writes it to a pipe), into a file. Prints the encoder's peak RSS
#   (the target: at most 150 MiB) and the browser's peak PSS (proc_peak.py), which must not
#   grow with the length.
#
#   ENCODER=build/oxl-encoder bash bench/sound.sh [wall|memory|both]
set -u

WHAT=${1:-both}
FRAMES=${FRAMES:-300}
SIZE=${SIZE:-1920x1080}
SECONDS_OF_SOUND=${SECONDS_OF_SOUND:-10}
REPS=${REPS:-5}
MINUTES=${MINUTES:-"5 20"}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_encoder
bench_need ffmpeg ffprobe

tmp=$(mktemp -d -t oxl-sound.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM

# The sound's length in seconds, by its 20 ms packets; empty without.
sound_seconds() {
  local n
  n=$(ffprobe -v error -select_streams a:0 -count_packets \
    -show_entries stream=nb_read_packets -of csv=p=0 "$1" 2> /dev/null | head -n1)
  [[ -n $n ]] && awk -v n="$n" 'BEGIN { printf "%.2f", n * 0.02 }'
}

wall() {
  ffmpeg -v error -f lavfi -i "testsrc2=size=$SIZE:rate=30" -frames:v "$FRAMES" \
    -f image2pipe -c:v png - > "$tmp/in.png" || exit 1
  ffmpeg -v error -f lavfi -i "sine=f=440:d=$SECONDS_OF_SOUND:r=48000" -ac 2 \
    -c:a pcm_s16le -y "$tmp/sound.wav" || exit 1
  # run with|without: its wall in seconds.
  run() {
    local start end status audio=""
    [[ $1 == with ]] && audio=$tmp/sound.wav
    start=$(date +%s.%N)
    env -u OXL_BROWSER_WS_URL TMPDIR="$tmp" OXL_FRAME_RATE=30 OXL_AUDIO="$audio" \
      "$ENCODER" < "$tmp/in.png" > "$tmp/out.webm" 2> "$tmp/err"
    status=$?
    end=$(date +%s.%N)
    if [[ $status != 0 ]]; then tail -n3 "$tmp/err" >&2; fi
    if [[ $1 == with && -z $(sound_seconds "$tmp/out.webm") ]]; then
      echo "sound.sh: no sound in the output" >&2
    fi
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }'
  }
  declare -A walls
  for ((r = 1; r <= REPS; r++)); do
    if ((r % 2)); then order="with without"; else order="without with"; fi
    for w in $order; do walls[$w]+="$(run "$w") "; done
  done
  local with without
  with=$(median_of "${walls[with]}")
  without=$(median_of "${walls[without]}")
  echo "$FRAMES frames of $SIZE at OXL_FRAME_RATE=30, fed at once, with and without ${SECONDS_OF_SOUND} s of stereo WAV ($(nproc) cores):"
  echo
  echo "| run | median wall (s) | rounds (s) |"
  echo "|---|---|---|"
  echo "| with sound | $with | ${walls[with]}|"
  echo "| without | $without | ${walls[without]}|"
  awk -v a="$with" -v b="$without" 'BEGIN { printf "with / without: %.3f\n", a / b }'
}

memory() {
  echo "Minutes of 64x64 frames at 30 fps and of stereo WAV, both from pipes, into a file ($(nproc) cores):"
  echo
  echo "| minutes | frames | peak encoder RSS (MiB) | peak browser PSS (MiB) | exit | frames out | sound (s) |"
  echo "|---|---|---|---|---|---|---|"
  local m
  for m in $MINUTES; do
    local frames=$((m * 60 * 30))
    rm -f "$tmp/pid" "$tmp/peak" "$tmp/out.webm"
    /usr/bin/python3 "$here/proc_peak.py" "$tmp/pid" > "$tmp/peak" &
    local sampler=$!
    # The sound through a FIFO, so that the wrapper's one child is the
    # encoder, which proc_peak.py samples.
    rm -f "$tmp/sound.fifo"
    mkfifo "$tmp/sound.fifo"
    ffmpeg -nostdin -v error -f lavfi -i "sine=f=440:d=$((m * 60)):r=48000" -ac 2 \
      -f wav -y "$tmp/sound.fifo" &
    local writer=$!
    ffmpeg -v error -f lavfi -i "testsrc2=size=64x64:rate=30" -frames:v "$frames" \
      -f image2pipe -c:v png - |
      env -u OXL_BROWSER_WS_URL TMPDIR="$tmp" OXL_FRAME_RATE=30 OXL_AUDIO="$tmp/sound.fifo" \
        bash -c 'echo $$ > "$1"; shift; "$@"; exit $?' _ "$tmp/pid" "$ENCODER" \
        > "$tmp/out.webm" 2> "$tmp/err"
    local status=$?
    wait "$sampler"
    kill "$writer" 2> /dev/null
    wait "$writer" 2> /dev/null
    if [[ $status != 0 ]]; then tail -n3 "$tmp/err" >&2; fi
    local n
    n=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$tmp/out.webm" 2> /dev/null | head -n1)
    read -r hwm pss _ < "$tmp/peak"
    echo "| $m | $frames | $((hwm / 1024)) | $((pss / 1024)) | $status | ${n:-0} | $(sound_seconds "$tmp/out.webm") |"
  done
}

case $WHAT in
  wall) wall ;;
  memory) memory ;;
  both) wall; echo; memory ;;
  *) echo "sound.sh: wall, memory or both" >&2; exit 2 ;;
esac
