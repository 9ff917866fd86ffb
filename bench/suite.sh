#!/usr/bin/env bash
# End-to-end benchmark: oxl-encoder against ffmpeg/libvpx on the same PNG
# streams, fed as fast as possible and paced at 30 fps. Prints a markdown table.
#
#   bash bench/suite.sh
#   FRAMES=100 SIZES="640x480 1280x720" LONG=1 ENCODER=/path/to/oxl-encoder bash bench/suite.sh
#
# The encoder attaches to a browser this script starts, so /usr/bin/time sees
# the encoder alone; the browser's share is sampled from /proc per run.
set -u

FRAMES=${FRAMES:-300}
SIZES=${SIZES:-"640x480 1280x720 1920x1080"}
LONG=${LONG:-10}  # the memory rows feed the largest input this many times
BROWSER=${BROWSER:-/usr/bin/chromium}
here=$(cd "$(dirname "$0")" && pwd)
ENCODER=${ENCODER:-}
if [[ -z $ENCODER ]]; then
  for c in "$here/../build/oxl-encoder"; do
    [[ -x $c ]] && ENCODER=$c && break
  done
fi
if [[ -z $ENCODER || ! -x $ENCODER ]]; then
  echo "suite.sh: no oxl-encoder; build it and set ENCODER=/path/to/oxl-encoder" >&2
  exit 2
fi
for tool in ffmpeg ffprobe /usr/bin/time /usr/bin/python3 setsid "$BROWSER"; do
  command -v "$tool" > /dev/null || { echo "suite.sh: $tool not found" >&2; exit 2; }
done

