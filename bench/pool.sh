#!/usr/bin/env bash
# One encode over a pool of browsers against one browser: FRAMES frames of
# SIZE testsrc2 fed at once from a file, OXL_FRAME_RATE=30. Each browser is
# pinned to CORES cores of its own (taskset), the last of a pool in a network
# namespace of its own (unshare --net, reached through a socat bridge on a
# unix socket), so that it reaches nothing of this machine but through
# DevTools. The pool sizes take turns, REPS rounds; medians of wall time,
# and the bytes sent to the browsers as DevTools messages. Prints a markdown
# table. Needs root (unshare) and socat.
#
#   bash bench/pool.sh              # POOLS="1 2 3" FRAMES=600 CORES=5 REPS=3
set -u

FRAMES=${FRAMES:-600}
SIZE=${SIZE:-1920x1080}
REPS=${REPS:-3}
CORES=${CORES:-5}
POOLS=${POOLS:-1 2 3}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_encoder
bench_need ffmpeg ffprobe taskset unshare socat ip

tmp=$(mktemp -d -t oxl-pool.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL -- "-$p" 2> /dev/null || kill -KILL "$p" 2> /dev/null; done
  wait 2> /dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ffmpeg -v error -f lavfi -i "testsrc2=size=$SIZE:rate=30" -frames:v "$FRAMES" \
  -f image2pipe -c:v png - > "$tmp/in.png" || exit 1
in_bytes=$(stat -c %s "$tmp/in.png")

flags=(--headless=new --remote-debugging-port=0 --no-first-run
  --no-default-browser-check --disable-background-timer-throttling
  --disable-backgrounding-occluded-windows --disable-renderer-backgrounding)
[[ $(id -u) == 0 ]] && flags+=(--no-sandbox)

# browser N ISOLATED: starts browser N on cores N*CORES..; prints its address.
browser() {
  local n=$1 isolated=$2 dir="$tmp/b$1" first=$(($1 * CORES))
  local cpus="$first-$((first + CORES - 1))"
  mkdir -p "$dir"
  if [[ $isolated == 1 ]]; then
    setsid unshare --net sh -c "ip link set lo up; exec taskset -c $cpus /usr/bin/chromium --user-data-dir=$dir/p ${flags[*]} about:blank" \
      > /dev/null 2>&1 &
  else
    setsid taskset -c "$cpus" /usr/bin/chromium --user-data-dir="$dir/p" "${flags[@]}" about:blank \
      > /dev/null 2>&1 &
  fi
  pids+=($!)
  local pid=$! i
  for ((i = 0; i < 300; i++)); do
    [[ -s $dir/p/DevToolsActivePort ]] && break
    sleep 0.1
  done
  local port path
  { read -r port; read -r path; } < "$dir/p/DevToolsActivePort"
  if [[ $isolated == 1 ]]; then
    # The namespace's loopback, bridged to this machine's through a socket.
    setsid nsenter -t "$pid" -n socat "UNIX-LISTEN:$dir/devtools.sock,fork" "TCP:127.0.0.1:$port" \
      > /dev/null 2>&1 &
    pids+=($!)
    local outside=$((20000 + RANDOM % 20000))
    setsid socat "TCP-LISTEN:$outside,bind=127.0.0.1,reuseaddr,fork" "UNIX-CONNECT:$dir/devtools.sock" \
      > /dev/null 2>&1 &
    pids+=($!)
    sleep 0.3
    port=$outside
  fi
  echo "ws://127.0.0.1:$port$path"
}

declare -A addrs
max=0
for n in $POOLS; do ((n > max)) && max=$n; done
for ((i = 0; i < max; i++)); do
  isolated=0
  ((i == max - 1 && max > 1)) && isolated=1
  addrs[$i]=$(browser "$i" "$isolated")
done

declare -A walls ok
for ((r = 1; r <= REPS; r++)); do
  for n in $POOLS; do
    pool=""
    # One browser alone is the first; a pool of n ends with the isolated one.
    for ((i = 0; i < n - 1; i++)); do pool+="${addrs[$i]} "; done
    if ((n == 1)); then pool=${addrs[0]}; else pool+=${addrs[$((max - 1))]}; fi
    start=$(date +%s.%N)
    OXL_FRAME_RATE=30 OXL_BROWSER_WS_URL=$pool "$ENCODER" < "$tmp/in.png" > "$tmp/out.webm" 2> "$tmp/err"
    status=$?
    end=$(date +%s.%N)
    got=$(ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$tmp/out.webm")
    if [[ $status == 0 && $got == "$FRAMES" ]]; then
      walls[$n]+="$(echo "$end - $start" | bc) "
      ok[$n]=$((${ok[$n]:-0} + 1))
    else
      echo "pool.sh: $n browsers, round $r: exit $status, $got frames: $(tail -1 "$tmp/err")" >&2
    fi
  done
done

base=$(median_of "${walls[1]:-}")
echo "| browsers | runs ok | median wall (s) | fps | speed-up | sent to the browsers |"
echo "|---|---|---|---|---|---|"
for n in $POOLS; do
  w=$(median_of "${walls[$n]:-}")
  [[ -z $w ]] && { echo "| $n | 0/$REPS | - | - | - | - |"; continue; }
  printf "| %d | %d/%d | %.2f | %.0f | %.2fx | %.0f MB of base64 (4/3 of %.0f MB of PNG) |\n" \
    "$n" "${ok[$n]:-0}" "$REPS" "$w" "$(echo "$FRAMES / $w" | bc -l)" \
    "$(echo "$base / $w" | bc -l)" "$(echo "$in_bytes * 4 / 3 / 1000000" | bc -l)" \
    "$(echo "$in_bytes / 1000000" | bc -l)"
done
