#!/usr/bin/env python3
"""PSS of a group of processes with their shared pages split among the group only.

Usage: group_pss.py NAME=PID...  prints "NAME kB" per process.

Plain PSS also splits a page with every other process on the machine that maps it, so the
figure of the same shell drops whenever other WebKit programs run beside it. Here a page
counts 1/n for each of the n processes of the group that map it: what the group would take on
a machine of its own. Reading page frames needs CAP_SYS_ADMIN; without it (the frames read as
zero) the plain PSS of smaps_rollup is printed instead.
"""

import collections
import struct
import sys

PAGE_KB = 4
PRESENT = 1 << 63
PFN_MASK = (1 << 55) - 1


def resident_ranges(pid):
    ranges, current = [], None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split(maxsplit=1)[0]
            if "-" in head and not head.endswith(":"):
                start, end = (int(x, 16) for x in head.split("-"))
                current = [start, end, 0]
                ranges.append(current)
            elif head == "Rss:":
                current[2] = int(line.split()[1])
    return [(start, end) for start, end, rss in ranges if rss]


def frames(pid):
    out = []
    with open(f"/proc/{pid}/pagemap", "rb") as pagemap:
        for start, end in resident_ranges(pid):
            pagemap.seek(start // 4096 * 8)
            data = pagemap.read((end - start) // 4096 * 8)
            out.extend(e & PFN_MASK for (e,) in struct.iter_unpack("<Q", data) if e & PRESENT)
    return out


def rollup_pss(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass  # the process has ended
    return 0


def main():
    group = [arg.split("=", 1) for arg in sys.argv[1:]]
    pages = {}
    for name, pid in group:
        try:
            pages[pid] = frames(pid)
        except OSError:
            pages[pid] = []  # the process has ended
    if any(pfn == 0 for pfns in pages.values() for pfn in pfns):
        for name, pid in group:
            print(name, rollup_pss(pid))
        return
    # Each mapping counts, as in the kernel's PSS: a page mapped twice by one process is one page.
    users = collections.Counter()
    for pfns in pages.values():
        users.update(pfns)
    for name, pid in group:
        print(name, round(sum(PAGE_KB / users[pfn] for pfn in pages[pid])))


if __name__ == "__main__":
    main()
