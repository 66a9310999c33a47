#!/usr/bin/env python3
"""Checks of the attribute, directory, open-variant, handle and ioctl requests of a running qvsd,
spoken through the independent peer (tests/tools/qvp_peer.py) and compared with what the host's
own tools and python's os module see on disk.

    qvsd_attr_check.py HOST PORT [--tls] USER PASSWORD DIR CHECK [ARG...]

CHECK is one of "stat", "handles", "listing", "ioctl" (ARG: the daemon's process id), "writes",
"traced", "rules", "update". DIR is a
directory of the test's own that the check fills. Every failed comparison prints one line
starting with "FAIL"; the exit status is 1 when any did.
"""
import errno
import fcntl
import os
import random
import stat
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import qvp_peer  # noqa: E402
import time_bound  # noqa: E402
from qvsd_check import run_main  # noqa: E402
from qvp_peer import f_bin, f_i32, f_i64, f_str  # noqa: E402

FAILS = []

# Request codes.
STATFS, STAT, STAT2, LSETXATTR, OPEN, CLOSE, READ, WRITE, FSYNC, SEEK, FTRUNCATE = \
    5, 6, 7, 9, 10, 11, 12, 13, 14, 15, 16
FINFO, IOCTL, FSTAT, FUTIME, FLOCK, WOPEN, OPEN2, FSTAT2, FUTIME2, LSTAT2, PWRITE = \
    19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 30
OPENDIR, READDIR, CLOSEDIR, READDIR2, OPENDIR2, PWRITX, LSBLK = 41, 42, 43, 44, 45, 50, 3
# Open flags of the OS layer (open): RO, WO, RW, CREAT, TRUNC, BDEV.
PF_RO, PF_WO, PF_RW, PF_CREAT, PF_APPEND, PF_TRUNC, PF_BDEV = 0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x8000
# os_oflags of open2.
O_WRONLY, O_RDWR, O_CREAT, O_TRUNC, O_APPEND = 1, 2, 0x4, 0x10, 0x8


def check(cond, what):
    if not cond:
        FAILS.append(what)
        print("FAIL " + what, flush=True)
    return cond


class Conn(qvp_peer.Peer):
    def __init__(self, host, port, tls, user, password):
        super().__init__(host, port, tls)
        r = self.init(user, password)
        if r is None or r["errno"] != 0:
            raise SystemExit("login failed: %r" % r)
        self.codec("none")

    def ioctl(self, cmd, text, fd=0):
        data = text.encode("utf-8", "surrogateescape") + b"\0"
        r = self.request(IOCTL, [f_i64("fd", fd), f_i32("cmd", cmd), f_i32("len", len(data)),
                                 f_bin("data", data)])
        return r["errno"], r["errno_str"]

    def path_req(self, code, path):
        return self.request(code, [f_str("path", path)])

    def open2(self, path, flag, mode=0o644):
        r = self.request(OPEN2, [f_str("path", path), f_i32("flag", flag), f_i32("mode", mode)])
        return r["errno"], r["fd"]

    def wopen(self, path, access, disp, attrib=0):
        access = access - (1 << 32) if access >= 1 << 31 else access
        r = self.request(WOPEN, [f_str("path", path), f_i32("desire_access", access),
                                 f_i32("share_mode", 3), f_str("sec_attrib", ""),
                                 f_i32("creat_disp", disp), f_i32("flag_attrib", attrib),
                                 f_i64("temp_handle", 0)])
        return r["errno"], r["fd"]

    def fd_req(self, code, fd, *more):
        return self.request(code, [f_i64("fd", fd)] + list(more))

    def lsetxattr(self, path, name, value, flags=0, length=None):
        packed = self.pack(value)
        r = self.request(LSETXATTR, [f_str("path", path), f_str("name", name),
                                     f_i32("flags", flags),
                                     f_i32("len", len(value) if length is None else length),
                                     f_bin("data", packed)])
        return r

    def listing(self, path, long_form, length, pattern="", flag=0):
        """The entries of one directory as (type, name, target, fields) read page by page."""
        if long_form:
            r = self.request(OPENDIR2, [f_str("path", path), f_str("pattern", pattern),
                                        f_i32("flag", flag)])
        else:
            r = self.request(OPENDIR, [f_str("path", path), f_str("pattern", pattern)])
        if r["errno"] != 0:
            return r["errno"], []
        fd = r["fd"]
        pages = []
        while True:
            r = self.fd_req(READDIR2 if long_form else READDIR, fd, f_i32("len", length))
            if r["errno"] != 0:
                self.fd_req(CLOSEDIR, fd)
                return r["errno"], []
            page = self.unpack(r["data"], r["len"])
            check(page.endswith(b"\0") and len(page) <= length,
                  "listing page of %d bytes within len %d and NUL-ended" % (len(page), length))
            page = page[:-1]
            check(len(page) > 0, "listing page is never empty")
            if page.endswith(b"\n\n") or page == b"\n":
                pages.append(page[:-1])
                break
            pages.append(page)
        text = b"".join(pages)
        r = self.fd_req(CLOSEDIR, fd)
        check(r["errno"] == 0 and r["errno_str"] == "Success.", "closedir %r" % r)
        r = self.fd_req(CLOSEDIR, fd)
        check(r["errno"] == -4 and r["errno_str"] == "Invalid handle.", "second closedir %r" % r)
        return 0, parse_lines(text, 17 if long_form else 8)


def parse_lines(text, nums):
    """Listing lines: nums numeric fields, the name, the link target. A name may hold tabs and
    newlines: a plain entry's name runs to the first tab followed by a newline; a link's name
    runs to the first tab (the test's link names hold none) and its target to the newline."""
    out, pos = [], 0
    while pos < len(text):
        fields = []
        for _ in range(nums):
            end = text.index(b"\t", pos)
            fields.append(int(text[pos:end]))
            pos = end + 1
        if fields[0] & 0x100:
            end = text.index(b"\t", pos)
            name = text[pos:end]
            tend = text.index(b"\n", end + 1)
            target = text[end + 1:tend]
            pos = tend + 1
        else:
            end = text.index(b"\t\n", pos)
            name, target = text[pos:end], b""
            pos = end + 2
        out.append((fields[0], name, target, fields))
    return out


def run(cmd):
    return subprocess.run(cmd, capture_output=True, text=True, check=False).stdout


def tree_state(top):
    return run(["find", top, "-printf", "%p %m %s %U %G %T@\n"])


# ---- stat family, statfs, xattrs ----

