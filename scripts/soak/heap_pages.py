#!/usr/bin/python3
# What keeps a running program's thread arenas resident: walks the chunks of every glibc thread
# arena heap (64 MiB-aligned anonymous mappings) of a live process and counts the resident pages
# by the bytes of in-use chunks on them. A page the allocator's return cannot give back holds at
# least one in-use chunk; many such pages with a few hundred bytes each is fragmentation. Chunks in
# per-thread caches count as in use (the allocator lends them to their thread), so compare with the
# program run under GLIBC_TUNABLES=glibc.malloc.tcache_count=0.
#
#   scripts/soak/heap_pages.py PID        (as root or the program's user; the program keeps running)
#
# glibc 2.3x on x86-64 only: it reads the heap header and chunk headers as that allocator lays them
# out. The main arena ([heap]) is not walked.
import collections
import struct
import sys

PAGE = 4096
HEAP_ALIGN = 64 << 20
HEAP_INFO = 32  # ar_ptr, prev, size, mprotect_size


def mappings(pid):
    for line in open(f"/proc/{pid}/maps"):
        f = line.split()
        a, b = (int(x, 16) for x in f[0].split("-"))
        yield a, b, f[1], f[5] if len(f) > 5 else ""


def resident_pages(pagemap, a, b):
    """Resident page numbers in [a, b); the shared zero page (mapped where a page was only read) is
    not counted."""
    pagemap.seek((a // PAGE) * 8)
    raw = pagemap.read(((b - a) // PAGE) * 8)
    entries = struct.unpack(f"<{len(raw) // 8}Q", raw)
    pfn = collections.Counter(e & ((1 << 55) - 1) for e in entries if e >> 63)
    shared = {p for p, n in pfn.items() if n > 1}
    return {a // PAGE + i for i, e in enumerate(entries) if e >> 63 and (e & ((1 << 55) - 1)) not in shared}


def read_resident(mem, a, b, resident):
    """The mapping's bytes, its pages that are not resident read as zeros: reading those through
    /proc/<pid>/mem would fault them in and grow the program being measured."""
    data = bytearray(b - a)
    for page in sorted(resident):
        mem.seek(page * PAGE)
        data[page * PAGE - a:(page + 1) * PAGE - a] = mem.read(PAGE)
    return bytes(data)


def walk(data, base, start, end):
    """Chunks [address, size, in_use] from start while their sizes stay consistent."""
    chunks, p = [], start
    while p + 16 <= end and p - base + 16 <= len(data):
        size = struct.unpack_from("<Q", data, p - base + 8)[0]
        s = size & ~7
        if s < 32 or s % 16 or p + s > end + 16:
            break
        chunks.append([p, s, size & 1])  # bit 0 tells whether the chunk before is in use
        p += s
    for i in range(len(chunks) - 1):
        chunks[i][2] = chunks[i + 1][2]
    if chunks:
        chunks[-1][2] = 0  # the top chunk
    return chunks, p


def main():
    pid = int(sys.argv[1])
    mem = open(f"/proc/{pid}/mem", "rb", 0)
    pagemap = open(f"/proc/{pid}/pagemap", "rb", 0)
    by_fill = collections.Counter()
    sparse_sizes = collections.Counter()
    totals = collections.Counter()
    for a, b, perm, name in mappings(pid):
        if not perm.startswith("rw") or name or a % HEAP_ALIGN:
            continue
        resident = resident_pages(pagemap, a, b)
        data = read_resident(mem, a, b, resident)
        _, prev, size, _ = struct.unpack_from("<QQQQ", data, 0)
        if size == 0 or size > HEAP_ALIGN:
            continue
        end = min(a + size, b)
        # The first heap of an arena holds the arena's state after its header; the chunks start
        # at the first aligned offset past it, found as the one whose walk reaches furthest.
        starts = [a + HEAP_INFO] if prev else [a + HEAP_INFO + o for o in range(2048, 2560, 16)]
        chunks, reached = max((walk(data, a, s, end) for s in starts), key=lambda w: w[1])
        in_use = collections.Counter()
        for c, s, used in chunks:
            if not used:
                continue
            x = c
            while x < c + s:
                nxt = min((x // PAGE + 1) * PAGE, c + s)
                in_use[x // PAGE] += nxt - x
                x = nxt
        pinned = [p for p in resident if in_use.get(p, 0)]
        for p in resident:
            n = in_use.get(p, 0)
            by_fill["0" if n == 0 else "<256" if n < 256 else "<1K" if n < 1024 else "<2K" if n < 2048
                    else "<4K" if n < PAGE else "full"] += 1
        for c, s, used in chunks:
            if used and s < PAGE and c // PAGE in resident and in_use[c // PAGE] < 1024:
                sparse_sizes[s] += 1
        used_bytes = sum(s for _, s, u in chunks if u)
        totals["resident"] += len(resident)
        totals["pinned"] += len(pinned)
        totals["in_use"] += used_bytes
        print(f"heap {a:x}: {size >> 10} KiB, walked {'whole' if reached >= end - 16 else 'part'}, "
              f"{sum(1 for c in chunks if c[2])} chunks in use ({used_bytes >> 10} KiB), "
              f"resident {len(resident) * 4} KiB, of which {len(pinned) * 4} KiB hold in-use chunks")
    print(f"all: in use {totals['in_use'] >> 10} KiB, resident {totals['resident'] * 4} KiB, "
          f"holding in-use chunks {totals['pinned'] * 4} KiB")
    print("resident pages by in-use bytes on them:", dict(sorted(by_fill.items())))
    print("sizes of in-use chunks on pages with less than 1 KiB in use:", sparse_sizes.most_common(12))


if __name__ == "__main__":
    main()
