#!/bin/bash
# Counts the frames lost and doubled when many encoders run at once, each with
# its own browser, so that the machine is loaded far past its cores.
#
# Every frame carries its index in two grey bars above a testsrc2 picture, so
# the decoded video tells which frames are missing or there twice. Each run
# feeds FRAMES (150) of them paced at 30 fps, as a screencast would.
#
#   bash bench/frames_under_load.sh
#   AT_ONCE=24 ROUNDS=15 BASELINE=/old/oxl-encoder bash bench/frames_under_load.sh
#
# ENCODER (this checkout's build by default) and, when set, BASELINE take turns
# within every round, AT_ONCE/2 runs each (both run together, so they share
# the load). ENV adds settings to every run, e.g. ENV="OXL_FRAME_RATE=30".
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_encoder
bench_need ffmpeg ffprobe python3 chromium
FRAMES=${FRAMES:-150}
AT_ONCE=${AT_ONCE:-24}
ROUNDS=${ROUNDS:-10}
ENV=${ENV:-}
(( FRAMES <= 156 )) || { echo "${0##*/}: FRAMES is at most 156" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Frame i: left bar grey 16 + 20 * (i % 12), right bar 16 + 18 * (i / 12).
mkdir "$work/frames"
for ((i = 0; i < FRAMES; i++)); do
  a=$(( (i % 12) * 20 + 16 )) b=$(( (i / 12) * 18 + 16 ))
  printf -v ca '0x%02x%02x%02x' $a $a $a
  printf -v cb '0x%02x%02x%02x' $b $b $b
  ffmpeg -v error -f lavfi -i "color=c=$ca:s=160x60[l];color=c=$cb:s=160x60[r];[l][r]hstack[top];testsrc2=s=320x180:r=30,trim=start_frame=$i:end_frame=$((i + 1))[bot];[top][bot]vstack" \
    -frames:v 1 "$(printf '%s/frames/%03d.png' "$work" $i)"
done
cat "$work"/frames/*.png > "$work/stream.png"

# one_run ENCODER OUT: the decoded indices, one line, into OUT.
one_run() {
  local dir
  dir=$(mktemp -d "$work/run.XXXX")
  local status=0
  python3 "$here/paced_feed.py" 30 "$work/stream.png" /dev/null |
    env VANTOR_PATH=/usr/bin/chromium TMPDIR="$dir" OXL_BROWSER_WS_URL= $ENV "$1" \
      > "$dir/out.webm" 2> "$dir/err" || status=$?
  if (( status != 0 )); then
    # A set-up that fails (the browser, its connection or the tab) says nothing.
    local said
    said=$(tail -n 1 "$dir/err" | sed 's/^ERROR: logging before kelvor.Init: [^]]*] //')
    echo "status $status: ${said:-(nothing on standard error)}" > "$2.failed"
  fi
  ffmpeg -v error -i "$dir/out.webm" -fps_mode passthrough \
      -vf crop=320:60:0:0,scale=2:1:flags=area,format=gray -f rawvideo - 2> /dev/null |
    od -An -tu1 -v -w2 |
    awk '{ printf "%d ", int(($1 - 16) / 20 + 0.5) + 12 * int(($2 - 16) / 18 + 0.5) }' > "$2"
  rm -rf "$dir"
}

names=(new)
encoders=("$ENCODER")
if [[ -n ${BASELINE:-} ]]; then
  names+=(baseline)
  encoders+=("$BASELINE")
fi
half=$(( AT_ONCE / ${#names[@]} ))
for ((r = 1; r <= ROUNDS; r++)); do
  for ((j = 0; j < half; j++)); do
    for k in "${!names[@]}"; do
      one_run "${encoders[$k]}" "$work/${names[$k]}.$r.$j" &
    done
  done
  wait
done

echo "| build | runs | runs with a frame lost or doubled | frames lost | frames doubled | runs with no video |"
echo "|---|---|---|---|---|---|"
for name in "${names[@]}"; do
  FRAMES=$FRAMES python3 -c '
import os, sys
frames = int(os.environ["FRAMES"])
runs = bad = lost = doubled = empty = 0
for line in sys.stdin:
    runs += 1
    got = [int(v) for v in line.split()]
    if not got:
        empty += 1
        continue
    missing = frames - len(set(got) & set(range(frames)))
    twice = len(got) - len(set(got))
    lost += missing
    doubled += twice
    bad += 1 if missing or twice else 0
print(f"| '"$name"' | {runs} | {bad} | {lost} | {doubled} | {empty} |")
' < <(for f in "$work/$name".[0-9]*[0-9]; do cat "$f"; echo; done)
done
failures=$( (cat "$work"/*.failed 2> /dev/null || true) | sed 's/^/    /' | sort | uniq -c)
[[ -z $failures ]] || printf '\nRuns that failed, by their last line on standard error:\n%s\n' "$failures"
echo
echo "$AT_ONCE encoders at once on $(nproc) cores, $ROUNDS rounds, $FRAMES frames each paced at 30 fps${ENV:+, $ENV}"
