#!/usr/bin/env python3
"""Writes a big-endian ("QVZ1") qvz image from a raw file, independently of the system's own
writer: LZ4 blocks packed by python's LZ4 module, every multi-byte field big-endian. The index
spacing is off_blksize (rounded down to whole blocks); the index is left out, written as the side
file "<image>_off" (GUID, then one entry per interval) or appended as the trailing index record
(length word with bit 31, entries, length word; the header points at it).

usage: qvz_gen_be.py IMAGE SOURCE BLOCK_LEN OFF_BLKSIZE none|side|trail
"""
import os
import struct
import sys

import lz4.block


def main():
    image, source = sys.argv[1], sys.argv[2]
    block_len, off_blksize, mode = int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    src = open(source, "rb").read()
    guid = os.urandom(16)
    interval = off_blksize - off_blksize % block_len
    records = bytearray()
    entries = []
    loff = 0
    while loff < len(src):
        block = src[loff:loff + block_len]
        if interval and loff and loff % interval == 0:
            entries.append(64 + len(records))
        packed = lz4.block.compress(block, store_size=False)
        pad = (4 - len(packed) % 4) % 4
        word = struct.pack(">I", len(packed))
        records += word + packed + b"\0" * pad + word
        loff += len(block)
    off_cache = 0
    tail = b""
    if mode == "trail" and entries:
        off_cache = 64 + len(records)
        body = b"".join(struct.pack(">Q", x) for x in entries)
        word = struct.pack(">I", len(body) | 0x80000000)
        tail = word + body + word
    head = b"QVZ1" + struct.pack(">HHIIIIQIIQ", 1, 0, 1, block_len, 512, 0, len(src),
                                 off_blksize, 0, off_cache) + guid
    assert len(head) == 64
    with open(image, "wb") as f:
        f.write(head + records + tail)
    if mode == "side":
        with open(image + "_off", "wb") as f:
            f.write(guid + b"".join(struct.pack(">Q", x) for x in entries))
    return 0


if __name__ == "__main__":
    sys.exit(main())
