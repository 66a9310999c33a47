#!/usr/bin/env python3
"""Checks of the "ioctl2" request over the wire, with the independent peer (tests/tools/qvp_peer.py)
and outside tools as oracles:
    qvsd_ioctl2_check.py [--users] HOST PORT USER PASSWORD DIR [TLS_PORT]
Writes its files under DIR, prints one line per check and exits non-zero at the first failure.
With --users the daemon also knows "ruled" (path rules: DIR/d only, with the write right) and
"reader" (no write right), and the checks are their refusals and the block-device jobs."""
import collections
import hashlib
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import qvp_peer as qp  # noqa: E402
import qvsd_check  # noqa: E402
from qvsd_check import check, run_main, wait_until  # noqa: E402

IOCTL2 = 8
IOCTL = 20
OPENDIR2, READDIR2, CLOSEDIR = 45, 44, 43
RW_CREAT = 0x4 | 0x8


class Conn(qvsd_check.Conn):
    def x2(self, cmd, data=b"", olen=4096, fd=0):
        if isinstance(data, str):
            data = data.encode() + b"\0"
        return self.ioctl2(cmd, data, olen, fd)

    def text(self, cmd, data=b"", olen=4096, fd=0):
        e, s, d = self.x2(cmd, data, olen, fd)
        assert e == 0, (cmd, e, s)
        assert d.endswith(b"\0"), (cmd, d)
        return d[:-1].decode()

    def open(self, path):
        e, fd = self.p.open(path, RW_CREAT)
        assert e == 0, (path, e)
        return fd & 0xFFFFFFFFFFFFFFFF  # ids are unsigned; the reply's field is signed

    def x1(self, cmd, text, fd=0):
        """An "ioctl" sub-command: its errno."""
        return self.ioctl(cmd, text, fd)[0]

    def mkdir(self, path):
        """Makes a directory asked with mode 0777 (mkdir2); its mode as the file system has it."""
        e = self.x1(10020, "%s\t511" % path)
        assert e == 0, (path, e)
        return os.stat(path).st_mode & 0o777


def tool(args, path):
    return subprocess.run(args + [path], check=True, capture_output=True, text=True).stdout


# name, flag, digest of the tool's output (hex, as the server sends it)
ALGOS = [
    ("md5", 0x1, lambda p: tool(["md5sum"], p).split()[0]),
    ("sha1", 0x2, lambda p: tool(["sha1sum"], p).split()[0]),
    ("sha256", 0x10, lambda p: tool(["sha256sum"], p).split()[0]),
    ("sha512", 0x40, lambda p: tool(["sha512sum"], p).split()[0]),
    ("sm3", 0x100, lambda p: tool(["openssl", "dgst", "-sm3", "-r"], p).split()[0]),
    ("xxh3", 0x400, lambda p: tool(["xxhsum", "-H2"], p).split()[0]),
    # rhash prints the value; the server sends it in the host's byte order (little-endian).
    ("crc32c", 0x1000,
     lambda p: bytes.fromhex(tool(["rhash", "--crc32c"], p).split()[0])[::-1].hex()),
]
SIZES = {"md5": 16, "sha1": 20, "sha256": 32, "sha512": 64, "sm3": 32, "xxh3": 16, "crc32c": 4}
ALL_RUNNING = sum(a[1] for a in ALGOS)
CHUNK = 1 << 20


def hash_range(c, fd, flags, start, end, saved="", block=4096, pool=0):
    e, s, _ = c.x2(10103, "%x\t%d\t%d\t%d\t%s" % (fd, flags, block, pool, saved))
    assert e == 0, (e, s)
    state = ""
    off = start
    while off < end:
        n = min(CHUNK, end - off)
        state = c.text(10104, "%d\t%d" % (off, n), olen=65536)
        off += n
    return state


def digests(c):
    out = {}
    for name, flag, _ in ALGOS:
        e, s, d = c.x2(10105, str(flag), olen=64)
        assert e == 0, (name, e, s)
        check("the digest alone for %s" % name, len(d), SIZES[name])
        out[name] = d.hex()
    return out


