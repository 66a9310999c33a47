#!/usr/bin/env python3
"""Checks of the file-list jobs over the wire, with the independent peer (tests/tools/qvp_peer.py)
and outside tools as oracles:
    qvsd_flist_check.py HOST PORT USER PASSWORD DIR MODE
MODE "copy": the request checks, the edge cases of the records and results, then a tree of real
documentation (the first packages' folders of /usr/share/doc, about DOC_ENTRIES entries whatever
the host has installed, taken with `cp -a`) copied into DIR with the commands (read through the
job, written back with the job: directories, files, links and attributes) and compared with
`diff -r` and `rsync -a -n --itemize-changes`.
MODE "rules": USER is allowed DIR/data/ only, with DIR/data/secret/ denied; every attempt to reach
past that, per line and per request, is refused and changes nothing.
MODE "reader": USER has no write right; every command is refused.
Prints one line per check and exits non-zero at the first failure."""
import hashlib
import os
import stat
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import qvp_peer as qp  # noqa: E402
import time_bound  # noqa: E402
import qvsd_check  # noqa: E402
from qvsd_check import check, esc, run_main  # noqa: E402

OPEN, CLOSE, RESULTS = 10130, 10131, 10132
CMD = {1: 10133, 2: 10134, 3: 10135, 4: 10136, 5: 10138, 8: 10140, 9: 10141}
BUF = 12 << 20


def wire(b):
    """A name as a list carries it: escaped for the job, and once more for the request."""
    return esc(esc(b).encode())


class Conn(qvsd_check.Conn):
    def __init__(self, host, port, user, password):
        super().__init__(host, port, user, password)

    def x2(self, cmd, data=b"", olen=0):
        if isinstance(data, str):
            data = data.encode("latin-1") + b"\0"
        return self.ioctl2(cmd, data, olen)

    def post(self, n, dir_text, lines):
        e, s, _ = self.x2(CMD[n], dir_text + "\t" + "\n".join(lines))
        assert e == 0, (n, e, s)

    def read(self, olen=BUF):
        e, s, d = self.x2(RESULTS, "check", olen)
        assert e == 0, (e, s)
        return d


def records(data):
    """The records of command 1: (open error, read error, status or data)."""
    out = []
    off = 0
    while off < len(data):
        (head,) = struct.unpack(">I", data[off:off + 4])
        n = head & 0x3FFFFFFF
        body = data[off + 4:off + 4 + n]
        if head & 0xC0000000:
            assert n == 4
            out.append((head >> 31, (head >> 30) & 1, struct.unpack(">i", body)[0]))
        else:
            out.append((0, 0, body))
        off += 4 + n
    return out


def results_of(c, count, parse, seconds=120, olen=BUF):
    """Reads until count results of a command have come: what a read answers is results, and
    nothing else (a command's end item is never among them)."""
    got = []
    end = time.time() + seconds
    while len(got) < count:
        if time.time() > end:
            raise AssertionError("only %d of %d results" % (len(got), count))
        got += parse(c.read(olen))
    return got


def text_results(data):
    return [x for x in data.decode().split("\t") if x != ""]


def write_results(data):
    return [tuple(int(v) for v in l.split("\t")) for l in data.decode().split("\n") if l]


def run(c, n, dir_text, lines, parse=text_results, olen=BUF):
    c.post(n, dir_text, lines)
    return results_of(c, len(lines), parse, olen=olen)


def run_to_end(c, n, dir_text):
    """Commands 5 and 7: results up to their closing "$"."""
    c.post(n, dir_text, [""])
    got = []
    end = time.time() + 60
    while time.time() < end:
        got += text_results(c.read())
        if got and got[-1] == "$":
            return got
    raise AssertionError("no end: %r" % got)


def attrs(st, kind):
    return "%x\t%x\t0\t%x\t%x\t%x\t%u\t%u" % (kind, stat.S_IMODE(st.st_mode), int(st.st_mtime),
                                            int(st.st_mtime), int(st.st_atime), st.st_uid,
                                            st.st_gid)


# ---- copy ----

