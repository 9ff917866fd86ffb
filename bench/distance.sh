#!/usr/bin/env bash
# The WebCodecs engine on a browser far away: FRAMES frames of SIZE
# testsrc2 fed at once from a file, OXL_FRAME_RATE=30, one browser on CORES
# cores in a network namespace of its own, reached through delay_relay.py,
# which holds every chunk half the round trip each way, for each round trip
# of RTTS (milliseconds; 0 is the relay without a delay). The round trips
# take turns, REPS rounds; BASELINE=/path/to/oxl-encoder adds another build
# to the turns. Prints a markdown table: median wall, its ratio to the same
# build at the first round trip, frames out and the largest time error.
#
#   bash bench/distance.sh        # RTTS="0 40 100" FRAMES=1800 CORES=5 REPS=3
set -u

FRAMES=${FRAMES:-1800}
SIZE=${SIZE:-1920x1080}
REPS=${REPS:-3}
CORES=${CORES:-5}
RTTS=${RTTS:-0 40 100}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_encoder
bench_need ffmpeg ffprobe taskset unshare socat ip nsenter /usr/bin/python3

tmp=$(mktemp -d -t oxl-distance.XXXXXX)
. "$here/browsers.sh"

ffmpeg -v error -f lavfi -i "testsrc2=size=$SIZE:rate=30" -frames:v "$FRAMES" \
  -f image2pipe -c:v png - > "$tmp/in.png" || exit 1

bench_browser 0 1
declare -A relay
for rtt in $RTTS; do
  port=$((20000 + RANDOM % 20000))
  setsid /usr/bin/python3 "$here/delay_relay.py" "$port" "${bench_ports[0]}" "$((rtt / 2))" \
    > "$tmp/relay-$rtt" 2>&1 &
  bench_pids+=($!)
  for ((i = 0; i < 50; i++)); do
    grep -q listening "$tmp/relay-$rtt" 2> /dev/null && break
    sleep 0.1
  done
  relay[$rtt]="ws://127.0.0.1:$port${bench_paths[0]}"
done

builds=(new)
[[ -n ${BASELINE:-} ]] && builds+=(old)
declare -A walls frames_out errors
for ((r = 1; r <= REPS; r++)); do
  for build in "${builds[@]}"; do
    bin=$ENCODER
    [[ $build == old ]] && bin=$BASELINE
    for rtt in $RTTS; do
      start=$(date +%s.%N)
      OXL_FRAME_RATE=30 OXL_BROWSER_WS_URL=${relay[$rtt]} "$bin" < "$tmp/in.png" > "$tmp/out.webm" 2> "$tmp/err"
      status=$?
      end=$(date +%s.%N)
      key=$build.$rtt
      got=$(ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$tmp/out.webm")
      off=$(ffprobe -v error -show_entries packet=pts_time -of csv=p=0 "$tmp/out.webm" |
        awk '{ d = $1 - (NR - 1) / 30; if (d < 0) d = -d; if (d > m) m = d } END { printf "%.4f", m }')
      frames_out[$key]=$got
      errors[$key]=$off
      if [[ $status == 0 && $got == "$FRAMES" ]]; then
        walls[$key]+="$(echo "$end - $start" | bc) "
      else
        echo "distance.sh: $build, $rtt ms, round $r: exit $status, $got frames: $(tail -1 "$tmp/err")" >&2
      fi
    done
  done
done

first=${RTTS%% *}
echo "One browser on $CORES cores in a network namespace of its own, through a relay holding every chunk half the round trip each way; $FRAMES frames of $SIZE testsrc2 fed at once, OXL_FRAME_RATE=30; medians of $REPS rounds ($(nproc) cores):"
echo
echo "| build | round trip added | median wall (s) | every round (s) | of the wall at $first ms | frames out | largest time error (s) |"
echo "|---|---|---|---|---|---|---|"
for build in "${builds[@]}"; do
  w0=$(median_of "${walls[$build.$first]:-}")
  for rtt in $RTTS; do
    key=$build.$rtt
    w=$(median_of "${walls[$key]:-}")
    ratio=-
    [[ -n $w && -n $w0 ]] && ratio=$(awk -v a="$w" -v b="$w0" 'BEGIN { printf "%.2f", a / b }')
    echo "| $build | $rtt ms | ${w:--} | ${walls[$key]:-} | $ratio | ${frames_out[$key]:-0}/$FRAMES | ${errors[$key]:--} |"
  done
done