def main_user(host, port, user, password, top):
    data = os.urandom(3 * CHUNK + 12345)
    path = os.path.join(top, "hash.bin")
    with open(path, "wb") as f:
        f.write(data)
    want = {name: fn(path) for name, _, fn in ALGOS}

    c = Conn(host, port, user, password)
    # The buffer and the table.
    check("10110 flags", c.text(10110), "1fff")
    check("10110 olen 4: text cut to nothing", c.x2(10110, olen=4)[2], b"\0")
    check("olen 0: empty data", c.x2(10110, olen=0)[::2], (0, b""))
    check("olen negative refused", c.x2(10110, olen=-1)[::2], (-2, b""))
    check("olen above one reply refused", c.x2(10110, olen=0x7FFFFFFF)[::2], (-2, b""))
    e, s, d = c.x2(10137)
    check("unknown sub-command", (e, s, d),
          (-37, "unsupported commands, please upgrade qvsd to the latest version", b""))
    check("10104 before any job", c.x2(10104, "0\t4096")[0], -2)
    check("10107 before any job", c.x2(10107, "0\t4096")[0], -2)
    check("10103 on a handle that is not the connection's", c.x2(10103, "77\t1\t4096\t0\t")[0], -4)
    fd = c.open(path)
    check("10103 flags outside 0x1fff",
          c.x2(10103, "%x\t%d\t4096\t0\t" % (fd, 0x2000))[:2],
          (-37, "unsupported hash, please upgrade qvsd to the latest version"))
    check("10103 flags 0", c.x2(10103, "%x\t0\t4096\t0\t" % fd)[0], -2)
    check("10103 missing fields", c.x2(10103, "%x\t1" % fd)[0], -2)

    # Every running digest over the whole file, in 1 MiB steps.
    hash_range(c, fd, ALL_RUNNING, 0, len(data))
    got = digests(c)
    for name, _, _ in ALGOS:
        check("digest %s" % name, got[name], want[name])
    check("10105 with olen too small", c.x2(10105, "64", olen=16)[0] < 0, True)

    # Saved state carried to a second connection finishes with the same digests.
    half = 2 * CHUNK
    saved = hash_range(c, fd, ALL_RUNNING, 0, half)
    c2 = Conn(host, port, user, password)
    fd2 = c2.open(path)
    hash_range(c2, fd2, ALL_RUNNING, half, len(data), saved=saved)
    got2 = digests(c2)
    for name, _, _ in ALGOS:
        check("resumed digest %s" % name, got2[name], want[name])

    # Per-block digests, single-thread and pool mode, against hashlib.
    bs = 4096
    for pool in (0, 1):
        e, s, _ = c.x2(10103, "%x\t%d\t%d\t%d\t" % (fd, 0x4 | 0x20, bs, pool))
        assert e == 0, (e, s)
        for off in (0, CHUNK):
            c.text(10104, "%d\t%d" % (off, CHUNK), olen=65536)
            e, s, d = c.x2(10113, olen=1 << 20)
            check("10113 sends its lines and one NUL", (e, d.endswith(b"\0"), d.count(b"\0")),
                  (0, True, 1))
            lines = d[:-1].decode().splitlines()
            blocks = [data[i:i + bs] for i in range(off, off + CHUNK, bs)]
            check("pmd5 blocks pool=%d off=%d" % (pool, off), lines[0],
                  "pmd5 " + "|".join(hashlib.md5(b).hexdigest() for b in blocks))
            check("psha256 blocks pool=%d off=%d" % (pool, off), lines[1],
                  "psha256 " + "|".join(hashlib.sha256(b).hexdigest() for b in blocks))

    # A job whose handle was closed stops with -4 and never reads through it.
    hash_range(c, fd, 0x1, 0, 4096)
    assert c.p.close_fd(fd - (1 << 64) if fd >> 63 else fd)[0] == 0
    check("10104 after the handle closed", c.x2(10104, "4096\t4096")[0], -4)

    # Byte counts against collections.Counter, in steps, resumed on a second connection.
    fd = c.open(path)
    counts = collections.Counter(data)
    want_text = ",".join("%x" % counts.get(i, 0) for i in range(256))
    for pool in (0, 1):
        e, s, _ = c.x2(10106, "%x\t0\t%d\t%d\t" % (fd, 65536, pool))
        assert e == 0, (e, s)
        off, text = 0, ""
        while off < len(data):
            n = min(CHUNK, len(data) - off)
            text = c.text(10107, "%d\t%d" % (off, n), olen=8192)
            off += n
        check("byte counts pool=%d" % pool, text, want_text)
    e, s, _ = c.x2(10106, "%x\t0\t0\t0\t" % fd)
    first = c.text(10107, "0\t%d" % half, olen=8192)
    e, s, _ = c2.x2(10106, "%x\t0\t0\t0\t%s" % (fd2, first))
    assert e == 0, (e, s)
    check("byte counts resumed", c2.text(10107, "%d\t%d" % (half, len(data) - half), olen=8192),
          want_text)
    e, s, _ = c2.x2(10106, "%x\t0\t0\t0\tnot counters" % fd2)
    check("byte counts: a bad saved text starts from zero",
          c2.text(10107, "0\t3", olen=8192).split(",")[data[0]] != "0", True)
    check("10107 negative length", c2.x2(10107, "0\t-1")[0], -2)
    e, s, _ = c2.x2(10106, "%x\t0\t0\t0\t" % fd2)
    tail = c2.text(10107, "%d\t4096" % (len(data) - 1), olen=8192)
    check("10107 over the end counts what is there",
          sum(int(x, 16) for x in tail.split(",")), 1)
    path_queries(c, top, data)
    chained(c, top)
    patterns(c, top)
    entries(c, top)
    positions(c, top)
    masks(host, port, user, password, top)
    reattach(host, port, user, password, top)
    contexts(c, c2, host, port, user, password)


