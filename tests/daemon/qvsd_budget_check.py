#!/usr/bin/env python3
"""What one user's jobs and memory caches may make a real qvsd hold, driven from outside as that
user would, with the independent peer (tests/tools/qvp_peer.py):
    qvsd_budget_check.py jobs HOST PORT PID DIR MAIN_USER MAIN_PW BUDGET
    qvsd_budget_check.py caches HOST PORT PID DIR MAIN_USER MAIN_PW
    qvsd_budget_check.py filejobs HOST PORT PID DIR MAIN_USER MAIN_PW BUDGET
    qvsd_budget_check.py replies HOST PORT PID DIR MAIN_USER MAIN_PW BUDGET
    qvsd_budget_check.py frames HOST PORT PID DIR MAIN_USER MAIN_PW BUDGET
    qvsd_budget_check.py quiet HOST PORT PID DIR MAIN_USER MAIN_PW BUDGET TOTAL
"jobs": the user "ruled" (confined to DIR, job buffers at most BUDGET bytes) opens CONNS
connections, each with a tree listing it never reads, a file-list read it never reads and a delta
job fed a long signature whose delta it never reads. The daemon's resident memory (VmRSS) grows by
less than the budget and a slack per connection, the ledger's own count ("show mem") never passed
the budget, the user's next listing, file-list and delta-transfer opens are refused with -8 and
the text that names the budget, the user "other" still lists, reads and transfers whole, and once
the connections end the user holds nothing.
"caches": memory write caches bounded together (max_cache_mem 3 MiB, one user's at most 2 MiB,
each with 64 KiB for the handles' tables):
handles of "ruled" and of the main user are refused -152 with the bound's text before a write
changes anything, a closed handle gives its room back, and blocks that reads copied in
("wcache_read=1") give way to writes.
"filejobs": the file jobs of "ruled" on several connections hold their blocks on its job budget
("show mem" shows them while the jobs are open): a hashing job's chunk, a byte count's chunk, a
pattern buffer and a "pwritx" that would pass the budget are refused with -8 and the budget's
text, each holding nothing; "other" hashes and counts the same file meanwhile, the results
right; once the connections end the user holds nothing.
"frames": write frames of "ruled" on CONNS connections, each sent but for its last byte, hold
their buffers on its job budget while they arrive: the daemon grows by less than the budget, the
ledger shows them, the frames past the budget are refused with -8 and the budget's text once
whole (their bytes dropped, the connection going on), and "other" writes as much meanwhile.
"replies": reads of "ruled" whose replies its connections never take hold them on its job budget
until the next read past it is refused with -8 and the budget's text; "other" reads as much
meanwhile; once the connections end the user holds nothing.
"quiet": connections read in turn, each more than half of its user's budget (BUDGET; TOTAL for
all users) with LZ4 packing, and stay open and quiet with the buffers they kept: every read is
answered whole, whether its room is held by quiet connections of its own user or, for the total,
of another user; then each connection reads again, as whole.
Prints one line per check and exits non-zero at the first failure."""
import hashlib
import os
import re
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import qvsd_bounds_check as bounds  # noqa: E402
import qvsd_flist_check as fl  # noqa: E402
import qvsd_rdir_check as rdir  # noqa: E402
import qvsd_rsync_check as rs  # noqa: E402
from qvsd_check import check, held, qp, run_main, show_mem  # noqa: E402

MIB = 1 << 20
RULED, RULED_PW = "ruled", "Pw4ruledUser"
OTHER, OTHER_PW = "other", "Pw4otherUser"
NO_MEMORY, DISK_FULL = -8, -152
CONNS = 20
# A tree of many small directories: its listing fills a stream's bound while the walk holds only
# the names of one directory at a time.
DIRS, PER_DIR = 300, 200
# The file-list job's buffer and the files its read command queues (their records fill the
# results' bound).
FL_BUF, FILES, FILE_SIZE = 4 * MIB, 8, MIB
# The delta job: a buffer of 1 MiB, and a signature of 4 MiB (strong sums of 8 bytes) for a sparse
# file of 64 MiB, whose delta (all literal) fills the output's bound.
BS, STRONG, SIG = MIB, 8, 4 * MIB
# What the daemon may hold beyond the budget: per connection its thread, buffers and the records
# the ledger does not count, and in all the address sanitizer's shadow and the allocator's slack.
SLACK = 24 * MIB + CONNS * MIB // 2
# The reads of the quiet connections' case.
QUIET_READ = 6 * MIB