def check_stat(c, d):
    os.mkdir(os.path.join(d, "dir"))
    with open(os.path.join(d, "file"), "wb") as f:
        f.write(b"x" * 5000)
    os.mkfifo(os.path.join(d, "fifo"))
    os.mknod(os.path.join(d, "chr"), 0o600 | stat.S_IFCHR, os.makedev(1, 3))
    os.symlink("dir", os.path.join(d, "ldir"))
    os.symlink("file", os.path.join(d, "lfile"))
    os.symlink("missing", os.path.join(d, "dangling"))
    os.utime(os.path.join(d, "file"), ns=(1600000000123456789, 1500000000987654321))
    fmt = "%f %u %g %s %X %Y %Z %h %d %t %T %i %o %b"
    keys = ["attrib_mode", "uid", "gid", "len", "time_access", "time_write", "time_create",
            "st_nlink", "st_dev", None, None, "st_ino", "st_blksize", "st_blocks"]
    for name in ("file", "dir", "fifo", "chr", "ldir", "lfile", "dangling"):
        p = os.path.join(d, name)
        for code, follow in ((STAT2, True), (LSTAT2, False), (STAT, True)):
            r = c.path_req(code, p)
            if follow and name == "dangling":
                check(r["errno"] == -102 and r["errno_str"] == "File not found." and
                      r["len"] == 0 and "time_write" in r, "stat of a dangling link %r" % r)
                continue
            args = ["stat", "-c", fmt] + (["-L"] if follow else []) + [p]
            want = run(args).split()
            check(r["errno"] == 0 and r["errno_str"] == "Success.", "%s %d %r" % (name, code, r))
            for i, k in enumerate(keys):
                if k is None or (code == STAT and i > 6):
                    continue
                w = int(want[i], 16) if i == 0 else int(want[i])
                check(r.get(k) == w, "%s code %d %s=%r, stat says %d" % (name, code, k,
                                                                         r.get(k), w))
            if code != STAT:
                dev = os.makedev(int(want[9], 16), int(want[10], 16))
                check(r["st_rdev"] == dev, "%s st_rdev %r != %d" % (name, r["st_rdev"], dev))
                st = os.stat(p) if follow else os.lstat(p)
                check((r["time_access_ns"], r["time_write_ns"], r["time_create_ns"]) ==
                      (st.st_atime_ns % 10**9, st.st_mtime_ns % 10**9, st.st_ctime_ns % 10**9),
                      "%s nanoseconds %r" % (name, r))
            else:
                check("st_ino" not in r and "time_write_ns" not in r, "short form %r" % r)
            islink = not follow and name in ("ldir", "lfile", "dangling")
            isdir = name == "dir" or (follow and name == "ldir")
            want_type = (0x100 if islink else 0) | (1 if isdir else 2)
            check(r["type"] == want_type, "%s code %d type 0x%x, not 0x%x" % (name, code,
                                                                             r["type"], want_type))
    # The handle forms on an open file.
    err, fd = c.open(os.path.join(d, "file"), PF_RO)
    r = c.fd_req(FSTAT2, fd)
    st = os.stat(os.path.join(d, "file"))
    check(r["errno"] == 0 and r["st_ino"] == st.st_ino and r["len"] == 5000 and
          r["time_write_ns"] == 987654321, "fstat2 %r" % r)
    r = c.fd_req(FSTAT, fd)
    check(r["errno"] == 0 and r["len"] == 5000 and "st_ino" not in r, "fstat %r" % r)
    c.close_fd(fd)
    r = c.path_req(STAT, os.path.join(d, "no-such"))
    check(r["errno"] == -102 and r["len"] == 0, "stat of a missing path %r" % r)
    # statfs against stat -f.
    r = c.path_req(STATFS, d)
    a, f, b, s, t = run(["stat", "-f", "-c", "%a %f %b %S %T", d]).split()
    check(r["errno"] == 0 and r["errno_str"] == "", "statfs %r" % r)
    check(r["total_bytes"] == int(b) * int(s), "statfs total %r" % r)
    # Free space moves with other writers; allow a little.
    check(abs(r["free_bytes"] - int(f) * int(s)) <= 64 << 20, "statfs free %r" % r)
    check(abs(r["avail_bytes"] - int(a) * int(s)) <= 64 << 20, "statfs avail %r" % r)
    check(r["name_len"] > 0 and r["fs_name"] != "", "statfs names %r (stat says %s)" % (r, t))
    # Extended attributes read back with getfattr.
    p = os.path.join(d, "file")
    r = c.lsetxattr(p, "user.qv", b"some value")
    if r["errno"] == -37:
        print("no user attributes here", flush=True)
        return
    check(r["errno"] == 0 and r["len"] == 0, "lsetxattr %r" % r)
    c.codec("lz4")
    r = c.lsetxattr(p, "user.qv2", b"abc" * 100, flags=1)
    check(r["errno"] == 0, "lsetxattr packed %r" % r)
    r = c.lsetxattr(p, "user.qv2", b"again", flags=1)
    check(r["errno"] != 0 and r["len"] == -1, "create-only on an existing name %r" % r)
    c.codec("none")
    r = c.lsetxattr(p, "user.qv3", b"x", flags=2)
    check(r["errno"] != 0, "replace-only on a missing name %r" % r)
    r = c.lsetxattr(p, "user.qv4", b"x", length=-5)
    check(r["errno"] == -2, "negative xattr length %r" % r)
    dump = run(["getfattr", "-d", "-m", "-", p])
    check('user.qv="some value"' in dump and 'user.qv2="' + "abc" * 100 + '"' in dump,
          "getfattr shows %r" % dump)
    # A link's own attributes: the link is not followed (user attributes on links are refused
    # by the kernel, so the file behind stays untouched).
    c.lsetxattr(os.path.join(d, "lfile"), "user.vialink", b"no")
    check("user.vialink" not in run(["getfattr", "-d", "-m", "-", p]), "lsetxattr followed a link")


# ---- handles: open variants, seek, finfo, flock, futime, pwritx ----

LOCKER = r"""
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
op = {"sh": fcntl.LOCK_SH, "ex": fcntl.LOCK_EX}[sys.argv[2]]
try:
    fcntl.lockf(fd, op | (fcntl.LOCK_NB if sys.argv[3] == "nb" else 0), 0, 0)
    print("locked", flush=True)
except OSError:
    print("busy", flush=True)
    sys.exit(0)
sys.stdin.readline()
"""


def other_lock(path, kind):
    out = subprocess.run([sys.executable, "-c", LOCKER, path, kind, "nb"], input="\n",
                         capture_output=True, text=True).stdout.strip()
    return out


