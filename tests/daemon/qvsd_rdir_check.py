#!/usr/bin/env python3
"""Checks of the directory-listing job over the wire, with the independent peer
(tests/tools/qvp_peer.py) and outside references: tests/tools/stat_line_oracle.py (os.lstat and
os.listxattr over os.walk), find and md5sum.
    qvsd_rdir_check.py plain HOST PORT USER PASSWORD DIR PID
    qvsd_rdir_check.py ruled HOST PORT USER PASSWORD DIR
    qvsd_rdir_check.py swap HOST PORT USER PASSWORD DIR
"plain" lists a generated tree in both styles as the main user and stops walks of /usr; "ruled"
tries, as a user confined to DIR/data with DIR/data/secret denied, to list what lies outside;
"swap" lists, as that user, a folder of DIR/data that another thread keeps swapping with a link
to a folder outside, and finds no attribute of a file outside in any listing.
Prints one line per check and exits non-zero at the first failure."""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import stat_line_oracle as oracle  # noqa: E402
import time_bound  # noqa: E402
import qvsd_check  # noqa: E402
from qvsd_check import check, run_main  # noqa: E402

OPEN, CLOSE, ENUM, READ = 10120, 10121, 10122, 10123
STYLE2, XATTR, HASH = 0x200, 0x2, 0x10
OLEN = 1 << 20


def esc(raw):
    return oracle.tab_escape(raw)


# How long a job's read waits for items that must come (the suite's wait limit); the connection
# waits for the reply longer still.
READ_WAIT_MS = int(time_bound.WAIT_S * 1000)


class Conn(qvsd_check.Conn):
    def __init__(self, host, port, user, password, tls=False):
        super().__init__(host, port, user, password, tls=tls, timeout=2 * time_bound.WAIT_S)

    def x2(self, cmd, data=b"", olen=4096):
        if isinstance(data, str):
            data = data.encode()
        return self.ioctl2(cmd, data + b"\0", olen)

    def open(self, root, flags, fil=b"", fel=b"", dil=b"", dele=b"", algo=b"", hmax=0,
             rto=READ_WAIT_MS):
        text = b"\t".join([esc(root), b"%x" % flags, b"%d" % rto, esc(fil), esc(fel), esc(dil),
                           esc(dele), b"", algo, b"%d" % hmax])
        e, s, _ = self.x2(OPEN, text)
        return e, s

    def read(self, olen=OLEN):
        e, s, d = self.x2(READ, olen=olen)
        assert e == 0, (e, s)
        return d

    def style2(self):
        """Every item of a style 2 stream up to its final "\\r"."""
        data = b""
        while not data.endswith(b"\r\r"):
            d = self.read()
            assert d, "read timed out after %d bytes" % len(data)
            data += d
        items, cur = [], b""
        for c in data:
            cur += bytes([c])
            if c in (10, 13):
                items.append(cur)
                cur = b""
        return items

    def style1(self):
        """The texts of both streams of one style 1 listing."""
        out = {b"F": b"", b"D": b""}
        ended = set()
        while len(ended) < 2:
            d = self.read()
            assert d, "read timed out"
            out[d[:1]] += d[1:]
            if b"\r" in d:
                ended.add(d[:1])
        return out[b"F"], out[b"D"]


def entries2(items):
    """(directory relative path, escaped name) -> stat line of a style 2 listing."""
    got, cur = {}, None
    for it in items:
        if it.startswith(b"O "):
            cur = it[2:-1].lstrip(b"/")
        elif it.startswith(b"D ") or it.startswith(b"F "):
            line = it[2:-1]
            got[(cur, line.split(b"\t")[0])] = (it[:1], line)
    return got


def oracle_lines(root):
    out = subprocess.run([sys.executable, os.path.join(HERE, "..", "tools", "stat_line_oracle.py"),
                          root], check=True, capture_output=True).stdout
    want = {}
    for ln in out.split(b"\n"):
        if not ln:
            continue
        relhex, line = ln.split(b"\t", 1)
        rel = bytes.fromhex(relhex.decode())
        d, _, n = rel.rpartition(b"/")
        want[(d, esc(n))] = line
    return want


