#!/usr/bin/env bash
# End-to-end benchmark: oxl-encoder against ffmpeg/libvpx on the same PNG
# streams, fed as fast as possible and paced at 30 fps. Prints a markdown table.
#
#   bash bench/suite.sh
#   FRAMES=100 SIZES="640x480 1280x720" LONG=1 ENCODER=/path/to/oxl-encoder bash bench/suite.sh
#   EXACT=0 leaves out the exact-frame-rate rows (see exact_rows)
#   ATTACHED=0 leaves out every row that attaches to the script's browser,
#   which is then not started
#
# The encoder attaches to a browser this script starts, so /usr/bin/time sees
# the encoder alone; the browser's share is sampled from /proc per run.
set -u

FRAMES=${FRAMES:-300}
SIZES=${SIZES:-"640x480 1280x720 1920x1080"}
LONG=${LONG:-10}  # the memory rows feed the largest input this many times
ATTACHED=${ATTACHED:-1}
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

largest=${SIZES##* }

if ((ATTACHED)); then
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
fi

# --- Exact-frame-rate mode ---------------------------------------------------
# OXL_FRAME_RATE=30 beside the recorder mode and ffmpeg's realtime VP9 at the
# same bitrate, on the largest input fed at once. The tools take turns,
# EXACT_REPS rounds, and the medians are printed; then PSNR against the
# source and output size over a few bitrates, and the mode's memory over
# 300 and 3,000 frames. ffmpeg encodes the PNGs' RGB as 4:4:4 by default;
# the "420" row makes it encode 4:2:0, as the page's VP9 profile 0 does.
EXACT=${EXACT:-1}
EXACT_REPS=${EXACT_REPS:-3}
EXACT_BITRATE=${EXACT_BITRATE:-4M}
EXACT_BITRATES=${EXACT_BITRATES:-"2M 4M 6M"}

# PSNR (RGB, average) of video $1 against the PNG stream $2, frames paired
# by their index.
psnr_vs_source() {
  ffmpeg -i "$1" -f image2pipe -c:v png -i "$2" -lavfi \
    "[0:v]setpts=N/(30*TB),format=gbrp[a];[1:v]setpts=N/(30*TB),format=gbrp[b];[a][b]psnr" \
    -f null - 2>&1 | sed -n 's/.*PSNR.*average:\([0-9.inf]*\).*/\1/p' | tail -n1
}

# exact_run TOOL BITRATE INPUT OUT: runs one tool on INPUT fed at once and
# prints "wall cpu_tree rss_mb".
exact_run() {
  local tool=$1 rate=$2 in=$3 out=$4 tfile=$tmp/time-exact before after
  before=$(group_ticks "$browser_pgid")
  case $tool in
    exact)
      OXL_FRAME_RATE=30 OXL_BITRATE=$rate OXL_BROWSER_WS_URL=$ws_url \
        /usr/bin/time -f '%e %U %S %M' -o "$tfile" "$ENCODER" < "$in" > "$out" 2> /dev/null ;;
    recorder)
      OXL_BROWSER_WS_URL=$ws_url \
        /usr/bin/time -f '%e %U %S %M' -o "$tfile" "$ENCODER" < "$in" > "$out" 2> /dev/null ;;
    ffmpeg-vp9|ffmpeg-vp9-420)
      local fmt=()
      [[ $tool == ffmpeg-vp9-420 ]] && fmt=(-pix_fmt yuv420p)
      /usr/bin/time -f '%e %U %S %M' -o "$tfile" ffmpeg -v error -f image2pipe -framerate 30 \
        -c:v png -i - -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -row-mt 1 -b:v "$rate" \
        "${fmt[@]}" -f webm - < "$in" > "$out" 2> /dev/null ;;
  esac
  [[ $tool == exact || $tool == recorder ]] && sleep 1  # the closed tab's renderer goes
  after=$(group_ticks "$browser_pgid")
  local wall user sys rss
  read -r wall user sys rss < <(tail -n1 "$tfile")
  awk -v w="$wall" -v u="$user" -v s="$sys" -v d=$((after - before)) -v t="$clk_tck" -v k="$rss" \
    'BEGIN { printf "%s %.2f %.1f\n", w, u + s + d / t, k / 1024 }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

exact_rows() {
  local in=$tmp/in-$largest.png tool rep
  local tools=(exact recorder ffmpeg-vp9 ffmpeg-vp9-420)
  declare -A walls cpus
  for rep in $(seq "$EXACT_REPS"); do
    for tool in "${tools[@]}"; do
      echo "running $tool $largest at once, round $rep" >&2
      read -r w c _ < <(exact_run "$tool" "$EXACT_BITRATE" "$in" "$tmp/exact-$tool.webm")
      walls[$tool]+="$w "
      cpus[$tool]+="$c "
    done
  done
  local exact_wall rec_wall ff_wall
  exact_wall=$(tr ' ' '\n' <<< "${walls[exact]}" | grep . | median)
  rec_wall=$(tr ' ' '\n' <<< "${walls[recorder]}" | grep . | median)
  ff_wall=$(tr ' ' '\n' <<< "${walls[ffmpeg-vp9]}" | grep . | median)
  echo
  echo "Exact-frame-rate mode, $largest, $FRAMES frames fed at once, bitrate $EXACT_BITRATE (recorder: its default), medians of $EXACT_REPS rounds:"
  echo
  echo "| tool | wall (s) | walls (s) | frames out | CPU tree (s) | PSNR (dB) | output bytes |"
  echo "|---|---|---|---|---|---|---|"
  for tool in "${tools[@]}"; do
    local f=$tmp/exact-$tool.webm
    echo "| $tool | $(tr ' ' '\n' <<< "${walls[$tool]}" | grep . | median) | ${walls[$tool]% } | $(count_frames "$f")/$FRAMES | $(tr ' ' '\n' <<< "${cpus[$tool]}" | grep . | median) | $(psnr_vs_source "$f" "$in") | $(stat -c %s "$f") |"
  done
  echo
  awk -v e="$exact_wall" -v r="$rec_wall" -v f="$ff_wall" \
    'BEGIN { printf "wall ratios: exact/recorder %.2f, exact/ffmpeg-vp9 %.2f\n", e / r, e / f }'

  echo
  echo "PSNR against the source by bitrate ($largest):"
  echo
  echo "| bitrate | tool | PSNR (dB) | output bytes | wall (s) |"
  echo "|---|---|---|---|---|"
  local rate
  for rate in $EXACT_BITRATES; do
    for tool in exact ffmpeg-vp9 ffmpeg-vp9-420; do
      echo "running $tool $largest at $rate" >&2
      local f=$tmp/exact-rate-$tool.webm
      read -r w _ _ < <(exact_run "$tool" "$rate" "$in" "$f")
      echo "| $rate | $tool | $(psnr_vs_source "$f" "$in") | $(stat -c %s "$f") | $w |"
    done
  done

  if ((LONG > 1)); then
    echo
    echo "| mode | frames in | wall (s) | frames out | peak RSS encoder (MB) |"
    echo "|---|---|---|---|---|"
    local times
    for times in 1 "$LONG"; do
      echo "running exact $largest x$times for memory" >&2
      read -r w _ rss < <(for _ in $(seq "$times"); do cat "$in"; done |
        exact_run exact "$EXACT_BITRATE" /dev/stdin "$tmp/exact-long.webm")
      echo "| exact | $((times * FRAMES)) | $w | $(count_frames "$tmp/exact-long.webm") | $rss |"
    done
  fi
}

if ((ATTACHED && EXACT)); then
  exact_rows
fi


if ((ATTACHED)); then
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
fi
