#!/usr/bin/env bash
# One encode over a pool of browsers against one browser: FRAMES frames of
# SIZE testsrc2 fed at once from a file, OXL_FRAME_RATE=30. Each browser is
# pinned to CORES cores of its own (taskset), the last of a pool in a network
# namespace of its own (unshare --net, reached through a socat bridge on a
# unix socket), so that it reaches nothing of this machine but through
# DevTools. The pool sizes take turns, REPS rounds; medians of wall time,
# and the bytes sent to the browsers as DevTools messages. Prints a markdown
# table. Then, once each, the largest pool with a dead address added, and
# with its isolated browser killed 1.5 s in: frames, times, exit status and
# warnings. Needs root (unshare) and socat.
#
#   bash bench/pool.sh              # POOLS="1 2 3" FRAMES=600 CORES=5 REPS=3
set -u

FRAMES=${FRAMES:-600}
SIZE=${SIZE:-1920x1080}
REPS=${REPS:-3}
CORES=${CORES:-5}
POOLS=${POOLS:-1 2 3}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_encoder
bench_need ffmpeg ffprobe taskset unshare socat ip

tmp=$(mktemp -d -t oxl-pool.XXXXXX)
. "$here/browsers.sh"

ffmpeg -v error -f lavfi -i "testsrc2=size=$SIZE:rate=30" -frames:v "$FRAMES" \
  -f image2pipe -c:v png - > "$tmp/in.png" || exit 1
in_bytes=$(stat -c %s "$tmp/in.png")

max=0
for n in $POOLS; do ((n > max)) && max=$n; done
for ((i = 0; i < max; i++)); do
  isolated=0
  ((i == max - 1 && max > 1)) && isolated=1
  bench_browser "$i" "$isolated"
done
isolated_pid=${bench_isolated_pid:-}

declare -A walls ok
for ((r = 1; r <= REPS; r++)); do
  for n in $POOLS; do
    pool=""
    # One browser alone is the first; a pool of n ends with the isolated one.
    for ((i = 0; i < n - 1; i++)); do pool+="${bench_addrs[$i]} "; done
    if ((n == 1)); then pool=${bench_addrs[0]}; else pool+=${bench_addrs[$((max - 1))]}; fi
    start=$(date +%s.%N)
    OXL_FRAME_RATE=30 OXL_BROWSER_WS_URL=$pool "$ENCODER" < "$tmp/in.png" > "$tmp/out.webm" 2> "$tmp/err"
    status=$?
    end=$(date +%s.%N)
    got=$(ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$tmp/out.webm")
    if [[ $status == 0 && $got == "$FRAMES" ]]; then
      walls[$n]+="$(echo "$end - $start" | bc) "
      ok[$n]=$((${ok[$n]:-0} + 1))
    else
      echo "pool.sh: $n browsers, round $r: exit $status, $got frames: $(tail -1 "$tmp/err")" >&2
    fi
  done
done

base=$(median_of "${walls[1]:-}")
echo "| browsers | runs ok | median wall (s) | fps | speed-up | sent to the browsers |"
echo "|---|---|---|---|---|---|"
for n in $POOLS; do
  w=$(median_of "${walls[$n]:-}")
  [[ -z $w ]] && { echo "| $n | 0/$REPS | - | - | - | - |"; continue; }
  printf "| %d | %d/%d | %.2f | %.0f | %.2fx | %.0f MB of base64 (4/3 of %.0f MB of PNG) |\n" \
    "$n" "${ok[$n]:-0}" "$REPS" "$w" "$(echo "$FRAMES / $w" | bc -l)" \
    "$(echo "$base / $w" | bc -l)" "$(echo "$in_bytes * 4 / 3 / 1000000" | bc -l)" \
    "$(echo "$in_bytes / 1000000" | bc -l)"
done

# faults NAME POOL [KILL-PID]: one run with a fault; whether the video is
# whole, its times exact to the millisecond, and the warnings.
faults() {
  local name=$1 pool=$2 kill_pid=${3:-}
  local killer=""
  if [[ -n $kill_pid ]]; then
    (sleep 1.5; kill -KILL -- "-$kill_pid" 2> /dev/null) &
    killer=$!
  fi
  local start end status
  start=$(date +%s.%N)
  OXL_FRAME_RATE=30 OXL_BROWSER_WS_URL=$pool "$ENCODER" < "$tmp/in.png" > "$tmp/out.webm" 2> "$tmp/err"
  status=$?
  end=$(date +%s.%N)
  [[ -n $killer ]] && wait "$killer"
  local got off
  got=$(ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$tmp/out.webm")
  off=$(ffprobe -v error -show_entries packet=pts_time -of csv=p=0 "$tmp/out.webm" |
    awk '{ d = $1 - (NR - 1) / 30; if (d < 0) d = -d; if (d > m) m = d } END { printf "%.4f", m }')
  printf "| %s | %s/%s | %.4f s | %d | %.2f | %s |\n" "$name" "$got" "$FRAMES" "$off" "$status" \
    "$(echo "$end - $start" | bc)" "$(grep -o 'browser [0-9]* of [0-9]*.*' "$tmp/err" | tr '\n' ' ')"
}
if ((max > 1)); then
  all=""
  for ((i = 0; i < max; i++)); do all+="${bench_addrs[$i]} "; done
  echo
  echo "| fault | frames | largest time error | exit | wall (s) | warnings |"
  echo "|---|---|---|---|---|---|"
  faults "a dead address among $max" "${all}ws://127.0.0.1:9/devtools/browser/gone"
  faults "browser $max of $max killed 1.5 s in" "$all" "$isolated_pid"
fi
