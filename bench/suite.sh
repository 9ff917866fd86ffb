#!/usr/bin/env bash
# End-to-end benchmark: oxl-encoder against ffmpeg/libvpx on the same PNG
# streams, fed as fast as possible and paced at 30 fps. Prints a markdown table.
#
#   bash bench/suite.sh
#   FRAMES=100 SIZES="640x480 1280x720" LONG=1 ENCODER=/path/to/oxl-encoder bash bench/suite.sh
#   EXACT=0 leaves out the exact-frame-rate rows (see exact_rows)
#   ATTACHED=0 leaves out every row that attaches to the script's browser,
#   which is then not started
#   WEBCODECS=0 leaves out the WebCodecs rows (see their section below);
#   WEBCODECS_ROWS="speed av1 cores arrival reader memory" picks some of them
#
# The first rows attach the encoder to a browser this script starts, so
# /usr/bin/time sees the encoder alone; the browser's share is sampled from
# /proc per run. The WebCodecs rows run whole processes, each launching its
# own browser, as a user runs them.
set -u

FRAMES=${FRAMES:-300}
SIZES=${SIZES:-"640x480 1280x720 1920x1080"}
LONG=${LONG:-10}  # the memory rows feed the largest input this many times
ATTACHED=${ATTACHED:-1}
BROWSER=${BROWSER:-/usr/bin/chromium}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_encoder
bench_need ffmpeg ffprobe /usr/bin/time /usr/bin/python3 setsid taskset timeout "$BROWSER"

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

