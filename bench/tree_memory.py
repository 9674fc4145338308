#!/usr/bin/env python3
"""Memory and CPU time of a process and all its descendants.

  tree_memory.py memory PID   distinct resident pages of the whole tree (each physical page
                              counted once however many of the processes map it), the
                              summed RSS and the summed PSS, in kB
  tree_memory.py processes PID  one line per process of the tree: its kind (the web engine's
                              --type, or "app"), RSS, PSS, Private_Dirty, Private_Clean,
                              Shared_Clean and Shared_Dirty from smaps_rollup, in kB
  tree_memory.py files PID    the distinct resident pages of the tree per mapped file (and
                              per kind of anonymous mapping), the largest first, in kB
  tree_memory.py cpu PID      the tree's user + system CPU time so far, in clock ticks,
                              children that have ended and been waited for included
  tree_memory.py threads PID  one line per thread of the tree: "pid/tid kind comm utime
                              stime" in clock ticks, to be compared with a later listing
  tree_memory.py threads-diff BEFORE AFTER  the threads that used CPU between two such
                              listings (files), the most first
  tree_memory.py wakeups PID PREFIX  the voluntary context switches so far of the tree's
                              threads whose name starts with PREFIX, summed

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


def frames(pid, by_file=None):
    """The page frame numbers of every resident page the process maps; with `by_file`, also
    those of each mapping's file (or [heap], [anon] and the like) added to it."""
    found = set()
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/pagemap", "rb") as pagemap:
        for line in maps:
            start, end = (int(x, 16) for x in line.split()[0].split("-"))
            if line.rstrip().endswith("[vsyscall]"):
                continue
            pagemap.seek(start // PAGE * 8)
            data = pagemap.read((end - start) // PAGE * 8)
            here = set()
            for (entry,) in struct.iter_unpack("<Q", data):
                if entry >> 63 & 1:  # present in memory
                    here.add(entry & ((1 << 55) - 1))
            found |= here
            if by_file is not None:
                fields = line.split(maxsplit=5)
                name = fields[5].strip() if len(fields) > 5 else "[anon]"
                by_file.setdefault(name, set()).update(here)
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


def kind(pid):
    """The web engine's --type of a helper process (its title may be rewritten into one
    space-separated string), or "app"."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            args = f.read().decode(errors="replace").replace("\0", " ").split()
    except OSError:
        return "?"
    for a in args:
        if a.startswith("--type="):
            return a[len("--type="):]
    return "app"


def rollup(pid):
    fields = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3 and parts[2] == "kB":
                    fields[parts[0].rstrip(":")] = int(parts[1])
    except OSError:
        pass
    return fields


def processes(root):
    keys = ("Rss", "Pss", "Private_Dirty", "Private_Clean", "Shared_Clean", "Shared_Dirty")
    for p in tree(root):
        r = rollup(p)
        print(f"{p} {kind(p)} " + " ".join(f"{k.lower()} {r.get(k, 0)}" for k in keys))


def files(root):
    by_file = {}
    for p in tree(root):
        try:
            frames(p, by_file)
        except OSError:
            continue
    sizes = sorted(((len(f) * PAGE // 1024, name) for name, f in by_file.items()), reverse=True)
    for kb, name in sizes[:40]:
        print(f"{kb:8d} kB {name}")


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


def tasks(root):
    """(pid, tid) of every thread of the tree still there."""
    for p in tree(root):
        try:
            ids = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        for t in ids:
            yield p, t


def threads(root):
    for p, t in tasks(root):
        try:
            with open(f"/proc/{p}/task/{t}/stat") as f:
                head, rest = f.read().rsplit(")", 1)
        except OSError:
            continue
        comm = head.split("(", 1)[1].replace(" ", "_")
        fields = rest.split()
        print(f"{p}/{t} {kind(p)} {comm} {fields[11]} {fields[12]}")


def wakeups(root, prefix):
    total = 0
    for p, t in tasks(root):
        try:
            with open(f"/proc/{p}/task/{t}/comm") as f:
                if not f.read().startswith(prefix):
                    continue
            with open(f"/proc/{p}/task/{t}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except OSError:
            continue
    print(total)


def read_threads(path):
    out = {}
    with open(path) as f:
        for line in f:
            ident, k, comm, user, system = line.split()
            out[ident] = (k, comm, int(user), int(system))
    return out


def threads_diff(before, after):
    old, new = read_threads(before), read_threads(after)
    rows = []
    for ident, (k, comm, user, system) in new.items():
        _, _, user0, system0 = old.get(ident, (k, comm, 0, 0))
        if user - user0 or system - system0:
            rows.append((user - user0 + system - system0, user - user0, system - system0, ident, k, comm))
    gone = [i for i in old if i not in new]
    for total, user, system, ident, k, comm in sorted(rows, reverse=True):
        print(f"{total:6d} ticks (user {user}, system {system}) {k} {comm} {ident}")
    if gone:
        print(f"threads ended in between (their time is not listed): {len(gone)}")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "threads-diff":
        threads_diff(sys.argv[2], sys.argv[3])
        sys.exit(0)
    if len(sys.argv) == 4 and sys.argv[1] == "wakeups":
        wakeups(int(sys.argv[2]), sys.argv[3])
        sys.exit(0)
    if len(sys.argv) != 3 or sys.argv[1] not in ("memory", "processes", "files", "cpu", "threads"):
        sys.exit(__doc__)
    if sys.argv[1] == "threads":
        threads(int(sys.argv[2]))
        sys.exit(0)
    {"memory": memory, "processes": processes, "files": files, "cpu": cpu}[sys.argv[1]](int(sys.argv[2]))
