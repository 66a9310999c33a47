#!/usr/bin/env python3
"""Reads the block records of a qvz image written by anyone, independently of the system's own
reader: the 64-byte header in the byte order its magic names, then one record per block (length
word, packed data, padding to 4 bytes, the length word again), each block unpacked with python's
LZ4 module (pack type 1) or taken as stored (pack type 0) and compared with the source file.

usage: qvz_records.py IMAGE SOURCE
Prints "ok <blocks> <file_len>" and exits 0 when every byte matches, else prints why and exits 1.
"""
import struct
import sys

import lz4.block


def main():
    image, source = sys.argv[1], sys.argv[2]
    data = open(image, "rb").read()
    src = open(source, "rb").read()
    magic = data[:4]
    if magic == b"QVZ0":
        e = "<"
    elif magic == b"QVZ1":
        e = ">"
    else:
        print("bad magic", magic)
        return 1
    (major, minor, pack_type, block_len, sector_size) = struct.unpack(e + "HHIII", data[4:20])
    (file_len,) = struct.unpack(e + "Q", data[24:32])
    if file_len != len(src):
        print("file_len", file_len, "source", len(src))
        return 1
    pos, loff, blocks = 64, 0, 0
    while loff < file_len:
        (zlen,) = struct.unpack(e + "I", data[pos:pos + 4])
        if zlen & 0x80000000 or zlen == 0 or zlen > 2 * block_len:
            print("bad length word", hex(zlen), "at", pos)
            return 1
        packed = data[pos + 4:pos + 4 + zlen]
        pad = (4 - zlen % 4) % 4
        if data[pos + 4 + zlen:pos + 4 + zlen + pad] != b"\0" * pad:
            print("padding not zero at", pos)
            return 1
        (zlen2,) = struct.unpack(e + "I", data[pos + 4 + zlen + pad:pos + 8 + zlen + pad])
        if zlen2 != zlen:
            print("closing word", zlen2, "!=", zlen, "at", pos)
            return 1
        n = min(block_len, file_len - loff)
        if pack_type == 1:
            block = lz4.block.decompress(packed, uncompressed_size=n)
        else:
            block = packed
        if block != src[loff:loff + n]:
            print("block", blocks, "differs")
            return 1
        pos += 8 + zlen + pad
        loff += n
        blocks += 1
    print("ok", blocks, file_len)
    return 0


if __name__ == "__main__":
    sys.exit(main())
