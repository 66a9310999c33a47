#!/usr/bin/env python3
"""What the descriptor ledger of a running qvsd charges for each kind of open, against what the
process really holds, driven from outside with the independent peer (tests/tools/qvp_peer.py):
    qvsd_fd_ledger_check.py MODE HOST PORT PID DIR MAIN_USER MAIN_PW [ARGS...]
The instance has the users "ruled", "other" and "third" (passwords "Pw4<name>User"), each
confined to DIR with the write right.
MODE "kinds" (ARGS: LOOP REMOTE): every kind of handle, job and session, each opened on a
connection of its own by "ruled" where its rules let it, else by the main user: the descriptors
the daemon's process holds (/proc/PID/fd) grow by no more than the ledger ("show fds") charges, a
handle's by what its kind holds (one a directory, one a segment of a split image), a job's or a
session's by what it holds now of what it may hold at once; its close gives both back. LOOP is a loop device ("" leaves its row out), REMOTE the
"qvp://USER:PW@HOST:PORT" prefix of another instance.
MODE "flood" (ARGS: DEBUG_PORT): the three users each open directories on connections of their
own until their opens are refused: the process keeps descriptors to spare, the main user logs in
and opens, and the debug shell answers "show fds".
Prints "ok NAME" per check and "done" at the end; exit 1 at the first failure."""
import os
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import qvsd_flist_check as fl  # noqa: E402
import qvsd_handle_caps_check as hc  # noqa: E402
import qvsd_rdir_check as rdir  # noqa: E402
from qvsd_check import Conn, check, esc, qp, run_main  # noqa: E402

OPEN, CLOSE, OPENDIR, CLOSEDIR, IOCTL2, IOCTL = 10, 11, 41, 42, 8, 20
PF_RO, PF_WO, PF_RW, PF_CREAT, PF_BDEV, PF_ZZ = 0x1, 0x2, 0x4, 0x8, 0x8000, 0x80000
HASH_INIT, RSYNC_INIT, SIG_OPEN = 10103, 10150, 10152
RULED = "ruled"
IMAGE = 1 << 20


def opened(r):
    """The errno of an open's reply, which must carry an fd."""
    if r is None:
        return "closed"
    return r["errno"] if r["errno"] != 0 else (0 if r.get("fd") else "no fd")


def bdev(path, mode=PF_RO):
    return lambda c: opened(c.request(OPEN, [qp.f_str("path", path),
                                             qp.f_i64("mode", mode | PF_BDEV)]))


def plain(path, mode=PF_RO):
    return lambda c: opened(c.request(OPEN, [qp.f_str("path", path), qp.f_i64("mode", mode)]))


def x2(c, cmd, text):
    return hc.x2(c, cmd, text)[0]


def hashing(path):
    def run(c):
        r = c.request(OPEN, [qp.f_str("path", path), qp.f_i64("mode", PF_RO)])
        if opened(r) != 0:
            return opened(r)
        fd = r["fd"] & ((1 << 64) - 1)
        return x2(c, HASH_INIT, "%x\t1\t65536\t0\t" % fd)
    return run


def signature(path):
    def run(c):
        e = x2(c, RSYNC_INIT, "8\t65536")
        return e if e != 0 else x2(c, SIG_OPEN, "%s\t2048" % esc(os.fsencode(path)))
    return run


def listing(tree):
    return lambda c: x2(c, rdir.OPEN, "\t".join(
        [esc(os.fsencode(tree)), "%x" % rdir.STYLE2, "%d" % rdir.READ_WAIT_MS] + [""] * 6 +
        ["0"]))


def shell(c):
    """Switches c into a remote shell that waits: no reply comes while it runs."""
    text = b"\t\tsh\t\t0\tsleep 600\0"
    c.send(qp.frame(IOCTL, qp.message([qp.f_i64("fd", 0), qp.f_i32("cmd", 10201),
                                       qp.f_i32("len", len(text)), qp.f_bin("data", text)])))
    return 0


