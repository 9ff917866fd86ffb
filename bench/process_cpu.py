#!/usr/bin/env python3
"""CPU time of a command's processes, by kind: the command itself, and each
browser process by its --type (browser, renderer, gpu-process, utility, ...).

  process_cpu.py [--pid PID]... COMMAND [ARG...]

Runs COMMAND and samples /proc every 10 ms: every descendant of this script,
and every descendant of each --pid (an attached browser, already running).
A process's CPU is its last sample less what it had used when first seen
during the run (for a --pid's processes, their CPU before the command
started), so a browser that was running before counts only what the run
cost it. A process that ends between two samples loses at most 10 ms.
Prints one line per kind, "KIND SECONDS", to standard error (standard
output is the command's), and exits with COMMAND's status.
"""
import os
import subprocess
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")


def children_map():
    kids = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        kids.setdefault(int(fields[1]), []).append(int(name))
    return kids


def descendants(roots, kids):
    out, todo = set(), list(roots)
    while todo:
        p = todo.pop()
        for c in kids.get(p, []):
            if c not in out:
                out.add(c)
                todo.append(c)
    return out


def cpu_of(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return None
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def kind_of(pid, names):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            argv = f.read().split(b"\0")
    except OSError:
        return None
    # The browser's processes rewrite their title into one string.
    words = b" ".join(argv).split()
    for w in words:
        if w.startswith(b"--type="):
            return w[7:].decode()
    if not words:
        return None  # a zombie's is empty
    exe = os.path.basename(words[0].decode(errors="replace"))
    return names.get(exe, exe)


def main():
    args = sys.argv[1:]
    attached = []
    while len(args) >= 2 and args[0] == "--pid":
        attached.append(int(args[1]))
        args = args[2:]
    names = {"chromium": "browser", "chrome": "browser"}
    base, last, kinds = {}, {}, {}

    def sample(roots, first=False):
        kids = children_map()
        pids = descendants(roots, kids) | set(attached)
        for p in pids:
            c = cpu_of(p)
            if c is None:
                continue
            if p not in base:
                # An attached browser's CPU before the run is not the run's.
                base[p] = c if (first or p in attached) else 0.0
            # Read again each time: a wrapper script execs the browser.
            k = kind_of(p, names)
            if k is not None:
                kinds[p] = k
            last[p] = c

    sample(attached, first=True)
    child = subprocess.Popen(args)
    me = os.getpid()
    while child.poll() is None:
        sample([me] + attached)
        time.sleep(0.01)
    sample([me] + attached)
    totals = {}
    for p, c in last.items():
        k = kinds.get(p)
        if k is None:
            continue
        if k == os.path.basename(args[0]):
            k = "command"
        totals[k] = totals.get(k, 0.0) + c - base[p]
    for k in sorted(totals):
        print("%s %.2f" % (k, totals[k]), file=sys.stderr)
    sys.exit(child.returncode if child.returncode >= 0 else 128 - child.returncode)


if __name__ == "__main__":
    main()