def path_queries(c, top, data):
    import zlib
    path = os.path.join(top, "hash.bin")
    link = os.path.join(top, "link")
    os.symlink("hash.bin", link)
    got = c.text(10001, path).split("\t")
    v = os.statvfs(path)
    check("10001 statvfs", [int(got[i]) for i in (0, 1, 2, 5, 10)],
          [v.f_bsize, v.f_frsize, v.f_blocks, v.f_files, v.f_namemax])
    check("10001 eleven numbers", len(got), 11)
    e, s, d = c.x2(10002, link)
    check("10002 readlink", (e, d), (0, os.readlink(link).encode()))
    check("10002 of a missing path", c.x2(10002, os.path.join(top, "none"))[0] < 0, True)
    os.setxattr(path, "user.alpha", b"one\0two", follow_symlinks=False)
    os.setxattr(path, "user.beta", b"", follow_symlinks=False)
    e, s, d = c.x2(10003, path)
    check("10003 llsxattr", (e, sorted(d.split(b"\0")[:-1])),
          (0, sorted(x.encode() for x in os.listxattr(path, follow_symlinks=False))))
    check("10004 lgetxattr", c.x2(10004, path + "\tuser.alpha")[::2], (0, b"one\0two"))
    check("10004 missing attribute", c.x2(10004, path + "\tuser.none")[0], -304)
    check("10004 without its second field", c.x2(10004, path)[0], -2)
    check("10005 lrmxattr", c.x2(10005, path + "\tuser.alpha")[0], 0)
    check("10005 removed", "user.alpha" in os.listxattr(path), False)
    check("10010 crc32", c.text(10010, path), "%x" % zlib.crc32(data))
    check("10010 through a link", c.text(10010, link), "%x" % zlib.crc32(data))
    e, s, d = c.x2(10010, os.path.join(top, "none"))
    check("10010 of a missing file: status, no text", (e < 0, d), (True, b""))


def chained(c, top):
    import struct
    path = os.path.join(top, "chain.bin")
    base = bytes(range(256)) * 64
    with open(path, "wb") as f:
        f.write(base)
    fd = c.open(path)
    want = bytearray(base)
    recs = [(10, 5, b"AAAAA"), (1000, 3, b"BBB"), (4000, 7, b"CCCCCCC")]
    lst = struct.pack("<Q", 100) + b"".join(struct.pack("<ii", o, n) + d for o, n, d in recs)
    e, s, d = c.x2(10115, lst, olen=64, fd=fd)
    check("10115 chained write", (e, d), (0, b"".join(struct.pack("<i", n) for _, n, _ in recs)))
    for o, n, d in recs:
        want[100 + o:100 + o + n] = d
    with open(path, "rb") as f:
        check("10115 bytes on disk", f.read(), bytes(want))
    rl = struct.pack("<Q", 100) + b"".join(struct.pack("<ii", o, n) for o, n, _ in recs)
    e, s, d = c.x2(10114, rl, olen=64, fd=fd)
    check("10114 chained read", (e, d),
          (0, b"".join(struct.pack("<i", n) + dd for _, n, dd in recs)))
    bad = [
        ("negative read length", 10114, struct.pack("<Qii", 0, 0, -1)),
        ("12 bytes of data", 10114, struct.pack("<Qi", 0, 0)),
        ("base plus offset past INT64_MAX", 10114, struct.pack("<Qii", (1 << 63) - 2, 100, 4)),
        ("negative base plus offset", 10114, struct.pack("<Qii", 0, -10, 4)),
        ("negative write length", 10115, struct.pack("<Qii", 0, 0, -4) + b"xxxx"),
        ("write record past the data", 10115, struct.pack("<Qii", 0, 0, 40) + b"xxxx"),
        ("write base plus offset past INT64_MAX", 10115,
         struct.pack("<Qii", (1 << 63) - 2, 100, 4) + b"xxxx"),
    ]
    for name, cmd, lst in bad:
        check("refused: " + name, c.x2(cmd, lst, olen=64, fd=fd)[0] < 0, True)
    with open(path, "rb") as f:
        check("refused writes changed nothing", f.read(), bytes(want))
    check("10114 on a handle that is not the connection's",
          c.x2(10114, rl, olen=64, fd=77)[0], -4)


