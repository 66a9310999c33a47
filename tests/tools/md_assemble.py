#!/usr/bin/env python3
"""Assembles the data of an md array from its member images, as the md driver places it, and
writes the array's bytes to a file. An oracle for the RAID tests, written from md's description of
its levels and layouts:

- linear (-1): the members' data areas one after the other (whole chunks when a chunk is set);
- 0: striping by chunks; members of unequal size form zones: zone z covers, on every member that
  is still larger, the part beyond the previous zone's end; within a zone chunk j goes to the
  zone's member j mod m (m members; j counted from the array's start for layout 1, from the zone's
  start for layout 2 or when there is one zone);
- 1: the first member;
- 10 with near=2 (layout 0x102): chunk k is on members 2k mod n and the next one, at member chunk
  2k div n;
- 4, 5, 6: one stripe is a chunk on every member; the data chunks of a stripe are taken in the
  layout's order: asymmetric layouts count the members from 0 passing over P (and Q), symmetric
  layouts start right after the parity (after Q for level 6) and wrap.

usage: md_assemble.py LEVEL LAYOUT CHUNK_BYTES OUT MEMBER:DATA_OFFSET_BYTES:DATA_BYTES...
"""
import sys


def parity(level, layout, n, s):
    """P, Q (None below level 6) and the data members of stripe s, in order."""
    if level == 4:
        return n - 1, None, list(range(n - 1))
    if level == 5:
        p = n - 1 - s % n if layout in (0, 2) else s % n
        if layout in (0, 1):
            data = [d for d in range(n) if d != p]
        else:
            data = [(p + 1 + i) % n for i in range(n - 1)]
        return p, None, data
    if layout in (0, 1, 2, 3):
        p = n - 1 - s % n if layout in (0, 2) else s % n
        q = (p + 1) % n
        if layout in (0, 1):
            data = [d for d in range(n) if d not in (p, q)]
        else:
            data = [(q + 1 + i) % n for i in range(n - 2)]
        return p, q, data
    m = n - 1
    p = m - 1 - s % m if layout in (16, 18) else s % m
    if layout in (16, 17):
        data = [d for d in range(m) if d != p]
    else:
        data = [(p + 1 + i) % m for i in range(m - 1)]
    return p, n - 1, data


def main():
    level, layout, chunk = (int(x, 0) for x in sys.argv[1:4])
    out = open(sys.argv[4], "wb")
    members = []
    for spec in sys.argv[5:]:
        path, off, size = spec.rsplit(":", 2)
        members.append((open(path, "rb"), int(off), int(size)))
    n = len(members)

    def read(i, pos, length):
        f, off, size = members[i]
        assert pos + length <= size, "read past a member's data"
        f.seek(off + pos)
        b = f.read(length)
        assert len(b) == length
        return b

    if level == -1:
        for i, (_, _, size) in enumerate(members):
            if chunk:
                size -= size % chunk
            out.write(read(i, 0, size))
    elif level == 1:
        out.write(read(0, 0, members[0][2]))
    elif level == 0:
        sizes = [m[2] - m[2] % chunk for m in members]
        start = 0  # member offset where the zone begins
        pos = 0    # array offset where the zone begins
        while True:
            zone = [i for i in range(n) if sizes[i] > start]
            if not zone:
                break
            end = min(sizes[i] for i in zone)
            m = len(zone)
            for j in range((end - start) * m // chunk):
                a = pos + j * chunk
                pick = a // chunk if layout == 1 else j
                dev = zone[pick % m]
                out.write(read(dev, start + (j // m) * chunk, chunk))
            pos += (end - start) * m
            start = end
    elif level == 10:
        assert layout == 0x102
        rows = min(m[2] for m in members) // chunk
        for k in range(rows * n // 2):
            dev = (2 * k) % n
            out.write(read(dev, (2 * k // n) * chunk, chunk))
    else:
        rows = min(m[2] for m in members) // chunk
        for s in range(rows):
            _, _, data = parity(level, layout, n, s)
            for d in data:
                out.write(read(d, s * chunk, chunk))
    out.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
