#!/usr/bin/env python3
"""Copies stdin to stdout no faster than a given rate, like a slow network.

  oxl-encoder < frames.png | slow_read.py 500000 > out.webm

Reads at most 16 KiB at a time and sleeps so that the bytes read by time t
never exceed RATE * t, which keeps the writer blocked on a full pipe.
"""
import os
import sys
import time


def main():
    rate = float(sys.argv[1])  # bytes per second
    step = 16 * 1024
    got = 0
    t0 = time.monotonic()
    while True:
        ahead = got / rate - (time.monotonic() - t0)
        if ahead > 0:
            time.sleep(ahead)
        chunk = os.read(0, step)
        if not chunk:
            return 0
        got += len(chunk)
        view = memoryview(chunk)
        while view:
            view = view[os.write(1, view):]


if __name__ == "__main__":
    sys.exit(main())
