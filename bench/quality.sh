#!/usr/bin/env bash
# Constant quality: OXL_QUALITY=q of the WebCodecs engine against ffmpeg's
# libvpx-vp9 -crf at about the same bytes. Prints a markdown table of q, bytes
# and PSNR beside the crf whose output is nearest in size, its bytes and PSNR.
#
#   bash bench/quality.sh
#   QUALITIES="10 30 50" SIZE=1280x720 FRAMES=100 ENCODER=/path/to/oxl-encoder bash bench/quality.sh
#
# The encoder launches its own browser (VANTOR_PATH, BROWSER), its profile
# under this script's temp dir.
set -u

QUALITIES=${QUALITIES:-"10 20 30 40 50"}
SIZE=${SIZE:-1920x1080}
FRAMES=${FRAMES:-300}
BROWSER=${BROWSER:-/usr/bin/chromium}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_encoder
bench_need ffmpeg "$BROWSER"

tmp=$(mktemp -d -t oxl-quality.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM

in=$tmp/in.png
ffmpeg -v error -f lavfi -i "testsrc2=size=$SIZE:rate=30" -frames:v "$FRAMES" \
  -f image2pipe -c:v png "$in" || exit 1

# PSNR in packed RGB of video $1 against the source, frames paired by index:
# ffmpeg's average.
psnr() {
  ffmpeg -i "$1" -f image2pipe -c:v png -i "$in" -lavfi \
    "[0:v]setpts=N/(30*TB),format=rgb24[a];[1:v]setpts=N/(30*TB),format=rgb24[b];[a][b]psnr" \
    -f null - 2>&1 | sed -n 's/.*PSNR.*average:\([0-9.inf]*\).*/\1/p' | tail -n1
}

# Bytes of ffmpeg's output at crf $1, encoded once and kept.
declare -A crf_bytes
crf_size() {
  local c=$1
  if [[ -z ${crf_bytes[$c]:-} ]]; then
    ffmpeg -v error -y -f image2pipe -c:v png -framerate 30 -i "$in" \
      -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -row-mt 1 \
      -pix_fmt yuv420p -b:v 0 -crf "$c" "$tmp/crf$c.webm" || exit 1
    crf_bytes[$c]=$(stat -c %s "$tmp/crf$c.webm")
  fi
}

# Sets crf to the crf in 0..63 whose bytes are nearest $1 (not printed: the
# cache must stay in this shell). Output shrinks as crf grows, so a binary
# search finds the first crf at or under the target, and the one before it is
# the other candidate.
nearest_crf() {
  local target=$1 lo=0 hi=63 mid
  crf_size 63
  if (( crf_bytes[63] > target )); then
    crf=63
    return
  fi
  while (( lo < hi )); do
    mid=$(( (lo + hi) / 2 ))
    crf_size "$mid"
    if (( crf_bytes[$mid] <= target )); then hi=$mid; else lo=$(( mid + 1 )); fi
  done
  if (( lo > 0 )); then
    crf_size $(( lo - 1 ))
    local below=$(( target - crf_bytes[$lo] )) above=$(( crf_bytes[$(( lo - 1 ))] - target ))
    (( above < below )) && lo=$(( lo - 1 ))
  fi
  crf=$lo
}

echo "testsrc2 $SIZE, $FRAMES frames at 30/s; PSNR in RGB against the source"
echo
echo "| OXL_QUALITY | bytes | PSNR (dB) | ffmpeg -crf | bytes | PSNR (dB) |"
echo "|---|---|---|---|---|---|"
for q in $QUALITIES; do
  out=$tmp/q$q.webm
  if ! VANTOR_PATH=$BROWSER TMPDIR=$tmp OXL_BROWSER_WS_URL= OXL_BITRATE= \
      OXL_FRAME_RATE=30 OXL_QUALITY=$q "$ENCODER" < "$in" > "$out"; then
    echo "| $q | failed | | | | |"
    continue
  fi
  bytes=$(stat -c %s "$out")
  nearest_crf "$bytes"
  echo "| $q | $bytes | $(psnr "$out") | $crf | ${crf_bytes[$crf]} | $(psnr "$tmp/crf$crf.webm") |"
done
