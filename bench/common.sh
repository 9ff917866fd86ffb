# Sourced by the benchmark scripts: the checks they all start with and the
# median they all report.
#
#   here=$(cd "$(dirname "$0")" && pwd)
#   . "$here/common.sh"
#   bench_encoder; bench_need ffmpeg ffprobe
#   m=$(median_of "1.2 0.9 1.4")

# bench_need TOOL...: exits 2, naming it, at the first one not found.
bench_need() {
  local tool
  for tool; do
    command -v "$tool" > /dev/null || { echo "${0##*/}: $tool not found" >&2; exit 2; }
  done
}

# bench_encoder: ENCODER, by default this checkout's build, must be an
# executable; else the script exits 2.
bench_encoder() {
  ENCODER=${ENCODER:-$(dirname "${BASH_SOURCE[0]}")/../build/oxl-encoder}
  if [[ ! -x $ENCODER ]]; then
    echo "${0##*/}: no oxl-encoder; build it and set ENCODER=/path/to/oxl-encoder" >&2
    exit 2
  fi
}

# median: of the numbers on standard input, one a line; the mean of the
# middle two for an even count.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# median_of "A B C": the median of a blank-separated list.
median_of() { tr ' ' '\n' <<< "$1" | grep . | median; }