def requests_and_edges(c, top):
    check("results before a job", c.x2(RESULTS, "", 64)[0], -2)
    check("command before a job", c.x2(10136, "/tmp\tx")[0], -2)
    check("open with one value", c.x2(OPEN, "4096")[0], -2)
    check("open with a buffer below 5", c.x2(OPEN, "4\t100")[0], -2)
    check("open with a buffer no reply can carry", c.x2(OPEN, "2147483647\t100")[0], -2)
    check("open", c.x2(OPEN, "%d\t1500" % BUF)[0], 0)
    check("second open replaces the job", c.x2(OPEN, "%d\t1500" % BUF)[0], 0)
    check("command text without a tab", c.x2(10136, "/tmp")[0], -2)
    check("directory too long", c.x2(10136, "/" + "a" * 5000 + "\tx")[0], -120)

    e = os.path.join(top, "edge")
    os.mkdir(e)
    with open(os.path.join(e, "zero"), "wb"):
        pass
    with open(os.path.join(e, "data"), "wb") as f:
        f.write(b"0123456789")
    got = run(c, 1, wire(e.encode()), ["missing\t4", "zero\t0", "data\t4", "../edge/data\t4",
                                       "data\t%d" % BUF],
              parse=records)
    check("missing file: open error -102", got[0], (1, 0, -102))
    check("zero-length file: four zero bytes", got[1], (0, 0, b""))
    check("data cut to the asked length", got[2], (0, 0, b"0123"))
    check("a name with '..' is refused", got[3], (1, 0, -10))
    check("a length beyond the buffer: -2, the list goes on", got[4], (1, 0, -2))
    check("empty data re-creates the object", run(c, 3, "", ["made\t\t0\t1a4\t0\t0\t0\t0\t%u\t%u\t"
                                                              % (os.getuid(), os.getgid())],
                                                  write_results), [(0, 0)])
    check("made", os.path.getsize(os.path.join(e, "made")), 0)
    check("tab-first text keeps the base", run(c, 4, "", ["made"]), ["0"])
    check("removed", os.path.exists(os.path.join(e, "made")), False)
    check("an empty name never removes the base", run(c, 4, "", [""]), ["-2"])
    # Results read with a buffer of exactly their size leave the end item on its own; the next
    # command's results come without it.
    got = run(c, 4, "", ["", ""], lambda d: [d[i:i + 3] for i in range(0, len(d), 3)], 6)
    check("results read to their size", got, [b"-2\t", b"-2\t"])
    check("base kept", os.path.isdir(e), True)
    got = run_to_end(c, 5, wire(os.path.join(e, "none").encode()))
    check("files of a missing base", got[0] == "D" and got[2] == "$" and int(got[1]) < 0, True)


def next_command_after_results(c, top):
    """A reader that reads until it holds a list's results, then posts the next command: what it
    reads next is that command's results and nothing before them, whether the end item of the
    list came with its last results or after them. With a buffer of max_mfile_size bytes, which
    the last record of the list fills, the end item is left on its own every time; with a larger
    one that depends on how the job's thread and the reads meet."""
    size = 64 << 10
    src = os.path.join(top, "rounds")
    os.mkdir(src)
    files = [os.urandom(size) for _ in range(8)]
    for i, data in enumerate(files):
        with open(os.path.join(src, "f%d" % i), "wb") as f:
            f.write(data)
    base = wire(src.encode())
    reads = ["f%d\t%d" % (i, size) for i in range(8)]
    syncs = ["C\tsync%d" % i for i in range(8)]
    check("open with a buffer of one record", c.x2(OPEN, "%d\t300" % (size + 4))[0], 0)
    check("records read with a buffer of one", len(run(c, 1, base, reads, records, size + 4)), 8)
    w = time_bound.Stopwatch()
    check("a read that finds only the end item answers nothing", c.read(), b"")
    check("once the read time-out has passed", w.ms() >= 300, True)
    for olen, rounds in ((size + 4, 3), (BUF, 20)):
        for r in range(rounds):
            got = run(c, 1, base, reads, records, olen)
            check("round %d (reads of %d bytes): the files' records" % (r, olen),
                  [g[:2] + (hashlib.sha256(g[2]).hexdigest(),) for g in got],
                  [(0, 0, hashlib.sha256(data).hexdigest()) for data in files])
            got = b"".join(run(c, 8, base, syncs, lambda d: [d[i:i + 2] for i in
                                                               range(0, len(d), 2)], olen))
            check("round %d (reads of %d bytes): the next command's results" % (r, olen),
                  got, b"0\t" * 8)
    check("open again", c.x2(OPEN, "%d\t1500" % BUF)[0], 0)


