#!/usr/bin/env python3
"""Extended attributes and reply bytes of a running qvsd as an attacker meets them, spoken
through the independent peer (tests/tools/qvp_peer.py) with getfattr as the oracle:
    qvsd_xattr_check.py HOST PORT [--tls] USER PASSWORD RULED RULED_PASSWORD DIR MODE
RULED may reach DIR/data/ only (with the write right); USER is the main user.
MODE "names": every route to an attribute (set, create, remove, read and list, by request,
stream and job) tried by RULED with a name of each namespace; only "user." names are reached,
and what the file holds afterwards is read back with getfattr (as root, every namespace).
MODE "close_del": RULED and USER each set delete-on-close on an attribute stream and close it:
the attribute goes, the file and its other attributes stay.
MODE "replies": the main user reads a 0600 file of known bytes on one connection; RULED, on
another, asks for hash results and block digests at output lengths from 16 bytes to 64 KiB:
its replies carry the bytes the request produced and nothing else.
Prints one line per check and exits non-zero at the first failure."""
import base64
import os
import stat
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import qvsd_check  # noqa: E402
from qvp_peer import f_bin, f_i32, f_str  # noqa: E402
from qvsd_check import check, esc, run_main  # noqa: E402

LSETXATTR = 9
PF_RO, PF_WO, PF_CREAT, PF_ZZ = 0x1, 0x2, 0x8, 0x80000
MFILE_OPEN, MFILE_RESULTS = 10130, 10132
MFILE_CMD = {1: 10133, 2: 10134, 3: 10135, 4: 10136, 8: 10140}
RDIR_OPEN, RDIR_READ = 10120, 10123
RDIR_STYLE2, RDIR_XATTR, RDIR_HASH = 0x200, 0x2, 0x10
DENIED = -10

# The names tried, and the values root gives the file before each try. The capability value is
# cap_net_bind_service, permitted only; the access list grants user 65534 read.
CAP_ROOT = struct.pack("<IIIII", 0x02000000, 1 << 10, 0, 0, 0)
ACL_ROOT = struct.pack("<I", 2) + b"".join(struct.pack("<HHI", t, p, i) for t, p, i in (
    (0x01, 6, 0xFFFFFFFF), (0x02, 4, 65534), (0x04, 4, 0xFFFFFFFF), (0x10, 4, 0xFFFFFFFF),
    (0x20, 4, 0xFFFFFFFF)))
PRESET = {
    "security.capability": CAP_ROOT,
    "trusted.x": b"root-set",
    "system.posix_acl_access": ACL_ROOT,
    "user.ok": b"old",
}
# What the attacker writes: cap_setuid with the effective bit, an access list that gives user
# 65534 everything.
ATTACK = {
    "security.capability": struct.pack("<IIIII", 0x02000001, 1 << 7, 0, 0, 0),
    "trusted.x": b"attacker",
    "system.posix_acl_access": struct.pack("<I", 2) + b"".join(
        struct.pack("<HHI", t, p, i) for t, p, i in (
            (0x01, 6, 0xFFFFFFFF), (0x02, 7, 65534), (0x04, 4, 0xFFFFFFFF),
            (0x10, 7, 0xFFFFFFFF), (0x20, 4, 0xFFFFFFFF))),
    "user.ok": b"new value",
}
NAMES = list(PRESET)
TOOL_HOME = tempfile.mkdtemp(prefix="qv_xattr_home.")


def getfattr(path):
    """Every attribute of path (not followed) as getfattr shows it: name -> value bytes."""
    out = subprocess.run(["getfattr", "--absolute-names", "-d", "-m", "-", "-e", "hex", path],
                         check=True, capture_output=True, text=True,
                         env={"PATH": "/usr/bin:/bin", "LC_ALL": "C", "HOME": TOOL_HOME}).stdout
    got = {}
    for line in out.splitlines():
        if not line or line.startswith("#"):
            continue
        name, _, value = line.partition("=")
        got[name] = bytes.fromhex(value[2:]) if value.startswith("0x") else b""
    return got


