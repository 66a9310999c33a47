#!/usr/bin/env python3
"""The type word of every request that reports one, over every kind of file, against find(1)
through the independent peer (tests/tools/qvp_peer.py).

    qvsd_types_check.py HOST PORT [--tls] USER PASSWORD DIR

DIR is a directory of the test's own, filled here with a file, an empty file, a sparse file, a
directory, a FIFO, a socket, a character and a block device (where the account may make them),
and links to them and to nothing. The stat replies ("stat", "stat2", "lstat2", and "fstat",
"fstat2" on a handle) carry 1 for a directory and 2 for anything else, 0x100 for a link itself
("lstat2"); a path that does not exist answers -102 with type 0. The directory entries
("readdir", "readdir2", the one-path query 10006 and the listing job's stat lines) carry 1 for a
directory, 3 for a device, FIFO or socket, 2 for anything else, each of what a link points to
(2 when nothing) with 0x100 for the link, and 0x400 for a regular file that holds fewer
allocated bytes than its length. Prints one line per failed comparison starting with "FAIL" and
exits 1 when any did.
"""
import os
import socket
import stat
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import qvsd_rdir_check as rdir  # noqa: E402
from qvp_peer import f_i32, f_i64, f_str  # noqa: E402
from qvsd_check import run_main  # noqa: E402

STAT, STAT2, OPEN, CLOSE, FSTAT, FSTAT2, LSTAT2 = 6, 7, 10, 11, 21, 26, 28
OPENDIR, READDIR, CLOSEDIR, READDIR2 = 41, 42, 43, 44
LDIRENT = 10006
FAILS = []


def check(cond, what):
    if not cond:
        FAILS.append(what)
        print("FAIL " + what, flush=True)


def make_kinds(d):
    """The names made in d, each one kind of file."""
    j = lambda n: os.path.join(d, n)  # noqa: E731
    with open(j("file"), "wb") as f:
        f.write(b"x" * 5000)
    open(j("empty"), "wb").close()
    with open(j("sparse"), "wb") as f:
        f.truncate(1 << 20)
        f.seek(1 << 20)
        f.write(b"x")
    os.mkdir(j("dir"))
    os.mkfifo(j("fifo"))
    s = socket.socket(socket.AF_UNIX)
    s.bind(j("sock"))
    s.close()
    names = ["file", "empty", "sparse", "dir", "fifo", "sock"]
    for name, kind, dev in (("chr", stat.S_IFCHR, os.makedev(1, 3)),
                            ("blk", stat.S_IFBLK, os.makedev(7, 0))):
        try:
            os.mknod(j(name), 0o600 | kind, dev)
            names.append(name)
        except PermissionError:
            print("skip %s: the account may not make device nodes" % name)
    for target in list(names) + ["missing"]:
        os.symlink(target, j("l_" + target))
        names.append("l_" + target)
    return names


def find_kinds(d):
    """name -> (own kind letter, kind letter followed, sparseness) as find prints them."""
    out = subprocess.run(["find", d, "-mindepth", "1", "-maxdepth", "1", "-printf",
                          "%f\t%y\t%Y\t%S\n"], capture_output=True, text=True,
                         check=True).stdout
    kinds = {}
    for line in out.splitlines():
        name, own, followed, sparse = line.split("\t")
        kinds[name] = (own, followed, float(sparse))
    return kinds


def entry_word(own, followed, sparse):
    low = {"d": 1, "f": 2, "p": 3, "s": 3, "c": 3, "b": 3}.get(followed, 2)
    word = low | (0x100 if own == "l" else 0)
    if own == "f" and sparse < 1.0:
        word |= 0x400
    return word


def stat_word(kind, link):
    return (1 if kind == "d" else 2) | (0x100 if link else 0)


def main(argv):
    tls = "--tls" in argv
    args = [a for a in argv[1:] if a != "--tls"]
    host, port, user, password, d = args[0], int(args[1]), args[2], args[3], args[4]
    names = make_kinds(d)
    kinds = find_kinds(d)
    c = rdir.Conn(host, port, user, password, tls)
    p = c.p
    p.codec("none")

    # The stat replies of each path, and of a path that does not exist.
    for name in names + ["missing"]:
        path = os.path.join(d, name)
        own, followed, _ = kinds.get(name, ("N", "N", 0.0))
        for code, label, follow in ((STAT, "stat", True), (STAT2, "stat2", True),
                                    (LSTAT2, "lstat2", False)):
            r = p.request(code, [f_str("path", path)])
            kind = followed if follow else own
            if kind == "N":
                want = (-102, 0)
            else:
                want = (0, stat_word(kind, not follow and own == "l"))
            check((r["errno"], r["type"]) == want,
                  "%s %s: errno %d type 0x%x, want %d 0x%x" % (label, name, r["errno"],
                                                               r["type"], want[0], want[1]))
    # The handle forms, on what opens without waiting for a peer.
    for name in ("file", "sparse", "chr", "l_file"):
        if name not in names:
            continue
        r = p.request(OPEN, [f_str("path", os.path.join(d, name)), f_i64("mode", 0x1)])
        check(r["errno"] == 0, "open %s %r" % (name, r))
        for code, label in ((FSTAT, "fstat"), (FSTAT2, "fstat2")):
            s = p.request(code, [f_i64("fd", r["fd"])])
            check(s["type"] == stat_word(kinds[name][1], False),
                  "%s %s: type 0x%x" % (label, name, s["type"]))
        p.request(CLOSE, [f_i64("fd", r["fd"])])

    # The directory entries of the directory, in both forms.
    got = {}
    for code, label in ((READDIR, "readdir"), (READDIR2, "readdir2")):
        r = p.request(OPENDIR, [f_str("path", d), f_str("pattern", "")])
        fd, text = r["fd"], b""
        while not text.endswith(b"\n\n") and text != b"\n":
            s = p.request(code, [f_i64("fd", fd), f_i32("len", 1 << 16)])
            text += p.unpack(s["data"], s["len"])[:-1]
        p.request(CLOSEDIR, [f_i64("fd", fd)])
        for line in text.split(b"\n"):
            f = line.split(b"\t")
            if len(f) > 2:
                got[(label, f[-2].decode())] = int(f[0])
    # The one-path query of each path, the link itself.
    for name in names:
        e, s, out = c.ioctl2(LDIRENT, (os.path.join(d, name) + "\t0").encode() + b"\0", 8192)
        check(e == 0, "10006 %s: errno %d %s" % (name, e, s))
        if e == 0:
            got[("10006", name)] = int(out.split(b"\t")[0])
    # The listing job's stat lines of the directory (one level).
    e, s = c.open(os.fsencode(d), 0)
    check(e == 0, "listing open: %d %s" % (e, s))
    files, dirs = c.style1()
    c.x2(rdir.CLOSE)
    for line in files.split(b"\n") + dirs.split(b"\n"):
        f = line.split(b"\t")
        if len(f) > 3:
            got[("listing", f[0].decode())] = int(f[2], 16)
    for label in ("readdir", "readdir2", "10006", "listing"):
        for name in names:
            want = entry_word(*kinds[name])
            have = got.get((label, name))
            check(have == want, "%s %s: type %s, want 0x%x (find: %s)" % (
                label, name, "none" if have is None else "0x%x" % have, want, kinds[name]))
    c.p.close()
    print("checks done, %d failed" % len(FAILS), flush=True)
    return 1 if FAILS else 0


if __name__ == "__main__":
    run_main(main)
