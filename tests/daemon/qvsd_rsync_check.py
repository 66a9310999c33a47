#!/usr/bin/env python3
"""Delta transfers over the wire against a real qvsd, with the independent peer
(tests/tools/qvp_peer.py) and rdiff as the oracle:
    qvsd_rsync_check.py HOST PORT PID DIR USER PASSWORD
DIR holds d/ (the directory of the users "ruled", with the write right, and "reader", without),
out/ outside it and d/l -> ../out, d/swfl -> ../out/secret.txt. Prints one line per check and
exits non-zero at the first failure."""
import os
import subprocess

import qvsd_check
from qvsd_check import check, run_main, wait_until

BS = 65536
RETRY, INVALID, DENIED_RULE, DENIED_WRITE, UNSUPPORTED = -52, -2, -10, -113, -37


def rdiff(*args):
    subprocess.run(["rdiff", "-f"] + list(args), check=True, capture_output=True)


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def eventually(cond):
    """Whether cond comes to hold within the suite's wait limit."""
    return wait_until(cond)


class Conn(qvsd_check.Conn):
    def __init__(self, host, port, user, password):
        super().__init__(host, port, user, password)

    def x2(self, cmd, data=b"", olen=0):
        if isinstance(data, str):
            data = data.encode() + b"\0"
        e, _, d = self.ioctl2(cmd, data, olen)
        return e, d

    def ioctl(self, cmd, text):
        return super().ioctl(cmd, text)[0]

    def ok(self, cmd, data=b""):
        e, _ = self.x2(cmd, data)
        assert e == 0, (cmd, e)

    def drain(self, cmd):
        """Reads a job's output to its end: the bytes, or the failing status."""
        got = [b""]

        def ended():
            e, d = self.x2(cmd, olen=BS)
            if e == RETRY:  # nothing yet
                return False
            if e != 0:
                got[0] = e
                return True
            got[0] += d
            return not d
        if not wait_until(ended, poll=0.002):
            raise TimeoutError("the job never ended")
        return got[0]

    def push(self, cmd, data, piece=10000, end=True):
        for i in range(0, len(data), piece):
            self.ok(cmd, data[i:i + piece])
        if end:
            self.ok(cmd, b"")

    def ctx_id(self):
        e, d = self.x2(102, olen=64)
        assert e == 0, e
        return int(d.rstrip(b"\0"))