def patterns(c, top):
    path = os.path.join(top, "pattern.bin")
    with open(path, "wb") as f:
        f.write(b"\x11" * 300000)
    fd = c.open(path)
    check("10108 before 10109", c.x2(10108, "0\t10")[0], -2)
    check("10109 fill above 256", c.x2(10109, "%x\t257\t65536" % fd)[0], -2)
    check("10109 buffer 0", c.x2(10109, "%x\t7\t0" % fd)[0], -2)
    e, s, _ = c.x2(10109, "%x\t171\t65536" % fd)
    assert e == 0, (e, s)
    check("10108 fill value", c.text(10108, "1000\t200000"), "200000")
    want = b"\x11" * 1000 + b"\xab" * 200000 + b"\x11" * 99000
    r = subprocess.run(["cmp", path, "/dev/stdin"], input=want, capture_output=True)
    check("10108 bytes (cmp)", r.returncode, 0)
    e, s, _ = c.x2(10109, "%x\t256\t4096" % fd)
    check("10108 random", c.text(10108, "0\t8192"), "8192")
    with open(path, "rb") as f:
        head = f.read(8192)
    check("random bytes differ between chunks", head[:4096] != head[4096:], True)


def contexts(c, c2, host, port, user, password):
    check("10 change rights", c.text(10), "allow_add_user=0\nallow_set_readonly=1")
    check("11 over plain qvp", c.x2(11, "user=eA==\npasswd=eA==")[0], -10)
    import grp
    import pwd
    check("12 uid", c.text(12, "uid\tnobody"), str(pwd.getpwnam("nobody").pw_uid))
    check("12 gid", c.text(12, "gid\troot"), str(grp.getgrnam("root").gr_gid))
    check("12 unknown user", c.x2(12, "uid\tno-such-user-here")[:2],
          (-78, "uid=[no-such-user-here] not find"))
    check("12 one field", c.x2(12, "uid")[:2], (-2, "var=[uid] invalid"))
    check("12 other name", c.x2(12, "home\tx")[:2], (-37, "var=[home] unsupported"))
    own = c.text(102)
    check("102 a decimal id", own.isdigit() and own != "0", True)
    n1 = int(c.text(103, "0"))
    n2 = int(c.text(103, own))
    check("103 counts this connection's replies", n2, n1 + 1)
    check("103 from a second connection", int(c2.text(103, own)), n2 + 1)
    check("106 of a running connection", c2.text(106, own), "1")
    check("101 takes 0 or 1", c.x2(101, "2")[0], -2)
    check("101 keep", c.x2(101, "1")[0], 0)
    for cmd in (103, 106, 107):
        check("%d with an unknown id" % cmd, c2.x2(cmd, "12345")[0], -2)
        check("%d with a text that is no number" % cmd, c2.x2(cmd, "x1")[0], -2)
    check("107 stops the other connection", c2.x2(107, own)[0], 0)
    # The loop sees the stop at its next read wait: a request already on its way may be served.
    r = [{}]

    def ended():
        try:
            r[0] = c.p.request(IOCTL2, [qp.f_i64("fd", 0), qp.f_i32("cmd", 102),
                                        qp.f_bin("data", b"\0"), qp.f_i32("olen", 64)])
        except OSError:
            r[0] = None
        return r[0] is None
    wait_until(ended, poll=0.3)
    check("the stopped connection ends", r[0], None)