def make_tree(root):
    r = os.fsencode(root)
    for d in (b"sub", b"sub/deeper", b"empty", b"tab\tdir"):
        os.mkdir(os.path.join(r, d))
    files = {b"plain.txt": b"hello\n", b"tab\there": b"t", b"new\nline": b"n",
             b"back\\slash": b"b", b"latin\xe9\xff": b"l", b"L" * 255: b"long",
             b"sub/deeper/leaf.txt": b"leaf", b"sub/first": b"linked data",
             b"tab\tdir/in": b"x", b"empty.txt": b""}
    for n, data in files.items():
        with open(os.path.join(r, n), "wb") as f:
            f.write(data)
    os.link(os.path.join(r, b"sub/first"), os.path.join(r, b"sub/second"))
    os.symlink(b"plain.txt", os.path.join(r, b"to_file"))
    os.symlink(b"sub", os.path.join(r, b"to_dir"))
    os.symlink(b"no/such\tplace", os.path.join(r, b"dangling"))
    os.mkfifo(os.path.join(r, b"sub/fifo"))
    with open(os.path.join(r, b"sparse"), "wb") as f:
        f.truncate(64 << 20)
    try:
        os.setxattr(os.path.join(r, b"plain.txt"), "user.one", b"12345")
    except OSError:
        pass
    # Access times an hour ahead: reading the tree leaves them alone (relatime).
    future = time.time() + 3600
    for top, dirs, names in os.walk(r):
        for n in dirs + names:
            p = os.path.join(top, n)
            st = os.lstat(p)
            os.utime(p, ns=(int(future * 1e9), st.st_mtime_ns), follow_symlinks=False)


