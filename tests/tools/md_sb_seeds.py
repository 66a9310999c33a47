#!/usr/bin/env python3
"""Writes the seed corpus of the md superblock probe's fuzz target: valid 1.2, 1.1, 1.0 and 0.90
superblocks and hostile ones (chunk 0 on a striped level, 129 raid disks, a bad checksum, a role
past the raid disks). Each file: two bytes of extra member sectors, one byte choosing the
candidate (0: 1.2, 1: 1.1, 2: 1.0, 3: 0.90), then the superblock's 4096 bytes. Layouts from the
md superblock description (all fields little-endian).

usage: md_sb_seeds.py OUTDIR
"""
import os
import struct
import sys


def csum1(sb):
    max_dev = struct.unpack_from("<I", sb, 220)[0]
    length = min(256 + 2 * max_dev, 4096)
    total = 0
    for i in range(0, length - length % 4, 4):
        if i != 216:
            total += struct.unpack_from("<I", sb, i)[0]
    if length % 4 == 2:
        total += struct.unpack_from("<H", sb, length - 2)[0]
    return ((total & 0xFFFFFFFF) + (total >> 32)) & 0xFFFFFFFF


def sb1(level=5, layout=2, chunk=16, disks=4, dev=1, size=64, data_offset=16, csum=True):
    sb = bytearray(4096)
    struct.pack_into("<II", sb, 0, 0xA92B4EFC, 1)
    sb[16:32] = bytes(range(16))
    struct.pack_into("<iIQII", sb, 72, level, layout, size, chunk, disks)
    struct.pack_into("<QQQ", sb, 128, data_offset, size, 8)
    struct.pack_into("<I", sb, 160, dev)
    struct.pack_into("<Q", sb, 200, 3)
    struct.pack_into("<I", sb, 220, 128)
    for j in range(128):
        struct.pack_into("<H", sb, 256 + 2 * j, j if j < disks else 0xFFFF)
    if csum:
        struct.pack_into("<I", sb, 216, csum1(sb))
    return sb


def sb0(level=1, size_kib=16, disks=2, role=1, chunk=65536):
    sb = bytearray(4096)
    struct.pack_into("<III", sb, 0, 0xA92B4EFC, 0, 90)
    struct.pack_into("<iII", sb, 28, level, size_kib, 0)
    struct.pack_into("<I", sb, 40, disks)
    struct.pack_into("<II", sb, 256, 0, chunk)
    struct.pack_into("<I", sb, 3968, role)
    struct.pack_into("<I", sb, 3980, role)
    return sb


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    seeds = {
        "valid_12": (0, 0, sb1()),
        "valid_11": (0, 1, sb1(data_offset=8)),
        "valid_10": (8, 2, sb1(data_offset=0, size=64)),
        "valid_090": (0, 3, sb0()),
        "chunk0_level5": (0, 0, sb1(chunk=0)),
        "raid_disks_129": (0, 0, sb1(disks=129)),
        "bad_checksum": (0, 0, sb1(csum=False)),
        "role_past_disks": (0, 0, sb1(disks=1)),
        "chunk0_090": (0, 3, sb0(level=0, chunk=0)),
    }
    for name, (extra, where, sb) in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(struct.pack("<HB", extra, where) + bytes(sb))
    return 0


if __name__ == "__main__":
    sys.exit(main())