# PSNR (packed rgb24, average, as the figures quoted against ffmpeg) of video
# $1 against the PNG stream $2, frames paired by their index.
psnr_vs_source() {
  ffmpeg -i "$1" -f image2pipe -c:v png -i "$2" -lavfi \
    "[0:v]setpts=N/(30*TB),format=rgb24[a];[1:v]setpts=N/(30*TB),format=rgb24[b];[a][b]psnr" \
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
  exact_wall=$(median_of "${walls[exact]}")
  rec_wall=$(median_of "${walls[recorder]}")
  ff_wall=$(median_of "${walls[ffmpeg-vp9]}")
  echo
  echo "Exact-frame-rate mode, $largest, $FRAMES frames fed at once, bitrate $EXACT_BITRATE (recorder: its default), medians of $EXACT_REPS rounds:"
  echo
  echo "| tool | wall (s) | walls (s) | frames out | CPU tree (s) | PSNR (dB) | output bytes |"
  echo "|---|---|---|---|---|---|---|"
  for tool in "${tools[@]}"; do
    local f=$tmp/exact-$tool.webm
    echo "| $tool | $(median_of "${walls[$tool]}") | ${walls[$tool]% } | $(count_frames "$f")/$FRAMES | $(median_of "${cpus[$tool]}") | $(psnr_vs_source "$f" "$in") | $(stat -c %s "$f") |"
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

# --- WebCodecs rows: the engine in whole processes ---------------------------
# Each encoder here launches a browser of its own, as a user runs it, so the
# browser's start is in every figure. TMPDIR points its profile into the
# suite's temp dir, which keeps it clear of any other encoder on the machine
# (whose launches would take numbered profiles beside it). Sections, chosen by
# WEBCODECS_ROWS: speed (PSNR, bytes) at every size beside ffmpeg; cores, the
# largest size under taskset; arrival, OXL_TIMESTAMPS=arrival fed at a pace;
# reader, slow consumers of a piped stream; memory, the encoder's peak and
# the browser's PSS over long inputs.
WEBCODECS=${WEBCODECS:-1}
WEBCODECS_ROWS=${WEBCODECS_ROWS:-"speed av1 cores arrival reader memory"}
REPS=${REPS:-3}
BITRATE=${BITRATE:-4M}
CORES=${CORES:-0,1}
READER_SIZE=${READER_SIZE:-1280x720}
PSS_LONG=${PSS_LONG:-5}

# input_for SIZE: the suite's testsrc2 PNG stream at SIZE, made if missing.
input_for() {
  local f=$tmp/in-$1.png
  if [[ ! -s $f ]]; then
    echo "generating $FRAMES frames of $1" >&2
    ffmpeg -v error -f lavfi -i "testsrc2=size=$1:rate=30" -frames:v "$FRAMES" \
      -f image2pipe -c:v png "$f" || exit 1
  fi
  echo "$f"
}

# The exit status /usr/bin/time recorded in file $1 ("%x" ends its last
# line), or "signal N".
time_exit() {
  local sig
  sig=$(sed -n 's/^Command terminated by signal \([0-9]*\).*/\1/p' "$1")
  if [[ -n $sig ]]; then echo "signal $sig"; else tail -n1 "$1" | awk '{ print $NF }'; fi
}

kb_mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
# list_median "A B C" [FORMAT]: the median of the numbers in a blank-separated
# list, or n/a if it has none.
list_median() {
  local nums m
  nums=$(tr ' ' '\n' <<< "$1" | grep -E '^-?[0-9]+(\.[0-9]*)?$')
  [[ -n $nums ]] || { echo n/a; return; }
  m=$(median <<< "$nums")
  if [[ -n ${2:-} ]]; then awk -v m="$m" -v f="$2" 'BEGIN { printf f, m }'; else echo "$m"; fi
}

# launched sampled|plain VAR=VALUE...: the encoder, in the given environment
# and with a browser of its own, on this stdin and stdout, under
# /usr/bin/time ("wall maxrss exit" in $tmp/time-l, stderr in $tmp/err-l).
# "sampled" also runs proc_peak.py beside it ("encoder_hwm browser_pss
# samples", in KB, in $tmp/peak-l). A caller's `pin` array, if set, is put
# before the encoder (taskset).
launched() {
  local how=$1 sampler=""
  shift
  rm -f "$tmp/pid-l" "$tmp/peak-l"
  if [[ $how == sampled ]]; then
    /usr/bin/python3 "$here/proc_peak.py" "$tmp/pid-l" > "$tmp/peak-l" &
    sampler=$!
  fi
  # The wrapper leaves its pid for the sampler, then becomes /usr/bin/time.
  env TMPDIR="$launch_tmp" "$@" ${pin[@]+"${pin[@]}"} \
    bash -c 'echo $$ > "$1"; shift; exec "$@"' _ "$tmp/pid-l" \
    /usr/bin/time -f '%e %M %x' -o "$tmp/time-l" "$ENCODER" 2> "$tmp/err-l"
  [[ -n $sampler ]] && wait "$sampler"
  return 0
}

# ffmpeg_vp9 420|444: ffmpeg's realtime VP9 at BITRATE on this stdin and
# stdout, under /usr/bin/time like `launched`.
ffmpeg_vp9() {
  local fmt=()
  [[ $1 == 420 ]] && fmt=(-pix_fmt yuv420p)
  ${pin[@]+"${pin[@]}"} /usr/bin/time -f '%e %M %x' -o "$tmp/time-l" \
    ffmpeg -v error -f image2pipe -framerate 30 -c:v png -i - -c:v libvpx-vp9 \
    -deadline realtime -cpu-used 8 -row-mt 1 -b:v "$BITRATE" "${fmt[@]}" -f webm - 2> "$tmp/err-l"
}

# ffmpeg_av1 svt|aom OUT: ffmpeg's AV1 encoders at their fastest usual
# settings (SVT-AV1 at preset 12, libaom's realtime usage) at BITRATE in
# 4:2:0, into the file OUT (its WebM muxer cannot write AV1 to a pipe),
# under /usr/bin/time like `launched`.
ffmpeg_av1() {
  local enc=(-c:v libsvtav1 -preset 12)
  [[ $1 == aom ]] && enc=(-c:v libaom-av1 -usage realtime -cpu-used 8 -row-mt 1)
  ${pin[@]+"${pin[@]}"} /usr/bin/time -f '%e %M %x' -o "$tmp/time-l" \
    ffmpeg -v error -y -f image2pipe -framerate 30 -c:v png -i - "${enc[@]}" \
    -b:v "$BITRATE" -pix_fmt yuv420p "$2" 2> "$tmp/err-l"
}

# wc_tool TOOL IN OUT: one run of TOOL on the file IN fed at once, into the
# regular file OUT. Prints "wall exit".
wc_tool() {
  case $1 in
    e1) launched plain OXL_FRAME_RATE=30 OXL_ENCODERS=1 OXL_BITRATE="$BITRATE" < "$2" > "$3" ;;
    e) launched plain OXL_FRAME_RATE=30 OXL_BITRATE="$BITRATE" < "$2" > "$3" ;;
    ff420) ffmpeg_vp9 420 < "$2" > "$3" ;;
    ff444) ffmpeg_vp9 444 < "$2" > "$3" ;;
    eav1) launched plain OXL_FRAME_RATE=30 OXL_CODEC=av1 OXL_BITRATE="$BITRATE" < "$2" > "$3" ;;
    ffsvt) ffmpeg_av1 svt "$3" < "$2" ;;
    ffaom) ffmpeg_av1 aom "$3" < "$2" ;;
  esac
  local rc
  rc=$(time_exit "$tmp/time-l")
  if [[ $rc != 0 ]]; then
    echo "suite.sh: $1 on $2 exited $rc:" >&2
    tail -n 5 "$tmp/err-l" >&2
  fi
  echo "$(tail -n1 "$tmp/time-l" | awk '{ print $1 }') ${rc// /-}"
}

