#!/usr/bin/env python3
"""What one user's open handles, jobs and sessions may make a running qvsd hold of descriptors,
driven from outside as that user would, with the independent peer (tests/tools/qvp_peer.py):
    qvsd_handle_caps_check.py MODE HOST PORT PID DIR MAIN_USER MAIN_PW
The instance has the users "ruled", "other" and "third" (passwords "Pw4<name>User"), each
confined to DIR with the write right, max_clients 64, and a descriptor limit of 512.
MODE "defaults": no caps set, so one connection may hold 18 descriptors, one user 36, the users
with rules together 144 and every client 192. "ruled" opens its own file over and over on three
connections: the first two end at their connection's cap, the third at once at the user's, each
refusal -106 with a text naming the key, while "other" and the main user (on one connection, past
the cap of a ruled user's connection) open meanwhile; once its
connections end the user holds nothing, the daemon holds the descriptors it held before, and a new
connection of the user opens as many again.
MODE "routes": max_conn_handles=5, max_user_handles=20, max_handles=60 (users with rules 45).
Every kind of open ends at the connection's cap and a refused open creates nothing; a block device
with a write cache counts no fewer descriptors than it holds; the listing, file-list and
delta-transfer jobs take their descriptors from the same caps; the users with rules fill their
share and the main user its quarter on one connection (its connections have no cap of their own),
then the daemon's cap refuses even the main user, who still logs in, and its remote shell.
Prints "ok NAME" per check and "done" at the end; exit 1 at the first failure."""
import os
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import qvsd_flist_check as fl  # noqa: E402
import qvsd_rdir_check as rdir  # noqa: E402
from qvsd_check import Conn, check, qp, run_main, show_fds, wait_until  # noqa: E402

OPEN, CLOSE, IOCTL, WOPEN, OPEN2, OPENDIR, OPENDIR2 = 10, 11, 20, 24, 25, 41, 45
PF_RO, PF_RW, PF_CREAT, PF_BDEV = 0x1, 0x4, 0x8, 0x8000
GENERIC_READ, OPEN_EXISTING = 0x80000000 - (1 << 32), 3
TOO_MANY = -106
# More opens than any cap here lets one connection make, and than the descriptor limit.
BOUND = 600


def password(user):
    return "Pw4%sUser" % user


class User(qp.Peer):
    """One connection logged in as user."""

    def __init__(self, a, user, pw=None):
        super().__init__(a.host, a.port)
        r = self.init(user, pw if pw is not None else password(user))
        assert r is not None and r["errno"] == 0, r


def kinds(a):
    """Every kind of open: (name, request of the i-th open)."""
    own, sub = os.path.join(a.dir, "own.bin"), os.path.join(a.dir, "sub")
    return [
        ("open", lambda i: (OPEN, [qp.f_str("path", own), qp.f_i64("mode", PF_RO)])),
        ("open to create", lambda i: (OPEN, [qp.f_str("path", made(a, i)),
                                             qp.f_i64("mode", PF_RW | PF_CREAT)])),
        ("block-device open", lambda i: (OPEN, [qp.f_str("path", own),
                                                qp.f_i64("mode", PF_RO | PF_BDEV)])),
        ("wopen", lambda i: (WOPEN, [qp.f_str("path", own), qp.f_i32("desire_access", GENERIC_READ),
                                     qp.f_i32("share_mode", 3), qp.f_str("sec_attrib", ""),
                                     qp.f_i32("creat_disp", OPEN_EXISTING),
                                     qp.f_i32("flag_attrib", 0), qp.f_i64("temp_handle", 0)])),
        ("open2", lambda i: (OPEN2, [qp.f_str("path", own), qp.f_i32("flag", 0),
                                     qp.f_i32("mode", 0o644)])),
        ("opendir", lambda i: (OPENDIR, [qp.f_str("path", sub), qp.f_str("pattern", "")])),
        ("opendir2", lambda i: (OPENDIR2, [qp.f_str("path", sub), qp.f_str("pattern", ""),
                                           qp.f_i32("flag", 0)])),
    ]


def made(a, i):
    return os.path.join(a.dir, "made%03d" % i)


def fill(c, make=None, a=None):
    """Opens on c until an open is refused (at most BOUND): the opens that succeeded and the
    refusal's reply (None when none came)."""
    make = make or kinds(a)[0][1]
    for i in range(BOUND):
        r = c.request(*make(i))
        if r is None or r["errno"] != 0:
            return i, r
    return BOUND, None


def refusal(r, key):
    """(errno, whether the text names the key in parentheses, fd) of a refused open."""
    if r is None:
        return None
    return r["errno"], ("(%s)" % key) in r.get("errno_str", ""), r.get("fd", 0)


