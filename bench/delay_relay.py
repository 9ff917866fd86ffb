#!/usr/bin/env python3
"""A TCP relay that holds every chunk for a fixed time each way.

  delay_relay.py LISTEN_PORT TARGET_PORT DELAY_MS

Listens on 127.0.0.1:LISTEN_PORT and relays each connection to
127.0.0.1:TARGET_PORT. Every chunk read from either side is written to the
other DELAY_MS after it was read, so a round trip through the relay takes
2 x DELAY_MS more, as over a link that far away; chunks keep their order and
nothing limits how many are on their way, so the bandwidth stays the
machine's. Prints "listening" once it accepts connections, and runs until
killed.
"""
import collections
import socket
import sys
import threading
import time

CHUNK = 256 * 1024


def pump(src, dst, delay):
    """Reads src and writes each chunk to dst `delay` seconds later."""
    held = collections.deque()
    cond = threading.Condition()
    done = [False]

    def writer():
        while True:
            with cond:
                while not held and not done[0]:
                    cond.wait()
                if not held:
                    break
                due, data = held.popleft()
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            try:
                dst.sendall(data)
            except OSError:
                break
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    w = threading.Thread(target=writer, daemon=True)
    w.start()
    while True:
        try:
            data = src.recv(CHUNK)
        except OSError:
            data = b""
        with cond:
            if not data:
                done[0] = True
                cond.notify()
                break
            held.append((time.monotonic() + delay, data))
            cond.notify()
    w.join()


def serve(client, target, delay):
    try:
        upstream = socket.create_connection(("127.0.0.1", target))
    except OSError:
        client.close()
        return
    for s in (client, upstream):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    a = threading.Thread(target=pump, args=(client, upstream, delay),
                         daemon=True)
    b = threading.Thread(target=pump, args=(upstream, client, delay),
                         daemon=True)
    a.start()
    b.start()
    a.join()
    b.join()
    client.close()
    upstream.close()


def main():
    listen_port, target, delay_ms = (int(a) for a in sys.argv[1:4])
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", listen_port))
    srv.listen(64)
    print("listening", flush=True)
    while True:
        client, _ = srv.accept()
        threading.Thread(target=serve, args=(client, target, delay_ms / 1000.0),
                         daemon=True).start()


main()