def copy_tree(c, src, dst):
    dirs, files, links = [], [], []
    for root, dnames, fnames in os.walk(src):
        rel = os.path.relpath(root, src)
        for n in dnames + fnames:
            p = os.path.join(root, n)
            r = os.path.normpath(os.path.join(rel, n)).encode("utf-8", "surrogateescape")
            st = os.lstat(p)
            if stat.S_ISLNK(st.st_mode):
                links.append((r, os.readlink(p).encode("utf-8", "surrogateescape"), st))
            elif stat.S_ISDIR(st.st_mode):
                dirs.append((r, st))
            elif stat.S_ISREG(st.st_mode):
                files.append((r, st))
    sdir, ddir = wire(src.encode()), wire(dst.encode())
    # Directories first (their times again at the end: writing into them moves them).
    dir_lines = ["%s\t%s" % (wire(r), attrs(st, 1)) for r, st in dirs]
    dir_lines.append("\t" + attrs(os.lstat(src), 1))  # the copy's own directory
    check("directories made", run(c, 2, ddir, dir_lines) if dir_lines else [],
          ["0"] * len(dir_lines))
    # Files: read through the job in batches, written back with their attributes.
    i = 0
    while i < len(files):
        batch, size = [], 0
        while i < len(files) and (not batch or size + files[i][1].st_size < (4 << 20)):
            batch.append(files[i])
            size += files[i][1].st_size
            i += 1
        recs = run(c, 1, sdir, ["%s\t%d" % (wire(r), st.st_size) for r, st in batch], records)
        lines = []
        for (r, st), rec in zip(batch, recs):
            assert rec[0] == 0 and rec[1] == 0, (r, rec)
            data = qp.base64.b64encode(rec[2]).decode()
            lines.append("%s\t\t%s\t%s" % (wire(r), attrs(st, 0), data))
        got = run(c, 3, ddir, lines, write_results)
        for (r, st), g in zip(batch, got):
            want = (0, st.st_size) if st.st_size else (0, 0)
            if g != want:
                check("write of %r" % r, g, want)
    print("ok %d files written" % len(files))
    link_lines = ["%s\t%s\t%s\t" % (wire(r), wire(t), attrs(st, 0x100)) for r, t, st in links]
    got = run(c, 3, ddir, link_lines, write_results) if link_lines else []
    check("%d links made, none ends the list" % len(links), got, [(0, 0)] * len(links))
    dir_lines.reverse()
    check("directory times", run(c, 2, ddir, dir_lines) if dir_lines else [],
          ["0"] * len(dir_lines))


# About how many entries of /usr/share/doc the copy takes: the same work on every host.
DOC_ENTRIES = 2000


def doc_tree(top):
    """The first packages' folders of /usr/share/doc, in name order, until about DOC_ENTRIES
    entries, copied as they are (links, modes and times) into TOP/doc; its path."""
    src = os.path.join(top, "doc")
    os.mkdir(src)
    taken = 0
    for name in sorted(os.listdir("/usr/share/doc")):
        if taken >= DOC_ENTRIES:
            break
        p = os.path.join("/usr/share/doc", name)
        taken += 1 + sum(len(d) + len(f) for _, d, f in os.walk(p))
        subprocess.run(["cp", "-a", p, src], check=True)
    return src


def copy_mode(c, top):
    requests_and_edges(c, top)
    next_command_after_results(c, top)
    src = doc_tree(top)
    dst = os.path.join(top, "copy")
    t0 = time.time()
    copy_tree(c, src, dst)
    print("ok %s copied in %.1f s" % (src, time.time() - t0))
    d = subprocess.run(["diff", "-r", "--no-dereference", src, dst], capture_output=True)
    check("diff -r finds no difference", (d.returncode, d.stdout[:2000]), (0, b""))
    r = subprocess.run(["rsync", "-a", "-n", "--itemize-changes", src + "/", dst + "/"],
                       capture_output=True)
    check("rsync -a -n has nothing to do", (r.returncode, r.stdout[:2000]), (0, b""))
    # A close while a large read is queued and nobody reads returns promptly.
    big = os.path.join(top, "big")
    with open(big, "wb") as f:
        f.write(b"b" * (4 << 20))
    # The post, one answered request, is the measure of the close.
    w = time_bound.Stopwatch()
    c.post(1, wire(top.encode()), ["big\t%d" % (4 << 20)] * 16)
    post_ms = w.ms()
    time.sleep(0.3)
    w.restart()
    check("close answers", c.x2(CLOSE)[0], 0)
    check("close about as quick as the post", time_bound.within(w.ms(), post_ms), True)
    check("results after close", c.x2(RESULTS, "", 64)[0], -2)


# ---- rules ----

