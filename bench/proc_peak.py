#!/usr/bin/env python3
"""Peak memory of an encoder run and of the browser the encoder launched.

  proc_peak.py PIDFILE [INTERVAL]

PIDFILE is to receive the pid of a wrapper (/usr/bin/time) whose child is
the encoder; the sampler waits for it, then every INTERVAL seconds (0.2)
until the wrapper ends reads:
  - the encoder's VmHWM from /proc/PID/status. /usr/bin/time cannot give the
    encoder's own peak: the encoder reaps its browser, and a process's
    maximum RSS as wait4 reports it includes the children it reaped.
  - the sum of Pss over the browser's processes (/proc/PID/smaps_rollup):
    the encoder's descendants, and whoever is in the process group of one
    of its children (the launcher makes the browser lead its own group, so
    helpers that were re-parented still count). Crash handlers that detach
    into groups of their own are left out; they are a few MB.
Prints "ENCODER_HWM_KB BROWSER_PSS_PEAK_KB SAMPLES".
"""
import os
import sys
import time


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def table():
    """pid -> (state, ppid, pgrp) for every process."""
    procs = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        stat = read(f"/proc/{name}/stat")
        if not stat:
            continue
        rest = stat[stat.rfind(")") + 2:].split()  # the name may hold ") "
        procs[int(name)] = (rest[0], int(rest[1]), int(rest[2]))
    return procs


def field_kb(text, key):
    for line in (text or "").splitlines():
        if line.startswith(key):
            return int(line.split()[1])
    return None


def main():
    pidfile = sys.argv[1]
    interval = float(sys.argv[2]) if len(sys.argv) > 2 else 0.2
    wrapper = None
    for _ in range(600):  # the wrapper is started right after the sampler
        text = read(pidfile)
        if text and text.strip():
            wrapper = int(text)
            break
        time.sleep(0.05)
    if wrapper is None:
        sys.exit("proc_peak.py: no pid in " + pidfile)
    hwm = pss_peak = samples = 0
    encoder = None
    groups = set()
    while True:
        procs = table()
        me = procs.get(wrapper)
        if me is None or me[0] == "Z":
            break
        if encoder is None:
            encoder = next((p for p, v in procs.items() if v[1] == wrapper), None)
        if encoder is not None and encoder in procs:
            h = field_kb(read(f"/proc/{encoder}/status"), "VmHWM:")
            if h:
                hwm = max(hwm, h)
            children = {}
            for p, (_, ppid, _) in procs.items():
                children.setdefault(ppid, []).append(p)
            # only a group the child leads: the encoder's own is the suite's
            groups.update(c for c in children.get(encoder, []) if procs[c][2] == c)
            tree, todo = set(), list(children.get(encoder, []))
            while todo:
                p = todo.pop()
                if p not in tree:
                    tree.add(p)
                    todo.extend(children.get(p, []))
            tree.update(p for p, v in procs.items() if v[2] in groups)
            tree.discard(encoder)
            total = 0
            for p in tree:
                kb = field_kb(read(f"/proc/{p}/smaps_rollup"), "Pss:")
                total += kb or 0
            pss_peak = max(pss_peak, total)
            samples += 1
        time.sleep(interval)
    print(hwm, pss_peak, samples)


if __name__ == "__main__":
    main()
