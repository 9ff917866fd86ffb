#!/usr/bin/env python3
"""Feeds a PNG stream file to stdout at a fixed pace, like a live capture.

  paced_feed.py FPS FRAMES.png TIMES.txt | oxl-encoder > out.webm

Image i is written whole at i/FPS seconds after the feeder starts (monotonic
clock); an image that is late is written at once. TIMES.txt gets one line
per image written: the monotonic time, in seconds, at which its write
completed. Into a pipe that is up to a pipe buffer (64 KiB) before the
reader has the image's last byte.
"""
import os
import struct
import sys
import time

SIGNATURE = b"\x89PNG\r\n\x1a\n"


def images(data):
    """Yields (start, end) of each image. The chunks are walked to IEND
    rather than cutting at the next signature, which compressed data may
    hold by chance."""
    pos = 0
    while pos < len(data):
        if data[pos:pos + 8] != SIGNATURE:
            sys.exit(f"paced_feed.py: no PNG signature at byte {pos}")
        start, pos = pos, pos + 8
        while True:
            if pos + 12 > len(data):
                sys.exit(f"paced_feed.py: image at byte {start} is cut short")
            length, kind = struct.unpack(">I4s", data[pos:pos + 8])
            pos += 12 + length
            if kind == b"IEND":
                break
        if pos > len(data):
            sys.exit(f"paced_feed.py: image at byte {start} is cut short")
        yield start, pos


def write_all(fd, view):
    while view:
        n = os.write(fd, view)
        view = view[n:]


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: paced_feed.py FPS FRAMES.png TIMES.txt")
    fps = float(sys.argv[1])
    with open(sys.argv[2], "rb") as f:
        data = f.read()
    spans = list(images(data))  # cut before the clock starts
    view = memoryview(data)
    done = []
    t0 = time.monotonic()
    try:
        for i, (a, b) in enumerate(spans):
            wait = t0 + i / fps - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            write_all(1, view[a:b])
            done.append(time.monotonic())
    except BrokenPipeError:
        pass  # the reader went away; the times so far are still written
    finally:
        with open(sys.argv[3], "w") as out:
            out.writelines(f"{t:.6f}\n" for t in done)
        # stdout may be a closed pipe: keep the interpreter's final flush quiet
        try:
            os.close(1)
        except OSError:
            pass
    return 0 if len(done) == len(spans) else 1


if __name__ == "__main__":
    sys.exit(main())
