#!/usr/bin/env python3
"""Counts how often one backup reads the file it backs up.

Usage: count_backup_reads.py VORN_HOST OUT.json

Backs a file of 1 MiB up twice with `vorn-host backup` on a new store, the
second time as a content the store holds already, each under
`strace -f`, and writes to OUT.json, for each, the opens of the file and the
bytes read from it (the host's own reads and the module's together, on the
calling thread: the module is granted no threads). Writes nothing when strace
is missing or a run fails.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

SIZE = 1 << 20


def reads_of(trace, path):
    """The opens of `path` and the bytes read through them, from strace -f."""
    descriptors = set()
    opens = 0
    read = 0
    for line in open(trace):
        line = re.sub(r"^\[pid\s+(\d+)\] ", r"\1 ", line)
        pid = line.split(" ", 1)[0]
        opened = re.search(r'openat2?\(.*"' + re.escape(path) + r'".*\) = (\d+)$', line)
        if opened:
            descriptors.add((pid, opened.group(1)))
            opens += 1
            continue
        done = re.search(r"\b(?:read|pread64)\((\d+),.*\) = (\d+)$", line)
        if done and (pid, done.group(1)) in descriptors:
            read += int(done.group(2))
            continue
        closed = re.search(r"\bclose\((\d+)\)", line)
        if closed:
            descriptors.discard((pid, closed.group(1)))
    return opens, read


def main():
    host, out = sys.argv[1:3]
    if shutil.which("strace") is None:
        return 0
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "document.bin")
        with open(path, "wb") as f:
            f.write(os.urandom(SIZE))
        figures = {"size": SIZE}
        for case in ("new", "held"):
            trace = os.path.join(work, case + ".strace")
            run = subprocess.run(["strace", "-f", "-qq", "-o", trace,
                                  "-e", "trace=openat,openat2,read,pread64,close", host,
                                  "--store", os.path.join(work, "store"), "--module-threads", "0",
                                  "backup", "--pid", "1", path],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            if run.returncode != 0:
                sys.stderr.write(run.stderr)
                return 0
            opens, read = reads_of(trace, path)
            figures[case] = {"opens": opens, "bytes": read, "passes": read / SIZE}
    with open(out, "w") as f:
        json.dump(figures, f)
    return 0


if __name__ == "__main__":
    sys.exit(main())
