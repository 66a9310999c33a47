"""The environment of a Python test program that ctest runs itself, and of everything it starts:
the same as test_env.h gives the C++ test programs (read that file's top comment). A program
started by a test program (the daemon tests' Python peers) finds QV_TEST_HOME set and keeps the
environment it was given.

    sys.path.insert(0, <tests/support>); import test_env; test_env.enter()

Run as a program, "test_env.py --entries HOME" prints the environment enter() would build from
its own, one entry a line, for the check that both helpers agree.
"""
import atexit
import ctypes
import os
import pwd
import shutil
import sys
import tempfile

# Debian's own folders only (kTestPath).
PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
# Present and empty in the home (kTestHomeFiles).
HOME_FILES = (".bashrc", ".bash_profile", ".bash_login", ".bash_logout", ".profile", ".inputrc",
              ".bash_history")


def keeps(name):
    """True for a variable passed on from the caller (test_env_keeps)."""
    return name.startswith(("QV_", "GTEST_")) or (
        len(name) > len("SAN_OPTIONS") and name.endswith("SAN_OPTIONS"))


def entries(environ, home):
    """(name, value) pairs of the environment for a program whose home is home."""
    env = [(k, v) for k, v in environ.items() if keeps(k) and k != "QV_TEST_HOME"]
    return env + [("PATH", PATH), ("LC_ALL", "C"), ("HOME", home), ("QV_TEST_HOME", home)]


def _suite_inside(d):
    """Whether what the suite runs from (its sources, its build, this interpreter and script, the
    working directory) lies inside d, which then cannot be covered whole (suite_inside)."""
    paths = [os.environ.get("QV_SOURCE_DIR"), os.environ.get("QV_BINARY_DIR"), sys.executable,
             sys.prefix, os.path.abspath(sys.argv[0]) if sys.argv and sys.argv[0] else None,
             os.getcwd()]
    for p in paths:
        if p and os.path.exists(p):
            p = os.path.realpath(p)
            if p == d or p.startswith(d + "/"):
                return True
    return False


def _cover_account_home(home):
    """Binds home over the account's home (or its startup files) in a mount namespace of this
    process's own, its mounts made slaves first; False, with nothing changed, where that cannot
    be done (cover_account_home)."""
    try:
        account_home = os.path.realpath(pwd.getpwuid(os.geteuid()).pw_dir)
    except KeyError:
        return False
    if not account_home or account_home == "/" or not os.path.isdir(account_home):
        return False
    whole = not _suite_inside(account_home)
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newns, ms_bind, ms_rec, ms_slave = 0x00020000, 4096, 16384, 1 << 19
    if libc.unshare(clone_newns) != 0:
        return False
    if libc.mount(None, b"/", None, ms_rec | ms_slave, None) != 0:
        return False
    if whole:
        return libc.mount(home.encode(), account_home.encode(), None, ms_bind, None) == 0
    ok = True
    for name in HOME_FILES:
        target = os.path.join(account_home, name)
        if os.path.isfile(target):
            ok = libc.mount(os.path.join(home, name).encode(), target.encode(), None, ms_bind,
                            None) == 0 and ok
    return ok


def enter():
    """Sets this process up (while it has one thread); returns the home directory."""
    inherited = os.environ.get("QV_TEST_HOME")
    if inherited:
        return inherited
    home = tempfile.mkdtemp(prefix="qv_home_", dir="/tmp")
    for name in HOME_FILES:
        os.close(os.open(os.path.join(home, name), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
    owner = os.getpid()
    atexit.register(lambda: os.getpid() == owner and shutil.rmtree(home, ignore_errors=True))
    env = entries(os.environ, home)
    os.environ.clear()
    os.environ.update(env)
    _cover_account_home(home)
    return home


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] != "--entries":
        print(__doc__)
        sys.exit(2)
    for k, v in entries(os.environ, sys.argv[2]):
        print("%s=%s" % (k, v))
