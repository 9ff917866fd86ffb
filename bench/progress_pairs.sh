#!/usr/bin/env bash
# Whether the status line costs time: the same encode with OXL_PROGRESS=1
# and 0, in pairs of alternating order (ABBA, so that a drift of the
# machine's load falls on both), standard error on a pseudo-terminal
# (script(1)) for both. Prints each run's wall time, then the medians and
# the median of the differences within pairs.
# Options: PAIRS=N (default 8), FRAMES=N (300), SIZE=WxH (1920x1080),
# ENCODER=path (build/oxl-encoder).
set -euo pipefail
cd "$(dirname "$0")/.."
pairs=${PAIRS:-8}
frames=${FRAMES:-300}
size=${SIZE:-1920x1080}
encoder=$(realpath "${ENCODER:-build/oxl-encoder}")
work=$(mktemp -d /tmp/oxl_progress_bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
ffmpeg -loglevel error -f lavfi -i "testsrc2=size=${size}:rate=30" \
  -frames:v "$frames" -f image2pipe -c:v png "$work/in.png"
for ((i = 1; i <= pairs; i++)); do
  if ((i % 2)); then order="1 0"; else order="0 1"; fi
  for p in $order; do
    start=$(date +%s.%N)
    script -qfec "OXL_FRAME_RATE=30 OXL_PROGRESS=$p '$encoder' < '$work/in.png' > '$work/out.webm'" \
      /dev/null > /dev/null
    end=$(date +%s.%N)
    echo "$i $p $(echo "$end - $start" | bc)"
  done
done | tee "$work/times"
python3 - "$work/times" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
for p in "10":
    v = [float(r[2]) for r in rows if r[1] == p]
    print(f"OXL_PROGRESS={p}: median {statistics.median(v):.3f} s over {len(v)} runs")
by = {}
for i, p, t in rows:
    by.setdefault(i, {})[p] = float(t)
d = [x["1"] - x["0"] for x in by.values()]
print(f"difference within pairs (1 - 0): median {statistics.median(d):+.3f} s, "
      f"from {min(d):+.3f} to {max(d):+.3f}")
PY
