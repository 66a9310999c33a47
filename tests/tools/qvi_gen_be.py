#!/usr/bin/env python3
"""Writes a big-endian ("QVI1") write-cache file for a base file, independently of the system's
own writer: block size BLOCK, sector size 512, and for each BLOCK_INDEX=BYTE item a cached copy of
that base block with every byte set to BYTE. Copies follow the table in the order given.

usage: qvi_gen_be.py CACHE BASE BLOCK [BLOCK_INDEX=BYTE ...]
"""
import struct
import sys


def main():
    cache, base, block = sys.argv[1], sys.argv[2], int(sys.argv[3])
    size = len(open(base, "rb").read())
    count = -(-size // block)
    table = [0] * count
    blocks = b""
    start = 24 + 8 * count
    for item in sys.argv[4:]:
        i, byte = (int(x, 0) for x in item.split("="))
        table[i] = start + len(blocks)
        blocks += bytes([byte]) * block
    head = b"QVI1" + struct.pack(">HHIIQ", 1, 0, 512, block, size)
    open(cache, "wb").write(head + struct.pack(">%dQ" % count, *table) + blocks)


if __name__ == "__main__":
    main()