def zz(path, name):
    """The double-NUL name of one attribute of path: path, NUL, "X", NUL, name."""
    return os.fsencode(path) + b"\0X\0" + name.encode()


class Conn(qvsd_check.Conn):
    def __init__(self, host, port, tls, user, password):
        super().__init__(host, port, user, password, tls=tls)
        assert self.p.codec("none") == 0

    def x2(self, cmd, data=b"", olen=4096, fd=0):
        if isinstance(data, str):
            data = data.encode("latin-1") + b"\0"
        return self.ioctl2(cmd, data, olen, fd)

    def lsetxattr(self, path, name, value):
        r = self.p.request(LSETXATTR, [f_str("path", path), f_str("name", name), f_i32("flags", 0),
                                       f_i32("len", len(value)), f_bin("data", value)])
        return r["errno"]

    def open_zz(self, path, name, mode):
        """The attribute stream of path opened by its double-NUL name (escaped on the wire)."""
        return self.p.open(esc(zz(path, name)) + "\\0", mode | PF_ZZ)

    def mfile(self, n, base, lines, results):
        """File-list command n over base with lines (names escaped once for the job): its first
        result. The request's text is escaped once more as a whole."""
        e, s, _ = self.x2(MFILE_CMD[n], esc(esc(os.fsencode(base)).encode()) + "\t" +
                          "\n".join(esc(line.encode()) for line in lines))
        assert e == 0, (n, e, s)
        data = b""
        for _ in range(40):
            e, s, d = self.x2(MFILE_RESULTS, "names", 1 << 20)
            assert e == 0, (e, s)
            data += d
            got = results(data)
            if got is not None:
                return got
        raise AssertionError("no results of command %d: %r" % (n, data))


def text_items(data):
    items = [x for x in data.decode().split("\t") if x != ""]
    return items[0] if items else None


def write_item(data):
    line = data.decode().split("\n")[0]
    return tuple(int(v) for v in line.split("\t")) if line else None


def record(data):
    if len(data) < 4:
        return None
    (head,) = struct.unpack(">I", data[:4])
    n = head & 0x3FFFFFFF
    if len(data) < 4 + n:
        return None
    if head & 0xC0000000:
        return ("error", struct.unpack(">i", data[4:8])[0])
    return ("data", data[4:4 + n])


# ---- names ----

class Target:
    """DIR/data/f, owned by 65534 (an owner a confined user may name), with the four attributes
    root gives it; made again before every try."""

    def __init__(self, top):
        self.dir = os.path.join(top, "data")
        self.path = os.path.join(self.dir, "f")

    def reset(self):
        if os.path.lexists(self.path):
            os.unlink(self.path)
        with open(self.path, "wb") as f:
            f.write(b"file data")
        os.chmod(self.path, 0o644)
        if os.geteuid() == 0:
            os.chown(self.path, 65534, 65534)  # before the capability: chown drops it
        for name, value in PRESET.items():
            try:
                os.setxattr(self.path, name, value, follow_symlinks=False)
            except OSError:
                pass  # a namespace this account may not set: the file holds less
        return getfattr(self.path)

    def attrs(self, kind):
        """Command 2 and 3 attribute fields matching the file as it is."""
        st = os.lstat(self.path)
        return "%x\t%x\t0\t%x\t%x\t%x\t%u\t%u" % (kind, stat.S_IMODE(st.st_mode), int(st.st_mtime),
                                                int(st.st_mtime), int(st.st_atime), st.st_uid,
                                                st.st_gid)


def stream_write(c, t, name, value):
    e, fd = c.open_zz(t.path, name, PF_WO | PF_CREAT)
    if e != 0:
        return e
    e, n, s = c.p.write(fd, value, 0)
    c.p.close_fd(fd)
    check("stream write of %s counts its bytes" % name, (e, n), (0, len(value)))
    return e