def entries(c, top):
    """10006 against os.lstat; 10007 and 10008 against os.path."""
    d = os.path.join(top, "ent")
    os.mkdir(d)
    os.mkdir(os.path.join(d, "sub"))
    with open(os.path.join(d, "f"), "wb") as f:
        f.write(b"x" * 5000)
    os.symlink("f", os.path.join(d, "rel"))
    for name, flags, link in (("f", 0, ""), ("sub/", 0, ""), ("rel", 0, "f"),
                              ("rel", 0x2, os.path.join(d, "f"))):
        path = os.path.join(d, name)
        e, s, data = c.x2(10006, "%s\t%x" % (path, flags))
        check("10006 %s ends with its line end and NUL" % name, (e, data[-2:]), (0, b"\n\0"))
        f = data[:-2].decode().split("\t")
        st = os.lstat(path)
        check("10006 %s flags %x: 19 fields" % (name, flags), len(f), 19)
        check("10006 %s stat fields" % name,
              [int(f[i]) for i in (2, 3, 5, 7, 11, 14)],
              [st.st_uid, st.st_gid, int(st.st_mtime), st.st_size if not os.path.isdir(path)
               else int(f[7]), st.st_nlink, st.st_ino])
        check("10006 %s name and link" % name, f[17:], [name.rstrip("/"), link])
        check("10006 %s link bit" % name, int(f[0]) & 0x100 != 0, link != "")
    check("10006 escaped name", c.x2(10006, "%s\\x2frel\t0" % d)[2].split(b"\t")[17], b"rel")
    check("10006 missing", c.x2(10006, "%s\t0" % os.path.join(d, "none"))[0] < 0, True)
    check("10006 one field", c.x2(10006, os.path.join(d, "f"))[0], -2)

    cases = [(d + "/", "sub", d + "/sub/"), (d + "/sub/", "..", d + "/"),
             (d + "/", "f", d + "/"), (d + "/", "/", "/"), (d + "/sub", ".", d + "/sub/")]
    for cur, path, want in cases:
        check("10007 %s + %s" % (cur, path), c.text(10007, cur + "\t" + path), want)
    check("10007 missing path", c.x2(10007, d + "/\tnone")[:2], (-103, "Path not found."))
    check("10007 without its path", c.x2(10007, d + "/")[0], -2)
    for cur, path in ((d + "/sub/", "../f"), (d + "/", "/x/./y/../z"), ("/a/b/", "..")):
        want = os.path.normpath(os.path.join(cur, path)) + ("/" if path == ".." else "")
        check("10008 %s + %s" % (cur, path), c.text(10008, cur + "\t" + path), want)
    check("10008 without its path", c.x2(10008, d)[0], -2)


def listing_page(c, fd, length):
    """One long-form listing page: its entry names, and whether it ended the listing."""
    r = c.p.request(READDIR2, [qp.f_i64("fd", fd - (1 << 64) if fd >> 63 else fd),
                               qp.f_i32("len", length)])
    assert r["errno"] == 0, r
    page = c.p.unpack(r["data"], r["len"])[:-1].decode()
    end = page.endswith("\n\n") or page == "\n"
    names = [ln.split("\t")[17] for ln in page.split("\n") if ln]
    return names, end


def positions(c, top):
    """10050 and 10051 on a directory handle, with entries that do not fit a page."""
    c.p.codec("none")
    d = os.path.join(top, "pos")
    os.mkdir(d)
    for i in range(40):
        open(os.path.join(d, "f%02d" % i), "wb").close()
        if i % 4 == 0:  # lines longer than a page's spare room
            os.symlink("t" * 1500, os.path.join(d, "l%02d" % i))
    r = c.p.request(OPENDIR2, [qp.f_str("path", d), qp.f_str("pattern", ""), qp.f_i32("flag", 0)])
    assert r["errno"] == 0, r
    fd = r["fd"] & 0xFFFFFFFFFFFFFFFF
    got, ok = [], True
    while True:
        names, end = listing_page(c, fd, 4096)
        got += names
        ok = ok and int(c.text(10051, fd=fd)) == len(got)
        if end:
            break
    check("10051 counts the entries handed out, page by page", ok, True)
    check("the listing holds every entry", sorted(got), sorted(os.listdir(d) + [".", ".."]))
    for k in (7, 0, len(got) - 1):
        check("10050 to %d" % k, c.x2(10050, str(k), fd=fd)[0], 0)
        rest = []
        while True:
            names, end = listing_page(c, fd, 65536)
            rest += names
            if end:
                break
        check("after 10050 %d the listing goes on from there" % k, rest, got[k:])
    check("10050 not a number", c.x2(10050, "x", fd=fd)[0], -2)
    f = c.open(os.path.join(d, "f00"))
    check("10050 on a file handle", c.x2(10050, "0", fd=f)[0], -4)
    check("10051 on an unknown handle", c.x2(10051, fd=77)[0], -4)
    c.p.request(CLOSEDIR, [qp.f_i64("fd", fd - (1 << 64) if fd >> 63 else fd)])
    check("10051 after closedir", c.x2(10051, fd=fd)[0], -4)


