#!/usr/bin/env python3
"""Reads a write-cache file as doc/formats/qvi.md describes it, independently of the system's own
reader, and rebuilds the device it stands for.

usage: qvi_cache.py head CACHE          prints magic, version, sector size, block size, size, the
                                        count and "i=offset" for each cached block
       qvi_cache.py apply CACHE BASE OUT writes the base with every cached block laid over it
Exits 1 with a message when the file breaks a rule of the layout.
"""
import struct
import sys


def read(path):
    data = open(path, "rb").read()
    if len(data) < 24:
        raise SystemExit("short header")
    magic = data[:4]
    if magic == b"QVI0":
        order = "<"
    elif magic == b"QVI1":
        order = ">"
    else:
        raise SystemExit("bad magic %r" % magic)
    major, minor, sector, block, size = struct.unpack(order + "HHIIQ", data[4:24])
    if sector == 0 or block == 0 or block % sector:
        raise SystemExit("bad sector or block size")
    count = -(-size // block)
    start = 24 + 8 * count
    if len(data) < start:
        raise SystemExit("short table")
    table = list(struct.unpack(order + "%dQ" % count, data[24:start]))
    for i, off in enumerate(table):
        if off and (off < start or off + block > len(data)):
            raise SystemExit("entry %d at %d outside the cache" % (i, off))
    return data, magic.decode(), (major, minor), sector, block, size, table


def main():
    cmd = sys.argv[1]
    data, magic, ver, sector, block, size, table = read(sys.argv[2])
    if cmd == "head":
        print("magic=%s version=%d.%d sector=%d block=%d size=%d count=%d" %
              (magic, ver[0], ver[1], sector, block, size, len(table)))
        for i, off in enumerate(table):
            if off:
                print("%d=%d" % (i, off))
    elif cmd == "apply":
        dev = bytearray(open(sys.argv[3], "rb").read())
        if len(dev) != size:
            raise SystemExit("base size %d, cache for %d" % (len(dev), size))
        for i, off in enumerate(table):
            if off:
                n = min(block, size - i * block)
                dev[i * block:i * block + n] = data[off:off + n]
        open(sys.argv[4], "wb").write(bytes(dev))
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main()