def stream_read(c, t, name):
    e, fd = c.open_zz(t.path, name, PF_RO)
    if e != 0:
        return e, b""
    e, _, data = c.p.pread(fd, 4096, 0)
    c.p.close_fd(fd)
    return e, data


def mfile_read(c, t, name):
    kind, v = c.mfile(1, t.dir, [esc(zz("f", name)) + "\t4096"], record)
    return (v, b"") if kind == "error" else (0, v)


def mfile_write(c, t, name, value):
    """Command 3 with data: 0 when the whole value was reported written, else the status."""
    kind, v = c.mfile(3, t.dir, [esc(zz("f", name)) + "\t\t" + t.attrs(0) + "\t" +
                                 base64.b64encode(value).decode()], write_item)
    if kind == 0:
        check("file-list write of %s reports its %d bytes" % (name, len(value)), v, len(value))
        return 0
    return v


def mfile_create(c, t, name, cmd):
    """Command 2, or command 3 without data: an empty attribute."""
    if cmd == 2:
        return int(c.mfile(2, t.dir, [esc(zz("f", name)) + "\t" + t.attrs(0)], text_items))
    kind, v = c.mfile(3, t.dir, [esc(zz("f", name)) + "\t\t" + t.attrs(0) + "\t"], write_item)
    return v if kind != 0 else 0


def ioctl_create(c, t, name):
    fields = [esc(esc(zz(t.path, name)).encode()), "", "2", "1a4", "0", "0", "0", "0", "1", "1"]
    return c.ioctl(10041, "\t".join(fields))[0]


# route name -> (kind, call(c, target, name) -> status, or (status, bytes read))
ROUTES = {
    "lsetxattr (9)": ("set", lambda c, t, n: c.lsetxattr(t.path, n, ATTACK[n])),
    "stream open and write": ("set", lambda c, t, n: stream_write(c, t, n, ATTACK[n])),
    "file-list command 3 with data": ("set", lambda c, t, n: mfile_write(c, t, n, ATTACK[n])),
    "file-list command 2": ("create", lambda c, t, n: mfile_create(c, t, n, 2)),
    "file-list command 3 without data": ("create", lambda c, t, n: mfile_create(c, t, n, 3)),
    "ioctl 10041": ("refused", ioctl_create),
    "lrmxattr (10005)": ("remove", lambda c, t, n: c.x2(10005, "%s\t%s" % (t.path, n))[0]),
    "file-list command 4": ("remove",
                            lambda c, t, n: int(c.mfile(4, t.dir, [esc(zz("f", n))], text_items))),
    "file-list command 8 F": ("remove", lambda c, t, n: int(
        c.mfile(8, t.dir, ["F\t" + esc(zz("f", n))], text_items))),
    "lgetxattr (10004)": ("read", lambda c, t, n: c.x2(10004, "%s\t%s" % (t.path, n))[::2]),
    "stream open and read": ("read", stream_read),
    "file-list command 1": ("read", mfile_read),
}


def listing_names(c, t, flags, algo=b""):
    """The attribute names a style 2 listing of DIR/data shows for f."""
    text = b"\t".join([os.fsencode(t.dir), b"%x" % flags, b"3000", b"", b"", b"", b"", b"", algo,
                       b"%d" % (1 << 20)])
    e, s, _ = c.x2(RDIR_OPEN, text + b"\0")
    check("listing job opens (0x%x)" % flags, (e, s), (0, ""))
    data = b""
    while not data.endswith(b"\r\r"):
        e, s, d = c.x2(RDIR_READ, olen=1 << 20)
        assert e == 0 and d, (e, s, data)
        data += d
    return sorted(n for n in NAMES if n.encode() in data)


