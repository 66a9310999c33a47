"""What the daemon's wire checks share, over the independent peer (tests/tools/qvp_peer.py): the
line of one check, a logged-in connection that sends "ioctl" and "ioctl2" sub-commands, the
budgets' ledgers as the daemon's views show them, and the entry of every check script."""
import os
import re
import sys
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import qvp_peer as qp  # noqa: E402
from time_bound import WAIT_S, wait_until  # noqa: E402,F401  (qvp_peer put support/ on the path)

IOCTL2, IOCTL = 8, 20


def check(name, got, want):
    """Prints "ok NAME", or the difference and exits 1 when got is not want."""
    if got != want:
        print("FAIL %s: got %r want %r" % (name, got, want))
        sys.exit(1)
    print("ok %s" % name)


def run_main(main):
    """The entry of a check script: runs main(sys.argv) and exits. When main returns nothing (a
    failed check has exited already) it prints the closing line "done", which the test looks
    for, and exits 0; a script that counts its failures returns its own status. An exception
    prints its trace on standard output, the stream the test shows, and exits 1."""
    try:
        status = main(sys.argv)
        if status is None:
            print("done")
            status = 0
        sys.exit(status)
    except Exception:
        traceback.print_exc(file=sys.stdout)
        sys.exit(1)


def esc(b):
    """Backslash escapes of names the daemon unescapes (file-list names, double-NUL names):
    every byte outside printable ASCII as three octal digits, so that no escape runs into the
    next character."""
    out = []
    for c in b:
        if c == 0x5C:
            out.append("\\\\")
        elif c < 0x20 or c >= 0x7F:
            out.append("\\%03o" % c)
        else:
            out.append(chr(c))
    return "".join(out)


class Conn:
    """One connection logged in as user."""

    def __init__(self, host, port, user, password, tls=False, timeout=WAIT_S):
        self.p = qp.Peer(host, port, tls=tls, timeout=timeout)
        r = self.p.init(user, password)
        assert r["errno"] == 0, r

    def ioctl2(self, cmd, data, olen, fd=0):
        """An "ioctl2" sub-command with data sent as it is: the reply's errno, errno_str and
        data."""
        if fd >> 63:
            fd -= 1 << 64  # the field is signed
        r = self.p.request(IOCTL2, [qp.f_i64("fd", fd), qp.f_i32("cmd", cmd),
                                    qp.f_bin("data", data), qp.f_i32("olen", olen)])
        assert r is not None, "connection closed"
        return r["errno"], r.get("errno_str", ""), r.get("data", b"")

    def ioctl(self, cmd, text, fd=0):
        """An "ioctl" sub-command with text and its NUL: the reply's errno and errno_str."""
        data = text.encode() + b"\0"
        r = self.p.request(IOCTL, [qp.f_i64("fd", fd), qp.f_i32("cmd", cmd),
                                   qp.f_i32("len", len(data)), qp.f_bin("data", data)])
        assert r is not None, "connection closed"
        return r["errno"], r.get("errno_str", "")


def shell_view(c, name):
    """The text of the daemon's view "show NAME", through the shell line of c (the main user's
    Conn)."""
    e, _, d = c.ioctl2(10101, b"show " + name.encode() + b"\0", 65536)
    assert e == 0, e
    return d.decode(errors="replace")


def show_mem(c):
    """The memory ledgers as the view "mem" shows them: {(ledger, user or ""): {"held": n,
    "peak": n, ...}}."""
    out = {}
    for line in shell_view(c, "mem").splitlines():
        m = re.match(r"^(jobs|caches)(?: user=\[([^\]]*)\])?:((?: \w+=\d+)+)\s*$", line)
        if m:
            out[(m.group(1), m.group(2) or "")] = {
                k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", m.group(3))}
    return out


def held(c, ledger, user):
    """One user's line of a memory ledger ("jobs" or "caches"; user "" for the whole ledger)."""
    return show_mem(c).get((ledger, user), {"held": 0, "peak": 0})


def show_fds(c):
    """The descriptor ledger as the view "fds" shows it: the totals line's fields, and each
    user's held count."""
    totals, users = {}, {}
    for line in shell_view(c, "fds").splitlines():
        m = re.match(r"^handles:((?: \w+=\d+)+)\s*$", line)
        if m:
            totals = {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", m.group(1))}
        m = re.match(r"^handles user=\[([^\]]*)\]: held=(\d+)", line)
        if m:
            users[m.group(1)] = int(m.group(2))
    return totals, users
