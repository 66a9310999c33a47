#!/usr/bin/env python3
"""Independent reference of the listing's 17-field stat line, written from the field list.

Usage: stat_line_oracle.py ROOT
Walks ROOT with os.walk (never following links) and prints, for every entry below it, one line:
the hex of its path relative to ROOT, a tab, and the stat line expected for it in a one-level
listing (no prefix, no content hash, with extended-attribute list), without the final newline.
"""
import os
import stat
import sys

ESC = {0: b"\\0", 8: b"\\b", 9: b"\\t", 10: b"\\n", 12: b"\\f", 13: b"\\r", 0x5C: b"\\\\"}


def tab_escape(raw: bytes) -> bytes:
    out = bytearray()
    for c in raw:
        if c in ESC:
            out += ESC[c]
        elif c < 0x20:
            out += b"\\" + bytes([c])
        else:
            out.append(c)
    return bytes(out)


def kind(mode: int) -> int:
    if stat.S_ISDIR(mode):
        return 1
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode) or stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode):
        return 3
    return 2


def type_word(path: bytes, st: os.stat_result) -> int:
    if stat.S_ISLNK(st.st_mode):
        try:
            t = kind(os.stat(path).st_mode)
        except OSError:
            t = 2
        t |= 0x100
    else:
        t = kind(st.st_mode)
    # A sparse file holds fewer allocated bytes than its length; only regular files are marked
    # (a link's length is its target text's).
    if stat.S_ISREG(st.st_mode) and st.st_blocks * 512 < st.st_size:
        t |= 0x400
    return t


def xattr_list(path: bytes) -> bytes:
    try:
        names = os.listxattr(path, follow_symlinks=False)
    except OSError:
        return b""
    out = b""
    for n in names:
        v = os.getxattr(path, n, follow_symlinks=False)
        out += os.fsencode(n) + b"\tX\t" + str(len(v)).encode() + b"\n"
    return out


def line(path: bytes, name: bytes) -> bytes:
    st = os.lstat(path)
    link = os.readlink(path) if stat.S_ISLNK(st.st_mode) else b""
    size = 0 if stat.S_ISLNK(st.st_mode) else st.st_size
    fields = [
        tab_escape(name),
        tab_escape(link),
        b"%x" % type_word(path, st),
        b"%x" % st.st_mode,
        b"80",
        b"%d" % size,
        b"%x" % int(st.st_ctime),
        b"%x" % int(st.st_mtime),
        b"%x" % int(st.st_atime),
        b"%d" % st.st_uid,
        b"%d" % st.st_gid,
        b"%d" % st.st_nlink,
        b"0",
        b"%x" % st.st_ino,
        b"%x" % st.st_dev,
        tab_escape(xattr_list(path)),
        b"",
    ]
    return b"\t".join(fields)


def main() -> int:
    root = os.fsencode(sys.argv[1])
    out = sys.stdout.buffer
    for top, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(top, name)
            rel = os.path.relpath(path, root)
            out.write(rel.hex().encode() + b"\t" + line(path, name) + b"\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
