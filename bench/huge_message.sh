#!/usr/bin/env bash
# A peer that completes the WebSocket handshake and then sends one text
# message of SIZE_MIB MiB, slowly enough to be read as it comes: the
# encoder's peak RSS and wall until it gives up on that address. Also a
# pool of a real browser and that peer, which the real browser carries.
#
#   bash bench/huge_message.sh      # SIZE_MIB=512 FRAMES=150
set -u
SIZE_MIB=${SIZE_MIB:-512}
FRAMES=${FRAMES:-150}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_encoder
bench_need ffmpeg ffprobe /usr/bin/python3 /usr/bin/time

tmp=$(mktemp -d -t oxl-huge.XXXXXX)
CORES=${CORES:-5}
. "$here/browsers.sh"

# The peer: a WebSocket frame header declaring the whole size, then the
# bytes in 1 MiB writes, whatever the client says.
cat > "$tmp/peer.py" <<'PY'
import socket, struct, sys, threading, base64, hashlib
size = int(sys.argv[1]) << 20
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0))
srv.listen(8)
print(srv.getsockname()[1], flush=True)
def serve(c):
    head = b""
    while b"\r\n\r\n" not in head:
        d = c.recv(4096)
        if not d:
            return
        head += d
    key = [l.split(b":", 1)[1].strip() for l in head.split(b"\r\n")
           if l.lower().startswith(b"sec-websocket-key:")][0]
    acc = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
    c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
              b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + acc + b"\r\n\r\n")
    try:
        c.sendall(b"\x81\x7f" + struct.pack(">Q", size) + b'{"method":')
        chunk = b"x" * (1 << 20)
        for _ in range(size >> 20):
            c.sendall(chunk)
    except OSError:
        pass
    c.close()
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
PY
/usr/bin/python3 "$tmp/peer.py" "$SIZE_MIB" > "$tmp/port" &
bench_pids+=($!)
for ((i = 0; i < 50; i++)); do [[ -s $tmp/port ]] && break; sleep 0.1; done
peer="ws://127.0.0.1:$(cat "$tmp/port")/devtools/browser/x"

ffmpeg -v error -f lavfi -i "testsrc2=size=640x360:rate=30" -frames:v "$FRAMES" \
  -f image2pipe -c:v png - > "$tmp/in.png" || exit 1

run() {
  local name=$1 addrs=$2
  local start end status rss got
  start=$(date +%s.%N)
  OXL_FRAME_RATE=30 OXL_BROWSER_WS_URL=$addrs /usr/bin/time -f '%M' -o "$tmp/rss" \
    "$ENCODER" < "$tmp/in.png" > "$tmp/out.webm" 2> "$tmp/err"
  status=$?
  end=$(date +%s.%N)
  rss=$(tail -1 "$tmp/rss")
  got=$(ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$tmp/out.webm" 2> /dev/null)
  echo "| $name | $status | $(echo "$end - $start" | bc) | $((rss / 1024)) | ${got:-0}/$FRAMES | $(tail -1 "$tmp/err") |"
}

echo "A peer sending one message of $SIZE_MIB MiB ($(nproc) cores):"
echo
echo "| addresses | exit | wall (s) | peak RSS (MiB) | frames out | the line |"
echo "|---|---|---|---|---|---|"
run "the peer alone" "$peer"
bench_browser 0 0
run "a browser and the peer" "${bench_addrs[0]} $peer"