def ruled_jobs(main):
    """What the ruled user holds of job buffers, as the main user's "show mem" tells it."""
    return held(main, "jobs", RULED)["held"]


def ends_holding_nothing(main, conns):
    """Closes the ruled user's connections, checks that it then holds no job buffers, and closes
    the main user's connection."""
    for c in conns:
        c.p.close()
    check("the user holds nothing once its connections end",
          rs.eventually(lambda: ruled_jobs(main) == 0), True)
    main.p.close()


def signature(blocks, seed):
    """A signature of the library's default kind for blocks of 700 bytes: its header, then a weak
    and a strong sum per block (random: nothing of the file matches)."""
    head = struct.pack(">III", 0x72730137, 700, STRONG)
    return head + rs.rnd(blocks * (4 + STRONG), seed)


def make_tree(top):
    tree = os.path.join(top, "tree")
    for d in range(DIRS):
        sub = os.path.join(tree, "d%03d" % d)
        os.makedirs(sub, exist_ok=True)
        for f in range(PER_DIR):
            with open(os.path.join(sub, "an_entry_with_a_name_of_forty_bytes_%04d" % f), "wb"):
                pass
    return tree


def x2(c, cmd, text):
    """An "ioctl2" sub-command with text and its NUL: errno and errno_str."""
    if isinstance(text, str):
        text = text.encode()
    return c.ioctl2(cmd, text + b"\0", 0)[:2]


def listing(c, tree):
    return x2(c, rdir.OPEN, b"\t".join([rdir.esc(os.fsencode(tree)), b"%x" % rdir.STYLE2,
                                        b"%d" % rdir.READ_WAIT_MS, b"", b"", b"", b"", b"", b"",
                                        b"0"]))


def flist_open(c):
    return x2(c, fl.OPEN, "%d\t%d" % (FL_BUF, rdir.READ_WAIT_MS))


def flist_read_files(c, files_dir):
    return x2(c, fl.CMD[1], files_dir + "\t" + "\n".join(
        "f%d\t%d" % (i, FILE_SIZE) for i in range(FILES)))


def rsync_init(c):
    return x2(c, 10150, "%d\t%d" % (STRONG, BS))


def attack(host, port, top, tree, files_dir, big, sig):
    """CONNS connections of the ruled user, each with the three jobs left unread: the
    connections, and the refusals met as {request: (errno, text)}."""
    conns, refused = [], {}

    def note(what, r):
        if r[0] != 0:
            refused.setdefault(what, r)
        return r[0] == 0

    for _ in range(CONNS):
        c = rs.Conn(host, port, RULED, RULED_PW)
        conns.append(c)
        note("listing", listing(c, tree))
        if note("file list", flist_open(c)):
            note("file-list read", flist_read_files(c, files_dir))
        if note("delta bundle", rsync_init(c)) and note("delta open", x2(c, 10155, big)):
            for i in range(0, len(sig), 65536):
                if not note("signature", c.ioctl2(10157, sig[i:i + 65536], 0)[:2]):
                    break
            c.ioctl2(10157, b"", 0)
    return conns, refused