def check_handles(c, d):
    p = os.path.join(d, "f")
    err, fd = c.open2(p, O_RDWR | O_CREAT, 0o640)
    check(err == 0 and fd != 0, "open2 create %d" % err)
    check(stat.S_IMODE(os.stat(p).st_mode) == 0o640 & ~0o022 or
          stat.S_IMODE(os.stat(p).st_mode) == 0o640, "open2 mode")
    r = c.fd_req(PWRITX, fd, f_i32("mode", 0x41), f_i32("len", 1000), f_i64("offset", 0))
    check(r["errno"] == 0 and r["len"] == 1000, "pwritx %r" % r)
    with open(p, "rb") as f:
        check(f.read() == b"A" * 1000, "pwritx wrote A bytes")
    # A longer write of the same fill value after a short one: every byte is the fill value.
    c.fd_req(PWRITX, fd, f_i32("mode", 0x42), f_i32("len", 10), f_i64("offset", 0))
    c.fd_req(PWRITX, fd, f_i32("mode", 0x42), f_i32("len", 1000), f_i64("offset", 0))
    with open(p, "rb") as f:
        check(f.read() == b"B" * 1000, "pwritx refills a grown buffer")
    c.fd_req(PWRITX, fd, f_i32("mode", 256), f_i32("len", 64), f_i64("offset", 0))
    with open(p, "rb") as f:
        first = f.read(64)
    c.fd_req(PWRITX, fd, f_i32("mode", 256), f_i32("len", 64), f_i64("offset", 0))
    with open(p, "rb") as f:
        check(f.read(64) != first, "random fill differs between requests")
    r = c.fd_req(PWRITX, fd, f_i32("mode", 0), f_i32("len", -1), f_i64("offset", 0))
    check(r["errno"] == -2 and r["len"] == -1, "pwritx negative len %r" % r)
    # seek origins and finfo.
    for off, origin, want in ((100, 0, 100), (10, 1, 110), (-10, 2, 990)):
        r = c.fd_req(SEEK, fd, f_i64("offset", off), f_i64("mode", origin))
        check(r["errno"] == 0 and r["offset"] == want, "seek %d %d %r" % (off, origin, r))
    r = c.fd_req(FINFO, fd)
    check(r["errno"] == 0 and r["type"] == 2 and r["len"] == 1000 and r["offset"] == 990,
          "finfo %r" % r)
    # futime with seconds only, futime2 with nanoseconds.
    r = c.fd_req(FUTIME, fd, f_i64("time_access", 1400000000), f_i64("time_write", 1300000000),
                 f_i64("time_create", 0))
    st = os.stat(p)
    check(r["errno"] == 0 and st.st_mtime_ns == 1300000000 * 10**9 and
          st.st_atime_ns == 1400000000 * 10**9, "futime %r %r" % (r, st))
    r = c.fd_req(FUTIME2, fd, f_i64("time_access", 1400000000), f_i64("time_write", 1300000000),
                 f_i64("time_create", 0), f_i32("time_access_ns", 5),
                 f_i32("time_write_ns", 999999999), f_i32("time_create_ns", 0))
    st = os.stat(p)
    check(r["errno"] == 0 and st.st_mtime_ns == 1300000000 * 10**9 + 999999999 and
          st.st_atime_ns == 1400000000 * 10**9 + 5, "futime2 %r" % r)
    # flock against record locks of another process (flock(1) takes whole-file BSD locks, which
    # the kernel keeps apart from record locks, so python's lockf is the other side).
    r = c.fd_req(FLOCK, fd, f_i32("type", 2), f_i64("offset", 0), f_i64("len", 0))
    check(r["errno"] == 0, "exclusive lock %r" % r)
    check(other_lock(p, "sh") == "busy", "another process's shared lock beside an exclusive one")
    c.fd_req(FLOCK, fd, f_i32("type", 3), f_i64("offset", 0), f_i64("len", 0))
    check(other_lock(p, "ex") == "locked", "exclusive lock after the unlock")
    r = c.fd_req(FLOCK, fd, f_i32("type", 1), f_i64("offset", 0), f_i64("len", 0))
    check(r["errno"] == 0, "shared lock %r" % r)
    check(other_lock(p, "sh") == "locked", "shared beside shared")
    check(other_lock(p, "ex") == "busy", "exclusive beside shared")
    # The unlock is the measure of a lock request that does not wait.
    w = time_bound.Stopwatch()
    c.fd_req(FLOCK, fd, f_i32("type", 3), f_i64("offset", 0), f_i64("len", 0))
    unlock_ms = w.ms()
    holder = subprocess.Popen([sys.executable, "-c", LOCKER, p, "ex", "wait"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    check(holder.stdout.readline().strip() == "locked", "holder locked")
    w.restart()
    r = c.fd_req(FLOCK, fd, f_i32("type", 0x12), f_i64("offset", 0), f_i64("len", 0))
    took = w.ms()
    check(r["errno"] != 0 and time_bound.within(took, unlock_ms),
          "no-wait lock fails at once %r (%.0f ms; an unlock took %.0f ms)" % (r, took, unlock_ms))
    holder.communicate("\n")
    r = c.fd_req(FLOCK, fd, f_i32("type", 0x12), f_i64("offset", 0), f_i64("len", 0))
    check(r["errno"] == 0, "no-wait lock once free %r" % r)
    r = c.fd_req(FSYNC, fd)
    check(r["errno"] == 0, "fsync %r" % r)
    c.close_fd(fd)
    r = c.fd_req(FINFO, fd)
    check(r["errno"] == -4 and r["errno_str"] == "Invalid handle.", "finfo of a closed fd %r" % r)
    # open2 of a missing file.
    err, fd = c.open2(os.path.join(d, "missing"), 0)
    check(err == -102 and fd == 0, "open2 of a missing file %d" % err)
    # wopen: create new, then open existing for reading.
    q = os.path.join(d, "w")
    err, fd = c.wopen(q, 0xC0000000, 1)
    check(err == 0 and os.path.exists(q), "wopen create new %d" % err)
    c.close_fd(fd)
    err, fd = c.wopen(q, 0xC0000000, 1)
    check(err != 0 and fd == 0, "wopen create new of an existing file %d" % err)
    err, fd = c.wopen(q, 0x80000000, 3)
    check(err == 0, "wopen open existing %d" % err)
    c.close_fd(fd)
    # A block-device handle over an image file.
    img = os.path.join(d, "disk.img")
    with open(img, "wb") as f:
        f.truncate(1 << 20)
    r = c.request(OPEN, [f_str("path", img), f_i64("mode", PF_RW | PF_BDEV)])
    if r["errno"] == 0:
        bfd = r["fd"]
        r = c.fd_req(FINFO, bfd)
        check(r["errno"] == 0 and r["len"] == 1 << 20 and r["sector_bytes"] > 0,
              "finfo of a block device %r" % r)
        r = c.fd_req(SEEK, bfd, f_i64("offset", 4096), f_i64("mode", 0))
        check(r["errno"] == 0 and r["offset"] == 4096, "block seek %r" % r)
        r = c.fd_req(SEEK, bfd, f_i64("offset", 0), f_i64("mode", 2))
        check(r["errno"] == -2 and "Unsupported bd_seek mode=2" in r["errno_str"],
              "block seek from the end %r" % r)
        for code, more in ((FLOCK, [f_i32("type", 2), f_i64("offset", 0), f_i64("len", 0)]),
                           (FUTIME, [f_i64("time_access", 1), f_i64("time_write", 1),
                                     f_i64("time_create", 0)]),
                           (FSTAT2, [])):
            r = c.fd_req(code, bfd, *more)
            check(r["errno"] == -37, "block device request %d %r" % (code, r))
        c.close_fd(bfd)
    else:
        check(False, "block open %r" % r)


# ---- listing ----

def make_big_dir(top, n):
    os.mkdir(top)
    rnd = random.Random(7)
    names = set()
    for i in range(n):
        kind = i % 10
        if kind == 0:
            name = "long%05d_" % i + "n" * rnd.randint(100, 240)
        elif kind == 1:
            name = "tab\t%05d\tx" % i
        elif kind == 2:
            name = "nl\n%05d\nx" % i
        elif kind == 3:
            name = "ln%05d" % i
            os.symlink("t" * rnd.randint(3000, 4000) + "\tend%d" % i, os.path.join(top, name))
            names.add(name)
            continue
        elif kind == 4:
            name = "d%05d" % i
            os.mkdir(os.path.join(top, name))
            names.add(name)
            continue
        else:
            name = "f%05d.%s" % (i, "txt" if kind % 2 else "bin")
        with open(os.path.join(top, name), "wb") as f:
            f.write(b"z" * (i % 50))
        names.add(name)
    return names


def check_listing(c, d):
    top = os.path.join(d, "big")
    make_big_dir(top, 10000)
    want = {e.name for e in os.scandir(top)}
    links = {e.name: os.readlink(e.path) for e in os.scandir(top) if e.is_symlink()}
    # The smallest pages hold one line with the longest link target (about 4,100 bytes).
    for long_form, length, codec, pattern in ((True, 4400, "none", ""),
                                              (True, 1 << 20, "none", ""),
                                              (False, 100000, "none", ""),
                                              (False, 1 << 16, "lz4", "f0*|f1*|f2*")):
        c.codec(codec)
        err, entries = c.listing(top, long_form, length, pattern=pattern)
        if pattern:
            want_here = {n for n in want if n[:2] in ("f0", "f1", "f2")}
        else:
            want_here = want
        check(err == 0, "listing %d %d" % (long_form, err))
        got = [e[1].decode("utf-8", "surrogateescape") for e in entries
               if e[1] not in (b".", b"..")]
        check(len(got) == len(set(got)), "every name once (len %d, %d lines)" % (length, len(got)))
        check(set(got) == want_here, "names as os.scandir (len %d: %d missing, %d extra)" % (
            length, len(want_here - set(got)), len(set(got) - want_here)))
        for t, name, target, fields in entries:
            n = name.decode("utf-8", "surrogateescape")
            if n in links:
                check(t & 0x100 and target.decode() == links[n], "link %s" % n[:20])
        check(all(len(e[3]) == (17 if long_form else 8) for e in entries), "field counts")
    # The line of a link to a directory: 0x101, the link's own size, the target.
    sub = os.path.join(d, "small")
    os.mkdir(sub)
    os.mkdir(os.path.join(sub, "real"))
    os.symlink("real", os.path.join(sub, "toreal"))
    err, entries = c.listing(sub, True, 4096)
    row = [e for e in entries if e[1] == b"toreal"]
    check(len(row) == 1 and row[0][0] & 0x1ff == 0x101 and row[0][2] == b"real" and
          row[0][3][7] == len("real"), "link to a directory %r" % row)
    # A page that cannot hold even the next line is refused; the line stays for the next request.
    def first_name(fd, length):
        r = c.fd_req(READDIR2, fd, f_i32("len", length))
        page = c.unpack(r["data"], r["len"])
        return r["errno"], parse_lines(page[:-1], 17)[0][1] if r["errno"] == 0 else None

    fds = [c.request(OPENDIR2, [f_str("path", top), f_str("pattern", "ln*"),
                                f_i32("flag", 0)])["fd"] for _ in range(2)]
    err, _ = first_name(fds[0], 200)
    check(err == -2, "a page too small for a long line: %d" % err)
    check(first_name(fds[0], 8192) == first_name(fds[1], 8192), "the carried entry comes next")
    r = c.fd_req(READDIR2, fds[0], f_i32("len", -1))
    check(r["errno"] == -2, "negative len %r" % r["errno"])
    for fd in fds:
        c.fd_req(CLOSEDIR, fd)
    # Small pages of short lines: one entry per page below 640 bytes.
    r = c.request(OPENDIR, [f_str("path", sub), f_str("pattern", "")])
    r = c.fd_req(READDIR, r["fd"], f_i32("len", 300))
    check(r["errno"] == 0 and c.unpack(r["data"], r["len"]).count(b"\n") == 1,
          "one line per page below 640 bytes")
    # Pattern and flags: only directories.
    err, entries = c.listing(top, True, 1 << 16, pattern="d0*|f0001*", flag=0x200)
    names = {e[1] for e in entries}
    check(err == 0 and all(n.startswith(b"d0") for n in names) and len(names) == 1000,
          "directories matching the pattern: %d" % len(names))
    # After the end marker the end marker alone.
    r = c.request(OPENDIR, [f_str("path", sub), f_str("pattern", "")])
    fd = r["fd"]
    for _ in range(3):
        r = c.fd_req(READDIR, fd, f_i32("len", 1 << 16))
    check(r["errno"] == 0 and r["len"] == 2 and c.unpack(r["data"], 2) == b"\n\0",
          "end marker alone %r" % r)
    c.fd_req(CLOSEDIR, fd)


# ---- ioctl sub-commands ----

def check_ioctl(c, d):
    j = lambda *p: os.path.join(d, *p)  # noqa: E731
    with open(j("a"), "w") as f:
        f.write("aaa")
    with open(j("b"), "w") as f:
        f.write("bbb")
    os.makedirs(j("tree", "x", "y"))
    with open(j("tree", "x", "f"), "w") as f:
        f.write("f")

    def mode_of(p):
        return stat.S_IMODE(os.lstat(p).st_mode)

    rows = [
        ("mkdir", 10013, j("m1"), 0, lambda: os.path.isdir(j("m1")) and mode_of(j("m1")) == 0o755),
        ("mkdir existing", 10013, j("m1"), 0, lambda: True),
        ("mkdir on a file", 10013, j("a"), -38, lambda: os.path.isfile(j("a"))),
        ("mkdir2", 10020, j("m2") + "\t%d" % 0o700, 0, lambda: mode_of(j("m2")) == 0o700),
        ("mkdirs", 10042, j("m3", "p", "q"), 0, lambda: os.path.isdir(j("m3", "p", "q"))),
        ("touch", 10012, j("t1"), 0, lambda: os.path.getsize(j("t1")) == 0),
        ("touch a directory", 10012, j("m1"), -38, lambda: os.path.isdir(j("m1"))),
        ("rename without replace onto a", 10016, j("b") + "\t" + j("a") + "\t0", "!0",
         lambda: open(j("a")).read() == "aaa" and open(j("b")).read() == "bbb"),
        ("rename with replace", 10016, j("b") + "\t" + j("a") + "\t1", 0,
         lambda: open(j("a")).read() == "bbb" and not os.path.exists(j("b"))),
        ("rename to a new name", 10016, j("a") + "\t" + j("c") + "\t0", 0,
         lambda: open(j("c")).read() == "bbb"),
        ("link", 10023, j("hl") + "\t" + j("c"), 0,
         lambda: os.stat(j("hl")).st_ino == os.stat(j("c")).st_ino),
        ("symlink", 10024, j("sl") + "\tc", 0, lambda: os.readlink(j("sl")) == "c"),
        ("chmod", 10025, j("c") + "\t%d" % 0o600, 0, lambda: mode_of(j("c")) == 0o600),
        ("chmod through a link", 10025, j("sl") + "\t%d" % 0o640, 0,
         lambda: mode_of(j("c")) == 0o640),
        ("chown", 10027, j("c") + "\t1234\t4321", 0,
         lambda: (os.stat(j("c")).st_uid, os.stat(j("c")).st_gid) == (1234, 4321)),
        ("lchown", 10028, j("sl") + "\t77\t88", 0,
         lambda: (os.lstat(j("sl")).st_uid, os.stat(j("c")).st_uid) == (77, 1234)),
        ("utime", 10029, j("c") + "\t1000000000\t1100000000\t0\t5\t6\t0", 0,
         lambda: (os.stat(j("c")).st_atime_ns, os.stat(j("c")).st_mtime_ns) ==
         (1000000000 * 10**9 + 5, 1100000000 * 10**9 + 6)),
        ("lutime", 10030, j("sl") + "\t1200000000\t1200000000\t0\t0\t0\t0", 0,
         lambda: os.lstat(j("sl")).st_mtime == 1200000000 and
         os.stat(j("c")).st_mtime_ns == 1100000000 * 10**9 + 6),
        ("truncate", 10035, j("c") + "\t10", 0, lambda: os.path.getsize(j("c")) == 10),
        ("access exists", 10019, j("c") + "\t0", 0, lambda: True),
        ("access missing", 10019, j("zz") + "\t0", -102, lambda: True),
        ("mkfifo", 10022, j("ff") + "\t%d" % 0o600, 0, lambda: stat.S_ISFIFO(os.lstat(j("ff")).st_mode)),
        ("mknod", 10021, j("nod") + "\t%d\t%d" % (stat.S_IFCHR | 0o600, os.makedev(1, 3)), 0,
         lambda: stat.S_ISCHR(os.lstat(j("nod")).st_mode) and
         os.lstat(j("nod")).st_rdev == os.makedev(1, 3)),
        ("remove2 with force on a tree", 10037, j("tree") + "\t1", "!0",
         lambda: os.path.isfile(j("tree", "x", "f"))),
        ("rmdir2 with force on a tree", 10036, j("tree") + "\t1", "!0",
         lambda: os.path.isdir(j("tree", "x", "y"))),
        ("rmdir", 10014, j("tree", "x", "y"), 0, lambda: not os.path.exists(j("tree", "x", "y"))),
        ("remove a file", 10015, j("hl"), 0, lambda: not os.path.exists(j("hl"))),
        ("remove a link", 10015, j("sl"), 0,
         lambda: not os.path.lexists(j("sl")) and os.path.exists(j("c"))),
        ("remove2", 10037, j("t1") + "\t1", 0, lambda: not os.path.exists(j("t1"))),
        ("rmdir2", 10036, j("m2") + "\t0", 0, lambda: not os.path.exists(j("m2"))),
        ("set_attrib", 10018, j("c") + "\t32", 0, lambda: True),
        ("missing tab", 10025, j("c"), -2, lambda: mode_of(j("c")) == 0o640),
        ("rename missing second tab", 10016, j("c") + "\t" + j("e"), -2,
         lambda: os.path.exists(j("c")) and not os.path.exists(j("e"))),
        ("unknown sub-command", 10017, "", -37, lambda: True),
        ("not implemented", 10038, "", -12, lambda: True),
        ("bundle sharing with an id of no context", 10202, "12345\trsync", -2, lambda: True),
        ("create a directory with attributes", 10040,
         "\t".join([j("cd"), "", "1", "1ed", "0", "0", "5f5e1000", "5f5e1000", "0", "0"]), 0,
         lambda: os.path.isdir(j("cd")) and mode_of(j("cd")) == 0o755 and
         os.stat(j("cd")).st_mtime == 0x5f5e1000),
        ("create a link with attributes", 10040,
         "\t".join([j("cl"), "tab\\there", "258", "1ff", "0", "0", "0", "0", "0", "0"]), 0,
         lambda: os.readlink(j("cl")) == "tab\there"),
    ]
    for name, cmd, text, want, after in rows:
        err, msg = c.ioctl(cmd, text)
        ok = err != 0 if want == "!0" else err == want
        check(ok, "ioctl %s (%d): errno %d [%s], wanted %s" % (name, cmd, err, msg, want))
        check(after(), "ioctl %s (%d): file system after" % (name, cmd))
    err, msg = c.ioctl(10017, "")
    check(msg == "unsupported commands, please upgrade qvsd to the latest version", msg)
    # 10104 then close: the file is gone.
    err, fd = c.open(j("c"), PF_RW)
    check(c.ioctl(10104, "1", fd)[0] == 0, "close_del")
    c.close_fd(fd)
    check(not os.path.exists(j("c")), "delete on close")
    # fchmod / fchown / set_fstat on a handle.
    with open(j("h"), "w") as f:
        f.write("h")
    err, fd = c.open(j("h"), PF_RW)
    check(c.ioctl(10102, "%d" % 0o604, fd)[0] == 0 and mode_of(j("h")) == 0o604, "fchmod")
    check(c.ioctl(10103, "55\t66", fd)[0] == 0 and os.stat(j("h")).st_uid == 55, "fchown")
    check(c.ioctl(10039, "2\t1a4\t0\t0\t3b9aca00\t3b9aca00\t11\t22", fd)[0] == 0 and
          mode_of(j("h")) == 0o644 and os.stat(j("h")).st_mtime == 1000000000 and
          os.stat(j("h")).st_gid == 22, "set_fstat")
    check(c.ioctl(10100, "5000", fd)[0] == 0, "read time-out")
    check(c.ioctl(10102, "%d" % 0o600, 12345)[0] == -4, "fchmod of a bad handle")
    check(c.ioctl(10043, "2\t180\t0\t0\t3b9aca00\t3b9aca00\t0\t0", fd)[0] == 0 and
          mode_of(j("h")) == 0o600, "set attributes and close")
    check(c.close_fd(fd)[0] == -4, "the handle was closed")
    # chdir changes only this connection's relative paths.
    os.mkdir(j("wd"))
    with open(j("wd", "rel"), "w") as f:
        f.write("r")
    check(c.ioctl(10011, j("wd"))[0] == 0, "chdir")
    r = c.path_req(STAT, "rel")
    check(r["errno"] == 0 and r["len"] == 1, "relative stat after chdir %r" % r)
    check(c.ioctl(10010, "", 0)[0] != 0, "working directory in a 1-byte buffer")
    return c


def check_ioctl_other(host, port, tls, user, password, d, pid):
    """A second connection starts in the daemon's own working directory (that of process pid):
    its relative paths do not move with the first's chdir."""
    c2 = Conn(host, port, tls, user, password)
    r = c2.path_req(STAT, "rel")
    check(r["errno"] != 0, "another connection's relative path stayed %r" % r)
    wd = os.readlink("/proc/%d/cwd" % pid)
    names = [n for n in sorted(os.listdir(wd)) if os.path.isfile(os.path.join(wd, n))][:3]
    check(names != [], "files in the daemon's directory %s" % wd)
    for name in names:
        r = c2.path_req(STAT2, name)
        st = os.stat(os.path.join(wd, name))
        check(r["errno"] == 0 and (r["st_ino"], r["st_dev"]) == (st.st_ino, st.st_dev),
              "%s relative to the daemon's directory %s: %r" % (name, wd, r))
    c2.close()
    # Shell mode: the connection becomes a shell session (an account that does not exist ends
    # the shell with 127), then the connection ends.
    c3 = Conn(host, port, tls, user, password)
    text = b"no_such_user_qv\t\tsh\t/\t0\t\0"
    c3.send(qvp_peer.frame(IOCTL, qvp_peer.message([f_i64("fd", 0), f_i32("cmd", 10201),
                                                     f_i32("len", len(text)),
                                                     f_bin("data", text)])))
    got = c3._read(8) + c3._read(8)
    check(got == b"\x01\x03\0\0\0OK\0" + b"\x02\x03\0\0\x007f\0", "shell status %r" % got)
    check(c3._read(1) is None, "the connection ends after the shell's exit")
    c3.close()


# ---- requests of every kind of log line, found and not found (file-access tracing on) ----

def check_traced(c, d):
    """Requests and sub-commands of every kind of log line, each once with a path that exists
    and once with one that does not; the test reads their elapsed times from the log."""
    j = lambda *p: os.path.join(d, *p)  # noqa: E731
    with open(j("f"), "wb") as f:
        f.write(b"data")
    missing = j("missing")

    def x2(cmd, text, olen=4096, fd=0):
        data = text.encode() + b"\0"
        r = c.request(8, [f_i64("fd", fd), f_i32("cmd", cmd), f_bin("data", data),
                          f_i32("olen", olen)])
        return r["errno"]

    for p in (j("f"), missing):
        for code in (STAT, STAT2, LSTAT2, STATFS):
            c.path_req(code, p)
        err, fd = c.open(p, PF_RO)
        if err == 0:
            c.fd_req(FSTAT2, fd)
            ufd = fd & ((1 << 64) - 1)
            x2(10103, "%x\t%d\t4096\t0\t" % (ufd, 0x10))
            x2(10104, "0\t4")
            c.close_fd(fd)
        err, fd = c.open2(p, 0)
        if err == 0:
            c.close_fd(fd)
        c.request(OPENDIR, [f_str("path", p), f_str("pattern", "")])
        c.ioctl(10019, p + "\t0")
        c.ioctl(10014, p)
        for cmd in (10001, 10002, 10003, 10010):
            x2(cmd, p)
        x2(10007, d + "\t" + p)
        x2(10008, d + "\t" + p)
    r = c.request(OPENDIR, [f_str("path", d), f_str("pattern", "")])
    c.fd_req(READDIR, r["fd"], f_i32("len", 4096))
    c.fd_req(CLOSEDIR, r["fd"])
    c.request(LSBLK, [])


# ---- write matrix: every write-capable request refused, the tree unchanged ----

def check_writes(c, d):
    j = lambda *p: os.path.join(d, *p)  # noqa: E731
    ro_fd = c.open(j("f"), PF_RO)[1]
    check(ro_fd != 0, "the read-only open works")
    before = tree_state(d)
    attrs = "2\t1ed\t0\t0\t3b9aca00\t3b9aca00\t0\t0"
    tries = [
        ("open rw", lambda: c.open(j("f"), PF_RW)[0]),
        ("open create", lambda: c.open(j("new"), PF_RW | PF_CREAT)[0]),
        ("open trunc", lambda: c.open(j("f"), PF_RO | PF_TRUNC)[0]),
        ("open2 write", lambda: c.open2(j("f"), O_WRONLY)[0]),
        ("open2 create", lambda: c.open2(j("new"), O_CREAT)[0]),
        ("open2 trunc", lambda: c.open2(j("f"), O_TRUNC)[0]),
        ("open2 append", lambda: c.open2(j("f"), O_APPEND)[0]),
        ("wopen generic write", lambda: c.wopen(j("f"), 0x40000000, 3)[0]),
        ("wopen create always", lambda: c.wopen(j("new"), 0x80000000, 2)[0]),
        ("wopen open always", lambda: c.wopen(j("new"), 0x80000000, 4)[0]),
        ("wopen truncate", lambda: c.wopen(j("f"), 0x80000000, 5)[0]),
        ("wopen delete on close", lambda: c.wopen(j("f"), 0x80000000, 3, 0x04000000)[0]),
        ("write", lambda: c.write(ro_fd, b"zz")[0]),
        ("pwrite", lambda: c.write(ro_fd, b"zz", 0)[0]),
        ("pwritx", lambda: c.fd_req(PWRITX, ro_fd, f_i32("mode", 0), f_i32("len", 10),
                                    f_i64("offset", 0))["errno"]),
        ("ftruncate", lambda: c.fd_req(FTRUNCATE, ro_fd, f_i64("len", 0))["errno"]),
        ("fsync", lambda: c.fd_req(FSYNC, ro_fd)["errno"]),
        ("futime", lambda: c.fd_req(FUTIME, ro_fd, f_i64("time_access", 1),
                                    f_i64("time_write", 1), f_i64("time_create", 0))["errno"]),
        ("futime2", lambda: c.fd_req(FUTIME2, ro_fd, f_i64("time_access", 1),
                                     f_i64("time_write", 1), f_i64("time_create", 0),
                                     f_i32("time_access_ns", 0), f_i32("time_write_ns", 0),
                                     f_i32("time_create_ns", 0))["errno"]),
        ("lsetxattr", lambda: c.lsetxattr(j("f"), "user.x", b"v")["errno"]),
    ]
    for cmd, text in ((10012, j("new")), (10013, j("nd")), (10014, j("dir")), (10015, j("f")),
                      (10016, j("f") + "\t" + j("g") + "\t1"), (10018, j("f") + "\t1"),
                      (10020, j("nd") + "\t448"), (10021, j("nn") + "\t4480\t0"),
                      (10022, j("nf") + "\t384"), (10023, j("nl") + "\t" + j("f")),
                      (10024, j("ns") + "\tf"), (10025, j("f") + "\t511"),
                      (10026, j("f") + "\t511"), (10027, j("f") + "\t1\t1"),
                      (10028, j("f") + "\t1\t1"),
                      (10029, j("f") + "\t1\t1\t0\t0\t0\t0"), (10030, j("f") + "\t1\t1\t0\t0\t0\t0"),
                      (10035, j("f") + "\t0"), (10036, j("dir") + "\t1"),
                      (10037, j("f") + "\t1"), (10042, j("nd", "x")),
                      (10040, "\t".join([j("nc"), "", "2", "1a4", "0", "0", "0", "0", "0", "0"])),
                      (10041, "\t".join([j("nc"), "", "2", "1a4", "0", "0", "0", "0", "0", "0"]))):
        tries.append(("ioctl %d" % cmd, lambda cmd=cmd, text=text: c.ioctl(cmd, text)[0]))
    for cmd, text in ((10039, attrs), (10043, attrs), (10101, j("g") + "\t1"), (10102, "511"),
                      (10103, "1\t1"), (10104, "1")):
        tries.append(("ioctl %d on a handle" % cmd,
                      lambda cmd=cmd, text=text: c.ioctl(cmd, text, ro_fd)[0]))
    for name, call in tries:
        err = call()
        check(err == -113, "%s: errno %d, not -113" % (name, err))
    c.close_fd(ro_fd)
    after = tree_state(d)
    check(before == after, "the tree changed:\n%s\n----\n%s" % (before, after))


# ---- path rules: a user allowed only DIR/data/ ----

def check_rules(c, d):
    data = os.path.join(d, "data")
    j = lambda *p: os.path.join(data, *p)  # noqa: E731
    with open(j("in.txt"), "w") as f:
        f.write("in")
    os.symlink("/etc", j("planted"))  # made by someone else: the user must not pass it
    os.mkdir(os.path.join(d, "out"))
    with open(os.path.join(d, "out", "secret"), "w") as f:
        f.write("S")
    before_out = tree_state(os.path.join(d, "out"))
    rows = [
        ("absolute link target out", lambda: c.ioctl(10024, j("l1") + "\t/etc")[0], -10,
         lambda: not os.path.lexists(j("l1"))),
        ("relative link target out", lambda: c.ioctl(10024, j("l2") + "\t../out")[0], -10,
         lambda: not os.path.lexists(j("l2"))),
        ("relative link target out through a subdirectory",
         lambda: c.ioctl(10024, j("l3") + "\t../../etc/passwd")[0], -10,
         lambda: not os.path.lexists(j("l3"))),
        ("relative link target inside", lambda: c.ioctl(10024, j("l4") + "\tin.txt")[0], 0,
         lambda: os.readlink(j("l4")) == "in.txt"),
        ("link made outside", lambda: c.ioctl(10024, os.path.join(d, "out", "l") + "\tx")[0],
         -10, lambda: not os.path.lexists(os.path.join(d, "out", "l"))),
        ("a character device", lambda: c.ioctl(10021, j("n1") + "\t%d\t%d" % (
            stat.S_IFCHR | 0o666, os.makedev(1, 3)))[0], -10, lambda: not os.path.lexists(j("n1"))),
        ("a block device", lambda: c.ioctl(10021, j("n2") + "\t%d\t%d" % (
            stat.S_IFBLK | 0o666, os.makedev(7, 0)))[0], -10, lambda: not os.path.lexists(j("n2"))),
        ("a FIFO by mknod", lambda: c.ioctl(10021, j("n3") + "\t%d\t0" % (stat.S_IFIFO | 0o600))[0],
         0, lambda: stat.S_ISFIFO(os.lstat(j("n3")).st_mode)),
        ("setuid by chmod", lambda: c.ioctl(10025, j("in.txt") + "\t%d" % 0o4755)[0], 0,
         lambda: stat.S_IMODE(os.stat(j("in.txt")).st_mode) == 0o755),
        ("setgid by mkdir2", lambda: c.ioctl(10020, j("sg") + "\t%d" % 0o2755)[0], 0,
         lambda: stat.S_IMODE(os.stat(j("sg")).st_mode) == 0o755),
        ("owner root", lambda: c.ioctl(10027, j("in.txt") + "\t0\t100")[0], -10,
         lambda: os.stat(j("in.txt")).st_gid != 100),
        ("owner other", lambda: c.ioctl(10027, j("in.txt") + "\t100\t100")[0], 0,
         lambda: os.stat(j("in.txt")).st_uid == 100),
        ("chmod through the planted link", lambda: c.ioctl(10025, j("planted", "passwd") +
                                                           "\t511")[0], -10,
         lambda: stat.S_IMODE(os.stat("/etc/passwd").st_mode) != 0o777),
        ("stat through the planted link", lambda: c.path_req(STAT, j("planted", "passwd"))["errno"],
         -10, lambda: True),
        ("lstat of the planted link itself", lambda: c.path_req(LSTAT2, j("planted"))["errno"],
         0, lambda: True),
        ("statfs outside", lambda: c.path_req(STATFS, "/etc")["errno"], -10, lambda: True),
        ("opendir through the planted link",
         lambda: c.request(OPENDIR, [f_str("path", j("planted")), f_str("pattern", "")])["errno"],
         -10, lambda: True),
        ("hard link of a file outside", lambda: c.ioctl(10023, j("hl") + "\t" +
                                                        os.path.join(d, "out", "secret"))[0],
         -10, lambda: not os.path.lexists(j("hl"))),
        ("hard link through the planted link", lambda: c.ioctl(10023, j("hl2") + "\t" +
                                                               j("planted", "passwd"))[0],
         -10, lambda: not os.path.lexists(j("hl2"))),
        ("rename out", lambda: c.ioctl(10016, j("in.txt") + "\t" +
                                       os.path.join(d, "out", "moved") + "\t1")[0], -10,
         lambda: os.path.exists(j("in.txt"))),
        ("rename through the planted link", lambda: c.ioctl(10016, j("in.txt") + "\t" +
                                                            j("planted", "moved") + "\t1")[0],
         -10, lambda: os.path.exists(j("in.txt"))),
        ("touch through the planted link", lambda: c.ioctl(10012, j("planted", "qv_touch"))[0],
         -10, lambda: not os.path.exists("/etc/qv_touch")),
        ("mkdirs inside", lambda: c.ioctl(10042, j("a", "b", "c"))[0], 0,
         lambda: os.path.isdir(j("a", "b", "c"))),
        ("mkdirs outside", lambda: c.ioctl(10042, os.path.join(d, "out", "m", "n"))[0], -10,
         lambda: not os.path.exists(os.path.join(d, "out", "m"))),
        ("user attribute", lambda: c.lsetxattr(j("in.txt"), "user.ok", b"1")["errno"], "0|-37",
         lambda: True),
        ("trusted attribute", lambda: c.lsetxattr(j("in.txt"), "trusted.no", b"1")["errno"], -10,
         lambda: True),
        ("security attribute", lambda: c.lsetxattr(j("in.txt"), "security.capability",
                                                   b"1")["errno"], -10, lambda: True),
        ("open2 setuid creation mode", lambda: c.open2(j("su"), O_CREAT | O_WRONLY, 0o4755)[0], 0,
         lambda: stat.S_IMODE(os.stat(j("su")).st_mode) & 0o6000 == 0),
        ("open2 outside", lambda: c.open2(os.path.join(d, "out", "secret"), 0)[0], -10,
         lambda: True),
        ("wopen create through the planted link",
         lambda: c.wopen(j("planted", "qv_w"), 0xC0000000, 2)[0], -10,
         lambda: not os.path.exists("/etc/qv_w")),
        ("chdir outside", lambda: c.ioctl(10011, "/etc")[0], -10, lambda: True),
        ("re-create a link out with attributes", lambda: c.ioctl(10040, "\t".join(
            [j("cl"), "/etc", "258", "1ff", "0", "0", "0", "0", "1", "1"]))[0], -10,
         lambda: not os.path.lexists(j("cl"))),
        ("re-create a plain file with attributes", lambda: c.ioctl(10040, "\t".join(
            [j("cf"), "", "2", "1a0", "0", "0", "5f5e1000", "0", "1", "1"]))[0], 0,
         lambda: os.path.lexists(j("cf")) and stat.S_ISREG(os.lstat(j("cf")).st_mode) and
         stat.S_IMODE(os.lstat(j("cf")).st_mode) == 0o640 and
         os.lstat(j("cf")).st_mtime == 0x5f5e1000),
        ("re-create a file over an own file", lambda: c.ioctl(10040, "\t".join(
            [j("in.txt"), "", "2", "1a4", "0", "0", "0", "0", "1", "1"]))[0], 0,
         lambda: os.path.getsize(j("in.txt")) == 0),
        ("re-create a directory with attributes", lambda: c.ioctl(10040, "\t".join(
            [j("cd"), "", "1", "1e8", "0", "0", "0", "0", "1", "1"]))[0], 0,
         lambda: os.path.isdir(j("cd")) and stat.S_IMODE(os.stat(j("cd")).st_mode) == 0o750),
        ("re-create a link inside with attributes", lambda: c.ioctl(10040, "\t".join(
            [j("cli"), "in.txt", "258", "1ff", "0", "0", "0", "0", "1", "1"]))[0], 0,
         lambda: os.path.islink(j("cli")) and os.readlink(j("cli")) == "in.txt"),
        ("re-create a file outside", lambda: c.ioctl(10040, "\t".join(
            [os.path.join(d, "out", "cf"), "", "2", "1a4", "0", "0", "0", "0", "1", "1"]))[0],
         -10, lambda: not os.path.lexists(os.path.join(d, "out", "cf"))),
        ("re-create a file through the planted link", lambda: c.ioctl(10040, "\t".join(
            [j("planted", "qv_cf"), "", "2", "1a4", "0", "0", "0", "0", "1", "1"]))[0], -10,
         lambda: not os.path.exists("/etc/qv_cf")),
        ("re-create a file with a relative way out", lambda: c.ioctl(10040, "\t".join(
            [j("..", "out", "cf2"), "", "2", "1a4", "0", "0", "0", "0", "1", "1"]))[0], -10,
         lambda: not os.path.lexists(os.path.join(d, "out", "cf2"))),
        ("update", lambda: c.ioctl(10200, "")[0], -10, lambda: True),
        ("remove the planted link itself", lambda: c.ioctl(10015, j("planted"))[0], 0,
         lambda: not os.path.lexists(j("planted")) and os.path.isdir("/etc")),
    ]
    for name, call, want, after in rows:
        err = call()
        ok = str(err) in want.split("|") if isinstance(want, str) else err == want
        check(ok, "%s: errno %d, wanted %s" % (name, err, want))
        check(after(), "%s: file system after" % name)
    check(before_out == tree_state(os.path.join(d, "out")), "the outside changed")
    # A handle's delete-on-close removes the file inside only.
    err, fd = c.open2(j("gone"), O_CREAT | O_WRONLY)
    check(c.ioctl(10104, "1", fd)[0] == 0, "close_del by a user with rules")
    c.close_fd(fd)
    check(not os.path.exists(j("gone")), "deleted on close")


def check_update(c, d, host, port, tls, user, password):
    """Two updates in a row start one script (the stub in the executable's directory counts its
    runs); a second connection's request meanwhile only logs."""
    err1 = c.ioctl(10200, "")[0]
    err2 = c.ioctl(10200, "force")[0]
    check(err1 == 0 and err2 == 0, "update replies %d %d" % (err1, err2))
    count = os.path.join(d, "runs")
    time_bound.wait_until(lambda: os.path.exists(count) and open(count).read().count("end") >= 1)
    time.sleep(0.3)  # a second run, were there one, would have started by now
    text = open(count).read() if os.path.exists(count) else ""
    check(text.count("start") == 1 and text.count("end") == 1, "script runs %r" % text)
    check("-f" not in text, "the first request's form ran %r" % text)


def main(argv):
    tls = "--tls" in argv
    args = [a for a in argv[1:] if a != "--tls"]
    host, port, user, password, d, what = args[0], int(args[1]), args[2], args[3], args[4], args[5]
    c = Conn(host, port, tls, user, password)
    if what == "stat":
        check_stat(c, d)
    elif what == "handles":
        check_handles(c, d)
    elif what == "listing":
        check_listing(c, d)
    elif what == "ioctl":
        check_ioctl(c, d)
        check_ioctl_other(host, port, tls, user, password, d, int(args[6]))
    elif what == "writes":
        check_writes(c, d)
    elif what == "traced":
        check_traced(c, d)
    elif what == "rules":
        check_rules(c, d)
    elif what == "update":
        check_update(c, d, host, port, tls, user, password)
    else:
        raise SystemExit("unknown check " + what)
    c.close()
    print("checks done, %d failed" % len(FAILS), flush=True)
    return 1 if FAILS else 0


if __name__ == "__main__":
    run_main(main)
