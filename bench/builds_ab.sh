#!/usr/bin/env bash
# Two builds of oxl-encoder on the same opaque input, to tell whether a change
# made the usual case slower: FRAMES frames of SIZE testsrc2 (RGB PNGs), fed
# at once from a file, through the WebCodecs engine (OXL_FRAME_RATE=30) and
# the recorder. Whole processes, each launching its own browser; the builds
# take turns, REPS rounds, medians of wall and of CPU (the encoder and the
# browser it launched, from tree_time.py). Prints a markdown table.
#
#   OLD=/path/to/old/oxl-encoder NEW=/path/to/new/oxl-encoder bash bench/builds_ab.sh
#   FRAMES=300 SIZE=1920x1080 REPS=5 ENGINES="webcodecs recorder" ...
set -u

FRAMES=${FRAMES:-300}
SIZE=${SIZE:-1920x1080}
REPS=${REPS:-5}
ENGINES=${ENGINES:-webcodecs recorder}
OLD=${OLD:-}
NEW=${NEW:-}
for b in "$OLD" "$NEW"; do
  if [[ ! -x $b ]]; then
    echo "builds_ab.sh: set OLD and NEW to two oxl-encoder binaries" >&2
    exit 2
  fi
done
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_need ffmpeg ffprobe /usr/bin/python3

tmp=$(mktemp -d -t oxl-builds-ab.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM

ffmpeg -v error -f lavfi -i "testsrc2=size=$SIZE:rate=30" -frames:v "$FRAMES" \
  -f image2pipe -c:v png - > "$tmp/in.png" || exit 1

declare -A walls cpus frames ok
for ((r = 1; r <= REPS; r++)); do
  for engine in $ENGINES; do
    # The order alternates from round to round, so neither build always runs
    # on a machine the other has just warmed.
    if ((r % 2)); then order="old new"; else order="new old"; fi
    for build in $order; do
      bin=$OLD
      [[ $build == new ]] && bin=$NEW
      clock=(-u OXL_FRAME_RATE)
      [[ $engine == webcodecs ]] && clock=(OXL_FRAME_RATE=30)
      key=$engine.$build
      env -u OXL_BROWSER_WS_URL -u OXL_TIMESTAMPS "${clock[@]}" TMPDIR="$tmp" \
        /usr/bin/python3 "$here/tree_time.py" "$tmp/time" "$bin" < "$tmp/in.png" \
        > "$tmp/out.webm" 2> "$tmp/err"
      status=$?
      read -r wall user sys < "$tmp/time"
      walls[$key]+="$wall "
      cpus[$key]+="$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }') "
      n=$(ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$tmp/out.webm" 2> /dev/null | head -n1)
      frames[$key]=${n:-0}
      [[ ${ok[$key]:-yes} == yes && $status == 0 && ${n:-0} == "$FRAMES" ]] && ok[$key]=yes || { ok[$key]=no; tail -n3 "$tmp/err" >&2; }
    done
  done
done

echo "Two builds: $FRAMES frames of $SIZE testsrc2 (opaque), fed from a file, whole processes with launched browsers, medians of $REPS rounds, the builds taking turns ($(nproc) cores)."
echo "OLD=$OLD"
echo "NEW=$NEW"
echo
# A round's two runs are next to each other in time, so the ratio within a
# round sees less of the machine's other load than the ratio of medians.
round_ratios() {
  paste -d' ' <(tr ' ' '\n' <<< "${1}" | grep .) <(tr ' ' '\n' <<< "${2}" | grep .) |
    awk '{ printf "%.3f\n", $2 / $1 }' | median
}
echo "| engine | build | median wall (s) | every round's wall (s) | median CPU (s) | wall new/old | CPU new/old | median of the rounds' wall new/old | same for CPU | frames out (last round) | exit 0 and all frames in every round |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
for engine in $ENGINES; do
  ow=$(median_of "${walls[$engine.old]}")
  oc=$(median_of "${cpus[$engine.old]}")
  for build in old new; do
    key=$engine.$build
    w=$(median_of "${walls[$key]}")
    c=$(median_of "${cpus[$key]}")
    rw=$(awk -v a="$w" -v b="$ow" 'BEGIN { printf "%.2f", a / b }')
    rc=$(awk -v a="$c" -v b="$oc" 'BEGIN { printf "%.2f", a / b }')
    prw=1.000 prc=1.000
    if [[ $build == new ]]; then
      prw=$(round_ratios "${walls[$engine.old]}" "${walls[$key]}")
      prc=$(round_ratios "${cpus[$engine.old]}" "${cpus[$key]}")
    fi
    echo "| $engine | $build | $w | ${walls[$key]% } | $c | $rw | $rc | $prw | $prc | ${frames[$key]}/$FRAMES | ${ok[$key]} |"
  done
done