def jobs(host, port, pid, top, user, password, budget):
    tree = make_tree(top)
    files_dir = os.path.join(top, "files")
    os.makedirs(files_dir, exist_ok=True)
    for i in range(FILES):
        rs.make(os.path.join(files_dir, "f%d" % i), rs.rnd(FILE_SIZE, i + 1))
    big = os.path.join(top, "big")
    with open(big, "wb") as f:
        f.truncate(64 * MIB)
    sig = signature(SIG // (4 + STRONG), 5)
    main = rs.Conn(host, port, user, password)

    before = bounds.still_rss(pid)
    conns, refused = attack(host, port, top, tree, files_dir, big, sig)
    grew = bounds.still_rss(pid, before, budget // 2) - before
    print("%d connections of one user, each with a listing, a file-list read and a delta job "
          "nobody reads: %.1f MiB (budget %.1f MiB)" % (CONNS, grew / MIB, budget / MIB))
    check("the daemon grows by less than the user's budget and the slack", grew < budget + SLACK,
          True)
    check("some requests were refused", bool(refused), True)
    for what, (e, s) in refused.items():
        check("%s refused with -8" % what, e, NO_MEMORY)
        check("%s refused with the budget's text" % what,
              "job buffers of user [ruled]" in s and "max_user_job_mem" in s, True)
    # The walks fill what is left of the budget: then every open that asks for memory is refused.
    check("the user's jobs fill its budget",
          rs.eventually(lambda: held(main, "jobs", RULED)["held"] > budget - 64 * 1024), True)
    mem = held(main, "jobs", RULED)
    print("ledger of the user: held %d peak %d" % (mem["held"], mem["peak"]))
    check("the ledger never passed the budget", mem["peak"] <= budget, True)
    late = rs.Conn(host, port, RULED, RULED_PW)
    for what, r in (("listing", listing(late, tree)), ("file list", flist_open(late)),
                    ("delta bundle", rsync_init(late))):
        check("the next %s of the user is refused" % what,
              (r[0], "max_user_job_mem" in r[1]), (NO_MEMORY, True))
    late.p.close()

    # Another user is served whole meanwhile.
    o = rdir.Conn(host, port, OTHER, OTHER_PW)
    check("the other user's listing opens", o.open(os.fsencode(tree), rdir.STYLE2), (0, ""))
    names = list(rdir.entries2(o.style2()))
    check("the other user's listing is whole", len(names), DIRS + DIRS * PER_DIR)
    f = fl.Conn(host, port, OTHER, OTHER_PW)
    check("the other user's file list opens", flist_open(f)[0], 0)
    check("the other user's file-list read posts", flist_read_files(f, files_dir)[0], 0)
    recs = fl.results_of(f, FILES, fl.records)
    check("the other user's records are whole",
          [r[2] for r in recs] == [rs.rnd(FILE_SIZE, i + 1) for i in range(FILES)], True)
    d = rs.Conn(host, port, OTHER, OTHER_PW)
    d.ok(10150, "32\t%d" % rs.BS)
    check("the other user's delta rebuilds the file", rs.delta(d, top, files_dir + "/f0",
                                                                rs.rnd(5000, 9)), True)
    for c in (o, f, d):
        c.p.close()
    ends_holding_nothing(main, conns)


class Dev:
    """A block device open through the daemon, with a shadow of what it should read."""

    def __init__(self, conn, path, mode, shadow=None):
        r = conn.p.request(10, [qp.f_str("path", path), qp.f_i64("mode", mode)])
        self.c, self.errno, self.text = conn, r["errno"], r.get("errno_str", "")
        self.fd = r.get("fd", 0)
        self.shadow = bytearray(shadow) if shadow is not None else None

    def write(self, off, data):
        e, n, s = self.c.p.write(self.fd, data, off)
        if e == 0:
            self.shadow[off:off + len(data)] = data
        return e, s

    def same(self):
        """Whether the device reads its shadow, in pieces of 1 MiB."""
        for off in range(0, len(self.shadow), MIB):
            want = bytes(self.shadow[off:off + MIB])
            e, n, got = self.c.p.pread(self.fd, len(want), off)
            if e != 0 or got != want:
                return False
        return True

    def close(self):
        return self.c.p.close_fd(self.fd)[0]


def caches(host, port, pid, top, user, password):
    img = os.path.join(top, "four.img")
    base = bytes((ord("a") + i % 26 for i in range(4 * MIB)))
    rs.make(img, base)
    url = img + "?wcache=memory"
    rw = 0x8004  # BDEV|RW

    def dev(conn, path):
        d = Dev(conn, path, rw, base)
        assert d.errno == 0, d.text
        return d

    def refused(r, key):
        return r[0] == DISK_FULL and key in r[1]

    ruled = rs.Conn(host, port, RULED, RULED_PW)
    main = rs.Conn(host, port, user, password)
    for c in (ruled, main):
        check("the data codec", c.p.codec("none"), 0)
    a = dev(ruled, url)
    check("a first block", a.write(0, b"A")[0], 0)
    check("a second block: the user's share", a.write(MIB, b"B")[0], 0)
    b = dev(ruled, url)
    check("a second handle of the user is refused past its share",
          refused(b.write(0, b"C"), "max_user_cache_mem"), True)
    check("that handle is unchanged", b.same(), True)
    # Whole sectors, so that the request reaches the cache as one.
    check("a write over a cached and a new block is refused whole",
          refused(a.write(2 * MIB - 512, b"X" * 1024), "max_user_cache_mem"), True)
    check("a cached block still takes writes", a.write(1, b"a")[0], 0)
    check("the first handle reads what it wrote", a.same(), True)
    c = dev(main, url)
    check("the main user's first block: the daemon's whole bound", c.write(0, b"M")[0], 0)
    check("the main user's second block is refused past the daemon's bound",
          refused(c.write(MIB, b"N"), "max_cache_mem"), True)
    check("the main user's handle is unchanged by the refusal", c.same(), True)
    a.close()
    check("a closed handle gives its room back", c.write(MIB, b"N")[0], 0)
    check("the main user's handle reads what it wrote", c.same(), True)
    c.close()
    b.close()

    # Reads copy blocks in up to the user's share; writes to other blocks then take their room.
    p = dev(main, url + "&wcache_read=1")
    check("reads copy blocks in", p.same(), True)
    check("blocks the reads copied in give way to a write", p.write(3 * MIB, b"W")[0], 0)
    check("and to a second", p.write(2 * MIB + 5, b"V")[0], 0)
    check("a write needing more than the share is refused",
          refused(p.write(MIB - 512, b"U" * 1024), "max_user_cache_mem"), True)
    check("the device reads back what was written", p.same(), True)
    p.close()
    check("the users hold nothing once their handles close",
          (held(main, "caches", user)["held"], held(main, "caches", RULED)["held"]), (0, 0))
    ruled.p.close()
    main.p.close()


def refused_by_budget(r):
    """An answer (errno, text, ...) is the job budget's refusal of the ruled user."""
    return r[0] == NO_MEMORY and "job buffers of user [ruled]" in r[1] and \
        "max_user_job_mem" in r[1]


def x2o(c, cmd, text, olen):
    """An "ioctl2" sub-command with text and its NUL, taking up to olen bytes: errno, errno_str
    and data."""
    return c.ioctl2(cmd, text.encode() + b"\0", olen)


def opened(c, path):
    """A handle of path opened read-write on c's connection."""
    e, fd = c.p.open(path, 0x4)
    assert e == 0, e
    return fd


def hx(fd):
    """A handle as the sub-commands' texts name it: unsigned, in hexadecimal."""
    return "%x" % (fd & 0xFFFFFFFFFFFFFFFF)


def filejobs(host, port, top, user, password, budget):
    big = os.path.join(top, "jobs.bin")
    with open(big, "wb") as f:
        f.truncate(48 * MIB)
    main = rs.Conn(host, port, user, password)
    ruled = [rs.Conn(host, port, RULED, RULED_PW) for _ in range(3)]
    fds = [opened(c, big) for c in ruled]

    # A hashing job of 16 MiB blocks and a first chunk of 32 MiB: its blocks (two of 16 MiB)
    # are held on the budget while it is open.
    a, b, x = ruled
    check("a hashing job opens", x2(a, 10103, "%s\t1\t%d\t0\t" % (hx(fds[0]), 16 * MIB))[0],
          0)
    check("its first chunk", a.x2(10104, "0\t%d" % (32 * MIB), olen=4096)[0], 0)
    check("the ledger shows the hashing job's blocks", ruled_jobs(main) >= 32 * MIB, True)
    # A byte count of 2 MiB blocks and a first chunk of 16 MiB: its block array.
    check("a byte count opens", x2(b, 10106, "%s\t0\t%d\t0\t" % (hx(fds[1]), 2 * MIB))[0], 0)
    check("its first chunk", b.x2(10107, "0\t%d" % (16 * MIB), olen=8192)[0], 0)
    before = ruled_jobs(main)
    check("the ledger shows both jobs", before >= 48 * MIB, True)
    print("ledger of the user with two jobs open: %d" % before)

    # On the third connection everything that would pass the budget is refused, holding nothing:
    # a hashing job in pool mode (its blocks are a whole chunk) and a byte count, both of 1 MiB
    # blocks.
    check("a third job opens", x2(x, 10103, "%s\t4\t%d\t1\t" % (hx(fds[2]), MIB))[0], 0)
    check("a second byte count opens", x2(x, 10106, "%s\t0\t%d\t0\t" % (hx(fds[2]), MIB))[0], 0)
    before = ruled_jobs(main)
    refusals = [
        ("a hashing chunk", x2o(x, 10104, "0\t%d" % (32 * MIB), 4096)),
        ("a byte-count chunk", x2o(x, 10107, "0\t%d" % (32 * MIB), 8192)),
        ("a pattern buffer of 64 MiB", x2(x, 10109, "%s\t1\t%d" % (hx(fds[2]), 64 * MIB))),
    ]
    r = x.p.request(50, [qp.f_i64("fd", fds[2]), qp.f_i32("mode", 7), qp.f_i32("len", 15 * MIB),
                         qp.f_i64("offset", 0)])
    refusals.append(("a pwritx of 15 MiB", (r["errno"], r["errno_str"], r["len"])))
    for what, r in refusals:
        check("%s past the budget is refused with its text" % what, refused_by_budget(r), True)
    check("a pwritx refused wrote nothing", refusals[-1][1][2], -1)
    check("the refusals hold nothing", ruled_jobs(main), before)
    check("the pattern write did not open", x2(x, 10108, "0\t4096")[0] != 0, True)
    check("a pattern buffer that fits is taken",
          x2(x, 10109, "%s\t1\t%d" % (hx(fds[2]), MIB))[0], 0)
    check("and held", ruled_jobs(main), before + MIB)
    check("the refused jobs still take chunks that fit",
          (x.x2(10104, "0\t%d" % MIB, olen=4096)[0], x.x2(10107, "0\t%d" % MIB, olen=8192)[0]),
          (0, 0))

    # Another user hashes and counts the same file meanwhile.
    o = rs.Conn(host, port, OTHER, OTHER_PW)
    ofd = opened(o, big)
    check("the other user's hashing job", x2(o, 10103, "%s\t1\t%d\t0\t" % (hx(ofd), 4 * MIB))[0],
          0)
    for off in range(0, 48 * MIB, 8 * MIB):
        check("the other user's chunk at %d MiB" % (off // MIB),
              o.x2(10104, "%d\t%d" % (off, 8 * MIB), olen=4096)[0], 0)
    e, d = o.x2(10105, "1", olen=64)
    check("the other user's digest", (e, d.hex()), (0, hashlib.md5(bytes(48 * MIB)).hexdigest()))
    check("the other user's byte count", x2(o, 10106, "%s\t0\t0\t0\t" % hx(ofd))[0], 0)
    e, d = o.x2(10107, "0\t%d" % (8 * MIB), olen=8192)
    check("the other user's counts", (e, d.rstrip(b"\0").split(b",")[0]), (0, b"%x" % (8 * MIB)))
    o.p.close()
    ends_holding_nothing(main, ruled)


def replies(host, port, top, user, password, budget):
    data = os.path.join(top, "read.bin")
    rs.make(data, rs.rnd(15 * MIB, 3))
    main = rs.Conn(host, port, user, password)

    # Reads of 15 MiB whose replies nobody takes: each connection holds its reply until the
    # next read of the user finds no room left.
    unread, refused = [], None
    for _ in range(budget // (15 * MIB) + 2):
        c = rs.Conn(host, port, RULED, RULED_PW)
        check("the data codec", c.p.codec("none"), 0)
        fd = opened(c, data)
        c.p.send(qp.frame(29, qp.message([qp.f_i64("fd", fd), qp.f_i32("len", 15 * MIB),
                                          qp.f_i64("offset", 0)])))
        # The reply has begun to come (its head), or the read was refused (a short reply).
        head = c.p._read(8)
        (word,) = struct.unpack(">I", head[4:8])
        if (word & 0xFFFFFF) < 65536:
            rest = c.p._read(((word & 0xFFFFFF) + 3 & ~3) - 4)
            refused = qp.parse_message(head[4:8] + rest)
            c.p.close()
            break
        unread.append(c)
    check("some replies wait unread", len(unread) >= 2, True)
    check("the next read past the budget is refused with its text",
          refused is not None and refused_by_budget((refused["errno"], refused["errno_str"])),
          True)
    check("the refused read answers no data", refused["len"], 0)
    mem = held(main, "jobs", RULED)
    print("ledger of the user with %d replies unread: held %d peak %d" %
          (len(unread), mem["held"], mem["peak"]))
    check("the ledger shows the unread replies", mem["held"] >= len(unread) * 15 * MIB, True)
    check("the ledger never passed the budget", mem["peak"] <= budget, True)

    # Another user reads the same meanwhile.
    o = rs.Conn(host, port, OTHER, OTHER_PW)
    check("the other user's codec", o.p.codec("none"), 0)
    ofd = opened(o, data)
    e, n, got = o.p.pread(ofd, 15 * MIB, 0)
    check("the other user reads whole", (e, n, got == rs.rnd(15 * MIB, 3)), (0, 15 * MIB, True))
    o.p.close()
    ends_holding_nothing(main, unread)


def quiet(host, port, top, user, password, budget, total):
    """Reads of QUIET_READ bytes in turn: each holds a data buffer and a reply of about that size,
    so two fill a user's budget (and the total, with one more of another user's)."""
    data = rs.rnd(QUIET_READ, 5)
    path = os.path.join(top, "quiet.bin")
    rs.make(path, data)
    main = rs.Conn(host, port, user, password)
    rows = [
        ("one user's own quiet connections", [RULED] * 6),
        ("another user's quiet connections, for the total", [OTHER, OTHER, RULED, RULED]),
    ]
    for label, users in rows:
        conns = []
        for again in (False, True):
            for i, who in enumerate(users):
                if not again:
                    c = rs.Conn(host, port, who, RULED_PW if who == RULED else OTHER_PW)
                    check("the data codec", c.p.codec("lz4"), 0)
                    conns.append((c, opened(c, path)))
                c, fd = conns[i]
                r = c.p.request(29, [qp.f_i64("fd", fd), qp.f_i32("len", QUIET_READ),
                                     qp.f_i64("offset", 0)])
                got = c.p.unpack(r["data"], r["len"]) if r["errno"] == 0 else b""
                check("%s: read %d of %s%s answered whole (%s)" %
                      (label, i + 1, who, " again" if again else "", r.get("errno_str", "")),
                      (r["errno"], r["len"], got == data), (0, QUIET_READ, True))
        mem = show_mem(main)
        print("%s: jobs ledger peak %d (total %d), ruled peak %d, other peak %d (budget %d)" %
              (label, mem.get(("jobs", ""), {}).get("peak", 0), total,
               mem.get(("jobs", RULED), {}).get("peak", 0),
               mem.get(("jobs", OTHER), {}).get("peak", 0), budget))
        for c, _ in conns:
            c.p.close()
        check(label + ": the users hold nothing once their connections end",
              rs.eventually(lambda: ruled_jobs(main) == 0 and
                            held(main, "jobs", OTHER)["held"] == 0), True)
    main.p.close()


def frames(host, port, pid, top, user, password, budget):
    """Writes of 15 MiB on CONNS connections of "ruled", each frame sent but for its last byte."""
    path = os.path.join(top, "frames.bin")
    rs.make(path, b"")
    size = 15 * MIB
    data = rs.rnd(size, 4)
    main = rs.Conn(host, port, user, password)
    before = bounds.still_rss(pid)
    held_back = []
    for i in range(CONNS):
        c = rs.Conn(host, port, RULED, RULED_PW)
        check("the data codec", c.p.codec("none"), 0)
        raw = qp.frame(30, qp.message([qp.f_i64("fd", opened(c, path)), qp.f_i32("flags", 0),
                                       qp.f_i32("len", size), qp.f_i64("offset", i * size),
                                       qp.f_bin("data", data)]))
        c.p.send(raw[:-1])
        held_back.append((c, raw[-1:]))
    fits = budget // (size + 4096)
    grew = bounds.still_rss(pid, before, fits * size) - before
    print("%d frames of 15 MiB in arrival: %.1f MiB (budget %.1f MiB)" % (CONNS, grew / MIB,
                                                                         budget / MIB))
    check("the daemon grows by less than the user's budget and the slack", grew < budget + SLACK,
          True)
    check("the frames in arrival are on the user's budget",
          rs.eventually(lambda: ruled_jobs(main) >= fits * size), True)
    check("the ledger never passed the budget", held(main, "jobs", RULED)["peak"] <= budget, True)
    o = rs.Conn(host, port, OTHER, OTHER_PW)
    check("the other user's codec", o.p.codec("none"), 0)
    theirs = os.path.join(top, "other.bin")
    rs.make(theirs, b"")
    e, n, _ = o.p.write(opened(o, theirs), data, 0)
    check("the other user writes as much meanwhile", (e, n), (0, size))
    o.p.close()
    answers = []
    for c, last in held_back:
        c.p.send(last)
        r = c.p.reply()
        answers.append((r["errno"], r["errno_str"]))
    landed = [i for i, r in enumerate(answers) if r[0] == 0]
    check("the frames the budget held are served", len(landed), fits)
    check("every other is refused with -8 and the budget's text",
          all(refused_by_budget(r) for i, r in enumerate(answers) if i not in landed), True)
    with open(path, "rb") as f:
        written = f.read()
    check("the served writes landed",
          all(written[i * size:(i + 1) * size] == data for i in landed), True)
    late = next(c for i, (c, _) in enumerate(held_back) if i not in landed)
    check("a refused connection goes on", late.p.write(opened(late, path), b"next", 0)[:2],
          (0, 4))
    ends_holding_nothing(main, [c for c, _ in held_back])


def main(argv):
    mode, host, port, pid, top, user, password = argv[1], argv[2], int(argv[3]), int(argv[4]), \
        argv[5], argv[6], argv[7]
    if mode == "jobs":
        jobs(host, port, pid, top, user, password, int(argv[8]))
    elif mode == "filejobs":
        filejobs(host, port, top, user, password, int(argv[8]))
    elif mode == "replies":
        replies(host, port, top, user, password, int(argv[8]))
    elif mode == "frames":
        frames(host, port, pid, top, user, password, int(argv[8]))
    elif mode == "quiet":
        quiet(host, port, top, user, password, int(argv[8]), int(argv[9]))
    else:
        caches(host, port, pid, top, user, password)


if __name__ == "__main__":
    run_main(main)