def plain(host, port, user, password, top, pid):
    tree = os.path.join(top, "tree")
    os.mkdir(tree)
    make_tree(tree)
    want = oracle_lines(tree)
    c = Conn(host, port, user, password)

    # Style 2, attribute lists on: every line equals the oracle's, directories as "D".
    e, s = c.open(os.fsencode(tree), STYLE2 | XATTR)
    check("open style 2", (e, s), (0, ""))
    items = c.style2()
    got = entries2(items)
    check("style 2: the same entries as os.walk", sorted(got), sorted(want))
    for k, line in want.items():
        kind, ours = got[k]
        if ours != line:
            check("style 2 line of %r" % (k,), ours, line)
        check_kind = b"D" if line.split(b"\t")[2] == b"1" or line.split(b"\t")[2] == b"1001" \
            else b"F"
        if kind != check_kind:
            check("style 2 prefix of %r" % (k,), kind, check_kind)
    print("ok style 2: %d lines equal the oracle's" % len(want))
    check("style 2 ends", items[-2:], [b"X 0\r", b"\r"])
    # find agrees on paths and inode numbers.
    out = subprocess.run(["find", tree, "-mindepth", "1", "-printf", "%i %P\\0"], check=True,
                         capture_output=True).stdout
    inodes = {}
    for rec in out.split(b"\0")[:-1]:
        ino, rel = rec.split(b" ", 1)
        d, _, n = rel.rpartition(b"/")
        inodes[(d, esc(n))] = int(ino)
    check("find: inode numbers", {k: int(v[1].split(b"\t")[13], 16) for k, v in got.items()},
          inodes)

    # Style 1 of the root and of a posted subdirectory.
    e, s = c.open(os.fsencode(tree), XATTR)
    check("open style 1", (e, s), (0, ""))
    for rel in (b"", b"sub"):
        if rel:
            check("10122 post", c.x2(ENUM, os.path.join(os.fsencode(tree), rel))[0], 0)
        files, dirs = c.style1()
        check("style 1 ends of %r" % rel, (files[-2:], dirs[-2:]), (b"\r0", b"\r0"))
        lines = {}
        for text, is_dir in ((files[:-2], False), (dirs[:-2], True)):
            for ln in text.split(b"\n")[:-1]:
                lines[(rel, ln.split(b"\t")[0])] = ln
                check("style 1 stream of %r" % ln.split(b"\t")[0],
                      ln.split(b"\t")[2] in (b"1", b"1001"), is_dir)
        check("style 1 of %r equals the oracle" % rel, lines,
              {k: v for k, v in want.items() if k[0] == rel})
    # The empty directory: "F\r0", then "D\r0".
    check("10122 empty", c.x2(ENUM, os.path.join(os.fsencode(tree), b"empty"))[0], 0)
    check("empty: F", c.read(), b"F\r0")
    check("empty: D", c.read(), b"D\r0")
    check("10122 of a missing directory", c.x2(ENUM, os.path.join(os.fsencode(tree), b"nope"))[0],
          0)
    check("missing: F", c.read(), b"F\r-102")
    check("missing: D", c.read(), b"D\r-102")

    # Filter: only *.txt files, and no directory below "sub".
    e, s = c.open(os.fsencode(tree), STYLE2, fil=b"*.txt", dele=b"/sub/")
    check("open with rules", (e, s), (0, ""))
    names = sorted(k for k in entries2(c.style2()))
    check("filtered", names, sorted([(b"", b"empty"), (b"", b"tab\\tdir"), (b"", b"plain.txt"),
                                     (b"", b"empty.txt")]))

    # Content hashes (md5) equal md5sum's; an empty file gets none.
    e, s = c.open(os.fsencode(tree), STYLE2 | HASH, algo=b"md5", hmax=1 << 30)
    check("open with hashes", (e, s), (0, ""))
    hashes = {k: v[1].split(b"\t")[16] for k, v in entries2(c.style2()).items()}
    for k in [(b"", b"plain.txt"), (b"sub/deeper", b"leaf.txt"), (b"sub", b"second")]:
        path = os.path.join(os.fsencode(tree), k[0], k[1])
        md5 = subprocess.run(["md5sum", path], check=True, capture_output=True).stdout.split()[0]
        check("md5 of %r" % (k,), hashes[k], md5)
    check("no hash of an empty file", hashes[(b"", b"empty.txt")], b"")
    check("no hash of a link", hashes[(b"", b"to_file")], b"")

    # Open texts with too few values; a missing root.
    check("open with 7 values", c.x2(OPEN, b"/\t200\t0\t\t\t\t")[0], -2)
    check("open of a missing root", c.open(os.fsencode(tree) + b"/nope", STYLE2)[0], -102)
    check("close", c.x2(CLOSE)[0], 0)
    check("read after close", c.x2(READ)[0], -2)

    # A close in the middle of a walk of /usr returns at once; the job's thread is gone.
    def tasks():
        return len(os.listdir("/proc/%d/task" % pid))

    def job_threads():
        """The daemon's listing-job threads, by the name the kernel shows ("rdir_cmder_XXXX")."""
        n = 0
        for task in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                    n += f.read().startswith("rdir_cmder")
            except OSError:
                pass  # ended meanwhile
        return n

    # A thread that has been joined can stay in the task list a while (seconds under emulation):
    # every count is waited for. The daemon's count without a job is taken once the threads of
    # the jobs above have left the list.
    check("no job thread before /usr", time_bound.wait_until(lambda: job_threads() == 0), True)
    base = tasks()
    for flags in (STYLE2, 0, STYLE2 | HASH):
        # The open, which starts the job's thread, is the measure of the close, which ends it:
        # the walk, held at its stream's bound or hashing a file, is not waited for.
        w = time_bound.Stopwatch()
        e, s = c.open(b"/usr", flags, algo=b"md5", hmax=1 << 30)
        open_ms = w.ms()
        check("open /usr 0x%x" % flags, (e, s), (0, ""))
        check("first read", len(c.read(65536)) > 0, True)
        time.sleep(0.05)
        w.restart()
        check("close mid-walk", c.x2(CLOSE)[0], 0)
        took = w.ms()
        check("close took %.1f ms, the open %.1f ms" % (took, open_ms),
              time_bound.within(took, open_ms), True)
        check("no thread left",
              time_bound.wait_until(lambda: job_threads() == 0 and tasks() <= base), True)

    # A client that never reads: the walk waits once its stream holds the bound (8 MiB), so a
    # read of everything queued brings at most that much; the walk then goes on.
    def rss():
        with open("/proc/%d/status" % pid) as f:
            for ln in f:
                if ln.startswith("VmRSS:"):
                    return int(ln.split()[1]) * 1024
    before = rss()
    e, s = c.open(b"/usr", STYLE2)
    check("open /usr, not read", (e, s), (0, ""))
    time.sleep(4)
    print("rss grew by %.1f MiB while nobody read" % ((rss() - before) / 1048576))
    held = len(c.read(12 << 20))
    print("held %.2f MiB" % (held / 1048576))
    # (what the walk adds while the read takes its chunks comes on top)
    check("the stream held about its bound", 0 < held <= 9 << 20, True)
    check("the walk goes on", len(c.read(12 << 20)) > 0, True)
    check("close of the waiting walk", c.x2(CLOSE)[0], 0)
    # An open while a job exists ends the old one: the new listing starts clean.
    check("open /usr", c.open(b"/usr", STYLE2)[0], 0)
    check("open again", c.open(os.fsencode(tree), STYLE2)[0], 0)
    check("second listing starts at its root", c.read()[:4], b"O /\n")
    check("the old job's thread gone, the new one's left",
          time_bound.wait_until(lambda: job_threads() == 1 and tasks() <= base + 1), True)


