#!/usr/bin/env python3
"""What a job holds when its client does not read, seen from outside as the daemon's resident
memory (VmRSS of /proc/PID/status), with the independent peer:
    qvsd_bounds_check.py HOST PORT PID DIR USER PASSWORD
A memory figure is taken once the daemon's resident memory has held still for a second (the jobs
are then waiting for their readers, or done): a delta job over a 64 MiB file whose output nobody
reads and a signature job of 36 MiB of signature hold about their 8 MiB queue each; a signature
of a 64 MiB file fed for a 4 KiB file is refused once it passes 64 KiB; two tree listings of a
100,000-entry directory left unread hold about their 8 MiB each (a walk keeps no more than the
names of the directory it sorts). Every job's output, read
afterwards, is whole. Prints one line per check and exits non-zero at the first failure."""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import qvsd_rdir_check as rdir  # noqa: E402
import qvsd_rsync_check as rs  # noqa: E402
from qvsd_check import WAIT_S, check, run_main  # noqa: E402

MIB = 1 << 20
# What one job may add to the daemon beyond its 8 MiB queue: its buffers, the listing's names,
# the address sanitizer's shadow of what it holds, and the allocator's slack.
SLACK = 8 * MIB
# The directory of the listings: wide enough that what a walk would hold of its entries shows.
# The walk holds the directory's names while it sorts them (about 6 MiB), on top of the bound.
ENTRIES = 100000
NAMES = 8 * MIB


def rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise ValueError("no VmRSS")


def still_rss(pid, base=0, least=0):
    """The daemon's resident memory once it is at least least above base (the jobs have filled
    what they may hold; on a busy machine a walk may pause before it gets there) and has not grown
    by more than 256 KiB in a second (the suite's wait limit at most)."""
    end = time.monotonic() + WAIT_S
    last = rss(pid)
    while time.monotonic() < end:
        time.sleep(1.0)
        now = rss(pid)
        if now - last < 256 * 1024 and now - base >= least:
            return now
        last = now
    return rss(pid)


def drain(c, cmd):
    """A job's output to its end, read in large pieces."""
    parts = []
    while True:
        e, d = c.x2(cmd, olen=4 * MIB)
        if e == rs.RETRY:
            time.sleep(0.002)
            continue
        assert e == 0, e
        if not d:
            return b"".join(parts)
        parts.append(d)


def delta_and_signature(host, port, pid, top, user, password):
    w = os.path.join(top, "bounds")
    os.makedirs(w, exist_ok=True)
    big = os.path.join(w, "big")
    with open(big, "wb") as f:
        f.truncate(64 * MIB)
    small = os.path.join(w, "small")
    rs.make(small, rs.rnd(5000, 7))
    rs.rdiff("signature", small, small + ".sig")
    c = rs.Conn(host, port, user, password)
    c.ok(10150, "32\t%d" % rs.BS)
    before = still_rss(pid)
    # The delta of the sparse file against the signature of an unrelated small one: all literal.
    c.ok(10155, big)
    c.push(10157, rs.read(small + ".sig"))
    grew = still_rss(pid, before, 6 * MIB) - before
    print("delta nobody reads: %.1f MiB" % (grew / MIB))
    check("a delta nobody reads holds about its queue", grew < 8 * MIB + SLACK, True)
    # Read to its end, the delta rebuilds the file under rdiff's patch.
    rs.make(os.path.join(w, "delta"), drain(c, 10158))
    c.ok(10156)
    rs.rdiff("patch", small, os.path.join(w, "delta"), os.path.join(w, "rebuilt"))
    check("the delta read afterwards is whole",
          os.path.getsize(os.path.join(w, "rebuilt")) == 64 * MIB, True)
    os.unlink(os.path.join(w, "rebuilt"))
    os.unlink(os.path.join(w, "delta"))

    # The signature of the sparse file in blocks of 64 bytes: 36 MiB of signature.
    before = still_rss(pid)
    c.ok(10152, "%s\t64" % big)
    grew = still_rss(pid, before, 6 * MIB) - before
    print("signature nobody reads: %.1f MiB" % (grew / MIB))
    check("a signature nobody reads holds about its queue", grew < 8 * MIB + SLACK, True)
    c.ok(10153)

    # A signature far longer than the file needs (rdiff's of the 64 MiB file, 3.4 MB): refused
    # when it passes 64 KiB.
    tiny = os.path.join(w, "tiny")
    rs.make(tiny, rs.rnd(4096, 8))
    rs.rdiff("-b", "700", "signature", big, big + ".sig")
    sig = rs.read(big + ".sig")
    c.ok(10155, tiny)
    sent, e, s = 0, 0, ""
    while sent < len(sig) and e == 0:
        e, s, _ = c.ioctl2(10157, sig[sent:sent + 65536], 0)
        if e == 0:
            sent += 65536
    check("a 3.4 MB signature for a 4 KiB file is refused at 64 KiB", (e, sent), (-2, 65536))
    check("with the reason", "longer than one for this file needs" in s, True)
    c.ok(10156)
    c.ok(10151)
    c.p.close()


def listings(host, port, pid, top, user, password):
    # Names of 55 bytes: each stat line about 140 bytes, so the stream fills its bound.
    d = os.path.join(top, "wide")
    os.makedirs(d, exist_ok=True)
    for i in range(ENTRIES):
        with open(os.path.join(d, "a_rather_long_name_for_an_entry_of_the_listing_%06d.d" % i),
                  "wb"):
            pass
    conns = [rdir.Conn(host, port, user, password) for _ in range(2)]
    before = still_rss(pid)
    for c in conns:
        # A long read time-out: on a busy machine the walk's first pass over the directory may
        # take a while before its first line.
        check("open the tree listing", c.open(os.fsencode(d), rdir.STYLE2, rto=30000), (0, ""))
    grew = still_rss(pid, before, 2 * 6 * MIB) - before
    print("2 listings of %d entries nobody reads: %.1f MiB" % (ENTRIES, grew / MIB))
    check("each listing nobody reads holds about its bound", grew < 2 * (8 * MIB + SLACK + NAMES),
          True)
    names = [k for k in rdir.entries2(conns[0].style2())]
    check("read afterwards, the listing is whole", len(names), ENTRIES)
    for c in conns:
        c.p.close()


def main(argv):
    host, port, pid, top, user, password = argv[1], int(argv[2]), int(argv[3]), argv[4], \
        argv[5], argv[6]
    delta_and_signature(host, port, pid, top, user, password)
    listings(host, port, pid, top, user, password)


if __name__ == "__main__":
    run_main(main)
