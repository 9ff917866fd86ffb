#!/usr/bin/env python3
"""Wall and CPU time of a command and of every process it leaves behind.

  tree_time.py OUTFILE COMMAND [ARG...]

Runs COMMAND with this script's standard streams, as a child subreaper: a
descendant orphaned on the way (the browser an encoder kills and leaves to
be reaped as it exits) is re-parented here and reaped, so its CPU counts
too, as /usr/bin/time would count it only if the command reaped it itself.
Waits until every descendant is gone, then writes "WALL USER SYS" in
seconds to OUTFILE, WALL up to the command's own end, and exits with the
command's status.
"""
import ctypes
import os
import resource
import sys
import time

PR_SET_CHILD_SUBREAPER = 36


def main():
    out, argv = sys.argv[1], sys.argv[2:]
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("tree_time.py: cannot become a subreaper")
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        try:
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)
    status = 0
    wall = 0.0
    while True:
        try:
            got, st = os.wait()
        except ChildProcessError:
            break
        if got == pid:
            wall = time.monotonic() - start
            status = os.waitstatus_to_exitcode(st)
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    with open(out, "w") as f:
        f.write("%.2f %.2f %.2f\n" % (wall, r.ru_utime, r.ru_stime))
    sys.exit(status if status >= 0 else 128 - status)


main()
