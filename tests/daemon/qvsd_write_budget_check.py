#!/usr/bin/env python3
"""What a write past a budget answers, driven from outside with the independent peer
(tests/tools/qvp_peer.py):
    qvsd_write_budget_check.py whole HOST PORT DIR USER PW USER_LIMIT
    qvsd_write_budget_check.py refused HOST PORT DIR USER PW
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
write: before a write's check took the room its pieces need, a quarter or more of the final
writes of each kind were answered with a part.
"refused": with a job budget of less than a request buffer, a frame that would grow the buffer
is refused (its body read and dropped); a table over the requests: a refused frame is answered
with -8 and the very fields (names, types, order) of that request's own failure reply, "len" -1
for the writes, the budget's text; a write past the budget is met as a failed write, nothing of
it lands and the connection goes on; a refused "exit" ends the connection as "exit" does.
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
CONNS, ROUNDS = 4, 4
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


# ---- Frames the job budget refuses ----

BOGUS = 0x51C0  # no handle of the connection's
PAD = MIB + MIB // 2  # a frame past the request buffer, whose growth the budget refuses


def typed_reply(p):
    """The next reply's fields in order as (name, type, value), or None when the connection
    ended first."""
    head = p._read(8)
    if head is None:
        return None
    (word,) = struct.unpack(">I", head[4:8])
    end = word & 0xFFFFFF
    data = head[4:8] + (p._read(((end + 3) & ~3) - 4) or b"")
    values = qp.parse_message(data)
    out, pos = [], 4
    while pos + 4 <= end:
        (w,) = struct.unpack(">I", data[pos:pos + 4])
        (nlen,) = struct.unpack(">H", data[pos + 4:pos + 6])
        name = data[pos + 6:pos + 6 + nlen].decode()
        out.append((name, (w >> 24) & 0x7F, values[name]))
        pos += (w & 0xFFFFFF) + (-(w & 0xFFFFFF) % 4)
    return out


def shape(fields):
    """A reply's fields as (name, type) in order."""
    return [(name, typ) for name, typ, _ in fields]


def refused(host, port, top, user, password):
    missing = os.path.join(top, "missing")
    fd, i32, i64, text, raw = (lambda: qp.f_i64("fd", BOGUS)), qp.f_i32, qp.f_i64, qp.f_str, \
        qp.f_bin
    stamps = [i64("time_access", 0), i64("time_write", 0), i64("time_create", 0)]
    # (name, code, the fields of a request that fails, whether its reply's "len" is a write's)
    rows = [
        ("pread", 29, [fd(), i32("len", 16), i64("offset", 0)], False),
        ("read", 12, [fd(), i32("len", 16)], False),
        ("pwrite", 30, [fd(), i32("flags", 0), i32("len", 4), i64("offset", 0),
                        raw("data", b"abcd")], True),
        ("write", 13, [fd(), i32("flags", 0), i32("len", 4), raw("data", b"abcd")], True),
        ("pwritx", 50, [fd(), i32("mode", 1), i32("len", 4), i64("offset", 0)], True),
        ("fstat", 21, [fd()], False),
        ("fstat2", 26, [fd()], False),
        ("finfo", 19, [fd()], False),
        ("fsync", 14, [fd()], False),
        ("seek", 15, [fd(), i64("offset", 0), i64("mode", 0)], False),
        ("ftruncate", 16, [fd(), i64("len", 0)], False),
        ("flock", 23, [fd(), i32("type", 0), i64("offset", 0), i64("len", 0)], False),
        ("futime", 22, [fd()] + stamps, False),
        ("futime2", 27, [fd()] + stamps + [i32("time_access_ns", 0), i32("time_write_ns", 0),
                                           i32("time_create_ns", 0)], False),
        ("close", 11, [fd()], False),
        ("closedir", 43, [fd()], False),
        ("readdir", 42, [fd(), i32("len", 4096)], False),
        ("readdir2", 44, [fd(), i32("len", 4096)], False),
        ("open", 10, [text("path", missing), i64("mode", 0x1)], False),
        ("open2", 25, [text("path", missing), i32("flag", 0), i32("mode", 0)], False),
        ("wopen", 24, [text("path", missing), i32("desire_access", -0x80000000),
                       i32("share_mode", 1), text("sec_attrib", ""), i32("creat_disp", 3),
                       i32("flag_attrib", 0), i64("temp_handle", 0)], False),
        ("opendir", 41, [text("path", missing), text("pattern", "*")], False),
        ("opendir2", 45, [text("path", missing), text("pattern", "*"), i32("flag", 0)], False),
        ("stat", 6, [text("path", missing)], False),
        ("stat2", 7, [text("path", missing)], False),
        ("lstat2", 28, [text("path", missing)], False),
        ("statfs", 5, [text("path", missing)], False),
        ("lsetxattr", 9, [text("path", missing), text("name", "user.x"), i32("flags", 0),
                          i32("len", 1), raw("data", b"v")], True),
        ("ioctl", 20, [i64("fd", 0), i32("cmd", 1), i32("len", 1), raw("data", b"\0")], False),
        ("ioctl2", 8, [i64("fd", 0), i32("cmd", 1), raw("data", b"\0"), i32("olen", 16)], False),
        ("lsblk", 3, [], False),
    ]
    c = conn(host, port, user, password)
    pad = raw("pad", bytes(PAD))
    for name, code, fields, writes in rows:
        c.p.send(qp.frame(code, qp.message(fields)))
        own = typed_reply(c.p)
        # (statfs and lsblk answer the same fields whether they fail or not)
        assert own is not None and (own[0][2] != 0 or name in ("statfs", "lsblk")), (name, own)
        c.p.send(qp.frame(code, qp.message(fields + [pad])))
        got = typed_reply(c.p)
        check("a refused %s frame is answered with -8 and the fields of its failure" % name,
              (got[0][2], shape(got)), (NO_MEMORY, shape(own)))
        values = {n: v for n, _, v in got}
        # The text: the budget's, whatever the request's other failures show.
        check("a refused %s frame's text" % name, "max_user_job_mem" in values["errno_str"], True)
        if writes:
            check("a refused %s frame answers \"len\" -1" % name, values["len"], -1)
    # A client that writes more than the budget holds meets the refusal as a failed write, and
    # its connection goes on.
    e, fd_ = c.p.open(os.path.join(top, "written"), 0x4 | 0x8)
    assert e == 0, e
    e, n, s = c.p.write(fd_, bytes(PAD), 0)
    check("a write past the budget is answered as a failed write",
          (e, n, "max_user_job_mem" in s), (NO_MEMORY, -1, True))
    check("the connection goes on", c.p.write(fd_, b"next", 0)[:2], (0, 4))
    check("and nothing of the refused write landed",
          open(os.path.join(top, "written"), "rb").read(), b"next")
    # A refused "exit" ends the connection as "exit" does, without a reply.
    c.p.send(qp.frame(2, qp.message([pad])))
    check("a refused exit frame ends the connection without a reply", c.p.reply(), None)


def main(argv):
    mode, host, port, top, user, password = argv[1], argv[2], int(argv[3]), argv[4], argv[5], \
        argv[6]
    if mode == "whole":
        whole(host, port, top, user, password, int(argv[7]))
    else:
        refused(host, port, top, user, password)


if __name__ == "__main__":
    run_main(main)
