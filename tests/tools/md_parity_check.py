#!/usr/bin/env python3
"""Recomputes the parity of an md RAID-4/5/6 array from its member images and reports every stripe
whose stored parity differs.

Written from the md driver's description of its layouts: a stripe is one chunk on every member;
level 4 keeps parity on the last member; level 5 rotates the parity member by the layout
(0 left-asymmetric, 1 right-asymmetric, 2 left-symmetric, 3 right-symmetric); level 6 has P and Q,
with Q right after P (wrapping to member 0 for the asymmetric layouts when P is the last member),
or, for layouts 16-19, Q fixed on the last member and P rotating over the others as level 5 does.
P is the XOR of the data chunks; Q is the sum in GF(2^8) (polynomial 0x11d) of g^i times data
chunk i, where i counts the data members starting at the member after Q, passing over P.

A member given as "-" is missing, as in a degraded array: its chunk of each stripe is rebuilt from
the others (the XOR of the stripe's other members, Q left out), or, where it is Q, Q goes
unchecked; so level 6 checks Q (or P) against what the other members rebuild, and levels 4 and 5
check nothing more than that the members read.

usage: md_parity_check.py LEVEL LAYOUT CHUNK_BYTES DATA_OFFSET_BYTES STRIPES MEMBER|-...
Prints "stripes=N mismatches=M" and exits 0 when M is 0.
"""
import sys


def gf_mul(a, b):
    p = 0
    while b:
        if b & 1:
            p ^= a
        a <<= 1
        if a & 0x100:
            a ^= 0x11D
        b >>= 1
    return p


def parity_members(level, layout, n, stripe):
    """(P, Q) members of a stripe; Q is None below level 6."""
    if level == 4:
        return n - 1, None
    if level == 5:
        if layout in (0, 2):
            return n - 1 - stripe % n, None
        if layout in (1, 3):
            return stripe % n, None
        raise ValueError("layout")
    if layout in (0, 1, 2, 3):
        p = n - 1 - stripe % n if layout in (0, 2) else stripe % n
        return p, (p + 1) % n
    if layout in (16, 17, 18, 19):
        p = n - 2 - stripe % (n - 1) if layout in (16, 18) else stripe % (n - 1)
        return p, n - 1
    raise ValueError("layout")


def main():
    level, layout, chunk, off, stripes = (int(x, 0) for x in sys.argv[1:6])
    files = [open(f, "rb") if f != "-" else None for f in sys.argv[6:]]
    n = len(files)
    # The product table of each power of 2 (bytes.translate applies it to a whole chunk).
    tables = {}
    bad = 0
    for s in range(stripes):
        chunks = []
        for f in files:
            if f is None:
                chunks.append(None)
                continue
            f.seek(off + s * chunk)
            b = f.read(chunk)
            if len(b) != chunk:
                raise SystemExit("short member")
            chunks.append(b)
        p, q = parity_members(level, layout, n, s)
        missing = [i for i in range(n) if chunks[i] is None]
        if len(missing) > 1:
            raise SystemExit("more than one member missing")
        for m in missing:
            if m == q:
                chunks[m] = b"\0" * chunk
                continue
            acc = 0
            for j in range(n):
                if j not in (m, q):
                    acc ^= int.from_bytes(chunks[j], "little")
            chunks[m] = acc.to_bytes(chunk, "little")
        want_p = 0
        want_q = 0
        i = 0
        d = (q + 1) % n if q is not None else 0
        for _ in range(n):
            if d != p and d != q:
                want_p ^= int.from_bytes(chunks[d], "little")
                if q is not None:
                    g = 1
                    for _ in range(i):
                        g = gf_mul(g, 2)
                    if g not in tables:
                        tables[g] = bytes(gf_mul(v, g) for v in range(256))
                    want_q ^= int.from_bytes(chunks[d].translate(tables[g]), "little")
                i += 1
            d = (d + 1) % n
        ok = want_p.to_bytes(chunk, "little") == chunks[p]
        if q is not None and q not in missing:
            ok = ok and want_q.to_bytes(chunk, "little") == chunks[q]
        if not ok:
            bad += 1
            if bad <= 5:
                print("mismatch stripe=%d p=%d q=%s" % (s, p, q))
    print("stripes=%d mismatches=%d" % (stripes, bad))
    return 0 if bad == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