declare -A wc_label=([e1]="oxl-encoder OXL_ENCODERS=1" [e]="oxl-encoder, default encoders"
  [ff420]="ffmpeg-vp9-420" [ff444]="ffmpeg-vp9 (4:4:4)" [eav1]="oxl-encoder OXL_CODEC=av1"
  [ffsvt]="ffmpeg libsvtav1 -preset 12" [ffaom]="ffmpeg libaom-av1 realtime")

# wc_compare TAG IN TOOL...: REPS rounds of the tools taking turns on IN.
# Prints a table row per tool (PSNR and bytes from the last round) and
# leaves the median walls, PSNR and bytes in wc_wall, wc_psnr, wc_bytes.
declare -A wc_wall wc_psnr wc_bytes
wc_compare() {
  local tag=$1 in=$2 rep tool w rc
  shift 2
  declare -A walls codes
  for rep in $(seq "$REPS"); do
    for tool in "$@"; do
      echo "running ${wc_label[$tool]} $tag, round $rep" >&2
      read -r w rc < <(wc_tool "$tool" "$in" "$tmp/wc-$tool.webm")
      walls[$tool]+="$w "
      [[ $rc != 0 ]] && codes[$tool]+="$rc "
    done
  done
  for tool in "$@"; do
    local f=$tmp/wc-$tool.webm note=""
    [[ -n ${codes[$tool]:-} ]] && note=" (exit ${codes[$tool]% })"
    wc_wall[$tool]=$(list_median "${walls[$tool]}")
    wc_psnr[$tool]=$(psnr_vs_source "$f" "$in")
    wc_bytes[$tool]=$(stat -c %s "$f")
    echo "| $tag | ${wc_label[$tool]} | ${wc_wall[$tool]} | ${walls[$tool]% } | $(count_frames "$f")/$FRAMES$note | ${wc_psnr[$tool]:-n/a} | ${wc_bytes[$tool]} |"
  done
}

# ratio A B: A / B to two decimals, or n/a.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a !~ /^[0-9.]+$/ || b !~ /^[0-9.]+$/ || b == 0) print "n/a"; else printf "%.2f", a / b }'; }

