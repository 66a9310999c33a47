#!/usr/bin/env python3
"""What cache tables, memory disks and blocks copied in by reads may make a real qvsd hold, driven
from outside with the independent peer (tests/tools/qvp_peer.py); every mode runs against a
daemon whose caches' ledger allows USER_LIMIT bytes to one user and TOTAL in all:
    qvsd_cache_budget_check.py MODE HOST PORT DIR MAIN_USER MAIN_PW USER_LIMIT TOTAL
"tables": a cache file that is small on disk but whose header names 512-byte blocks over a 1 GiB
base (a 16 MiB table) is opened read-only by the confined user "ruled" until refused: each
handle's table is on the user's account, the next open is refused -152 with the key's text and
charges nothing, the handles it holds still read, the file is unchanged, the user "other" still
opens one, and the closes give everything back.
"disks": memory disks are sparse: ones of half and a fifth of the host's memory, one larger
than the daemon's bound and one of 99 % of it open holding their page table only; the writes of
the user "free" (no path rules) make pages up to its share, the next is refused whole with -8 and
the key's text, the main user's up to the daemon's bound, and a closed disk gives its pages back.
"default": with every budget at its default, disks of half and a fifth of the host's memory open
for the main user and "free", and their writes land.
"give_way": blocks that a read-populated memory cache of "ruled" copied in give way to a write of
another handle of "ruled" and to the writes of "other", which would not fit beside them; the
reading handle still reads the image whole, and written blocks never give way.
Prints one line per check and exits non-zero at the first failure."""
import hashlib
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import qvsd_check  # noqa: E402
import qvsd_rsync_check as rs  # noqa: E402
from qvsd_budget_check import (DISK_FULL, MIB, NO_MEMORY, OTHER, OTHER_PW,  # noqa: E402
                               RULED, RULED_PW, Dev)
from qvsd_check import check, run_main  # noqa: E402

FREE, FREE_PW = "free", "Pw4freeUser"
RO, RW = 0x8001, 0x8004  # BDEV with read-only or read-write access
# The hostile cache: 512-byte blocks over a base of 1 GiB, 2 Mi entries of 8 bytes.
BIG_BASE, TINY_BLOCK = 1 << 30, 512
TABLE = BIG_BASE // TINY_BLOCK * 8


def conn(host, port, user, password):
    c = rs.Conn(host, port, user, password)
    check("the data codec of %s" % user, c.p.codec("none"), 0)
    return c


def refused(d, status, key):
    return (d.errno, key in d.text) == (status, True)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def held(main, user):
    return qvsd_check.held(main, "caches", user)["held"]


def ledger_peak(main):
    """The most the caches' ledger has held, from its own line of the view "mem"."""
    line = qvsd_check.show_mem(main).get(("caches", ""))
    assert line is not None, "no line of the caches' ledger"
    return line["peak"]


def tables(host, port, top, user, password, user_limit, total):
    base = os.path.join(top, "big.img")
    with open(base, "wb") as f:
        f.truncate(BIG_BASE)
    cache = os.path.join(top, "hostile.cache")
    with open(cache, "wb") as f:
        f.write(b"QVI0" + struct.pack("<HHIIQ", 1, 0, 512, TINY_BLOCK, BIG_BASE))
        f.truncate(24 + TABLE)  # a hole: nothing of the table takes the disk's room
    before = digest(cache)
    url = base + "?wcache=" + cache
    main = rs.Conn(host, port, user, password)
    ruled = conn(host, port, RULED, RULED_PW)
    fits = user_limit // TABLE
    devs = []
    for i in range(fits):
        d = Dev(ruled, url, RO)
        check("read-only handle %d of the cache opens" % i, (d.errno, d.text), (0, ""))
        devs.append(d)
    check("each handle's table is on the user's account", held(main, RULED), fits * TABLE)
    late = Dev(ruled, url, RO)
    check("the next handle is refused with -152 and the key", refused(late, DISK_FULL,
                                                                      "max_user_cache_mem"), True)
    check("the refusal names the user", "user [ruled]" in late.text, True)
    check("the refusal charges nothing", held(main, RULED), fits * TABLE)
    for d in devs:
        d.shadow = bytearray(4 * MIB)
        check("a handle still reads its device", d.same(), True)
    other = conn(host, port, OTHER, OTHER_PW)
    o = Dev(other, url, RO)
    check("another user's handle opens meanwhile", (o.errno, o.text), (0, ""))
    check("and is on that user's account", held(main, OTHER), TABLE)
    check("the cache file is unchanged", digest(cache), before)
    check("the handles close", [d.close() for d in devs + [o]], [0] * (len(devs) + 1))
    check("the closes give every table back", (held(main, RULED), held(main, OTHER)), (0, 0))
    for c in (main, ruled, other):
        c.p.close()


def sparse_opens(main, conns, rows):
    """Memory disks of the rows (user, size option) open holding their page table only; a write
    holds the page it makes, and the close gives everything back."""
    for who, size in rows:
        before = held(main, who)
        d = Dev(conns[who], "dev://umem_disk/?size=%s" % size, RW, bytes(MIB))
        check("a memory disk of size=%s opens for %s" % (size, who), (d.errno, d.text), (0, ""))
        opened = held(main, who)
        check("its open holds no more than its page table", opened - before < MIB, True)
        check("a write makes a page", d.write(4096, b"P" * 512)[0], 0)
        check("the page is on the account", held(main, who) - opened >= 64 * 1024, True)
        check("the disk reads what was written", d.same(), True)
        check("the close gives everything back", (d.close(), held(main, who)), (0, before))