def rules_mode(c, top):
    data = os.path.join(top, "data")
    secret = os.path.join(data, "secret")
    os.makedirs(secret, exist_ok=True)
    for p, t in ((os.path.join(secret, "s"), b"S"), (os.path.join(data, "ok"), b"K"),
                 (os.path.join(top, "outside"), b"O")):
        with open(p, "wb") as f:
            f.write(t)
    os.symlink("/etc", os.path.join(data, "evil"))
    os.symlink("secret", os.path.join(data, "hidden"))
    check("owner 0 for the sync directories refused", c.x2(OPEN, "4096\t500\t1\t0\t0")[0], -10)
    check("open", c.x2(OPEN, "65536\t500")[0], 0)
    check("base outside the allowed directory", c.x2(10136, wire(top.encode()) + "\toutside")[0],
          -10)
    check("base in the denied directory", c.x2(10138, wire(secret.encode()) + "\t")[0], -10)
    check("base through a link out", c.x2(10136, wire(data.encode()) + "/evil\tpasswd")[0], -10)
    d = wire(data.encode())
    got = run(c, 1, d, ["ok\t1", "secret/s\t1", "hidden/s\t1", "evil/passwd\t4", "../outside\t1"],
              records)
    check("reads: allowed, denied, denied through a link, out through a link, '..'",
          [g[:2] if g[0] else g for g in got],
          [(0, 0, b"K"), (1, 0), (1, 0), (1, 0), (1, 0)])
    check("refusal statuses", [g[2] for g in got[1:]], [-10, -10, -10, -10])
    check("removals refused per line", run(c, 4, d, ["secret/s", "hidden/s", "evil/hosts", "ok"]),
          ["-10", "-10", "-10", "0"])
    check("trees refused per line", run(c, 8, "", ["D\tsecret", "D\thidden", "F\tevil/hosts"]),
          ["-10", "0", "-10"])
    check("the link itself removed, not its target", os.path.exists(os.path.join(secret, "s")),
          True)
    uid, gid = os.getuid() or 1, os.getgid() or 1
    got = run(c, 3, "", [
        "w\t\t0\t1a4\t0\t0\t0\t0\t%u\t%u\t%s" % (uid, gid, "aGk="),
        "secret/w\t\t0\t1a4\t0\t0\t0\t0\t%u\t%u\t%s" % (uid, gid, "aGk="),
        "evil/w\t\t0\t1a4\t0\t0\t0\t0\t%u\t%u\t%s" % (uid, gid, "aGk="),
        "root\t\t0\t1a4\t0\t0\t0\t0\t0\t0\t%s" % "aGk=",
        "suid\t\t0\t9ed\t0\t0\t0\t0\t%u\t%u\t%s" % (uid, gid, "aGk="),
        "l1\t/etc/shadow\t100\t1ff\t0\t0\t0\t0\t%u\t%u\t" % (uid, gid),
        "l2\tsecret/s\t100\t1ff\t0\t0\t0\t0\t%u\t%u\t" % (uid, gid),
        "l3\tok\t100\t1ff\t0\t0\t0\t0\t%u\t%u\t" % (uid, gid),
    ], write_results)
    check("writes: allowed, denied, out through a link, owner 0, set-user-id cleared, "
          "links out, into the denied directory, inside",
          got, [(0, 2), (1, -10), (1, -10), (1, -10), (0, 2), (1, -10), (1, -10), (0, 0)])
    check("set-user-id bit dropped", stat.S_IMODE(os.stat(os.path.join(data, "suid")).st_mode),
          0o755)
    check("nothing written outside", sorted(os.listdir(secret)), ["s"])
    check("hard links refused per line",
          run(c, 9, "", ["h1\tw", "h2\tsecret/s", "secret/h3\tw", "h4\tevil/passwd",
                         "h5\t../outside"]),
          ["0", "-10", "-10", "-10", "-10"])
    check("directories refused per line",
          run(c, 2, "", ["newdir\t1\t1ed\t0\t0\t0\t0\t%u\t%u" % (uid, gid),
                         "secret/d\t1\t1ed\t0\t0\t0\t0\t%u\t%u" % (uid, gid),
                         "rootdir\t1\t1ed\t0\t0\t0\t0\t0\t0"]),
          ["0", "-10", "-10"])
    got = run_to_end(c, 5, d)
    check("files of the base removed, the denied directory untouched",
          (got[0], got[-1], set(got[1:-1]), sorted(os.listdir(data))),
          ("F", "$", {"0"}, ["newdir", "secret"]))
    check("secret kept", os.path.exists(os.path.join(secret, "s")), True)
    check("outside kept", os.path.exists(os.path.join(top, "outside")), True)
    check("/etc kept", os.path.exists("/etc/hosts"), True)


def reader_mode(c, top):
    check("open", c.x2(OPEN, "4096\t200")[0], 0)
    for n in sorted(CMD):
        check("command %d refused without the write right" % n,
              c.x2(CMD[n], wire(top.encode()) + "\tx")[0], -113)
        check("command %d with the base kept refused" % n, c.x2(CMD[n], "\tx")[0], -113)


def main(argv):
    host, port, user, password, top, mode = argv[1], int(argv[2]), argv[3], argv[4], argv[5], \
        argv[6]
    c = Conn(host, port, user, password)
    {"copy": copy_mode, "rules": rules_mode, "reader": reader_mode}[mode](c, top)


if __name__ == "__main__":
    run_main(main)