wc_speed() {
  local size in lines=()
  echo
  echo "WebCodecs engine, whole processes with a launched browser: $FRAMES frames fed at once, OXL_FRAME_RATE=30, bitrate $BITRATE for all, medians of $REPS rounds:"
  echo
  echo "| size | tool | wall (s) | walls (s) | frames out | PSNR (dB) | output bytes |"
  echo "|---|---|---|---|---|---|---|"
  for size in $SIZES; do
    in=$(input_for "$size")
    wc_compare "$size" "$in" e1 e ff420 ff444
    lines+=("$size: wall E=default/ffmpeg-420 $(ratio "${wc_wall[e]}" "${wc_wall[ff420]}"), E=1/ffmpeg-420 $(ratio "${wc_wall[e1]}" "${wc_wall[ff420]}"); default E vs E=1: PSNR $(awk -v a="${wc_psnr[e]}" -v b="${wc_psnr[e1]}" 'BEGIN { if (a == "" || b == "") print "n/a"; else printf "%+.2f dB", a - b }'), bytes $(awk -v a="${wc_bytes[e]}" -v b="${wc_bytes[e1]}" 'BEGIN { if (b == 0) print "n/a"; else printf "%+.1f %%", (a - b) * 100 / b }')")
  done
  echo
  printf '%s\n' "${lines[@]}"
}

# wc_av1: OXL_CODEC=av1 beside our VP9 and ffmpeg's two AV1 encoders at
# every size, then AV1 at a few OXL_QUALITY values at the largest.
wc_av1() {
  local size in lines=() q
  echo
  echo "AV1: whole processes, $FRAMES frames fed at once, OXL_FRAME_RATE=30, bitrate $BITRATE for all, medians of $REPS rounds:"
  echo
  echo "| size | tool | wall (s) | walls (s) | frames out | PSNR (dB) | output bytes |"
  echo "|---|---|---|---|---|---|---|"
  for size in $SIZES; do
    in=$(input_for "$size")
    wc_compare "$size" "$in" e eav1 ffsvt ffaom
    lines+=("$size: AV1/VP9 wall $(ratio "${wc_wall[eav1]}" "${wc_wall[e]}"), PSNR $(awk -v a="${wc_psnr[eav1]}" -v b="${wc_psnr[e]}" 'BEGIN { if (a == "" || b == "") print "n/a"; else printf "%+.2f dB", a - b }'), bytes $(ratio "${wc_bytes[eav1]}" "${wc_bytes[e]}"); AV1/libsvtav1 wall $(ratio "${wc_wall[eav1]}" "${wc_wall[ffsvt]}"), AV1/libaom wall $(ratio "${wc_wall[eav1]}" "${wc_wall[ffaom]}")")
  done
  echo
  printf '%s\n' "${lines[@]}"
  in=$(input_for "$largest")
  echo
  echo "AV1 at constant quality, $largest:"
  echo
  echo "| OXL_QUALITY | bytes | PSNR (dB) |"
  echo "|---|---|---|"
  for q in ${AV1_QUALITIES:-20 40 50}; do
    launched plain OXL_FRAME_RATE=30 OXL_CODEC=av1 OXL_BITRATE= OXL_QUALITY="$q" < "$in" > "$tmp/q.webm"
    echo "| $q | $(stat -c %s "$tmp/q.webm") | $(psnr_vs_source "$tmp/q.webm" "$in") |"
  done
}

# What the browser reports as its core count under `taskset -c $1`: what
# the default E is chosen from.
browser_cores() {
  local args=(--headless=new "--user-data-dir=$tmp/cores-profile" --no-first-run --dump-dom)
  [[ $(id -u) == 0 ]] && args+=(--no-sandbox)
  TMPDIR=$launch_tmp timeout 60 taskset -c "$1" "$BROWSER" "${args[@]}" \
    'data:text/html,<p id=n></p><script>n.textContent=navigator.hardwareConcurrency</script>' 2> /dev/null |
    sed -n 's/.*<p id="n">\([0-9]*\)<.*/\1/p'
}

