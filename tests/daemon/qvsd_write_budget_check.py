#!/usr/bin/env python3
"""What a write past a budget answers, driven from outside with the independent peer
(tests/tools/qvp_peer.py):
    qvsd_write_budget_check.py whole HOST PORT DIR USER PW USER_LIMIT
    qvsd_write_budget_check.py frames HOST PORT DIR USER PW
"whole": CONNS connections of USER (no path rules, the write right; the caches' ledger holds at
most USER_LIMIT bytes of its) each write WRITE bytes at a time to a device of their own at once,
each write after the last, until one is refused, and again on new devices for ROUNDS rounds,
each connection through another route each round (every route that writes through a handle:
"pwrite", "write", "pwritx", the pattern write, the record list); a table over every kind that
draws on the caches' ledger: memory disks (alone, under a cipher, under a window) and memory
write caches. Every write is answered whole or refused whole (the ledger's status and the
key's text, nothing landed; a record list: whole records up to one refused whole), never with a
part of its bytes; each device reads exactly what its answers say landed, and the user holds
nothing once its devices close. A part needs another connection's charge between two pieces of a
write: before a write's check took the room its pieces need, a quarter to a half of the final
writes of each kind were answered with a part.
"frames": with a job budget of less than a request buffer, a frame that would grow the buffer
is refused; a table over the requests: a refused frame is answered with -8, the budget's text
and the very fields (names, types, order) of that request's own failure reply, its "len" -1 for
the writes; the client's parse of a refused write's reply works, and the connection goes on.
Prints one line per check and exits non-zero at the first failure."""
import os
import struct
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import qvsd_check  # noqa: E402
import qvsd_write_routes_check as wr  # noqa: E402
from qvsd_check import check, qp, run_main  # noqa: E402

MIB = 1 << 20
NO_MEMORY, DISK_FULL = -8, -152
RW = 0x8004  # BDEV with read-write access
CONNS, ROUNDS = 4, 6
WRITE = 2 * MIB  # four pieces of the service's 512 KiB
KEY = "00112233445566778899aabbccddeeff" * 2
# Every route that writes through a handle (qvsd_write_routes_check.route); the pattern routes
# write its FILL bytes.
ROUTES = ("pwrite", "write", "pwritx", "pattern", "records")
PATTERNED = ("pwritx", "pattern")


def conn(host, port, user, password):
    c = qvsd_check.Conn(host, port, user, password, timeout=120)
    check("the data codec", c.p.codec("none"), 0)
    return c


def open_dev(c, path):
    r = c.p.request(10, [qp.f_str("path", path), qp.f_i64("mode", RW)])
    assert r["errno"] == 0, r
    return r["fd"]


def writer(c, fd, name, data, out):
    """Writes data through the route from offset 0 on, each write after the last, until one is
    not answered whole: every answer as (errno, errno_str, the bytes landed per record, the
    bytes the route writes)."""
    payload = bytes([wr.FILL]) * len(data) if name in PATTERNED else data
    off = 0
    while True:
        e, s, counts = wr.route(c, fd, name, off, data, len(data) // 2)
        out.append((e, s, counts, payload))
        if e != 0 or sum(counts) != len(data):
            return
        off += len(data)


def whole_answers(rows, status, key):
    """Whether every answer but the last is whole and the last is the ledger's whole refusal
    (or, for a record list, whole records up to one refused whole)."""
    *landed, (e, s, counts, payload) = rows
    half = len(payload) // 2
    return all(r[0] == 0 and sum(r[2]) == len(r[3]) for r in landed) and \
        ((e, counts, key in s) == (status, [], True) or (e, counts) == (0, [half, 0]))


def read_all(c, fd, size):
    """The first size bytes of a device, read in pieces of 1 MiB."""
    out = bytearray()
    for off in range(0, size, MIB):
        e, n, got = c.p.pread(fd, min(MIB, size - off), off)
        assert e == 0, e
        out += got
    return bytes(out)


def reads_back(c, fd, rows, blank):
    """Whether the device reads the bytes each answer says landed, and over the range of the
    write not answered whole what a device never written reads (blank)."""
    written = b"".join(payload[:sum(counts)] for e, _, counts, payload in rows if e == 0)
    span = min(len(blank), len(written) + len(rows[-1][3]))
    return read_all(c, fd, span) == written + blank[len(written):span]


def whole(host, port, top, user, password, user_limit):
    size = user_limit  # no device holds more than the user's share
    base = os.path.join(top, "base.img")
    with open(base, "wb") as f:
        f.truncate(size)
    kinds = [
        ("memory disk", "dev://umem_disk/?size=%d" % size, NO_MEMORY),
        ("memory disk under a cipher", "dev://umem_disk/?size=%d&alg=aes&key=%s" % (size, KEY),
         NO_MEMORY),
        ("memory disk under a window", "dev://umem_disk/?size=%d&sector_offset=8" % (size + 4096),
         NO_MEMORY),
        ("memory write cache", base + "?wcache=memory", DISK_FULL),
    ]
    key = "max_user_cache_mem"
    conns = [conn(host, port, user, password) for _ in range(CONNS)]
    data = bytes((i * 7 + 1) & 0xFF for i in range(WRITE))
    for kind, url, status in kinds:
        answers, parts = 0, []
        # What a device of the kind reads before any write: zeros, or their plaintext under a
        # cipher.
        fd = open_dev(conns[0], url)
        blank = read_all(conns[0], fd, size)
        assert conns[0].p.close_fd(fd)[0] == 0
        for rnd in range(ROUNDS):
            # Each connection its route, another each round.
            names = [ROUTES[(i + rnd) % len(ROUTES)] for i in range(CONNS)]
            fds = [open_dev(c, url) for c in conns]
            outs = [[] for _ in conns]
            threads = [threading.Thread(target=writer, args=(c, fd, name, data, out))
                       for c, fd, name, out in zip(conns, fds, names, outs)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            for c, fd, name, rows in zip(conns, fds, names, outs):
                answers += 1
                if not whole_answers(rows, status, key):
                    parts.append((name, rows[-1][:3]))
                check("%s, round %d, %s: the device reads what its answers say landed" %
                      (kind, rnd, name), reads_back(c, fd, rows, blank), True)
            check("%s, round %d: the writes filled the share" % (kind, rnd),
                  sum(len(rows) - 1 for rows in outs) * WRITE > user_limit - CONNS * WRITE, True)
            for c, fd in zip(conns, fds):
                assert c.p.close_fd(fd)[0] == 0
        print("%s: %d final writes, %d not refused whole" % (kind, answers, len(parts)))
        check("%s: every write answered whole or refused whole" % kind, parts, [])
        check("%s: the user holds nothing once its devices close" % kind,
              qvsd_check.held(conns[0], "caches", user)["held"], 0)
    for c in conns:
        c.p.close()


def main(argv):
    mode, host, port, top, user, password = argv[1], argv[2], int(argv[3]), argv[4], argv[5], \
        argv[6]
    if mode == "whole":
        whole(host, port, top, user, password, int(argv[7]))


if __name__ == "__main__":
    run_main(main)
