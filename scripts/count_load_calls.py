#!/usr/bin/env python3
"""Counts the system calls that the start-up load makes per container.

Usage: count_load_calls.py VORN_HOST OUT.json

Writes two stores of containers of 4 KiB (1,000 and 2,000 of them), runs
`strace -f -c` over `vorn-host list` on each (which loads the store with the
module, on all its threads, and reports it) and writes the difference per
container, call by call, to OUT.json: what the fixed parts of the program cost
falls out. Writes nothing when strace is missing or a run fails.
"""
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

MAGIC = 0x00444C57
SCRAMBLE = 0xA5
SMALL, LARGE, SIZE = 1000, 2000, 4096


def scrambled(data):
    return bytes(byte ^ SCRAMBLE for byte in data)


def write_store(root, count):
    backup = os.path.join(root, "backup")
    os.makedirs(backup)
    for i in range(count):
        content = (b"%08d" % i) * (SIZE // 8)
        digest = hashlib.sha256(content).digest()
        name, path = b"f.txt", b"/d/f%d.txt" % i
        with open(os.path.join(backup, digest.hex()), "wb") as f:
            f.write(struct.pack("<II", MAGIC, 1) + digest + struct.pack("<I", len(name)) +
                    scrambled(name) + struct.pack("<I", len(path)) + scrambled(path) +
                    scrambled(content))
    # Limits that keep every container, stored as the host keeps them, so that
    # the host loads the store as it is, without a check of its own first.
    with open(os.path.join(root, "settings.json"), "w") as f:
        json.dump({"max_backup_count": 1000000, "max_total_size": 1 << 40,
                   "max_file_size": 1 << 20}, f)


def count_calls(host, root, work):
    output = os.path.join(work, "strace.txt")
    run = subprocess.run(["strace", "-f", "-c", "-o", output, host, "--store", root, "list"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if run.returncode != 0:
        sys.stderr.write(run.stderr)
        return None
    calls = {}
    with open(output) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
                calls[fields[-1]] = int(fields[3])
    return calls


def main():
    host, out_path = sys.argv[1:3]
    if shutil.which("strace") is None:
        print("strace is missing: no count of system calls", file=sys.stderr)
        return
    with tempfile.TemporaryDirectory() as work:
        counts = []
        for count in (SMALL, LARGE):
            root = os.path.join(work, f"store-{count}")
            write_store(root, count)
            calls = count_calls(host, root, work)
            if calls is None:
                return
            counts.append(calls)
    per = {}
    for name in set(counts[0]) | set(counts[1]):
        extra = (counts[1].get(name, 0) - counts[0].get(name, 0)) / (LARGE - SMALL)
        if extra >= 0.005:
            per[name] = round(extra, 3)
    with open(out_path, "w") as f:
        json.dump({"containers": [SMALL, LARGE], "size": SIZE, "per_container": per,
                   "total": round(sum(per.values()), 2)}, f, indent=1)


main()
