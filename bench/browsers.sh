# Sourced by the pool benchmarks (pool.sh, distance.sh, huge_message.sh):
# headless browsers of the script's own, each pinned to CORES cores of its
# own. The script sets `tmp` (a directory of its own) first; sourcing this
# ends every process started here and removes `tmp` on the way out.
#
#   tmp=$(mktemp -d); CORES=5; . bench/browsers.sh
#   bench_browser 0 1     # browser 0 on cores 0-4, in a namespace of its own
#   echo "${bench_addrs[0]}"
#
# Every process started is in bench_pids, a process group leader each, for
# the script to end (kill -KILL -- -PID) on its way out; the script may add
# its own.

bench_pids=()
declare -A bench_addrs bench_ports bench_paths bench_groups
bench_cleanup() {
  bench_end_browsers
  rm -rf "$tmp"
}
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

bench_browser_flags=(--headless=new --remote-debugging-port=0 --no-first-run
  --no-default-browser-check --disable-background-timer-throttling
  --disable-backgrounding-occluded-windows --disable-renderer-backgrounding)
[[ $(id -u) == 0 ]] && bench_browser_flags+=(--no-sandbox)

# bench_browser N ISOLATED [SLOT]: starts browser N on cores SLOT*CORES..
# (SLOT is N unless given), in a network namespace of its own with only its
# loopback when ISOLATED is 1 (reached through a socat bridge on a unix
# socket), so that it reaches nothing of this machine but through DevTools.
# Sets bench_addrs[N], bench_groups[N] (its process group) and, for an
# isolated one, bench_isolated_pid; no subshell, so that its processes are
# the script's to end.
bench_browser() {
  local n=$1 isolated=$2 dir="$tmp/b$1" first=$((${3:-$1} * CORES))
  local cpus="$first-$((first + CORES - 1))"
  mkdir -p "$dir"
  if [[ $isolated == 1 ]]; then
    setsid unshare --net sh -c "ip link set lo up; exec taskset -c $cpus /usr/bin/chromium --user-data-dir=$dir/p ${bench_browser_flags[*]} about:blank" \
      > /dev/null 2>&1 &
  else
    setsid taskset -c "$cpus" /usr/bin/chromium --user-data-dir="$dir/p" "${bench_browser_flags[@]}" about:blank \
      > /dev/null 2>&1 &
  fi
  bench_pids+=($!)
  local pid=$! i
  bench_groups[$n]=$pid
  for ((i = 0; i < 300; i++)); do
    [[ -s $dir/p/DevToolsActivePort ]] && break
    sleep 0.1
  done
  local port path
  { read -r port; read -r path; } < "$dir/p/DevToolsActivePort"
  if [[ $isolated == 1 ]]; then
    bench_isolated_pid=$pid
    # The namespace's loopback, bridged to this machine's through a socket.
    setsid nsenter -t "$pid" -n socat "UNIX-LISTEN:$dir/devtools.sock,fork" "TCP:127.0.0.1:$port" \
      > /dev/null 2>&1 &
    bench_pids+=($!)
    local outside=$((20000 + RANDOM % 20000))
    setsid socat "TCP-LISTEN:$outside,bind=127.0.0.1,reuseaddr,fork" "UNIX-CONNECT:$dir/devtools.sock" \
      > /dev/null 2>&1 &
    bench_pids+=($!)
    sleep 0.3
    port=$outside
  fi
  bench_ports[$n]=$port
  bench_paths[$n]=$path
  bench_addrs[$n]="ws://127.0.0.1:$port$path"
}

# bench_end_browsers: ends every process bench_browser started.
bench_end_browsers() {
  local p
  for p in "${bench_pids[@]}"; do kill -KILL -- "-$p" 2> /dev/null || kill -KILL "$p" 2> /dev/null; done
  wait 2> /dev/null
}
