#!/usr/bin/env python3
"""What one logged-in user can hold of a running qvsd, seen from outside with the independent
peer:
    qvsd_caps_check.py HOST PORT MAIN_USER MAIN_PASSWORD CASE
CASE "caps" and CASE "kept_moves": an instance with max_clients=16, max_user_clients=6 and
max_user_kept=2, and the users "ruled" and "other" (both with path rules). CASE "defaults": an
instance with the default caps (max_clients 256) and the same users. Prints "ok NAME" per check
and "done" at the end; exit 1 at the first failure."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qvsd_check import check, qp, run_main, wait_until  # noqa: E402

IOCTL2 = 8
FULL = 3  # the login reply's errno when a cap refuses a user with the right password


class Login:
    """One connection and its login reply."""

    def __init__(self, a, user, password):
        self.p = qp.Peer(a.host, a.port)
        self.r = self.p.init(user, password)

    @property
    def errno(self):
        return None if self.r is None else self.r["errno"]

    def keep(self, value):
        """ioctl2 101: errno and errno_str of keeping ("0") or freeing ("1") the context."""
        r = self.p.request(IOCTL2, [qp.f_i64("fd", 0), qp.f_i32("cmd", 101),
                                    qp.f_bin("data", value.encode() + b"\0"), qp.f_i32("olen", 0)])
        return r["errno"], r.get("errno_str", "")

    def close(self):
        self.p.close()


def logins(a, user, password, n):
    return [Login(a, user, password) for _ in range(n)]


def case_caps(a):
    ruled = logins(a, "ruled", "Pw4ruledUser", 6)
    check("six logins of ruled", [c.errno for c in ruled], [0] * 6)
    over = Login(a, "ruled", "Pw4ruledUser")
    check("the seventh is refused with a reply", over.errno, FULL)
    check("and says why", "6 held of 6 (max_user_clients)" in over.r["errno_str"], True)
    # Not logged in: a request past the login gate ends the connection without a reply.
    check("the refused connection is not logged in", over.p.request(4, []), None)
    over.close()
    # Users other than the main user share the room beside the places of logins (16 - 8 = 8).
    other = logins(a, "other", "Pw4otherUser", 2)
    check("two logins of other", [c.errno for c in other], [0, 0])
    full = Login(a, "other", "Pw4otherUser")
    check("other past the room is refused", full.errno, FULL)
    check("and says why", "as many connections of users as it takes (8)" in full.r["errno_str"],
          True)
    full.close()
    main = logins(a, a.user, a.password, 4)
    check("the main user still logs in", [c.errno for c in main], [0] * 4)
    # Kept contexts: two for ruled, the third refused; freeing one is always allowed.
    check("ruled keeps one", ruled[0].keep("0")[0], 0)
    check("ruled keeps two", ruled[1].keep("0")[0], 0)
    e, s = ruled[2].keep("0")
    check("a third kept context is refused", (e, "max_user_kept" in s), (-138, True))
    check("the same context asked again", ruled[1].keep("0")[0], 0)
    check("freeing is allowed", ruled[2].keep("1")[0], 0)
    check("the main user keeps as many as it likes", [c.keep("0")[0] for c in main[:3]], [0] * 3)
    # Kept contexts hold their places after their connections end; freed ones give them back.
    ruled[0].close()
    ruled[1].close()
    again = Login(a, "ruled", "Pw4ruledUser")
    check("kept contexts still count", again.errno, FULL)
    again.close()
    ruled[2].close()
    ruled[3].close()
    back = [None]

    def logs_in():  # the ended connections leave the pool as their threads end
        if back[0] is not None:
            back[0].close()
        back[0] = Login(a, "ruled", "Pw4ruledUser")
        return back[0].errno == 0
    wait_until(logs_in)
    check("closed connections give their places back", back[0].errno, 0)
    check("the main user after all of it", Login(a, a.user, a.password).errno, 0)


def case_defaults(a):
    # Users other than the main user share the room beside the places of logins (256 - 128 =
    # 128); one of them holds a quarter of it, so the others still log in.
    held = logins(a, "ruled", "Pw4ruledUser", 32)
    check("a quarter of the users' room for one user", [c.errno for c in held], [0] * 32)
    over = Login(a, "ruled", "Pw4ruledUser")
    check("the next one is refused", (over.errno, "32 held of 32" in over.r["errno_str"]),
          (FULL, True))
    over.close()
    other = logins(a, "other", "Pw4otherUser", 32)
    check("another user logs in as often beside it", [c.errno for c in other], [0] * 32)
    kept = [c.keep("0")[0] for c in held[:9]]
    check("eight kept contexts by default", kept, [0] * 8 + [-138])
    check("the main user logs in", Login(a, a.user, a.password).errno, 0)


def case_kept_moves(a):
    """A connection whose context is kept logs in again as another user: the kept context counts
    against that user's max_user_kept, whoever kept it first (the main user, or another user
    held to its own caps)."""
    ruled = logins(a, "ruled", "Pw4ruledUser", 2)
    check("ruled keeps two contexts, its cap", [c.keep("0")[0] for c in ruled], [0, 0])
    for who, password in ((a.user, a.password), ("other", "Pw4otherUser")):
        mover = Login(a, who, password)
        check(who + " logs in", mover.errno, 0)
        check(who + " keeps its context", mover.keep("0")[0], 0)
        r = mover.p.init("ruled", "Pw4ruledUser")
        check(who + "'s kept context logging in as ruled is refused",
              (r["errno"], "max_user_kept" in r["errno_str"]), (FULL, True))
        mover.close()
        probe = Login(a, "ruled", "Pw4ruledUser")
        e, s = probe.keep("0")
        check("ruled still keeps two after " + who, (e, "2 of 2" in s), (-138, True))
        probe.close()
    # Below the cap the kept context moves, and counts for ruled from then on.
    check("ruled frees one", ruled[0].keep("1")[0], 0)
    mover = Login(a, a.user, a.password)
    check("the main user keeps its context", mover.keep("0")[0], 0)
    check("and logs in as ruled", mover.p.init("ruled", "Pw4ruledUser")["errno"], 0)
    e, s = ruled[0].keep("0")
    check("the moved context counts for ruled", (e, "2 of 2" in s), (-138, True))
    mover.close()


class Args:
    pass


def main(argv):
    a = Args()
    a.host, a.port, a.user, a.password = argv[1], int(argv[2]), argv[3], argv[4]
    {"caps": case_caps, "defaults": case_defaults, "kept_moves": case_kept_moves}[argv[5]](a)


if __name__ == "__main__":
    run_main(main)