def opens(a, user, n, conns=None):
    """n opens of user's own file on its connections of at most the connection's cap each (new
    ones as needed, appended to conns): the count that succeeded."""
    conns = conns if conns is not None else []
    done = 0
    while done < n:
        c = User(a, user, a.password if user == a.user else None)
        conns.append(c)
        got, r = fill_upto(c, a, min(a.conn_cap, n - done))
        done += got
        if got == 0:
            break
    return done


def fill_upto(c, a, n):
    make = kinds(a)[0][1]
    for i in range(n):
        r = c.request(*make(i))
        if r is None or r["errno"] != 0:
            return i, r
    return n, None


def wait_for(what, get, want):
    """Waits (bounded) until get() gives want; the check."""
    got = [None]

    def holds():
        got[0] = get()
        return got[0] == want
    wait_until(holds)
    check(what, got[0], want)


def held(mon, user):
    return show_fds(mon)[1].get(user, 0)


def daemon_fds(a):
    return len(os.listdir("/proc/%d/fd" % a.pid))


def settled_fds(a):
    """The daemon's descriptors once the count has held for 300 ms (bounded): a connection that
    was ending when the case began (a readiness probe's, on a slow machine) is not counted."""
    deadline = time.monotonic() + qp.WAIT_S
    last, since = daemon_fds(a), time.monotonic()
    while time.monotonic() < deadline and time.monotonic() - since < 0.3:
        time.sleep(0.05)
        now = daemon_fds(a)
        if now != last:
            last, since = now, time.monotonic()
    return last


def close_all(conns):
    for c in conns:
        c.close()
    del conns[:]


def limits(mon):
    t = show_fds(mon)[0]
    return t.get("conn_limit"), t.get("user_limit"), t.get("users_limit"), t.get("limit")


def case_defaults(a):
    mon = Conn(a.host, a.port, a.user, a.password)
    check("the caps derived from the limit of 512 and 64 places",
          limits(mon), (18, 36, 144, 192))
    base = settled_fds(a)
    ruled = [User(a, "ruled") for _ in range(3)]
    for i in (0, 1):
        n, r = fill(ruled[i], a=a)
        check("connection %d of ruled opens 18" % (i + 1), n, 18)
        check("then -106 naming max_conn_handles", refusal(r, "max_conn_handles"),
              (TOO_MANY, True, 0))
    n, r = fill(ruled[2], a=a)
    check("a third connection is refused at once", n, 0)
    check("-106 naming max_user_handles", refusal(r, "max_user_handles"), (TOO_MANY, True, 0))
    check("and the user", "user [ruled]" in r["errno_str"], True)
    check("the ledger holds 36 for ruled", held(mon, "ruled"), 36)
    others = []
    check("other opens meanwhile", opens(a, "other", 10, others), 10)
    n, _ = fill_upto(mon.p, a, 30)
    check("the main user opens meanwhile, past a ruled connection's cap", n, 30)
    close_all(ruled)
    wait_for("ruled holds nothing once its connections end", lambda: held(mon, "ruled"), 0)
    close_all(others)
    wait_for("nor other", lambda: held(mon, "other"), 0)
    mon.p.close()
    mon = Conn(a.host, a.port, a.user, a.password)
    wait_for("the daemon holds the descriptors it held before", lambda: daemon_fds(a), base)
    again = User(a, "ruled")
    n, _ = fill(again, a=a)
    check("a new connection of ruled opens 18 again", n, 18)
    again.close()
    wait_for("and gives them back", lambda: show_fds(mon)[0].get("held"), 0)


def x2(c, cmd, text):
    """An "ioctl2" sub-command on the peer c with text and its NUL: errno and errno_str."""
    r = c.request(8, [qp.f_i64("fd", 0), qp.f_i32("cmd", cmd),
                      qp.f_bin("data", text.encode() + b"\0"), qp.f_i32("olen", 0)])
    return r["errno"], r.get("errno_str", "")


def shell_status(c):
    """Switches c into a remote shell of the daemon's own account; the first session message's
    type and text."""
    text = b"\t\tsh\t\t0\ttrue\0"
    c.send(qp.frame(IOCTL, qp.message([qp.f_i64("fd", 0), qp.f_i32("cmd", 10201),
                                       qp.f_i32("len", len(text)), qp.f_bin("data", text)])))
    head = c._read(5)
    if head is None:
        return None
    (n,) = struct.unpack("<I", head[1:5])
    data = c._read(n) if n else b""
    return head[0], (data or b"").rstrip(b"\0").decode(errors="replace")


