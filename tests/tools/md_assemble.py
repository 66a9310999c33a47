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

A member given as "-" is missing (levels 1, 4, 5, 6 and 10), as in a degraded array: level 1
reads another member, level 10 the other member of the pair, levels 4 and 5 rebuild a data chunk
as the XOR of the stripe's other chunks (parity included), level 6 the same leaving Q out.

usage: md_assemble.py LEVEL LAYOUT CHUNK_BYTES OUT MEMBER:DATA_OFFSET_BYTES:DATA_BYTES|-...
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
        if spec == "-":
            members.append(None)
            continue
        path, off, size = spec.rsplit(":", 2)
        members.append((open(path, "rb"), int(off), int(size)))
    n = len(members)
    present = [m for m in members if m is not None]
    assert present, "no member"
    if level in (0, -1):
        assert len(present) == n, "a member is missing"
    smallest = min(m[2] for m in present)
    members = [m if m is not None else (None, 0, smallest) for m in members]

    def read(i, pos, length):
        f, off, size = members[i]
        assert f is not None, "read of a missing member"
        assert pos + length <= size, "read past a member's data"
        f.seek(off + pos)
        b = f.read(length)
        assert len(b) == length
        return b

    def rebuilt(i, pos, length, skip):
        """Member i's bytes as the XOR of every other member but skip."""
        acc = 0
        for j in range(n):
            if j not in (i, skip):
                acc ^= int.from_bytes(read(j, pos, length), "little")
        return acc.to_bytes(length, "little")

    if level == -1:
        for i, (_, _, size) in enumerate(members):
            if chunk:
                size -= size % chunk
            out.write(read(i, 0, size))
    elif level == 1:
        first = next(i for i in range(n) if members[i][0] is not None)
        out.write(read(first, 0, members[first][2]))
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
            if members[dev][0] is None:
                dev += 1
            out.write(read(dev, (2 * k // n) * chunk, chunk))
    else:
        rows = min(m[2] for m in members) // chunk
        for s in range(rows):
            _, q, data = parity(level, layout, n, s)
            for d in data:
                if members[d][0] is None:
                    out.write(rebuilt(d, s * chunk, chunk, q))
                else:
                    out.write(read(d, s * chunk, chunk))
    out.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