def masks(host, port, user, password, top):
    """Each connection's mask applies to what it creates and to nothing else."""
    d = os.path.join(top, "masks")
    os.mkdir(d)
    a, b, n = (Conn(host, port, user, password) for _ in range(3))
    plain = n.mkdir(os.path.join(d, "n0"))
    proc = int(a.text(10009, "0"), 16)
    check("10009 first answer: the mask all connections had", plain, 0o777 & ~proc)
    check("10009 b first answer", b.text(10009, "3f"), "%x" % proc)
    check("10009 answers the connection's previous mask", b.text(10009, "3f"), "3f")
    for i in range(3):
        check("mask 0 (a) round %d" % i, a.mkdir(os.path.join(d, "a%d" % i)), 0o777)
        check("mask 077 (b) round %d" % i, b.mkdir(os.path.join(d, "b%d" % i)), 0o700)
        check("no mask (n) round %d" % i, n.mkdir(os.path.join(d, "n%d" % (i + 1))), plain)
    a.open(os.path.join(d, "fa"))
    b.open(os.path.join(d, "fb"))
    check("files of a and b (stat -c %a)",
          subprocess.run(["stat", "-c", "%a", os.path.join(d, "fa"), os.path.join(d, "fb")],
                         check=True, capture_output=True, text=True).stdout.split(),
          ["644", "600"])
    check("10009 not hexadecimal", a.x2(10009, "zz")[0], -2)
    check("10009 above 0777", a.x2(10009, "200")[0], -2)
    check("10009 refused left the mask", a.text(10009, "0"), "0")
    for x in (a, b, n):
        x.p.close()


def raw_reply(p):
    """The next reply frame's bytes as they came."""
    head = p._read(8)
    assert head is not None, "connection closed"
    r = ((int.from_bytes(head[4:8], "big") & 0xFFFFFF) + 3) & ~3
    return head + (p._read(r - 4) if r > 4 else b"")


def signed(fd):
    return fd - (1 << 64) if fd >> 63 else fd


def kept(c, cid):
    """Waits until the context cid has no connection thread (its connection ended)."""
    return wait_until(lambda: c.text(106, cid) == "0", poll=0.1)


def reattach(host, port, user, password, top):
    """A kept context found again: 105 resends its last reply unchanged, 104 answers itself;
    the new connection goes on with the old context's handles and mask."""
    path = os.path.join(top, "attach.bin")
    data = os.urandom(4096)
    with open(path, "wb") as f:
        f.write(data)
    a = Conn(host, port, user, password)
    a.p.codec("none")
    fd = a.open(path)
    a.text(10009, "3f")
    check("101 keeps the context", a.x2(101, "0")[0], 0)
    aid = a.text(102)
    sent = int(a.text(103, "0"))
    a.p.send(qp.frame(29, qp.message([qp.f_i64("fd", signed(fd)), qp.f_i32("len", 10),
                                      qp.f_i64("offset", 5)])))
    last = raw_reply(a.p)
    a.p.close()  # the connection breaks after the reply went out

    b = Conn(host, port, user, password)
    check("the broken connection's context is kept", kept(b, aid), True)
    check("103 of the kept context", int(b.text(103, aid)), sent + 2)
    own_b = b.text(102)
    check("105 with an unknown id", b.x2(105, "12345")[0], -2)
    check("105 with the own id", b.x2(105, own_b)[0], -2)
    check("105 with a text that is no number", b.x2(105, "x")[0], -2)
    b.p.send(qp.frame(IOCTL2, qp.message([qp.f_i64("fd", 0), qp.f_i32("cmd", 105),
                                          qp.f_bin("data", aid.encode() + b"\0"),
                                          qp.f_i32("olen", 64)])))
    check("105 resends the kept reply unchanged", raw_reply(b.p), last)
    check("after 105 the connection is the kept context", b.text(102), aid)
    check("its handle reads", b.p.pread(signed(fd), 10, 5), (0, 10, data[5:15]))
    check("its mask came along", b.mkdir(os.path.join(top, "attached_dir")), 0o700)
    c = Conn(host, port, user, password)
    check("105 to a context whose connection runs", c.x2(105, aid)[0], -2)
    check("the refused attach left the running connection alone", b.text(102), aid)
    b.p.close()

    check("the context is kept again", kept(c, aid), True)
    check("104 answers itself", c.x2(104, aid), (0, "", b""))
    check("after 104 the connection is the kept context", c.text(102), aid)
    check("its handle still reads", c.p.pread(signed(fd), 4, 0), (0, 4, data[:4]))
    check("104 of the own context", c.x2(104, aid)[0], -2)
    check("101 frees at the end again", c.x2(101, "1")[0], 0)
    c.p.close()