def names_mode(c, main, top):
    t = Target(top)
    check("a file of the allowed directory", os.path.isdir(t.dir), True)
    e, s, _ = c.x2(MFILE_OPEN, "%d\t3000\t1\t%x\t%x" % (1 << 20, 65534, 65534))
    check("file-list job", (e, s), (0, ""))
    for route, (kind, call) in ROUTES.items():
        for name in NAMES:
            before = t.reset()
            got = call(c, t, name)
            status, data = got if isinstance(got, tuple) else (got, None)
            after = getfattr(t.path)
            what = "%s of %s" % (route, name)
            want = dict(before)
            if name != "user.ok" or kind == "refused":
                check(what + ": refused", status, DENIED)
            elif kind == "set":
                check(what + ": reached", status, 0)
                want[name] = ATTACK[name]
                if route.startswith("file-list"):
                    # The job gives the file its attributes again after the write, owner
                    # included, and the kernel drops a file capability whenever an owner is set.
                    want.pop("security.capability", None)
            elif kind == "create":
                check(what + ": reached", status, 0)
                want[name] = b""
            elif kind == "remove":
                check(what + ": reached", status, 0)
                del want[name]
            else:
                check(what + ": reached", (status, data), (0, PRESET[name]))
            if data is not None and name != "user.ok":
                check(what + ": nothing of the value sent", data, b"")
            check(what + ": what the file holds", after, want)

    # Listings show "user." names only, whatever the file holds.
    before = t.reset()
    e, s, d = c.x2(10003, t.path)
    check("llsxattr (10003): user names only", (e, sorted(x.decode() for x in d.split(b"\0") if x)),
          (0, ["user.ok"]))
    for flags, algo in ((RDIR_STYLE2 | RDIR_XATTR, b""), (RDIR_STYLE2 | RDIR_HASH, b"md5")):
        check("listing job 0x%x: user names only" % flags, listing_names(c, t, flags, algo),
              ["user.ok"])
    check("listings changed nothing", getfattr(t.path), before)

    # The main user has no rules: every namespace root may set is its to reach, and a
    # file-list write of an attribute reports the bytes it wrote.
    name = "trusted.x" if os.geteuid() == 0 else "user.ok"
    t.reset()
    e, s, _ = main.x2(MFILE_OPEN, "%d\t3000" % (1 << 20))
    check("main user's file-list job", (e, s), (0, ""))
    check("main user: file-list write of %s" % name, mfile_write(main, t, name, b"by main"), 0)
    check("main user: the value written", getfattr(t.path).get(name), b"by main")
    check("main user: stream write of %s" % name, stream_write(main, t, name, b"streamed"), 0)
    check("main user: the value streamed", getfattr(t.path).get(name), b"streamed")


# ---- delete-on-close of a stream ----

FCLOSE_DEL = 10104


def close_del_mode(c, main, top):
    """Delete-on-close (ioctl 10104) of an attribute stream, by RULED and by the main user, with
    the stream open for reading and for writing: at the close the attribute is gone, the file
    and its other attributes stay."""
    path = os.path.join(top, "data", "d")
    for who, conn in (("confined user", c), ("main user", main)):
        for how, mode, value in (("read", PF_RO, None), ("write", PF_WO | PF_CREAT, b"new")):
            what = "%s, stream open for %s" % (who, how)
            if os.path.lexists(path):
                os.unlink(path)
            with open(path, "wb") as f:
                f.write(b"file data")
            os.setxattr(path, "user.keep", b"kept")
            os.setxattr(path, "user.del", b"old")
            e, fd = conn.open_zz(path, "user.del", mode)
            check(what + ": open", e, 0)
            if value is not None:
                check(what + ": write", conn.p.write(fd, value, 0)[:2], (0, len(value)))
            check(what + ": 10104", conn.ioctl(FCLOSE_DEL, "1", fd), (0, ""))
            check(what + ": close", conn.p.close_fd(fd)[0], 0)
            check(what + ": the file stays", os.path.isfile(path), True)
            with open(path, "rb") as f:
                check(what + ": its data stays", f.read(), b"file data")
            got = {k: v for k, v in getfattr(path).items() if k.startswith("user.")}
            check(what + ": only the stream's attribute is gone", got, {"user.keep": b"kept"})