def fill(d, at):
    """Writes 1 MiB blocks from the block at on until one is refused: the blocks that landed and
    the refusal."""
    n = at
    while True:
        r = d.write(n * MIB, b"F" * MIB)
        if r[0] != 0:
            return n - at, r
        n += 1


def disks(host, port, top, user, password, user_limit, total):
    main = conn(host, port, user, password)
    free = conn(host, port, FREE, FREE_PW)
    conns = {user: main, FREE: free}
    # A memory disk is sparse: one larger than the user's share, than the daemon's bound or
    # nearly the host's memory opens; its pages are charged as writes make them.
    sparse_opens(main, conns, [(FREE, "50"), (FREE, "20"), (FREE, "%d" % (total + MIB)),
                               (user, "99")])
    size = 64 * MIB
    url = "dev://umem_disk/?size=%d" % size
    a = Dev(free, url, RW, bytes(size))
    check("a disk of the user opens", a.errno, 0)
    table = held(main, FREE)
    landed, r = fill(a, 0)
    check("its writes make pages up to the user's share", landed, user_limit // MIB - 1)
    check("each on the user's account", held(main, FREE), table + landed * MIB)
    check("a write past the share is refused with -8 and the key",
          (r[0], "max_user_cache_mem" in r[1], "user [free]" in r[1]), (NO_MEMORY, True, True))
    check("the refusal charges nothing", held(main, FREE), table + landed * MIB)
    check("a write over a made page and new ones is refused whole",
          a.write(landed * MIB - 512, b"X" * (MIB + 512))[0], NO_MEMORY)
    check("a write into made pages lands", a.write(5, b"y" * 700)[0], 0)
    check("the disk reads all that landed and nothing refused", a.same(), True)
    # Another user's disk takes what the daemon's bound leaves.
    m = Dev(main, url, RW, bytes(size))
    check("a disk of the main user opens", m.errno, 0)
    mine, r = fill(m, 0)
    check("its writes fill what the daemon's bound leaves",
          held(main, user) + held(main, FREE) > total - MIB, True)
    check("a write past the daemon's bound is refused with its key",
          (r[0], "max_cache_mem" in r[1]), (NO_MEMORY, True))
    check("both disks read what landed", (a.same(), m.same()), (True, True))
    check("a closed disk", a.close(), 0)
    check("gives its pages back", held(main, FREE), 0)
    more, r = fill(m, mine)
    check("the room it gave back takes the other disk's writes", more > 0, True)
    check("which reads what landed", m.same(), True)
    check("the disk closes", m.close(), 0)
    check("the users hold nothing once their disks close", (held(main, user), held(main, FREE)),
          (0, 0))
    free.p.close()
    main.p.close()


def default_budgets(host, port, top, user, password, user_limit, total):
    main = conn(host, port, user, password)
    free = conn(host, port, FREE, FREE_PW)
    sparse_opens(main, {user: main, FREE: free},
                 [(who, size) for who in (user, FREE) for size in ("50", "20")])
    free.p.close()
    main.p.close()


def give_way(host, port, top, user, password, user_limit, total):
    blocks = user_limit // MIB + 8
    img = os.path.join(top, "many.img")
    # Every block its own bytes: one block of random bytes turned by eight bytes a block.
    one = rs.rnd(MIB, 7)
    base = b"".join(one[i * 8:] + one[:i * 8] for i in range(blocks))
    rs.make(img, base)
    mem = img + "?wcache=memory"
    main = rs.Conn(host, port, user, password)
    ruled = conn(host, port, RULED, RULED_PW)
    reader = Dev(ruled, mem + "&wcache_read=1", RW, base)
    check("reads copy blocks in", reader.same(), True)
    check("up to the user's share", held(main, RULED) > user_limit - MIB, True)
    writer = Dev(ruled, mem, RW, base)
    check("another handle of the user writes a block: one the reads copied in gives way",
          writer.write(3 * MIB, b"W")[0], 0)
    check("that handle reads what it wrote", writer.same(), True)
    check("the reading handle still reads the image", reader.same(), True)
    # What the user holds now leaves the other user less than its share: its writes take the
    # blocks the reads copied in.
    other = conn(host, port, OTHER, OTHER_PW)
    theirs = Dev(other, mem, RW, base)
    want = min(blocks, user_limit // MIB - 1)
    check("the other user needs more than the daemon has left beside the copies",
          want * MIB > total - held(main, RULED), True)
    landed = [theirs.write(i * MIB + 7, b"O")[0] for i in range(want)]
    check("every write of the other user lands", landed, [0] * want)
    check("the other user's handle reads what it wrote", theirs.same(), True)
    check("the reading handle still reads the image", reader.same(), True)
    check("the daemon never held more than its bound", ledger_peak(main) <= total, True)
    # Written blocks never give way: the user's own writes fill its share and then are refused.
    r = (0, "")
    for i in range(blocks):
        r = writer.write(i * MIB + 9, b"R")
        if r[0] != 0:
            break
    check("a write past what written blocks leave is refused with the key",
          (r[0], "max_" in r[1]), (DISK_FULL, True))
    check("the writing handles read what they wrote", (writer.same(), theirs.same()),
          (True, True))
    check("the handles close", [d.close() for d in (reader, writer, theirs)], [0, 0, 0])
    check("the users hold nothing once their handles close",
          (held(main, RULED), held(main, OTHER)), (0, 0))
    for c in (main, ruled, other):
        c.p.close()


def main(argv):
    mode, host, port, top, user, password = argv[1], argv[2], int(argv[3]), argv[4], argv[5], \
        argv[6]
    user_limit, total = int(argv[7]), int(argv[8])
    {"tables": tables, "disks": disks, "default": default_budgets, "give_way": give_way}[mode](
        host, port, top, user, password, user_limit, total)


if __name__ == "__main__":
    run_main(main)