def case_routes(a):
    mon = Conn(a.host, a.port, a.user, a.password)
    check("the caps set in the file", limits(mon), (5, 20, 45, 60))
    base = settled_fds(a)
    for name, make in kinds(a):
        c = User(a, "ruled")
        n, r = fill(c, make)
        check(name + ": 5 on a connection", n, 5)
        check(name + ": then -106 naming max_conn_handles", refusal(r, "max_conn_handles"),
              (TOO_MANY, True, 0))
        if name == "open to create":
            check("the refused open created nothing", os.path.exists(made(a, 5)), False)
        c.close()
        wait_for(name + ": all given back", lambda: held(mon, "ruled"), 0)

    # A block device counts what its stack opens: never less than the descriptors it holds (a
    # write cache's base and cache file; its open also writes the cache's project file).
    c = User(a, "ruled")
    own = os.path.join(a.dir, "own.bin")
    # (the connection before may still be ending on the daemon's side)
    before = settled_fds(a)
    r = c.request(OPEN, [qp.f_str("path", own + "?wcache=" + os.path.join(a.dir, "own.cache")),
                         qp.f_i64("mode", PF_RW | PF_BDEV)])
    check("a block device with a write cache file opens", r["errno"], 0)
    real = daemon_fds(a) - before
    check("it holds its base and its cache file", real, 2)
    check("and counts at least as many", held(mon, "ruled") >= real, True)
    c.close()
    wait_for("given back", lambda: held(mon, "ruled"), 0)

    # Jobs and sessions hold descriptors of their own.
    c = User(a, "ruled")
    tree = rdir.esc(os.fsencode(os.path.join(a.dir, "sub"))).decode()
    check("a listing job opens", x2(c, rdir.OPEN, "\t".join(
        [tree, "%x" % rdir.STYLE2, "%d" % rdir.READ_WAIT_MS] + [""] * 6 + ["0"]))[0], 0)
    check("and leaves its connection 3 handles", fill(c, a=a)[0], 3)
    c.close()
    c = User(a, "ruled")
    check("a delta-transfer bundle opens", x2(c, 10150, "8\t65536")[0], 0)
    n, r = fill(c, a=a)
    check("and leaves its connection none", (n, refusal(r, "max_conn_handles")),
          (0, (TOO_MANY, True, 0)))
    e, s = x2(c, fl.OPEN, "65536\t%d" % rdir.READ_WAIT_MS)
    check("a file-list job past the connection's cap is refused",
          (e, "(max_conn_handles)" in s), (TOO_MANY, True))
    c.close()
    wait_for("the jobs gave everything back", lambda: show_fds(mon)[0].get("held"), 0)

    # The users with rules share three quarters; the main user keeps the last.
    conns = []
    check("ruled opens 20", opens(a, "ruled", 20, conns), 20)
    conns.append(User(a, "ruled"))
    n, r = fill(conns[-1], a=a)
    check("then ruled is refused naming max_user_handles",
          (n, refusal(r, "max_user_handles")), (0, (TOO_MANY, True, 0)))
    check("other opens 20", opens(a, "other", 20, conns), 20)
    check("third opens the 5 left of the users' share", opens(a, "third", 25, conns), 5)
    conns.append(User(a, "third"))
    n, r = fill(conns[-1], a=a)
    check("then third is refused naming the users' share",
          (n, refusal(r, "max_handles, less the main user's quarter")), (0, (TOO_MANY, True, 0)))
    conns.append(User(a, a.user, a.password))
    n, r = fill(conns[-1], a=a)
    check("the main user opens its quarter on one connection", n, 15)
    check("then the daemon's cap refuses the main user too", refusal(r, "max_handles"),
          (TOO_MANY, True, 0))
    conns.append(User(a, a.user, a.password))  # a login needs no descriptor of the budget
    st = shell_status(conns[-1])
    check("who still logs in, and whose remote shell is refused with the cap's text",
          st is not None and st[0] == 1 and "(max_handles)" in st[1], True)
    close_all(conns)
    wait_for("everything given back", lambda: show_fds(mon)[0].get("held"), 0)
    mon.p.close()
    mon = Conn(a.host, a.port, a.user, a.password)
    wait_for("the daemon holds the descriptors it held before", lambda: daemon_fds(a), base)


class Args:
    """What a descriptor check is given: the mode and, as attributes, the daemon's host, port and
    pid, the directory the users are confined to, and the main user with its password."""

    def __init__(self, argv):
        self.mode, self.host, port, pid, self.dir, self.user, self.password = argv[1:8]
        self.port, self.pid = int(port), int(pid)


def main(argv):
    a = Args(argv)
    mode = a.mode
    a.conn_cap = 18 if mode == "defaults" else 5
    with open(os.path.join(a.dir, "own.bin"), "wb") as f:
        f.write(bytes(range(256)) * 256)  # 64 KiB: whole sectors for the block-device opens
    os.makedirs(os.path.join(a.dir, "sub"), exist_ok=True)
    {"defaults": case_defaults, "routes": case_routes}[mode](a)


if __name__ == "__main__":
    run_main(main)