wc_cores() {
  local in pin=(taskset -c "$CORES")
  in=$(input_for "$largest")
  echo
  echo "Under taskset -c $CORES (the browser reports $(browser_cores "$CORES") cores), $largest, $FRAMES frames fed at once, bitrate $BITRATE, medians of $REPS rounds:"
  echo
  echo "| size | tool | wall (s) | walls (s) | frames out | PSNR (dB) | output bytes |"
  echo "|---|---|---|---|---|---|---|"
  wc_compare "$largest" "$in" e1 e ff420
  echo
  echo "wall E=default/E=1 $(ratio "${wc_wall[e]}" "${wc_wall[e1]}"), E=1/ffmpeg-420 $(ratio "${wc_wall[e1]}" "${wc_wall[ff420]}"), E=default/ffmpeg-420 $(ratio "${wc_wall[e]}" "${wc_wall[ff420]}")"
}

# wc_arrival: OXL_TIMESTAMPS=arrival into a regular file, fed by paced_feed.py
# at 30 and 60 fps, started together so that the first frames arrive while
# the browser starts. Compares the video's frame times with the feeder's.
wc_arrival() {
  local in fps rep
  in=$(input_for "$largest")
  echo
  echo "OXL_TIMESTAMPS=arrival, $largest, $FRAMES frames fed by paced_feed.py, into a regular file, medians of $REPS rounds (error: (pts_i - pts_0) - (feed_i - feed_0), frames paired by index):"
  echo
  echo "| pace | frames out | exit | video span (s) | feed span (s) | max abs error (ms) | median abs error (ms) | durations (s) | duration finite |"
  echo "|---|---|---|---|---|---|---|---|---|"
  for fps in 30 60; do
    local frames="" codes="" vspans="" fspans="" maxes="" meds="" durs="" finite=0
    for rep in $(seq "$REPS"); do
      echo "running arrival $largest at $fps fps, round $rep" >&2
      local out=$tmp/arrival.webm feed=$tmp/feed-times
      /usr/bin/python3 "$here/paced_feed.py" "$fps" "$in" "$feed" |
        launched plain OXL_TIMESTAMPS=arrival OXL_BITRATE="$BITRATE" > "$out"
      local rc
      rc=$(time_exit "$tmp/time-l")
      [[ $rc != 0 ]] && { echo "suite.sh: arrival at $fps fps exited $rc:" >&2; tail -n 5 "$tmp/err-l" >&2; }
      codes+="${rc// /-} "
      frames+="$(count_frames "$out") "
      ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 "$out" 2> /dev/null |
        cut -d, -f1 | grep -E '^-?[0-9.]+$' | sort -g > "$tmp/pts"
      local vspan fspan maxe
      read -r vspan fspan maxe < <(paste "$tmp/pts" "$feed" | awk -v errs="$tmp/errs" '
        NF == 2 {
          if (!n++) { p0 = $1; f0 = $2 }
          e = (($1 - p0) - ($2 - f0)) * 1000
          if (e < 0) e = -e
          if (e > m) m = e
          print e > errs
          pl = $1; fl = $2
        }
        END { if (n) printf "%.3f %.3f %.1f\n", pl - p0, fl - f0, m; else print "n/a n/a n/a" }')
      vspans+="$vspan "
      fspans+="$fspan "
      maxes+="$maxe "
      [[ -s $tmp/errs ]] && meds+="$(median < "$tmp/errs") "
      rm -f "$tmp/errs"
      local dur
      dur=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$out" 2> /dev/null)
      durs+="${dur:-none} "
      awk -v d="$dur" 'BEGIN { exit !(d ~ /^[0-9]+(\.[0-9]+)?$/) }' && finite=$((finite + 1))
    done
    echo "| $fps fps | $(list_median "$frames")/$FRAMES | ${codes% } | $(list_median "$vspans" %.3f) | $(list_median "$fspans" %.3f) | $(list_median "$maxes" %.1f) | $(list_median "$meds" %.1f) | ${durs% } | $finite/$REPS |"
  done
  echo
  awk -v n="$FRAMES" 'BEGIN { printf "A feed span above (N - 1)/fps (30 fps: %.3f s, 60 fps: %.3f s) means the encoder held the feeder back: it did not read the frames as they came.\n", (n - 1) / 30, (n - 1) / 60 }'
}

# wc_reader: both engines into a pipe whose reader is slow. The encoder's own
# peak (VmHWM) is what should stay flat; /usr/bin/time's includes the
# browser it reaps.
wc_reader() {
  local in engine kind
  in=$(input_for "$READER_SIZE")
  echo
  echo "Slow readers of the piped stream, $READER_SIZE, $FRAMES frames fed at once, OXL_BITRATE=20M:"
  echo
  echo "| engine | reader | exit | frames out | encoder wall (s) | peak RSS, time %M (MB) | encoder VmHWM (MB) | browser PSS peak (MB) |"
  echo "|---|---|---|---|---|---|---|---|"
  for engine in recorder webcodecs; do
    local envs=(OXL_BITRATE=20M)
    [[ $engine == webcodecs ]] && envs+=(OXL_FRAME_RATE=30)
    for kind in "pause 15 s" "500 KB/s" "cat"; do
      echo "running $engine $READER_SIZE, reader $kind" >&2
      local out=$tmp/reader.webm
      rm -f "$out"
      launched sampled "${envs[@]}" < "$in" | case $kind in
        pause*) { sleep 15; cat > "$out"; } ;;
        500*) /usr/bin/python3 "$here/slow_read.py" 500000 > "$out" ;;
        cat) cat > "$out" ;;
      esac
      local wall rss hwm pss
      read -r wall rss _ < <(tail -n1 "$tmp/time-l")
      read -r hwm pss _ < "$tmp/peak-l"
      echo "| $engine | $kind | $(time_exit "$tmp/time-l") | $(count_frames "$out")/$FRAMES | $wall | $(kb_mb "$rss") | $(kb_mb "$hwm") | $(kb_mb "$pss") |"
    done
  done
  echo
  echo "The encoder's own peak (VmHWM) with the paused reader should stay within 10 % of the unpaused reader's (cat). time %M is the larger of the encoder's peak and its browser's main process, which the encoder reaps."
}