KEY = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"


def users(host, port, user, password, top, tls_port=0):
    d, out = os.path.join(top, "d"), os.path.join(top, "out")
    secret = os.path.join(out, "secret.txt")
    with open(secret, "wb") as f:
        f.write(b"SECRET")
    os.setxattr(secret, "user.s", b"v")
    inside = os.path.join(d, "in.bin")
    data = os.urandom(65536)
    with open(inside, "wb") as f:
        f.write(data)
    os.setxattr(inside, "user.k", b"kept")
    os.symlink("../out/secret.txt", os.path.join(d, "leak"))
    os.mkdir(os.path.join(d, "sub"))

    root = Conn(host, port, user, password)
    rid = root.text(102)
    ru = Conn(host, port, "ruled", "Pw4ruledUser")
    refused = [
        (10001, secret), (10002, secret), (10003, secret), (10004, secret + "\tuser.s"),
        (10005, secret + "\tuser.s"), (10006, secret + "\t0"), (10010, secret),
        (10010, os.path.join(d, "leak")),  # followed, it leads out
        (10007, d + "/\t../out"), (10007, d + "/\t../out/none"), (10007, out + "/\t."),
        (10008, d + "/\t../out"), (10008, "/\tetc"),
    ]
    for cmd, text in refused:
        check("ruled: %d %r refused by the rule" % (cmd, text), ru.x2(cmd, text)[0], -10)
    check("ruled: the attribute outside stays", os.getxattr(secret, "user.s"), b"v")
    check("ruled: 10006 of the link itself", ru.x2(10006, os.path.join(d, "leak") + "\t0")[2]
          .split(b"\t")[17:], [b"leak", b"../out/secret.txt\n\0"])
    check("ruled: 10007 inside", ru.text(10007, d + "/\tsub"), d + "/sub/")
    check("ruled: 10007 missing inside", ru.x2(10007, d + "/\tnone")[0], -103)
    check("ruled: 10008 inside", ru.text(10008, d + "/sub/\t../x"), d + "/x")
    check("ruled: 10010 inside", ru.text(10010, inside), "%x" % __import__("zlib").crc32(data))
    check("ruled: 11 refused", ru.x2(11, "user=eA==\npasswd=eA==")[0], -10)
    if tls_port:
        # Over TLS too: configuration changes are the main user's alone.
        rt = Conn(host, tls_port, "ruled", "Pw4ruledUser", tls=True)
        check("ruled: 11 over qvps refused", rt.x2(11, "user=eA==\npasswd=eA==")[:2],
              (-10, "Permission denied (blocked by config)"))
        rt.p.close()

    # Another user's contexts are unknown contexts, running or kept; the owner is unharmed.
    for cmd in (103, 104, 105, 106, 107):
        check("ruled: %d with root's context id" % cmd, ru.x2(cmd, rid)[0], -2)
    check("root's connection goes on", root.text(102), rid)
    k = Conn(host, port, user, password)
    kid = k.text(102)
    k.x2(101, "0")
    k.p.close()
    check("root's context is kept", kept(root, kid), True)
    for cmd in (104, 105):
        check("ruled: %d with root's kept context" % cmd, ru.x2(cmd, kid)[0], -2)
    check("ruled: its own connection goes on", ru.text(102) != kid, True)
    rfd = root.open(inside)
    check("ruled: 10103 on root's handle", ru.x2(10103, "%x\t1\t4096\t0\t" % rfd)[0], -4)
    check("ruled: 10114 on root's handle",
          ru.x2(10114, __import__("struct").pack("<Qii", 0, 0, 4), olen=64, fd=rfd)[0], -4)
    r = Conn(host, port, user, password)
    check("the kept context is still there for its owner", r.x2(104, kid), (0, "", b""))
    check("and serves it", r.text(102), kid)

    # A user without the write right: no write through any ioctl2 sub-command.
    rd = Conn(host, port, "reader", "Rd4lowRights")
    e, fd = rd.p.open(inside, 0x1)
    assert e == 0, e
    fd &= 0xFFFFFFFFFFFFFFFF
    import struct
    check("reader: 10109", rd.x2(10109, "%x\t7\t4096" % fd)[0], -113)
    check("reader: 10108 after the refused 10109", rd.x2(10108, "0\t100")[0] < 0, True)
    wl = struct.pack("<Q", 0) + struct.pack("<ii", 0, 4) + b"EVIL"
    check("reader: 10115", rd.x2(10115, wl, olen=64, fd=fd)[0], -113)
    check("reader: 10005", rd.x2(10005, inside + "\tuser.k")[0], -113)
    check("reader: 10114 reads", rd.x2(10114, struct.pack("<Qii", 0, 0, 4), olen=64, fd=fd),
          (0, "", struct.pack("<i", 4) + data[:4]))
    with open(inside, "rb") as f:
        check("reader: the file is unchanged", f.read(), data)
    check("reader: the attribute stays", os.getxattr(inside, "user.k"), b"kept")

    windowed(root, top)
    encrypted(root, top)