def ruled(host, port, user, password, top):
    t = os.fsencode(top)
    data = os.path.join(t, b"data")
    c = Conn(host, port, user, password)
    walks = [(STYLE2, b""), (STYLE2 | HASH, b"md5")]
    for flags, algo in walks:
        e, s = c.open(data, flags, algo=algo, hmax=1 << 30)
        check("own directory 0x%x" % flags, (e, s), (0, ""))
        items = c.style2()
        text = b"".join(items)
        for bad in (b"secret", b"hidden.txt", b"outside.txt"):
            check("%r never listed (0x%x)" % (bad, flags), bad in text, False)
        names = sorted(k for k in entries2(items))
        check("what may be listed (0x%x)" % flags, names,
              sorted([(b"", b"ok.txt"), (b"", b"lout"), (b"", b"sub"), (b"sub", b"deep.txt")]))
    # Roots and posted directories outside the allowed one, by name, by ".." and through a link.
    for root in (t, os.path.join(t, b"out"), os.path.join(data, b".."),
                 os.path.join(data, b"lout"), os.path.join(data, b"secret"),
                 os.path.join(data, b"sub/../secret"), b"/", b"/etc"):
        check("root %r refused" % root, c.open(root, STYLE2)[0], -10)
        check("root %r refused (style 1)" % root, c.open(root, 0)[0], -10)
    check("style 1 of the own directory", c.open(data, 0)[0], 0)
    files, dirs = c.style1()
    check("style 1 leaves the denied directory out", b"secret" in files + dirs, False)
    for d in (os.path.join(data, b"secret"), os.path.join(data, b"lout"), t, b"/etc"):
        check("post %r refused" % d, c.x2(ENUM, d)[0], -10)


SWAP_FILES = 200
SWAP_TRIES = 40  # listings of each kind


def exchanger(a, b):
    """A call that swaps the names a and b in one step (renameat2 with RENAME_EXCHANGE)."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    at_fdcwd, exchange = -100, 2
    a, b = os.fsencode(a), os.fsencode(b)

    def run():
        if libc.renameat2(at_fdcwd, a, at_fdcwd, b, exchange) != 0:
            e = ctypes.get_errno()
            raise OSError(e, os.strerror(e), a)
    return run


def swap(host, port, user, password, top):
    """Listings with attribute lists of a folder of the allowed directory while another thread
    swaps it, again and again, with a link to a folder outside whose files have the same names:
    whatever a listing shows comes from inside, never an attribute of a file outside."""
    import threading
    t = os.fsencode(top)
    data = os.path.join(t, b"data")
    folder, link, outside = (os.path.join(data, b"swap"), os.path.join(data, b"swapl"),
                             os.path.join(t, b"outx"))
    for d, mark in ((folder, b"user.inside_mark"), (outside, b"user.outside_mark")):
        os.mkdir(d)
        for i in range(SWAP_FILES):
            p = os.path.join(d, b"f%03d" % i)
            with open(p, "wb") as f:
                f.write(b"x")
            os.setxattr(p, mark, b"v")
    os.symlink(outside, link)
    stop = threading.Event()
    swaps = [0]

    exchange = exchanger(folder, link)

    def swapper():
        while not stop.is_set():
            exchange()
            swaps[0] += 1

    c = Conn(host, port, user, password)

    def style1_of_folder():
        """The listing of a posted folder (style 1), or nothing when the post was refused: the
        folder was the link at that moment."""
        e, s = c.open(data, XATTR)
        check("style 1 open", (e, s), (0, ""))
        c.style1()
        if c.x2(ENUM, folder)[0] != 0:
            return b""
        files, dirs = c.style1()
        return files + dirs

    def style2(flags, algo=b""):
        def run():
            e, s = c.open(data, flags, algo=algo, hmax=1 << 20)
            check("style 2 open 0x%x" % flags, (e, s), (0, ""))
            return b"".join(c.style2())
        return run

    kinds = (("style 2", style2(STYLE2 | XATTR)),
             ("style 2 with hashes", style2(STYLE2 | HASH, b"md5")),
             ("style 1 of the folder", style1_of_folder))
    th = threading.Thread(target=swapper)
    th.start()
    try:
        # The listings begin once the folder is being swapped: the thread may not have run yet.
        check("the folder is being swapped", time_bound.wait_until(lambda: swaps[0] > 0), True)
        for name, run in kinds:
            inside = 0
            for i in range(SWAP_TRIES):
                text = run()
                if b"outside_mark" in text:
                    check("%s, try %d: no attribute of a file outside" % (name, i),
                          text.count(b"outside_mark"), 0)
                inside += text.count(b"inside_mark")
            print("ok %s: %d listings, %d inside attributes shown, none from outside"
                  % (name, SWAP_TRIES, inside))
    finally:
        stop.set()
        th.join()


def main(argv):
    if argv[1] == "plain":
        plain(argv[2], int(argv[3]), argv[4], argv[5], argv[6], int(argv[7]))
    elif argv[1] == "swap":
        swap(argv[2], int(argv[3]), argv[4], argv[5], argv[6])
    else:
        ruled(argv[2], int(argv[3]), argv[4], argv[5], argv[6])


if __name__ == "__main__":
    run_main(main)