# wc_memory: OXL_FRAME_RATE=30 on the largest input once, PSS_LONG and LONG
# times over, fed at once into a regular file.
wc_memory() {
  local in times list=(1)
  in=$(input_for "$largest")
  if ((LONG > 1)); then
    ((PSS_LONG > 1 && PSS_LONG < LONG)) && list+=("$PSS_LONG")
    list+=("$LONG")
  fi
  echo
  echo "Memory, OXL_FRAME_RATE=30, $largest fed at once (browser PSS: the launched browser's processes, sampled every 0.2 s):"
  echo
  echo "| frames in | exit | wall (s) | frames out | peak RSS, time %M (MB) | encoder VmHWM (MB) | browser PSS peak (MB) |"
  echo "|---|---|---|---|---|---|---|"
  for times in "${list[@]}"; do
    echo "running webcodecs $largest x$times for memory" >&2
    for _ in $(seq "$times"); do cat "$in"; done |
      launched sampled OXL_FRAME_RATE=30 OXL_BITRATE="$BITRATE" > "$tmp/wc-long.webm"
    local wall rss hwm pss
    read -r wall rss _ < <(tail -n1 "$tmp/time-l")
    read -r hwm pss _ < "$tmp/peak-l"
    echo "| $((times * FRAMES)) | $(time_exit "$tmp/time-l") | $wall | $(count_frames "$tmp/wc-long.webm")/$((times * FRAMES)) | $(kb_mb "$rss") | $(kb_mb "$hwm") | $(kb_mb "$pss") |"
  done
}

if ((WEBCODECS)); then
  launch_tmp=$tmp/launch
  mkdir -p "$launch_tmp"
  for part in $WEBCODECS_ROWS; do
    case $part in
      speed) wc_speed ;;
      av1) wc_av1 ;;
      cores) wc_cores ;;
      arrival) wc_arrival ;;
      reader) wc_reader ;;
      memory) wc_memory ;;
      *) echo "suite.sh: unknown WEBCODECS_ROWS part $part" >&2 ;;
    esac
  done
fi