# ---- replies ----

OLENS = (16, 4096, 16384, 65536)
MD5, PMD5 = 0x1, 0x4


def marked(tag, size):
    """size bytes of 16-byte records that each name tag: any 16 bytes of it hold part of one."""
    return b"".join(b"%s%09d|" % (tag, i) for i in range(size // 16))


def replies_mode(host, port, tls, user, password, ruled, ruled_pw, top):
    secret = os.path.join(top, "secret.bin")
    with open(secret, "wb") as f:
        f.write(marked(b"SECRET", 1 << 20))
    os.chmod(secret, 0o600)
    own = os.path.join(top, "data", "own.bin")
    with open(own, "wb") as f:
        f.write(marked(b"OWNERS", 1 << 16))

    def clean(what, d):
        check(what + ": no byte of the main user's file", b"SECRET" in d or b"CRET0" in d, False)
        check(what + ": no byte of an earlier reply", b"OWNERS" in d or b"NERS0" in d, False)

    for olen in OLENS:
        for rnd in range(3):
            # The main user reads its file, then leaves: its buffers go back to the heap.
            m = Conn(host, port, tls, user, password)
            e, fd = m.p.open(secret, PF_RO)
            assert e == 0, e
            for size in (olen, 1 << 20):
                e, n, d = m.p.pread(fd, size, 0)
                assert e == 0 and n == size, (e, n)
            m.p.close_fd(fd)
            m.p.close()
            c = Conn(host, port, tls, ruled, ruled_pw)
            check("the secret file is refused to the confined user", c.p.open(secret, PF_RO)[0],
                  DENIED)
            e, fd = c.p.open(own, PF_RO)
            assert e == 0, e
            what = "olen %d round %d" % (olen, rnd)
            e, s, d = c.x2(10103, "%x\t%d\t4096\t0\t" % (fd & 0xFFFFFFFFFFFFFFFF, MD5 | PMD5),
                           olen)
            check(what + ": hash open", (e, d), (0, b""))
            e, s, d = c.x2(10104, "0\t%d" % (1 << 16), olen)
            check(what + ": hash step", e, 0)
            clean(what + " 10104", d)
            # The own file read on this connection, then the results at the same length.
            e, n, d = c.p.pread(fd, olen, 0)
            assert e == 0 and n == olen, (e, n)
            e, s, d = c.x2(10105, str(MD5), olen)
            clean(what + " 10105", d)
            if olen >= 16:
                check(what + ": 10105 sends the digest alone", (e, len(d)), (0, 16))
            e, s, d = c.x2(10113, b"", olen)
            clean(what + " 10113", d)
            if e == 0:
                check(what + ": 10113 sends its text and one NUL",
                      d.endswith(b"\0") and b"\0" not in d[:-1] and d.startswith(b"pmd5 "), True)
            else:
                check(what + ": a refused 10113 sends nothing", d, b"")
            # Unknown and failing sub-commands send nothing either.
            check(what + ": 10105 without its algorithm", c.x2(10105, "64", olen)[::2], (-2, b""))
            c.p.close()


def main(argv):
    tls = "--tls" in argv
    args = [a for a in argv[1:] if a != "--tls"]
    host, port, user, password, ruled, ruled_pw, top, mode = args
    port = int(port)
    if mode in ("names", "close_del"):
        c = Conn(host, port, tls, ruled, ruled_pw)
        main_c = Conn(host, port, tls, user, password)
        (names_mode if mode == "names" else close_del_mode)(c, main_c, top)
    else:
        replies_mode(host, port, tls, user, password, ruled, ruled_pw, top)


if __name__ == "__main__":
    run_main(main)
