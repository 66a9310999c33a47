#!/usr/bin/env python3
"""Writes the hostile partition tables of the partition reader's fuzz corpus.

Each file is one byte choosing the sector size (512 << (byte & 3); 0 here) and then the device
image. The reader's tests load the same files and check what is listed for each. Run from the
repository root: python3 tests/tools/part_seeds.py src/lib/libpart/corpus/libpart_fuzz
"""
import os
import struct
import sys

SS = 512


def image(size):
    return bytearray(size)


def mbr_entry(boot, ptype, start, count):
    return struct.pack('<B3sB3sII', boot, b'\0' * 3, ptype, b'\0' * 3, start, count)


def put_mbr(img, entries, at=0):
    for i, e in enumerate(entries):
        img[at + 446 + 16 * i:at + 462 + 16 * i] = e
    img[at + 510:at + 512] = b'\x55\xaa'


def gpt(img, count, esize, array_lba=2, header_at=SS, entries=()):
    put_mbr(img, [mbr_entry(0, 0xEE, 1, 0xFFFFFFFF)])
    h = bytearray(92)
    h[0:8] = b'EFI PART'
    struct.pack_into('<IIIIQQQQ16sQII', h, 8, 0x10000, 92, 0, 0, 1, 0, 34, 0, b'G' * 16,
                     array_lba, count, esize)
    img[header_at:header_at + 92] = h
    for off, e in entries:
        img[off:off + len(e)] = e


def gpt_entry(first, last, name_units):
    e = bytearray(128)
    e[0:16] = b'T' * 16
    e[16:32] = b'U' * 16
    struct.pack_into('<QQQ', e, 32, first, last, 0)
    raw = ''.join(name_units).encode('utf-16-le')[:72]
    e[56:56 + len(raw)] = raw
    return bytes(e)


def apple(img, bs, count, names, ddm=True):
    if ddm:
        struct.pack_into('>HH', img, 0, 0x4552, bs)
    for i, name in enumerate(names):
        off = (i + 1) * bs
        struct.pack_into('>HHIII', img, off, 0x504D, 0, count, 8 * (i + 1), 8)
        img[off + 16:off + 16 + len(name)] = name


def amiga_block(magic, words, fields):
    b = bytearray(512)
    b[0:4] = magic
    struct.pack_into('>I', b, 4, words)
    for off, val in fields.items():
        struct.pack_into('>I', b, off, val)
    s = sum(struct.unpack_from('>%dI' % min(words, 128), b)) & 0xFFFFFFFF
    struct.pack_into('>I', b, 8, (-s) & 0xFFFFFFFF)
    return bytes(b)


def amiga_part(nxt, low, high):
    return amiga_block(b'PART', 64, {16: nxt, 140: 2, 148: 4, 164: low, 168: high})


def dvh(img, parts):
    b = bytearray(512)
    struct.pack_into('>I', b, 0, 0x0BE5A941)
    for i, (count, first) in parts.items():
        struct.pack_into('>III', b, 312 + 12 * i, count, first, 0)
    s = sum(struct.unpack_from('>128I', b)) & 0xFFFFFFFF
    struct.pack_into('>I', b, 504, (-s) & 0xFFFFFFFF)  # a spare word after the entries
    img[0:512] = b


def seeds():
    out = {}
    for esize in (0, 8, 4096):
        img = image(64 * 1024)
        gpt(img, 0xFFFFFFFF, esize, entries=[(2 * SS, gpt_entry(40, 47, 'x'))])
        out['gpt_esize%d_count_max' % esize] = img
    img = image(64 * 1024)
    gpt(img, 0xFFFFFFFF, 128, entries=[(2 * SS + 128 * i, gpt_entry(40, 47, 'n%d' % i))
                                       for i in range(500)])
    out['gpt_count_max_small_device'] = img
    img = image(16 * 1024)
    gpt(img, 4, 128, entries=[(2 * SS, gpt_entry(40, 47, 'A' * 36)),
                              (2 * SS + 128, gpt_entry(48, 55, 'B' * 36))])
    out['gpt_names_without_terminator'] = img
    img = image(64 * 1024)
    gpt(img, 128, 128, array_lba=2, header_at=4096,
        entries=[(2 * 4096, gpt_entry(6, 9, 'four k'))])
    out['gpt_4096_blocks_on_512'] = img
    img = image(16 * 1024)
    gpt(img, 4, 128, entries=[(2 * SS, gpt_entry(47, 40, 'backwards')),
                              (2 * SS + 128, gpt_entry(0, 2 ** 64 - 1, 'huge')),
                              (2 * SS + 256, gpt_entry(40, 41, 'fine'))])
    out['gpt_forged_ranges'] = img
    img = image(2048)
    apple(img, 512, 0xFFFFFFFF, [b'map', b'one', b'two'])
    out['apple_count_max_tiny_device'] = img
    img = image(4096)
    apple(img, 512, 2, [b'N' * 32 + b'Apple_HFS', b'second'])
    out['apple_name_fills_its_field'] = img
    img = image(4096)
    apple(img, 0, 3, [b'x'])
    out['apple_block_size_zero'] = img
    img = image(8192)
    img[0:512] = amiga_block(b'RDSK', 64, {28: 1})
    img[512:1024] = amiga_part(2, 10, 11)
    img[1024:1536] = amiga_part(1, 12, 13)
    out['amiga_chain_loops'] = img
    img = image(8192)
    img[512 * 3:512 * 4] = amiga_block(b'RDSK', 200, {28: 5})
    img[512 * 5:512 * 6] = amiga_part(5, 1, 1)
    out['amiga_part_links_to_itself'] = img
    img = image(8192)
    img[0:512] = amiga_block(b'RDSK', 64, {28: 1})
    img[512:1024] = amiga_part(0x7FFFFFFF, 20, 3)
    out['amiga_backwards_and_far_link'] = img
    img = image(8192)
    put_mbr(img, [mbr_entry(0x80, 0x83, 1, 2), mbr_entry(0, 0x05, 4, 8)])
    put_mbr(img, [mbr_entry(0, 0x07, 1, 2), mbr_entry(0, 0x05, 0, 4)], at=4 * SS)
    out['mbr_link_to_itself'] = img
    img = image(8192)
    put_mbr(img, [mbr_entry(0, 0x05, 4, 8)])
    put_mbr(img, [mbr_entry(0, 0x83, 1, 1), mbr_entry(0, 0x05, 4, 2)], at=4 * SS)
    put_mbr(img, [mbr_entry(0, 0x82, 1, 1), mbr_entry(0, 0x05, 0, 2)], at=8 * SS)
    out['mbr_two_records_loop'] = img
    img = image(8192)
    put_mbr(img, [mbr_entry(0x01, 0x83, 1, 2)])
    out['mbr_bad_boot_indicator'] = img
    img = image(8192)
    put_mbr(img, [mbr_entry(0, 0x83, 1, 2), mbr_entry(0, 0x0F, 0x100000, 8)])
    out['mbr_link_past_device'] = img
    img = image(8192)
    dvh(img, {0: (8, 4), 8: (4, 0), 10: (16, 0)})
    out['dvh_volume_header'] = img
    return out


def main():
    d = sys.argv[1]
    os.makedirs(d, exist_ok=True)
    for name, img in seeds().items():
        with open(os.path.join(d, name), 'wb') as f:
            f.write(b'\0' + bytes(img))


if __name__ == '__main__':
    main()