def make(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def changed(data, step, seed):
    b = bytearray(data)
    for i, off in enumerate(range(seed % max(step, 1), len(b), step)):
        b[off:off + 100] = bytes(((i * 7 + seed) & 0xFF,)) * 100
    return bytes(b[:len(data)]) + b"tail" * seed


def rnd(n, seed):
    out = bytearray()
    x = seed
    while len(out) < n:
        x = (x * 6364136223846793005 + 1442695040888963407) & 0xFFFFFFFFFFFFFFFF
        out += (x >> 11).to_bytes(8, "little")
    return bytes(out[:n])


def signatures(c, w):
    for size in (0, 1, 5000, 300001):
        for block, strong in ((700, 32), (2048, 8), (4096, 16)):
            path = os.path.join(w, "s%d" % size)
            make(path, rnd(size, size + 1))
            c.ok(10150, "%d\t%d" % (strong, BS))
            c.ok(10152, "%s\t%d" % (path, block))
            got = c.drain(10154)
            c.ok(10153)
            rdiff("-b", str(block), "-S", str(strong), "signature", path, path + ".sig")
            check("signature size=%d block=%d strong=%d" % (size, block, strong), got,
                  read(path + ".sig"))
    c.ok(10151)


def delta(c, w, host_path, old):
    """Our delta from rdiff's signature of old, applied by rdiff patch: equal to the host file."""
    make(os.path.join(w, "old"), old)
    rdiff("signature", os.path.join(w, "old"), os.path.join(w, "old.sig"))
    c.ok(10155, host_path)
    c.push(10157, read(os.path.join(w, "old.sig")))
    d = c.drain(10158)
    c.ok(10156)
    assert isinstance(d, bytes), d
    make(os.path.join(w, "delta"), d)
    rdiff("patch", os.path.join(w, "old"), os.path.join(w, "delta"), os.path.join(w, "rebuilt"))
    return read(os.path.join(w, "rebuilt")) == read(host_path)


def rdiff_delta(w, target, new):
    """rdiff's delta from target to new."""
    make(os.path.join(w, "new"), new)
    rdiff("signature", target, os.path.join(w, "t.sig"))
    rdiff("delta", os.path.join(w, "t.sig"), os.path.join(w, "new"), os.path.join(w, "t.delta"))
    return read(os.path.join(w, "t.delta"))


def temps(path):
    d, name = os.path.split(path)
    return sorted(n for n in os.listdir(d) if n.startswith(name + "_"))


def main_user(host, port, pid, top, user, password):
    w = os.path.join(top, "work")
    os.mkdir(w)
    c = Conn(host, port, user, password)
    signatures(c, w)

    c.ok(10150, "32\t%d" % BS)
    host_file = os.path.join(w, "host")
    base = rnd(700000, 5)
    make(host_file, changed(base, 50000, 3))
    check("delta rebuilds the host file", delta(c, w, host_file, base), True)
    check("delta from an empty copy", delta(c, w, host_file, b""), True)

    # Patch with attributes: the host file becomes the new version with those times and mode.
    target = os.path.join(w, "target")
    make(target, base)
    new = changed(base, 30000, 9)
    dl = rdiff_delta(w, target, new)
    c.ok(10159, target)
    c.push(10161, dl)
    c.ok(10160, "0\t1a0\t0\t%x\t%x\t%x\t%d\t%d" % (1600000000, 1500000000, 1400000000,
                                                    os.getuid(), os.getgid()))
    st = os.stat(target)
    check("patched file", read(target) == new, True)
    check("patched mode", st.st_mode & 0o7777, 0o640)
    check("patched times", (int(st.st_mtime), int(st.st_atime)), (1500000000, 1400000000))
    check("no temporary file after the patch", temps(target), [])

    # Aborts: the target unchanged, no temporary file, no descriptor left.
    make(target, base)
    dl = rdiff_delta(w, target, new)
    fds = fd_count(pid)
    c.ok(10159, target)
    c.push(10161, dl[:len(dl) // 2], end=False)
    e, _ = c.x2(10160)
    check("patch closed before the delta ended fails", e != 0, True)
    check("target untouched after a cut delta", read(target), base)
    check("no temporary file after a cut delta", temps(target), [])
    check("descriptors after a cut delta", fd_count(pid), fds)

    c.ok(10159, target)
    e, _ = c.x2(10159, target)
    check("a second patch open is refused", e, INVALID)
    c.push(10161, dl[:len(dl) // 2], end=False)
    c.ok(10151)
    check("bundle freed mid-patch: target untouched", read(target), base)
    check("bundle freed mid-patch: no temporary file", temps(target), [])
    check("bundle freed mid-patch: descriptors", fd_count(pid), fds)

    e, _ = c.x2(10150, "32\t0")
    check("bundle with bs 0 refused", e, -1)
    e, _ = c.x2(10150, "32")
    check("bundle with one value refused", e, INVALID)
    e, _ = c.x2(10152, host_file + "\t1")
    check("a job without a bundle refused", e, INVALID)
    c.ok(10150, "32\t%d" % BS)
    e, _ = c.x2(10152, host_file + "\t0")
    check("signature with block_len 0 refused", e, INVALID)
    e, _ = c.x2(10152, os.path.join(w, "missing") + "\t700")
    check("signature of a missing file", e, -102)
    check("descriptors after refused opens", fd_count(pid), fds)

    # The connection ends in the middle of a patch: its context frees the bundle.
    c.ok(10159, target)
    c.push(10161, dl[:len(dl) // 3], end=False)
    c.p.close()
    check("connection ended mid-patch: no temporary file",
          eventually(lambda: temps(target) == []), True)
    check("connection ended mid-patch: target untouched", read(target), base)

    # rdiff's delta through our patch by a second connection, and fds after both ended.
    c = Conn(host, port, user, password)
    c.ok(10150, "32\t%d" % BS)
    c.ok(10159, target)
    c.push(10161, dl, piece=3000)
    c.ok(10160)
    check("patched without attributes", read(target) == new, True)
    c.ok(10151)
    check("descriptors after every transfer", eventually(lambda: fd_count(pid) <= fds + 1), True)
    c.p.close()
    shared(host, port, w, user, password)


def shared(host, port, w, user, password):
    """Two connections drive one bundle; it lives on after its maker's connection ends."""
    a = Conn(host, port, user, password)
    b = Conn(host, port, user, password)
    a.ok(10150, "32\t%d" % BS)
    own = b.ctx_id()
    b.ok(10150, "32\t%d" % BS)  # b's own bundle, let go when it takes a's
    check("sharing a's bundle", b.ioctl(10202, "%d\trsync" % a.ctx_id()), 0)
    check("sharing by an unknown id", b.ioctl(10202, "%d\trsync" % (own + 12345)), INVALID)
    check("sharing another kind", b.ioctl(10202, "%d\tsig" % a.ctx_id()), UNSUPPORTED)
    check("sharing without a name", b.ioctl(10202, "%d" % a.ctx_id()), INVALID)
    f = os.path.join(w, "s300001")
    a.ok(10152, "%s\t%d" % (f, 2048))
    got = b.drain(10154)  # a opened it, b reads it
    rdiff("-b", "2048", "-S", "32", "signature", f, f + ".sig32")
    check("shared signature", got, read(f + ".sig32"))
    a.ok(10153)
    a_id = a.ctx_id()
    a.p.close()  # the bundle's maker goes away; b keeps using it
    check("sharing by the id of a context that ended",
          eventually(lambda: b.ioctl(10202, "%d\trsync" % a_id) == INVALID), True)
    target = os.path.join(w, "shared_target")
    old = rnd(200000, 77)
    make(target, old)
    new = changed(old, 20000, 4)
    dl = rdiff_delta(w, target, new)
    b.ok(10159, target)
    b.push(10161, dl)
    b.ok(10160)
    check("patch through a bundle whose maker left", read(target) == new, True)
    b.ok(10151)
    b.p.close()


def ruled(host, port, top, user, password):
    d = os.path.join(top, "d")
    out = os.path.join(top, "out")
    secret = os.path.join(out, "secret.txt")
    secret_data = read(secret)
    c = Conn(host, port, "ruled", "Pw4ruledUser")
    c.ok(10150, "32\t%d" % BS)
    w = os.path.join(top, "rwork")
    os.mkdir(w)
    inside = os.path.join(d, "in.bin")
    old = rnd(100000, 8)
    make(inside, old)
    for path in (secret, os.path.join(d, "l", "secret.txt"), os.path.join(d, "swfl"),
                 os.path.join(d, "..", "out", "secret.txt")):
        e, _ = c.x2(10152, "%s\t700" % path)
        check("signature of %s refused" % path, e, DENIED_RULE)
        e, _ = c.x2(10155, path)
        check("delta of %s refused" % path, e, DENIED_RULE)
    for path in (secret, os.path.join(d, "l", "secret.txt"), os.path.join(d, "swfl")):
        e, _ = c.x2(10159, path)
        check("patch of %s refused" % path, e, DENIED_RULE)
    check("the outside file untouched", read(secret), secret_data)
    check("no temporary file outside", temps(secret), [])
    check("no temporary file beside the link", temps(os.path.join(d, "swfl")), [])
    check("the link itself stays", os.path.islink(os.path.join(d, "swfl")), True)

    # Inside its directory the ruled user's transfers work; its relative name is its own.
    new = changed(old, 10000, 2)
    dl = rdiff_delta(w, inside, new)
    c.ok(10159, inside)
    c.push(10161, dl)
    e, _ = c.x2(10160, "0\t9ed\t0\t0\t0\t0\t0\t0")
    check("attributes giving root refused", e, DENIED_RULE)
    c.ok(10160, "0\t9ed\t0\t0\t%x\t%x\t%d\t%d" % (1500000000, 1500000000, os.getuid() or 1,
                                                os.getgid() or 1))
    check("ruled user's patch", read(inside) == new, True)
    check("set-user-id and set-group-id bits dropped", os.stat(inside).st_mode & 0o7777, 0o755)
    check("ruled user's delta", delta(c, w, inside, old), True)
    c.ok(10151)
    c.p.close()

    r = Conn(host, port, "reader", "Rd4lowRights")
    r.ok(10150, "32\t%d" % BS)
    e, _ = r.x2(10159, inside)
    check("patch without the write right refused", e, DENIED_WRITE)
    check("no temporary file from the refused patch", temps(inside), [])
    r.ok(10152, "%s\t700" % inside)
    check("reading without the write right", isinstance(r.drain(10154), bytes), True)
    r.ok(10153)
    # The main user's context is no context of this user's.
    m = Conn(host, port, user, password)
    m.ok(10150, "32\t%d" % BS)
    check("sharing another user's bundle refused", r.ioctl(10202, "%d\trsync" % m.ctx_id()),
          INVALID)
    m.p.close()
    r.p.close()


def main(argv):
    host, port, pid, top, user, password = argv[1], int(argv[2]), int(argv[3]), argv[4], \
        argv[5], argv[6]
    main_user(host, port, pid, top, user, password)
    ruled(host, port, top, user, password)


if __name__ == "__main__":
    run_main(main)
