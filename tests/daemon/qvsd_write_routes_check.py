#!/usr/bin/env python3
"""Every route that writes through a handle, over every kind of device that refuses a write
part-way, driven through a real qvsd by the independent peer (tests/tools/qvp_peer.py):
    qvsd_write_routes_check.py HOST PORT USER PASSWORD IMG ENC KEY FULL
The routes: "write" (at the handle's position), "pwrite", "pwritx", the pattern write (ioctl2
10109, then 10108 in pieces of its 256 KiB buffer) and the record list (ioctl2 10115, two
records). The devices: IMG under a memory write cache whose three blocks pass the user's share of
the memory caches, the encrypted volume ENC (key KEY) given a tail that is no whole 512-byte unit,
and the file FULL on a tmpfs with 1 MiB left. A request the device can refuse whole is refused
before anything lands; one that meets a full disk answers the bytes that landed (for a record
list, the count of each record), never an error after a change. Each answer is checked against
the device read back through the handle, and the files against their bytes on disk. Prints one
line per check and exits non-zero at the first failure."""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import qvsd_check  # noqa: E402
from qvsd_check import check, qp, run_main  # noqa: E402

MIB = 1 << 20
BDEV_RW, RW = 0x8004, 0x4
FILL = 0x5A
PATTERN_BUF = 256 * 1024


def x2(c, cmd, data, fd=0, olen=64):
    if isinstance(data, str):
        data = data.encode() + b"\0"
    return c.ioctl2(cmd, data, olen, fd)


def route(c, fd, name, off, data, split):
    """Writes data at off through the route: (errno, errno_str, counts) with counts the bytes
    the answer says landed ([] for an error), one per record for the record list. The bytes a
    pattern route writes are FILL."""
    p = c.p
    ufd = fd & 0xFFFFFFFFFFFFFFFF  # the handle as the sub-commands name it
    if name in ("write", "pwrite"):
        e, n, s = p.write(fd, data, off if name == "pwrite" else None)
    elif name == "pwritx":
        r = p.request(50, [qp.f_i64("fd", fd), qp.f_i32("mode", FILL), qp.f_i32("len", len(data)),
                           qp.f_i64("offset", off)])
        e, n, s = r["errno"], r["len"], r["errno_str"]
    elif name == "pattern":
        e, s, _ = x2(c, 10109, "%x\t%d\t%d" % (ufd, FILL, PATTERN_BUF))
        check("the pattern write opens", (e, s), (0, ""))
        e, s, d = x2(c, 10108, "%d\t%d" % (off, len(data)))
        n = int(d.rstrip(b"\0")) if e == 0 else -1
    else:
        lst = struct.pack("<Q", off)
        for a, b in ((0, split), (split, len(data))):
            lst += struct.pack("<ii", a, b - a) + data[a:b]
        e, s, d = x2(c, 10115, lst, fd=ufd)
        counts = list(struct.unpack("<%di" % (len(d) // 4), d)) if e == 0 else []
        return e, s, counts
    return e, s, ([n] if e == 0 else [])


def main(argv):
    host, port, user, password, img, enc, key, full = argv[1:9]
    port = int(port)
    tmpfs = os.path.dirname(full)
    filler = os.path.join(tmpfs, "filler")
    enc_bytes = open(enc, "rb").read()

    def fresh_full():
        """FULL empty again (4 MiB, sparse) with 1 MiB left on its tmpfs: the room left."""
        with open(full, "wb") as f:
            f.truncate(4 * MIB)
        st = os.statvfs(tmpfs)
        left = st.f_bavail * st.f_frsize
        with open(filler, "ab") as f:
            f.write(b"\xff" * (left - MIB))
        st = os.statvfs(tmpfs)
        return st.f_bavail * st.f_frsize

    # (what, path, mode, length, split of the record list, refusal (errno, text) or None)
    devices = [
        ("memory cache past the user's share", img + "?wcache=memory", BDEV_RW, 3 * MIB,
         512 * 1024, (-152, "max_user_cache_mem")),
        ("encrypted volume, unaligned tail", enc + "?alg=aes&key=" + key, BDEV_RW, MIB + 1,
         512 * 1024, (-2, "crypt must 512 alignment")),
        ("file on a full tmpfs", full, RW, 3 * MIB, None, None),
    ]
    c = qvsd_check.Conn(host, port, user, password)
    check("the data codec", c.p.codec("none"), 0)
    for what, path, mode, length, split, refusal in devices:
        for name in ("write", "pwrite", "pwritx", "pattern", "records"):
            label = "%s, %s" % (what, name)
            room = fresh_full() if path == full else None
            e, fd = c.p.open(path, mode)
            check(label + ": opens", e, 0)
            span = (length + 511) // 512 * 512
            e, n, before = c.p.pread(fd, span, 0)
            check(label + ": reads before", (e, n), (0, span))
            data = os.urandom(length) if name in ("write", "pwrite", "records") else \
                bytes([FILL]) * length
            e, s, counts = route(c, fd, name, 0, data, split if split else room)
            if refusal:
                check(label + ": refused whole", (e, refusal[1] in s, counts),
                      (refusal[0], True, []))
                landed = 0
            else:
                landed = room
                want = [room, 0] if name == "records" else [room]
                check(label + ": answers the bytes that landed", (e, s, counts), (0, "", want))
            e, n, after = c.p.pread(fd, span, 0)
            check(label + ": the device holds what the answer says",
                  after == data[:landed] + before[landed:], True)
            check(label + ": closes", c.p.close_fd(fd)[0], 0)
            if path == full:
                on_disk = open(full, "rb").read()
                check(label + ": the file holds what the answer says",
                      on_disk == data[:landed] + bytes(4 * MIB - landed), True)
                os.unlink(filler)
    check("the encrypted volume never changed", open(enc, "rb").read() == enc_bytes, True)
    c.p.close()


if __name__ == "__main__":
    run_main(main)
