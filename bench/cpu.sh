#!/usr/bin/env bash
# Wall time, CPU time, PSNR and bytes of whole processes, ours against
# ffmpeg's, on one 1080p testsrc2 input fed at once into a regular file.
# Every tool's CPU counts all the processes it starts (tree_time.py), so
# ours includes the browser it launches. The tools take turns for REPS
# rounds; the table gives medians, then the ratios to ffmpeg.
#
#   bash bench/cpu.sh
#   ROWS="vp9 ff-vp9" REPS=5 FRAMES=300 SIZE=1920x1080 bash bench/cpu.sh
#
# Rows: vp9 (default encoders), vp9-e1 (OXL_ENCODERS=1), ff-vp9 (libvpx-vp9
# realtime, -cpu-used 8 -row-mt 1, 4:2:0), av1, ff-svt (libsvtav1 -preset
# 12), and pinned to CORES ("0,1"): vp9-pin and ff-vp9-pin.
# EXTRA_ENV="OXL_X=1" adds settings to every run of ours. With ENCODER_B, a
# row of ours with "-b" after its name runs that build instead: "vp9 vp9-b"
# compares two builds side by side.
set -u

ROWS=${ROWS:-"vp9 vp9-e1 ff-vp9 av1 ff-svt vp9-pin ff-vp9-pin"}
REPS=${REPS:-3}
FRAMES=${FRAMES:-300}
SIZE=${SIZE:-1920x1080}
BITRATE=${BITRATE:-4M}
CORES=${CORES:-0,1}
EXTRA_ENV=${EXTRA_ENV:-}
BROWSER=${BROWSER:-/usr/bin/chromium}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_encoder
bench_need ffmpeg ffprobe taskset python3 "$BROWSER"

tmp=$(mktemp -d -t oxl-cpu.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM
mkdir -p "$tmp/launch"
# The tools run in child shells under tree_time.py.
ENCODER_B=${ENCODER_B:-}
export BITRATE BROWSER ENCODER EXTRA_ENV tmp

in=$tmp/in.png
ffmpeg -v error -f lavfi -i "testsrc2=size=$SIZE:rate=30" -frames:v "$FRAMES" \
  -f image2pipe -c:v png "$in" || exit 1

ours() {
  # shellcheck disable=SC2086
  env TMPDIR="$tmp/launch" VANTOR_PATH="$BROWSER" OXL_FRAME_RATE=30 \
    OXL_BITRATE="$BITRATE" $EXTRA_ENV "$@" "$ENCODER"
}
ff_vp9() {
  ffmpeg -v error -y -f image2pipe -c:v png -framerate 30 -i - -c:v libvpx-vp9 \
    -deadline realtime -cpu-used 8 -row-mt 1 -pix_fmt yuv420p -b:v "$BITRATE" "$1"
}

# tool ROW OUT: runs one row's tool on the input into OUT under
# tree_time.py; prints "WALL CPU EXIT".
tool() {
  local row=$1 out=$2 times=$tmp/times rc
  if [[ $row == *-b ]]; then
    ENCODER=$ENCODER_B tool "${row%-b}" "$out"
    return
  fi
  local tt=(python3 "$here/tree_time.py" "$times")
  case $row in
    vp9) "${tt[@]}" bash -c "$(declare -f ours); ours" < "$in" > "$out" ;;
    vp9-e1) "${tt[@]}" bash -c "$(declare -f ours); ours OXL_ENCODERS=1" < "$in" > "$out" ;;
    av1) "${tt[@]}" bash -c "$(declare -f ours); ours OXL_CODEC=av1" < "$in" > "$out" ;;
    vp9-pin) "${tt[@]}" taskset -c "$CORES" bash -c "$(declare -f ours); ours" < "$in" > "$out" ;;
    ff-vp9) "${tt[@]}" bash -c "$(declare -f ff_vp9); ff_vp9 $out" < "$in" ;;
    ff-vp9-pin) "${tt[@]}" taskset -c "$CORES" bash -c "$(declare -f ff_vp9); ff_vp9 $out" < "$in" ;;
    ff-svt) "${tt[@]}" ffmpeg -v error -y -f image2pipe -c:v png -framerate 30 -i - \
      -c:v libsvtav1 -preset 12 -pix_fmt yuv420p -b:v "$BITRATE" "$out" < "$in" ;;
    *) echo "cpu.sh: no row $row" >&2; exit 2 ;;
  esac 2> "$tmp/err"
  rc=$?
  [[ $rc != 0 ]] && { echo "cpu.sh: $row exited $rc:" >&2; tail -n 3 "$tmp/err" >&2; }
  awk -v rc="$rc" '{ printf "%s %.2f %s\n", $1, $2 + $3, rc }' "$times"
}

psnr() {
  ffmpeg -i "$1" -f image2pipe -c:v png -i "$in" -lavfi \
    "[0:v]setpts=N/(30*TB),format=rgb24[a];[1:v]setpts=N/(30*TB),format=rgb24[b];[a][b]psnr" \
    -f null - 2>&1 | sed -n 's/.*PSNR.*average:\([0-9.inf]*\).*/\1/p' | tail -n1
}
frames_of() {
  ffprobe -v error -count_packets -select_streams v -show_entries stream=nb_read_packets \
    -of csv=p=0 "$1" 2> /dev/null | head -n1
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b == 0) print "n/a"; else printf "%.2f", a / b }'; }

declare -A walls cpus codes
for rep in $(seq "$REPS"); do
  for row in $ROWS; do
    echo "cpu.sh: $row, round $rep" >&2
    read -r w c rc < <(tool "$row" "$tmp/$row.webm")
    walls[$row]+="$w "
    cpus[$row]+="$c "
    [[ $rc != 0 ]] && codes[$row]+="$rc "
  done
done

declare -A mw mc
echo "$FRAMES frames of $SIZE testsrc2 fed at once, $BITRATE, medians of $REPS rounds taking turns${EXTRA_ENV:+, ours with $EXTRA_ENV}:"
echo
echo "| row | wall (s) | walls | CPU (s) | CPUs | frames | PSNR (dB) | bytes |"
echo "|---|---|---|---|---|---|---|---|"
for row in $ROWS; do
  f=$tmp/$row.webm
  mw[$row]=$(median_of "${walls[$row]}")
  mc[$row]=$(median_of "${cpus[$row]}")
  note=""
  [[ -n ${codes[$row]:-} ]] && note=" (exit ${codes[$row]% })"
  echo "| $row | ${mw[$row]} | ${walls[$row]% } | ${mc[$row]} | ${cpus[$row]% } | $(frames_of "$f")/$FRAMES$note | $(psnr "$f") | $(stat -c %s "$f") |"
done
echo
for pair in "vp9 ff-vp9" "vp9-e1 ff-vp9" "av1 ff-svt" "vp9-pin ff-vp9-pin" \
  "vp9 vp9-b" "av1 av1-b" "vp9-pin vp9-pin-b"; do
  read -r a b <<< "$pair"
  [[ -n ${mw[$a]:-} && -n ${mw[$b]:-} ]] || continue
  echo "$a / $b: wall $(ratio "${mw[$a]}" "${mw[$b]}"), CPU $(ratio "${mc[$a]}" "${mc[$b]}")"
done
