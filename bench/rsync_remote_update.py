#!/usr/bin/env python3
"""One remote update of a host file over the delta-transfer sub-commands, with the independent
peer (tests/tools/qvp_peer.py):
    rsync_remote_update.py HOST PORT USER PASSWORD HOST_FILE NEW_FILE WORK_PREFIX
reads the host file's signature (block 2048, strong sum 32) over the wire, makes the delta from
it to the local NEW_FILE with rdiff, pushes the delta to the patch job of the host file and
closes it. Exits 0 when every request answered 0."""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tools"))
import qvp_peer as qp  # noqa: E402

BS = 1 << 20


def x2(p, cmd, data=b"", olen=0):
    if isinstance(data, str):
        data = data.encode() + b"\0"
    r = p.request(8, [qp.f_i64("fd", 0), qp.f_i32("cmd", cmd), qp.f_bin("data", data),
                      qp.f_i32("olen", olen)])
    return r["errno"], r.get("data", b"")


def ok(p, cmd, data=b""):
    e, _ = x2(p, cmd, data)
    if e != 0:
        sys.exit("sub-command %d: errno %d" % (cmd, e))


def main(argv):
    host, port, user, password, target, new, work = argv[1:8]
    p = qp.Peer(host, int(port), timeout=120)
    if p.init(user, password)["errno"] != 0:
        sys.exit("login")
    ok(p, 10150, "32\t%d" % BS)
    ok(p, 10152, "%s\t2048" % target)
    with open(work + ".sig", "wb") as f:
        while True:
            e, d = x2(p, 10154, olen=BS)
            if e == -52:
                time.sleep(0.001)
                continue
            if e != 0:
                sys.exit("signature: errno %d" % e)
            if not d:
                break
            f.write(d)
    ok(p, 10153)
    subprocess.run(["rdiff", "-f", "delta", work + ".sig", new, work + ".delta"], check=True)
    ok(p, 10159, target)
    with open(work + ".delta", "rb") as f:
        while True:
            d = f.read(BS)
            if not d:
                break
            ok(p, 10161, d)
    ok(p, 10161, b"")
    ok(p, 10160)
    ok(p, 10151)
    p.close()


if __name__ == "__main__":
    main(sys.argv)
