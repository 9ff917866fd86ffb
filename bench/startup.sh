#!/usr/bin/env bash
# Start-up and teardown: a one-frame 1080p run with OXL_FRAME_RATE=30, whole
# processes with launched browsers, beside the browser's own shortest run,
# `chromium --headless=new --dump-dom about:blank` with a fresh profile,
# taking turns for ROUNDS (9) rounds. BASELINE=/path/to/oxl-encoder adds a
# second encoder to the turns. Prints medians and each encoder's median
# difference to the browser alone, which is what the encoder adds.
#
#   bash bench/startup.sh
#   ROUNDS=15 BASELINE=/tmp/old/oxl-encoder bash bench/startup.sh
set -u

ROUNDS=${ROUNDS:-9}
BROWSER=${BROWSER:-/usr/bin/chromium}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_encoder
bench_need ffmpeg "$BROWSER"

tmp=$(mktemp -d -t oxl-startup.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM
ffmpeg -v error -f lavfi -i testsrc2=size=1920x1080 -frames:v 1 -f image2pipe -c:v png - > "$tmp/one.png" || exit 1
sandbox=()
[[ $(id -u) == 0 ]] && sandbox=(--no-sandbox)

ms() { echo $(( ($2 - $1) / 1000000 )); }
declare -A walls
names=(browser encoder)
[[ -n ${BASELINE:-} ]] && names+=(baseline)
for ((r = 1; r <= ROUNDS; r++)); do
  for name in "${names[@]}"; do
    start=$(date +%s%N)
    case $name in
      browser)
        "$BROWSER" --headless=new "${sandbox[@]}" --user-data-dir="$(mktemp -d "$tmp/profile.XXXXXX")" \
          --dump-dom about:blank > /dev/null 2>&1 ;;
      encoder|baseline)
        enc=$ENCODER
        [[ $name == baseline ]] && enc=$BASELINE
        env -u OXL_BROWSER_WS_URL TMPDIR="$tmp" VANTOR_PATH="$BROWSER" OXL_FRAME_RATE=30 \
          "$enc" < "$tmp/one.png" > "$tmp/out.webm" 2> "$tmp/err" || cat "$tmp/err" >&2 ;;
    esac
    walls[$name]+="$(ms "$start" "$(date +%s%N)") "
  done
done

b=$(median_of "${walls[browser]}")
echo "Start-up: one 1920x1080 frame with OXL_FRAME_RATE=30 against \`chromium --headless=new --dump-dom about:blank\`, $ROUNDS alternating rounds ($(nproc) cores), milliseconds:"
echo
echo "| run | median | every round | median over the browser alone |"
echo "|---|---|---|---|"
for name in "${names[@]}"; do
  m=$(median_of "${walls[$name]}")
  label=$name
  [[ $name == encoder ]] && label="oxl-encoder ($ENCODER)"
  [[ $name == baseline ]] && label="baseline ($BASELINE)"
  [[ $name == browser ]] && label="chromium --dump-dom"
  echo "| $label | $m | ${walls[$name]% } | $(awk -v a="$m" -v b="$b" 'BEGIN { printf "%+d", a - b }') |"
done
