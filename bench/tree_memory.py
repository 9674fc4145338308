#!/usr/bin/env python3
"""Memory and CPU time of a process and all its descendants.

  tree_memory.py memory PID   distinct resident pages of the whole tree (each physical page
                              counted once however many of the processes map it), the
                              summed RSS and the summed PSS, in kB
  tree_memory.py cpu PID      the tree's user + system CPU time so far, in clock ticks,
                              children that have ended and been waited for included

Distinct pages need the page frame numbers in /proc/PID/pagemap, which only root can read;
without them the line says so and gives the summed RSS and PSS only.
"""
import os
import struct
import sys

PAGE = os.sysconf("SC_PAGE_SIZE")


def children(pid):
    out = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                out += [int(p) for p in f.read().split()]
        except OSError:
            pass
    return out


def tree(pid):
    seen, frontier = [pid], [pid]
    while frontier:
        nxt = []
        for p in frontier:
            nxt += children(p)
        seen += nxt
        frontier = nxt
    return seen


def status_kb(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def pss_kb(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def frames(pid):
    """The page frame numbers of every resident page the process maps."""
    found = set()
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/pagemap", "rb") as pagemap:
        for line in maps:
            start, end = (int(x, 16) for x in line.split()[0].split("-"))
            if line.rstrip().endswith("[vsyscall]"):
                continue
            pagemap.seek(start // PAGE * 8)
            data = pagemap.read((end - start) // PAGE * 8)
            for (entry,) in struct.iter_unpack("<Q", data):
                if entry >> 63 & 1:  # present in memory
                    found.add(entry & ((1 << 55) - 1))
    return found


def memory(root):
    pids = tree(root)
    rss = sum(status_kb(p, "VmRSS") for p in pids)
    pss = sum(pss_kb(p) for p in pids)
    union = set()
    readable = True
    for p in pids:
        try:
            got = frames(p)
        except OSError:
            continue
        if got and max(got) == 0:
            readable = False
        union |= got
    distinct = f"{len(union) * PAGE // 1024} kB" if readable and union else "unreadable (not root)"
    print(f"processes {len(pids)} distinct {distinct} rss_sum {rss} kB pss_sum {pss} kB")


def cpu(root):
    total = 0
    for p in tree(root):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # utime, stime, cutime, cstime: fields 14-17 of the line, 12-15 after the name.
        total += sum(int(x) for x in fields[11:15])
    print(total)


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("memory", "cpu"):
        sys.exit(__doc__)
    {"memory": memory, "cpu": cpu}[sys.argv[1]](int(sys.argv[2]))