def windowed(c, top):
    """The hashing job through a block-device window ("sector_offset") against the tools on
    the window's bytes."""
    img = os.path.join(top, "win.img")
    data = os.urandom(2 * CHUNK + 777)
    with open(img, "wb") as f:
        f.write(data)
    tail = os.path.join(top, "win.tail")
    with open(tail, "wb") as f:
        f.write(data[8 * 512:])
    want = {name: fn(tail) for name, _, fn in ALGOS}
    e, fd = c.p.open(img + "?sector_offset=8", 0x8004)
    assert e == 0, e
    fd &= 0xFFFFFFFFFFFFFFFF
    hash_range(c, fd, ALL_RUNNING, 0, len(data) - 8 * 512)
    got = digests(c)
    for name, _, _ in ALGOS:
        check("window digest %s" % name, got[name], want[name])


def encrypted(c, top):
    """Pattern writes through an encrypted device: read back through the device, and the file's
    bytes deciphered by python's cryptography, compared with cmp."""
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    import struct
    img = os.path.join(top, "enc.img")
    with open(img, "wb") as f:
        f.write(b"\0" * 65536)
    c.p.codec("none")
    e, fd = c.p.open(img + "?alg=aes&key=" + KEY, 0x8004)
    assert e == 0, e
    fd &= 0xFFFFFFFFFFFFFFFF
    e, s, _ = c.x2(10109, "%x\t90\t4096" % fd)
    assert e == 0, (e, s)
    # The cipher works in whole 512-byte units: an unaligned range is refused, not half-written.
    check("encrypted: 10108 unaligned", c.x2(10108, "1000\t20000")[0], -2)
    check("encrypted: 10108", c.text(10108, "1024\t20480"), "20480")
    e, n, back = c.p.pread(signed(fd), 20480, 1024)
    check("encrypted: read back through the device", (e, n, back), (0, 20480, b"\x5a" * 20480))
    with open(img, "rb") as f:
        raw = f.read()
    key = bytes.fromhex(KEY)[:32]
    plain = b""
    for unit in range(0, 22528, 512):
        dec = Cipher(algorithms.AES(key + key), modes.XTS(struct.pack("<QQ", unit // 512, 0)))
        plain += dec.decryptor().update(raw[unit:unit + 512])
    check("encrypted: the file holds no plain pattern", b"\x5a" * 512 in raw, False)
    mine = os.path.join(top, "enc.plain")
    with open(mine, "wb") as f:
        f.write(plain[1024:21504])
    r = subprocess.run(["cmp", mine, "/dev/stdin"], input=b"\x5a" * 20480, capture_output=True)
    check("encrypted: deciphered bytes (cmp)", r.returncode, 0)


def main(argv):
    if argv[1] == "--users":
        users(argv[2], int(argv[3]), argv[4], argv[5], argv[6],
              int(argv[7]) if len(argv) > 7 else 0)
    else:
        main_user(argv[1], int(argv[2]), argv[3], argv[4], argv[5])


if __name__ == "__main__":
    run_main(main)