tmp=$(mktemp -d -t oxl-bench.XXXXXX)
browser_pgid=""
cleanup() {
  if [[ -n $browser_pgid ]]; then
    kill -TERM -- "-$browser_pgid" 2> /dev/null
    for _ in $(seq 50); do
      kill -0 -- "-$browser_pgid" 2> /dev/null || break
      sleep 0.1
    done
    kill -KILL -- "-$browser_pgid" 2> /dev/null
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

clk_tck=$(getconf CLK_TCK)

# CPU ticks of every process in group $1. Reaped children's ticks are added
# too, so a tab's renderer that exits during a run still counts.
group_ticks() {
  local pgid=$1 sum=0 f rest a
  for f in /proc/[0-9]*/stat; do
    { read -r rest < "$f"; } 2> /dev/null || continue
    rest=${rest##*) }  # the command name may hold spaces and parentheses
    read -r -a a <<< "$rest"
    # a[0]=state a[2]=pgrp a[11..14]=utime stime cutime cstime
    [[ ${a[2]} == "$pgid" ]] || continue
    sum=$((sum + a[11] + a[12] + a[13] + a[14]))
  done
  echo "$sum"
}

start_browser() {
  local profile=$tmp/profile
  local args=(--headless=new --remote-debugging-port=0 "--user-data-dir=$profile"
    --no-first-run --no-default-browser-check
    --disable-background-timer-throttling --disable-backgrounding-occluded-windows
    --disable-renderer-backgrounding)
  [[ $(id -u) == 0 ]] && args+=(--no-sandbox)
  mkdir -p "$profile"
  # Started in the background the child is not a group leader, so setsid
  # execs in place and $! is the browser itself, leading its own group.
  setsid "$BROWSER" "${args[@]}" about:blank > "$tmp/browser.log" 2>&1 &
  local pid=$!
  for _ in $(seq 200); do
    [[ -s $profile/DevToolsActivePort ]] && break
    kill -0 "$pid" 2> /dev/null || { echo "suite.sh: browser exited" >&2; cat "$tmp/browser.log" >&2; exit 1; }
    sleep 0.05
  done
  local stat a
  stat=$(< "/proc/$pid/stat")
  stat=${stat##*) }
  read -r -a a <<< "$stat"
  [[ ${a[2]} == "$pid" ]] || { echo "suite.sh: browser does not lead its group" >&2; exit 1; }
  browser_pgid=$pid
  local port path
  { read -r port; read -r path; } < "$profile/DevToolsActivePort"
  [[ -n $port && -n $path ]] || { echo "suite.sh: no DevToolsActivePort" >&2; exit 1; }
  ws_url="ws://127.0.0.1:$port$path"
}

# Writes the input file $1 to stdout: at once, or one frame per 33.3 ms.
feed() {
  if [[ $2 == fast ]]; then
    cat "$1"
  else
    ffmpeg -v error -re -f png_pipe -framerate 30 -i "$1" -c:v copy -f image2pipe -
  fi
}

# One packet per recorded frame, counted without decoding.
count_frames() {
  local n
  n=$(ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$1" 2> /dev/null | head -n1)
  echo "${n:-0}"
}

rows=()
# run TOOL SIZE MODE: one row of the table.
run() {
  local tool=$1 size=$2 mode=$3
  local in=$tmp/in-$size.png out=$tmp/out-$tool-$size-$mode.webm
  local tfile=$tmp/time-$tool-$size-$mode err=$tmp/err-$tool-$size-$mode
  local before=0 after=0 rc
  if [[ $tool == oxl-encoder ]]; then
    before=$(group_ticks "$browser_pgid")
    feed "$in" "$mode" | OXL_BROWSER_WS_URL=$ws_url \
      /usr/bin/time -f '%e %U %S %M' -o "$tfile" "$ENCODER" > "$out" 2> "$err"
    rc=${PIPESTATUS[1]}
    sleep 1  # let the closed tab's renderer exit and be reaped
    after=$(group_ticks "$browser_pgid")
  else
    feed "$in" "$mode" | /usr/bin/time -f '%e %U %S %M' -o "$tfile" \
      ffmpeg -v error -f image2pipe -framerate 30 -c:v png -i - \
      -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -row-mt 1 -f webm - > "$out" 2> "$err"
    rc=${PIPESTATUS[1]}
  fi
  local wall user sys rss
  read -r wall user sys rss < <(tail -n1 "$tfile")
  local frames bytes
  frames=$(count_frames "$out")
  bytes=$(stat -c %s "$out")
  local own tree
  own=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
  tree=$(awk -v o="$own" -v d=$((after - before)) -v t="$clk_tck" 'BEGIN { printf "%.2f", o + d / t }')
  local note=""
  ((rc != 0)) && note=" (exit $rc)"
  rows+=("| $size | $tool | $mode | $wall | $frames/$FRAMES$note | $own | $tree | $(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }') | $bytes |")
  if ((rc != 0)); then
    echo "suite.sh: $tool $size $mode exited $rc:" >&2
    tail -n 5 "$err" >&2
  fi
}

for size in $SIZES; do
  echo "generating $FRAMES frames of $size" >&2
  ffmpeg -v error -f lavfi -i "testsrc2=size=$size:rate=30" -frames:v "$FRAMES" \
    -f image2pipe -c:v png "$tmp/in-$size.png" || exit 1
done

start_browser
# Warm-up run, not reported: the first tab pays for the browser's lazy start.
first=${SIZES%% *}
ffmpeg -v error -f lavfi -i "testsrc2=size=$first:rate=30" -frames:v 10 -f image2pipe -c:v png - 2> /dev/null |
  OXL_BROWSER_WS_URL=$ws_url "$ENCODER" > /dev/null 2>&1

for size in $SIZES; do
  for mode in fast paced; do
    for tool in oxl-encoder ffmpeg-vp9; do
      echo "running $tool $size $mode" >&2
      run "$tool" "$size" "$mode"
    done
  done
done

largest=${SIZES##* }

# Flat memory: the same input once and LONG times over, fed at once.
mem_rows=()
if ((LONG > 1)); then
  for times in 1 "$LONG"; do
    echo "running oxl-encoder $largest x$times for memory" >&2
    for _ in $(seq "$times"); do cat "$tmp/in-$largest.png"; done |
      OXL_BROWSER_WS_URL=$ws_url /usr/bin/time -f '%e %U %S %M' -o "$tmp/time-mem" \
        "$ENCODER" > "$tmp/out-mem.webm" 2> /dev/null
    read -r wall user sys rss < <(tail -n1 "$tmp/time-mem")
    mem_rows+=("| $largest | $((times * FRAMES)) | $wall | $(count_frames "$tmp/out-mem.webm") | $(awk -v u="$user" -v s="$sys" -v n=$((times * FRAMES)) 'BEGIN { printf "%.2f", (u + s) * 1000 / n }') | $(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }') |")
  done
fi

echo "| size | tool | mode | wall (s) | frames out | CPU encoder (s) | CPU tree (s) | peak RSS encoder (MB) | output bytes |"
echo "|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
if ((${#mem_rows[@]} > 0)); then
  echo
  echo "| size | frames in | wall (s) | frames out | CPU encoder per frame (ms) | peak RSS encoder (MB) |"
  echo "|---|---|---|---|---|---|"
  printf '%s\n' "${mem_rows[@]}"
fi

# Who sets the pace: the browser's own round trip, measured by a client that
# shares none of the encoder's code, beside the encoder's time per frame.
echo "running browser_roundtrip.py $largest" >&2
echo
echo "| $largest, fed at once | median ms per frame | mean ms per frame |"
echo "|---|---|---|"
OXL_BROWSER_WS_URL=$ws_url /usr/bin/python3 "$here/browser_roundtrip.py" < "$tmp/in-$largest.png" |
  grep '^|' || echo "| independent client round trip | failed | |"
read -r wall _ < <(tail -n1 "$tmp/time-oxl-encoder-$largest-fast")
echo "| oxl-encoder wall per frame | $(awk -v w="$wall" -v n="$FRAMES" 'BEGIN { printf "%.2f", w * 1000 / n }') | |"
roundtrip=$(dirname "$ENCODER")/roundtrip_bench
if [[ -x $roundtrip ]]; then
  echo "running roundtrip_bench $largest" >&2
  OXL_BROWSER_WS_URL=$ws_url "$roundtrip" < "$tmp/in-$largest.png" | grep '^| recorder loop'
fi
