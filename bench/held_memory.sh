#!/usr/bin/env bash
# What the WebCodecs engine holds of a large input fed at once: a tiny first
# frame (a 6 KB black PNG, so that a budget reckoned in frames of the first
# one's size would hold thousands) and then FRAMES (3000) frames of 1080p
# testsrc2, about 666 MiB of PNG. The encoder's peak RSS (VmHWM, sampled by
# proc_peak.py) in each clock, with a launched browser. Compare with the run's
# one byte budget of 512 MiB. BASELINE=/path/to/oxl-encoder adds its rows.
#
#   bash bench/held_memory.sh
#   FRAMES=3000 ENCODER=build/oxl-encoder BASELINE=/tmp/old/oxl-encoder bash bench/held_memory.sh
set -u

FRAMES=${FRAMES:-3000}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_encoder
bench_need ffmpeg /usr/bin/python3

tmp=$(mktemp -d -t oxl-held.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM

ffmpeg -v error -f lavfi -i color=black:s=1920x1080 -frames:v 1 -f image2pipe -c:v png - > "$tmp/in.png" || exit 1
ffmpeg -v error -f lavfi -i "testsrc2=size=1920x1080:rate=30" -frames:v "$FRAMES" \
  -f image2pipe -c:v png - >> "$tmp/in.png" || exit 1
mib=$(( $(stat -c %s "$tmp/in.png") >> 20 ))

# one ENCODER VAR=VALUE...: "hwm_mib exit frames" of one run into a file.
one() {
  local enc=$1
  shift
  rm -f "$tmp/pid" "$tmp/peak" "$tmp/out.webm"
  /usr/bin/python3 "$here/proc_peak.py" "$tmp/pid" > "$tmp/peak" &
  local sampler=$!
  env -u OXL_BROWSER_WS_URL TMPDIR="$tmp" "$@" \
    bash -c 'echo $$ > "$1"; shift; "$@"; exit $?' _ "$tmp/pid" \
    "$enc" < "$tmp/in.png" > "$tmp/out.webm" 2> "$tmp/err"
  local status=$?
  wait "$sampler"
  local n
  n=$(ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$tmp/out.webm" 2> /dev/null | head -n1)
  echo "$(awk '{ printf "%.0f", $1 / 1024 }' "$tmp/peak") $status ${n:-0}"
}

echo "Held memory: a 6 KB first frame, then $FRAMES frames of 1920x1080 testsrc2 ($mib MiB of PNG), fed at once into a file ($(nproc) cores):"
echo
echo "| build | clock | peak encoder RSS (MiB) | exit | frames out |"
echo "|---|---|---|---|---|"
builds=("$ENCODER")
[[ -n ${BASELINE:-} ]] && builds+=("$BASELINE")
for enc in "${builds[@]}"; do
  for clock in "OXL_TIMESTAMPS=arrival" "OXL_FRAME_RATE=1000 OXL_ENCODERS=16"; do
    # shellcheck disable=SC2086
    read -r hwm status n <<< "$(one "$enc" $clock)"
    echo "| ${enc} | \`$clock\` | $hwm | $status | $n/$((FRAMES + 1)) |"
  done
done
