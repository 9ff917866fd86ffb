#!/usr/bin/env bash
# The pool's faults with two browsers, each pinned to CORES cores of its
# own, fresh for each case: every run must end with every frame and exit 0,
# the other browser carrying it. Cases:
#   budget: 700 frames of 640x480 colour noise (about 650 MB, past the
#     512 MiB budget) at OXL_FRAME_RATE=1000, no fault;
#   redo while full: 90 frames of 2560x1440 noise (about 11 MB each),
#     OXL_ENCODERS=1, one browser killed 2 s in (the first, then the second);
#   frozen at the end: 600 frames of 1080p testsrc2, OXL_ENCODERS=2, standard
#     input held open; the second browser stopped (SIGSTOP) 8 s in and the
#     input closed 0.5 s later.
# Prints a markdown table: exit, frames out, largest time error, wall and
# the time from the fault to the end.
#
#   bash bench/pool_faults.sh          # CORES=5
set -u
CORES=${CORES:-5}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_encoder
bench_need ffmpeg ffprobe taskset

tmp=$(mktemp -d -t oxl-pool-faults.XXXXXX)
. "$here/browsers.sh"

noise() {
  ffmpeg -v error -f lavfi -i "nullsrc=s=$1,format=rgb24,geq=r='random(1)*255':g='random(2)*255':b='random(3)*255'" \
    -frames:v "$2" -f image2pipe -c:v png - > "$3"
}
noise 640x480 4 "$tmp/n640.png"
noise 2560x1440 3 "$tmp/n2560.png"
# Many frames from a few distinct ones.
repeat() {
  local from=$1 n=$2 k=$3 out=$4 i
  : > "$out"
  for ((i = 0; i < n / k; i++)); do cat "$from" >> "$out"; done
}
repeat "$tmp/n640.png" 700 4 "$tmp/budget.png"
repeat "$tmp/n2560.png" 90 3 "$tmp/redo.png"
ffmpeg -v error -f lavfi -i "testsrc2=size=1920x1080:rate=30" -frames:v 600 \
  -f image2pipe -c:v png - > "$tmp/frozen.png" || exit 1

round=0
pool_groups=()
# pool: starts two fresh browsers; sets pool_addrs, pool_groups.
pool() {
  local a=$((round * 2)) b=$((round * 2 + 1)) g
  for g in "${pool_groups[@]}"; do kill -KILL -- "-$g" 2> /dev/null; done
  round=$((round + 1))
  bench_browser "$a" 0 0
  bench_browser "$b" 0 1
  pool_addrs="${bench_addrs[$a]} ${bench_addrs[$b]}"
  pool_groups=("${bench_groups[$a]}" "${bench_groups[$b]}")
}

# row NAME FRAMES RATE START_NS FAULT_NS STATUS
row() {
  local name=$1 n=$2 rate=$3 start=$4 fault=$5 status=$6 end got off
  end=$(date +%s%N)
  got=$(ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$tmp/out.webm" 2> /dev/null)
  off=$(ffprobe -v error -show_entries packet=pts_time -of csv=p=0 "$tmp/out.webm" 2> /dev/null |
    awk -v r="$rate" '{ d = $1 - (NR - 1) / r; if (d < 0) d = -d; if (d > m) m = d } END { printf "%.4f", m }')
  local since=-
  [[ $fault != - ]] && since=$(awk -v e="$end" -v f="$fault" 'BEGIN { printf "%.1f", (e - f) / 1e9 }')
  echo "| $name | $status | ${got:-0}/$n | $off | $(awk -v e="$end" -v s="$start" 'BEGIN { printf "%.1f", (e - s) / 1e9 }') | $since |"
}

echo "Two browsers on $CORES cores each ($(nproc) cores):"
echo
echo "| case | exit | frames out | largest time error (s) | wall (s) | from the last fault to the end (s) |"
echo "|---|---|---|---|---|---|"

pool
start=$(date +%s%N)
OXL_FRAME_RATE=1000 OXL_BROWSER_WS_URL=$pool_addrs "$ENCODER" < "$tmp/budget.png" > "$tmp/out.webm" 2> "$tmp/err"
row "budget: 700 frames past the budget" 700 1000 "$start" - $?

for victim in 0 1; do
  pool
  start=$(date +%s%N)
  OXL_FRAME_RATE=30 OXL_ENCODERS=1 OXL_BROWSER_WS_URL=$pool_addrs "$ENCODER" < "$tmp/redo.png" > "$tmp/out.webm" 2> "$tmp/err" &
  enc=$!
  sleep 2
  kill -KILL -- "-${pool_groups[$victim]}" 2> /dev/null
  fault=$(date +%s%N)
  wait "$enc"
  row "redo while full: browser $((victim + 1)) killed 2 s in" 90 30 "$start" "$fault" $?
done

pool
start=$(date +%s%N)
{
  cat "$tmp/frozen.png"
  sleep 8.5
} | OXL_FRAME_RATE=30 OXL_ENCODERS=2 OXL_BROWSER_WS_URL=$pool_addrs "$ENCODER" > "$tmp/out.webm" 2> "$tmp/err" &
enc=$!
sleep 8
kill -STOP -- "-${pool_groups[1]}" 2> /dev/null
fault=$(date +%s%N)
wait "$enc"
status=$?
kill -CONT -- "-${pool_groups[1]}" 2> /dev/null
row "frozen at the end: browser 2 stopped 8 s in" 600 30 "$start" "$fault" $status