def make_images(a):
    """The images of the table, in DIR: their paths by name."""
    d = a.dir
    raw = os.path.join(d, "disk.raw")
    with open(raw, "wb") as f:
        f.write(bytes(range(256)) * (IMAGE // 256))
    p = {"raw": raw}
    for i in (1, 2, 3):  # a split raw image of three segments
        with open(os.path.join(d, "split.%03d" % i), "wb") as f:
            f.write(bytes([i]) * (IMAGE // 2))
    p["split"] = os.path.join(d, "split.001")
    for name, fmt, opts in (("flat.vmdk", "vmdk", ["-o", "subformat=monolithicFlat"]),
                            ("disk.vhd", "vpc", []), ("disk.qcow2", "qcow2", []),
                            ("disk.vdi", "vdi", [])):
        out = os.path.join(d, name)
        subprocess.run(["qemu-img", "convert", "-q", "-f", "raw", "-O", fmt] + opts + [raw, out],
                       check=True)
        p[name] = out
    for i in (0, 1):
        with open(os.path.join(d, "m%d.img" % i), "wb") as f:
            f.write(b"\0" * IMAGE)
    p["raid"] = os.path.join(d, "r.qvi")
    with open(p["raid"], "w") as f:
        f.write("[base]\ntype=raid_raw\n\n[raid_conf]\ntype=raid1\nchunk=64K\n\n[raid_dlist]\n"
                "0=%s\n1=%s\n" % (os.path.join(d, "m0.img"), os.path.join(d, "m1.img")))
    p["project"] = os.path.join(d, "p.qvi")
    with open(p["project"], "w") as f:
        f.write("[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=%s\ncache_file=%s\n"
                % (raw, os.path.join(d, "p.cache")))
    os.setxattr(raw, "user.mark", b"marked")
    os.makedirs(os.path.join(d, "sub", "deeper"), exist_ok=True)
    return p


def written(a, c, path, mode):
    """An image the main user writes through the daemon, then closes."""
    r = c.p.request(OPEN, [qp.f_str("path", path), qp.f_i64("mode", mode | PF_BDEV)])
    check("the main user makes " + os.path.basename(path), opened(r), 0)
    fd = r["fd"]
    check("with no packing", c.p.codec("none"), 0)
    e, n, text = c.p.write(fd, b"w" * 65536, 0)
    check("and writes it", (e, n, text), (0, 65536, ""))
    r = c.p.request(CLOSE, [qp.f_i64("fd", fd)])
    check("and closes it", r["errno"], 0)


def kinds(a, p, loop, remote):
    """(name, user, open, the descriptors it holds) for every row: a handle holds that many, a job
    or a session no more than it is charged (what it may hold at once)."""
    M = a.user
    stream = esc(os.fsencode(p["raw"]) + b"\0X\0user.mark") + "\\0"
    rows = [
        ("a file", RULED, plain(p["raw"]), 1),
        ("an attribute stream", RULED, plain(stream, PF_RO | PF_ZZ), 1),
        ("a directory", RULED, lambda c: opened(c.request(OPENDIR, [
            qp.f_str("path", os.path.join(a.dir, "sub")), qp.f_str("pattern", "")])), 1),
        ("a file as a block device", RULED, bdev(p["raw"]), 1),
        ("a window and a cipher over a file", RULED,
         bdev(p["raw"] + "?sector_offset=8&alg=aes&key=" + "ab" * 32), 1),
        ("a memory disk", M, bdev("dev://umem_disk/?size=1M"), 0),
        ("a size-only memory device", M, bdev("dev://kmem_disk/?size=1M"), 0),
        # One descriptor a segment, read through by the library.
        ("a split raw image of three segments", RULED, bdev(p["split"]), 3),
        ("a VMDK with its extent file", RULED, bdev(p["flat.vmdk"]), 2),
        # The library opens again, by name, what the driver opened.
        ("a VHD image", RULED, bdev(p["disk.vhd"]), 2),
        ("a QCOW2 image", RULED, bdev(p["disk.qcow2"]), 2),
        ("an EWF image", RULED, bdev(os.path.join(a.dir, "w.E01")), 2),
        ("a VDI image", RULED, bdev(p["disk.vdi"]), 1),
        ("a qvz image", RULED, bdev(os.path.join(a.dir, "w.qvz")), 1),
        ("a RAID 1 set of two files", RULED, bdev(p["raid"]), 2),
        ("a write cache over a file", RULED,
         bdev(p["raw"] + "?wcache=" + os.path.join(a.dir, "own.cache"), PF_RW), 2),
        ("a write cache's project", RULED, bdev(p["project"], PF_RW), 2),
        ("a remote disk", M, bdev(remote + p["raw"]), 1),
        ("a hashing job over a file", RULED, hashing(p["raw"]), 1),
        ("a listing job", RULED, listing(os.path.join(a.dir, "sub")), None),
        ("a file-list job", RULED,
         lambda c: x2(c, fl.OPEN, "65536\t%d" % rdir.READ_WAIT_MS), None),
        ("a delta transfer's signature job", RULED, signature(p["raw"]), None),
        ("a remote shell", M, shell, None),
    ]
    if loop:
        rows.insert(7, ("a loop device", M, bdev(loop), 1))
    return rows


def total(mon):
    return hc.show_fds(mon)[0].get("held")


def settled(a, mon):
    """The process's descriptors and the ledger's total once both have stayed the same for a
    moment (a job's thread may still be opening or closing)."""
    last = None
    deadline = time.monotonic() + qp.WAIT_S
    while time.monotonic() < deadline:
        now = (hc.daemon_fds(a), total(mon))
        if now == last:
            return now
        last = now
        time.sleep(0.2)
    return last


def case_kinds(a, loop, remote):
    p = make_images(a)
    mon = Conn(a.host, a.port, a.user, a.password)
    written(a, mon, os.path.join(a.dir, "w.E01"), PF_WO | PF_CREAT)
    failed = []
    for name, user, make, holds in kinds(a, p, loop, remote):
        base = settled(a, mon)
        c = hc.User(a, user, a.password if user == a.user else None)
        fds0, led0 = settled(a, mon)
        check(name + ": opens", make(c), 0)
        fds1, led1 = settled(a, mon)
        real, charged = fds1 - fds0, led1 - led0
        ok = real <= charged and (holds is None or real == holds)
        print("%s %s: holds %d%s, charged %d" % ("ok" if ok else "FAIL", name, real,
                                                 "" if holds is None else " of %d" % holds,
                                                 charged))
        if not ok:
            failed.append(name)
        c.close()
        hc.wait_for(name + ": the ledger gives everything back", lambda: total(mon), led0)
        hc.wait_for(name + ": and so does the process", lambda: hc.daemon_fds(a), base[0])
    check("every kind holds what it is charged", failed, [])


def debug_shell(port, command):
    """The debug shell's reply to one command line (up to its end-of-command NUL)."""
    with socket.create_connection(("127.0.0.1", port), timeout=qp.WAIT_S) as s:
        s.sendall(command.encode() + b"\n")
        got = b""
        while b"\0" not in got:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    return got.split(b"\0")[0].decode(errors="replace")


def case_flood(a, debug_port):
    conns, refused = [], {}
    for user in ("ruled", "other", "third"):
        while user not in refused and len(conns) < 200:
            c = hc.User(a, user)
            conns.append(c)
            for _ in range(hc.BOUND):
                r = c.request(OPENDIR, [qp.f_str("path", os.path.join(a.dir, "sub")),
                                        qp.f_str("pattern", "")])
                if r is None or r["errno"] != 0:
                    if r is None or "max_conn_handles" not in r.get("errno_str", ""):
                        refused[user] = None if r is None else r["errno"]
                    break
    check("each user's directories end at its own caps", refused,
          {"ruled": -106, "other": -106, "third": -106})
    main = Conn(a.host, a.port, a.user, a.password)
    r = main.p.request(OPENDIR, [qp.f_str("path", os.path.join(a.dir, "sub")),
                                 qp.f_str("pattern", "")])
    check("the main user logs in and opens a directory", opened(r), 0)
    text = debug_shell(debug_port, "show fds")
    check("the debug shell answers", "handles: held=" in text, True)
    limit = int(open("/proc/%d/limits" % a.pid).read().split("Max open files")[1].split()[0])
    check("the process keeps descriptors to spare", hc.daemon_fds(a) < limit, True)
    hc.close_all(conns)
    main.p.close()


def main(argv):
    a = hc.Args(argv)
    os.makedirs(os.path.join(a.dir, "sub"), exist_ok=True)
    if a.mode == "kinds":
        case_kinds(a, argv[8], argv[9])
    else:
        case_flood(a, int(argv[8]))


if __name__ == "__main__":
    run_main(main)
