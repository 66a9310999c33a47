#!/usr/bin/env python3
"""Remote shell sessions of a running qvsd, driven from outside with the standard library:
    qvsd_shell_check.py HOST PORT TLS(0|1) DAEMON_PID CASE...
Each case logs in on a connection of its own (main user "root" unless the case says otherwise),
switches it with ioctl 10201 and speaks the session messages written from their description:
host to client a type byte, a u32 little-endian length and the data (1 status, 2 exit code in
lower-case hex with its NUL, 3 standard output, 4 standard error); client to host 16 STDIN,
17 RESIZE, 18 EXEC_CLOSE (each with a u32 length), 19 HEARTBEAT, any other byte raw input.
Prints "ok NAME" or "FAIL NAME: why" per check and "N failed" at the end; exit 0 when none
failed. DAEMON_PID lets the cases count the daemon's descriptors and children.
"""
import os
import pwd
import re
import signal
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import qvp_peer  # noqa: E402
import time_bound  # noqa: E402
from time_bound import WAIT_S  # noqa: E402
from qvp_peer import f_bin, f_i32, f_i64  # noqa: E402
from qvsd_check import run_main  # noqa: E402

IOCTL = 20
ROOT, PASSWD = "root", "Pw4daemonTest"
FAILED = []


def check(cond, name):
    if cond:
        print("ok", name)
    else:
        print("FAIL", name)
        FAILED.append(name)
    sys.stdout.flush()
    return cond


class Session(qvp_peer.Peer):
    """A logged-in connection switched into a shell session."""

    def __init__(self, host, port, tls, user=ROOT, password=PASSWD, account="", shell="sh",
                 wdir="", pty=0, command="", timeout=WAIT_S):
        super().__init__(host, port, tls, timeout=timeout)
        r = self.init(user, password)
        if r is None or r["errno"] != 0:
            raise SystemExit("login failed: %r" % r)
        esc = command.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")
        text = ("%s\t\t%s\t%s\t%d\t%s" % (account, shell, wdir, pty, esc)).encode() + b"\0"
        self.send(qvp_peer.frame(IOCTL, qvp_peer.message(
            [f_i64("fd", 0), f_i32("cmd", 10201), f_i32("len", len(text)), f_bin("data", text)])))

    def msg(self):
        """(type, data) of the next host message; None when the connection ended."""
        head = self._read(5)
        if head is None:
            return None
        (n,) = struct.unpack("<I", head[1:5])
        data = self._read(n) if n else b""
        if data is None:
            return None
        return head[0], data

    def status(self):
        m = self.msg()
        return None if m is None or m[0] != 1 else m[1].rstrip(b"\0").decode()

    def put(self, typ, data):
        self.send(bytes([typ]) + struct.pack("<I", len(data)) + data)

    def stdin(self, data):
        self.put(16, data)

    def exec_close(self, text):
        self.put(18, text)

    def resize(self, cols, rows):
        self.send(bytes([17]) + struct.pack("<III", 8, cols, rows))

    def collect(self, limit=None):
        """Messages until the connection ends (or an exit message when limit is "exit"):
        (stdout, stderr, exit text or None, order of types, ended)."""
        out, err, code, order = b"", b"", None, []
        while True:
            try:
                m = self.msg()
            except socket.timeout:
                return out, err, code, order, False
            if m is None:
                return out, err, code, order, True
            order.append(m[0])
            if m[0] == 3:
                out += m[1]
            elif m[0] == 4:
                err += m[1]
            elif m[0] == 2:
                code = m[1]
                if limit == "exit":
                    return out, err, code, order, False

    def until(self, pattern, seconds=WAIT_S):
        """Terminal output until pattern (bytes regex) shows; the output so far."""
        self.sock.settimeout(seconds)
        out = b""
        end = time.time() + seconds
        while time.time() < end:
            m = self.msg()
            if m is None:
                break
            if m[0] == 3:
                out += m[1]
                if re.search(pattern, out):
                    break
        return out


def children(pid):
    """Child processes of pid."""
    kids = []
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                kids += [int(x) for x in f.read().split()]
        except OSError:
            pass
    return kids


def alive(pid):
    """True while pid runs (a zombie has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def settle(pid, base_fds):
    """Waits until the daemon has no child and at most base_fds descriptors."""
    return time_bound.wait_until(lambda: not children(pid) and fd_count(pid) <= base_fds)


def run_pipe(a, command, **kw):
    s = Session(a.host, a.port, a.tls, command=command, **kw)
    st = s.status()
    out, err, code, order, ended = s.collect()
    s.close()
    return st, out, err, code, order, ended


# ---- cases ----

def case_pipe(a):
    st, out, err, code, order, ended = run_pipe(a, 'echo out; echo err >&2; exit 3')
    check(st == "OK", "pipe status %r" % st)
    check(out == b"out\n" and err == b"err\n", "pipe output %r %r" % (out, err))
    check(code == b"3\0" and order[-1] == 2, "exit code after the output %r %r" % (code, order))
    check(ended, "the session ends after the exit message")
    st, out, err, code, order, ended = run_pipe(a, 'echo "a b"   c; exit 300')
    check(out == b"a b c\n" and code == b"2c\0", "quoted words and exit 300 %r %r" % (out, code))
    st, out, err, code, _, _ = run_pipe(a, 'kill -TERM $$')
    check(code == b"f\0", "a shell killed by a signal reports its number %r" % code)
    st, out, err, code, _, _ = run_pipe(a, "pwd", wdir="$QV_SHELL_TEST_DIR/sub")
    check(out == os.path.join(os.environ["QV_SHELL_TEST_DIR"], "sub").encode() + b"\n",
          "working directory from the environment %r" % out)
    st, out, err, code, _, _ = run_pipe(a, "pwd", wdir="/no/such/dir")
    check(code == b"0\0" and out.strip() != b"/no/such/dir", "a missing directory is ignored")
    st, out, err, code, _, _ = run_pipe(a, "", shell="/no/such/shell")
    check(st == "OK" and code == b"7f\0", "a missing shell ends with 127 %r %r" % (st, code))
    # A long output comes whole, in messages of at most 4096 bytes.
    s = Session(a.host, a.port, a.tls, command="head -c 1000000 /dev/zero | tr '\\0' x")
    s.status()
    total, biggest = 0, 0
    while True:
        m = s.msg()
        if m is None or m[0] == 2:
            break
        total += len(m[1])
        biggest = max(biggest, len(m[1]))
    s.close()
    check(total == 1000000 and biggest <= 4096, "1 MB of output %d max %d" % (total, biggest))


def case_argv(a):
    # The argument vector by program name and mode: stand-in shells that print their arguments.
    d = os.environ["QV_SHELL_TEST_DIR"]
    for name in ("fancy", "pwsh.exe"):
        with open(os.path.join(d, name), "w") as f:
            f.write('#!/bin/sh\nfor x in "$@"; do printf "[%s]" "$x"; done; echo\n')
        os.chmod(os.path.join(d, name), 0o755)
    fancy, pwsh = os.path.join(d, "fancy"), os.path.join(d, "pwsh.exe")
    for shell, command, want in ((fancy, "a  b", b"[-c][a  b]\n"), (fancy, "", b"\n"),
                                 (pwsh, "Get-Date", b"[-NoProfile][-Command][Get-Date]\n"),
                                 (pwsh, "", b"[-NoLogo][-NoProfile][-NoExit]\n")):
        st, out, err, code, _, _ = run_pipe(a, command, shell=shell)
        check(out == want and code == b"0\0", "pipe argv of %s %r: %r" % (shell, command, out))
    s = Session(a.host, a.port, a.tls, pty=1, shell=fancy, command="ignored")
    s.status()
    out = s.until(rb"\n")
    check(out == b"\r\n", "a terminal shell that is not sh gets no arguments %r" % out)
    s.close()


def case_exec_close(a):
    # An interactive shell on pipes ("bash --noediting -i") fed through EXEC_CLOSE; a STDIN of
    # length 0 does nothing.
    s = Session(a.host, a.port, a.tls, shell="bash")
    check(s.status() == "OK", "status")
    s.stdin(b"")
    s.send(bytes([19]))
    s.exec_close(b"echo out; echo err >&2; exit 5\0ignored")
    out, err, code, order, ended = s.collect()
    s.close()
    check(out == b"out\n" and b"err\n" in err and code == b"5\0",
          "exec-close %r %r %r" % (out, err, code))


def case_echo(a):
    # Bytes reach the shell unchanged: raw input (a first byte that is no message type) and a
    # STDIN message with every byte value, echoed by cat.
    s = Session(a.host, a.port, a.tls, command="cat")
    check(s.status() == "OK", "status")
    s.send(b"ABC\n")
    # The echo may come back in more than one message: cat's reads follow the bytes' arrival.
    got = b""
    while len(got) < 4:
        m = s.msg()
        if m is None or m[0] != 3:
            break
        got += m[1]
    check(got == b"ABC\n", "raw input %r" % got)
    s.close()
    # Raw input runs on while the connection holds bytes, and nothing tells the client when the
    # service has looked for the last time: the message goes on a session of its own.
    s = Session(a.host, a.port, a.tls, command="cat")
    check(s.status() == "OK", "status")
    every = bytes(range(256))
    s.stdin(every)
    want = every
    got = b""
    while len(got) < len(want):
        m = s.msg()
        if m is None:
            break
        got += m[1]
    check(got == want, "bytes echoed %r" % got[:40])
    s.close()


def case_fds(a):
    # 2,000 descriptors open in the daemon; the shell sees only 0 to 2.
    p = qvp_peer.Peer(a.host, a.port, a.tls)
    p.init(ROOT, PASSWD)
    name = os.path.join(os.environ["QV_SHELL_TEST_DIR"], "f")
    with open(name, "w") as f:
        f.write("x")
    for _ in range(2000):
        if p.open(name, 0)[0] != 0:
            break
    check(fd_count(a.pid) > 2000, "2,000 descriptors open in the daemon")
    st, out, err, code, _, _ = run_pipe(a, "ls /proc/$$/fd")
    check(sorted(out.split()) == [b"0", b"1", b"2"], "the shell's descriptors %r" % out[:80])
    p.close()


def case_pty(a):
    s = Session(a.host, a.port, a.tls, pty=1)
    check(s.status() == "OK", "pty status")
    s.stdin(b"tty\n")
    out = s.until(rb"/dev/pts/\d+")
    check(re.search(rb"/dev/pts/\d+", out) is not None, "tty answers a terminal %r" % out[-80:])
    s.resize(123, 45)
    s.stdin(b"stty size\n")
    out = s.until(rb"45 123")
    check(b"45 123" in out, "stty size follows the window %r" % out[-80:])
    s.resize(81, 21)
    s.stdin(b"stty size\n")
    out = s.until(rb"21 81")
    check(b"21 81" in out, "a second window change %r" % out[-80:])
    s.stdin(b"exit 4\n")
    out, err, code, order, ended = s.collect()
    check(ended and code is None, "the terminal's end ends the session, no exit message")
    s.close()


def case_accounts(a):
    st, out, err, code, _, _ = run_pipe(a, "id -u; id -G", account="nobody")
    check(out.split() == [b"65534", b"65534"], "a session as nobody %r" % out)
    st, out, err, code, _, _ = run_pipe(a, "id -u")
    check(out == b"0\n", "the main user without an account runs as root %r" % out)
    st, out, err, code, _, _ = run_pipe(a, "id -u", account="no_such_user_qv")
    check(st == "OK" and code == b"7f\0" and out == b"", "an unknown account ends with 7f %r" % code)
    s = Session(a.host, a.port, a.tls, pty=1, account="nobody")
    s.status()
    s.stdin(b"id -u\n")
    out = s.until(rb"65534")
    check(b"65534" in out, "a terminal as nobody %r" % out[-60:])
    s.close()


def case_ruled(a):
    # A user held to path rules with the shell right: never root.
    for account, want in (("", "denied: name an account"), ("root", "denied: name an account"),
                          ("no_such_user_qv", "denied: no such account")):
        s = Session(a.host, a.port, a.tls, user="ruled", password="Pw4ruledUser",
                    account=account, command="id -u")
        st = s.status()
        check(st is not None and want in st, "ruled user as %r refused: %r" % (account, st))
        check(s.msg() is None, "the connection ends after the refusal")
        s.close()
    st, out, err, code, _, _ = run_pipe(a, "id -u", user="ruled", password="Pw4ruledUser",
                                        account="nobody")
    check(st == "OK" and out == b"65534\n", "ruled user as nobody %r %r" % (st, out))


def case_wdir_rights(a):
    # The working directory is entered as the account the shell runs as: a folder inside a
    # root-only (0700) folder refuses a session as nobody with a status that says why, on pipes and
    # on a terminal, whichever user asks; nobody enters a folder it can reach, and root enters both.
    d = os.environ["QV_SHELL_TEST_DIR"]
    os.chmod(d, 0o755)
    locked, reach = os.path.join(d, "locked"), os.path.join(d, "reach")
    inner = os.path.join(locked, "inner")
    os.makedirs(inner, exist_ok=True)
    os.makedirs(reach, exist_ok=True)
    for path, mode in ((locked, 0o700), (inner, 0o755), (reach, 0o755)):
        os.chmod(path, mode)
    with open(os.path.join(inner, "secret"), "w") as f:
        f.write("root-only\n")
    ruled = ("ruled", "Pw4ruledUser")
    for pty in (0, 1):
        for (user, password), account, wdir, entered in (
                (ruled, "nobody", inner, False), ((ROOT, PASSWD), "nobody", inner, False),
                (ruled, "nobody", reach, True), ((ROOT, PASSWD), "", inner, True)):
            name = "%s: %s as %s in %s" % ("terminal" if pty else "pipes", user,
                                           account or "root", wdir)
            s = Session(a.host, a.port, a.tls, user=user, password=password, account=account,
                        wdir=wdir, pty=pty, command="" if pty else "pwd; cat secret")
            st = s.status()
            if not entered:
                check(st is not None and "working directory" in st, "%s refused: %r" % (name, st))
                out, _, _, _, ended = s.collect()
                check(ended and b"root-only" not in out, "%s: nothing ran %r" % (name, out))
                s.close()
                continue
            check(st == "OK", "%s: status %r" % (name, st))
            if pty:
                s.stdin(b"pwd\n")
                out = s.until(re.escape(wdir.encode()) + rb"\r\n")
            else:
                out = s.collect()[0]
            check(wdir.encode() + b"\r\n" in out if pty else out.startswith(wdir.encode() + b"\n"),
                  "%s: the shell starts there %r" % (name, out[-120:]))
            s.close()


def account_start(account):
    """Where a shell of the account (pwd entry) should start: its home when the account can enter
    it, else "/". A forked child takes the account and tries."""
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([])
            os.setgid(account.pw_gid)
            os.setuid(account.pw_uid)
            os.chdir(account.pw_dir)
            os._exit(0)
        except OSError:
            os._exit(1)
    _, st = os.waitpid(pid, 0)
    return account.pw_dir if os.waitstatus_to_exitcode(st) == 0 else "/"


def case_wdir_start(a):
    # A shell starts where its account may go: the folder named when it can enter it, else its
    # home, else "/"; never the folder the daemon entered for itself (/proc/PID/cwd), whose file
    # "secret" and the one in the folder above lie below a root-only folder. A folder that is not
    # there and a relative one are taken from the account's start too, on pipes and on a
    # terminal, whichever user asks.
    d = os.environ["QV_SHELL_TEST_DIR"]
    os.chmod(d, 0o755)
    reach = os.path.join(d, "reach")
    os.makedirs(reach, exist_ok=True)
    os.chmod(reach, 0o755)
    daemon_dir = os.readlink("/proc/%d/cwd" % a.pid)
    nobody = account_start(pwd.getpwnam("nobody"))
    root = account_start(pwd.getpwuid(0))
    ruled, main = ("ruled", "Pw4ruledUser"), (ROOT, PASSWD)
    rows = (
        (ruled, "nobody", "", nobody), (ruled, "nobody", "/no/such/dir", nobody),
        (ruled, "nobody", "..", os.path.normpath(os.path.join(nobody, ".."))),
        (main, "nobody", "", nobody), (main, "", "", root), (main, "", "no/such/dir", root),
        (ruled, "nobody", reach, reach),
        # The control: root names the daemon's folder and reads the file there.
        (main, "", daemon_dir, daemon_dir))
    line = 'echo "PWD=$(pwd)"; cat secret'
    for pty in (0, 1):
        for (user, password), account, wdir, want in rows:
            name = "%s: %s as %s in %r" % ("terminal" if pty else "pipes", user,
                                           account or "root", wdir)
            s = Session(a.host, a.port, a.tls, user=user, password=password, account=account,
                        wdir=wdir, pty=pty, command="" if pty else line)
            st = s.status()
            check(st == "OK", "%s: status %r" % (name, st))
            if pty:
                s.stdin(b"stty -echo; " + line.encode() + b"; echo END-OF-$((40+2))\n")
                out = s.until(rb"END-OF-42")
            else:
                out = s.collect()[0]
            s.close()
            m = re.search(rb"PWD=(/[^\r\n]*)", out)
            got = m.group(1).decode() if m else None
            check(got == want, "%s: starts in %r (got %r)" % (name, want, got))
            check((b"root-only" in out) == (want == daemon_dir), "%s: the daemon's files %s" %
                  (name, "are read" if want == daemon_dir else "stay unread"))


def case_denied(a):
    s = Session(a.host, a.port, a.tls, user="plain", password="Pw4plainUser", command="id")
    check(s.status() == "Shell execution is denied.", "without the shell right")
    check(s.msg() is None, "the connection ends after the denial")
    s.close()


def case_frames(a):
    # Oversized lengths end the session; so does a message cut short, at the read time-out (2 s),
    # well before the shell's own end (30 s).
    read_timeout_ms = time_bound.measured_sleep_ms(2000)
    for name, raw in (("stdin 64 MiB", bytes([16]) + struct.pack("<I", 0x4000000)),
                      ("exec-close 64 MiB - 65", bytes([18]) + struct.pack("<I", 0x4000000 - 65)),
                      ("cut message", bytes([16]) + struct.pack("<I", 10) + b"abc")):
        s = Session(a.host, a.port, a.tls, command="sleep 30")
        s.status()
        w = time_bound.Stopwatch()
        s.send(raw)
        out, err, code, order, ended = s.collect()
        check(ended and time_bound.within(w.ms(), read_timeout_ms),
              "%s ends the session (%.0f ms)" % (name, w.ms()))
        s.close()
    # The RESIZE message is always 12 bytes, whatever its length says.
    s = Session(a.host, a.port, a.tls, command="cat")
    s.status()
    s.send(bytes([17]) + struct.pack("<III", 999, 80, 24))
    s.stdin(b"after\n")
    m = s.msg()
    check(m == (3, b"after\n"), "resize of any length field %r" % (m,))
    s.close()


def case_flood(a):
    # 50 MB through a terminal with heartbeats in between (the terminal turns "\n" into "\r\n").
    s = Session(a.host, a.port, a.tls, pty=1, shell="sh")
    s.status()
    s.stdin(b"stty -echo; yes | head -c 50000000; echo; echo END-OF-$((40+2))\n")
    got, n = 0, 0
    tail = b""
    s.sock.settimeout(WAIT_S)
    while True:
        m = s.msg()
        if m is None:
            break
        got += len(m[1])
        tail = (tail + m[1])[-64:]
        n += 1
        if n % 64 == 0:
            s.send(bytes([19]))
        if b"END-OF-42\r\n" in tail:
            break
    check(got >= 75000000, "flood through the terminal: %d bytes" % got)
    s.close()


def case_stop(a):
    # A live session when the daemon stops: the shell and what it started end, nothing is left.
    s = Session(a.host, a.port, a.tls, command="echo $$; sleep 1000 & sleep 1000")
    s.status()
    m = s.msg()
    pid = int(m[1].split()[0]) if m is not None else 0
    check(pid > 0 and os.path.exists("/proc/%d" % pid), "the shell runs %r" % (m,))
    kids_before = children(pid)
    os.kill(a.pid, signal.SIGTERM)
    out, err, code, order, ended = s.collect()
    check(ended, "the stop ends the session")
    s.close()
    time_bound.wait_until(lambda: not alive(a.pid))
    gone = [p for p in [pid] + kids_before if alive(p)]
    check(not gone, "no process of the session is left %r" % gone)


ROOT_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
USER_PATH = "/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games"
# What a shell adds to the environment it was given (before it runs env).
SHELL_OWN = {"PWD", "OLDPWD", "SHLVL", "_"}


def parse_env(out):
    env = {}
    for line in out.replace(b"\r", b"").split(b"\n"):
        if b"=" in line:
            k, v = line.split(b"=", 1)
            env[k.decode()] = v.decode()
    return env


def case_env(a):
    # A session gets the environment of a login of the account it runs as, from the user
    # database, and nothing else of the daemon's: no variable of the daemon's own environment.
    daemon = {}
    with open("/proc/%d/environ" % a.pid, "rb") as f:
        for item in f.read().split(b"\0"):
            if b"=" in item:
                k, v = item.split(b"=", 1)
                daemon[k.decode()] = v.decode()
    for pty, account in ((0, "nobody"), (1, "nobody"), (0, ""), (1, "")):
        pw = pwd.getpwnam(account) if account else pwd.getpwuid(0)
        name = "%s as %s" % ("terminal" if pty else "pipes", pw.pw_name)
        want = {"HOME": pw.pw_dir, "USER": pw.pw_name, "LOGNAME": pw.pw_name,
                "SHELL": pw.pw_shell or "/bin/sh",
                "PATH": ROOT_PATH if pw.pw_uid == 0 else USER_PATH}
        if pty:
            want["TERM"] = "xterm"
        # The two the daemon sets for its children at start (after its exec, so they are not in
        # its /proc environ).
        want["pid"] = str(a.pid)
        if pty:
            s = Session(a.host, a.port, a.tls, pty=1, account=account)
            s.status()
            s.stdin(b"stty -echo; echo BEGIN; env; echo END-OF-$((40+2))\n")
            out = s.until(rb"END-OF-42")
            s.close()
            out = out[out.rfind(b"BEGIN"):]
        else:
            _, out, _, code, _, _ = run_pipe(a, "env", account=account)
        got = parse_env(out)
        started = got.pop("proc_start_time", "")
        check(re.fullmatch(r"\d{14}", started) is not None, "%s: proc_start_time %r" % (name, started))
        own = {k: v for k, v in got.items() if k not in SHELL_OWN}
        check(own == want, "%s: the login environment %r" % (name, sorted(set(own) ^ set(want))))
        leaked = [k for k in own if k in daemon and k not in want]
        check(not leaked, "%s: nothing of the daemon's own %r" % (name, leaked))
    # The working directory's references take the session's values.
    st, out, err, code, _, _ = run_pipe(a, "pwd", wdir="$HOME")
    check(out == pwd.getpwuid(0).pw_dir.encode() + b"\n", "$HOME is the account's %r" % out)


def case_default_sh(a):
    # The default shell "sh" on pipes with no command: an interactive shell fed by EXEC_CLOSE.
    # Debian's /bin/sh is dash, which takes no "--noediting".
    check(os.path.basename(os.path.realpath("/bin/sh")) == "dash", "/bin/sh is dash here")
    for shell in ("", "sh", "/bin/sh"):
        s = Session(a.host, a.port, a.tls, shell=shell)
        check(s.status() == "OK", "%r: status" % shell)
        s.exec_close(b"readlink /proc/$$/exe; echo out; echo err >&2; exit 3\0")
        out, err, code, order, ended = s.collect()
        s.close()
        check(out.split() == [os.path.realpath("/bin/sh").encode(), b"out"] and code == b"3\0",
              "%r runs as an interactive dash: %r %r %r" % (shell, out, err[-80:], code))
        check(b"err\n" in err and b"Illegal option" not in err, "%r: its errors %r" % (shell, err))


def case_bg_jobs(a):
    # The end of a session ends every process of it: background jobs of an interactive shell
    # (job control gives each a process group of its own), one that ignores the hang-up, and one
    # of a shell on pipes with job control switched on, as nobody and as root.
    for pty, account, shell, line, command in (
            (1, "nobody", "sh", b"sleep 303 & echo BG=$!\n", ""),
            (1, "nobody", "bash", b"sleep 303 & echo BG=$!\n", ""),
            (1, "", "bash", b"nohup sleep 303 >/dev/null 2>&1 & echo BG=$!\n", ""),
            (0, "nobody", "bash", b"", "set -m; sleep 303 & echo BG=$!; exec sleep 100")):
        name = "%s %s as %r" % ("terminal" if pty else "pipes", shell, account or "root")
        s = Session(a.host, a.port, a.tls, pty=pty, account=account, shell=shell,
                    command=command)
        check(s.status() == "OK", "%s: status" % name)
        if line:
            s.stdin(line)
        m = re.search(rb"BG=(\d+)", s.until(rb"BG=\d+"))
        pid = int(m.group(1)) if m else 0
        check(pid > 0 and alive(pid), "%s: the job runs (%d)" % (name, pid))
        s.close()
        time_bound.wait_until(lambda: pid <= 0 or not alive(pid))
        check(pid > 0 and not alive(pid), "%s: the job ended with its session" % name)


def case_leaks(a):
    # Sessions of every kind and ending leave no child and no descriptor behind.
    base = fd_count(a.pid)
    run_pipe(a, "echo x")
    s = Session(a.host, a.port, a.tls, pty=1)
    s.status()
    s.close()
    s = Session(a.host, a.port, a.tls, command="sleep 100")
    s.status()
    s.close()
    s = Session(a.host, a.port, a.tls, command="sleep 100 & echo started")
    s.status()
    s.msg()
    s.close()
    check(settle(a.pid, base), "no child or descriptor left (children %r, fds %d of %d)" %
          (children(a.pid), fd_count(a.pid), base))


CASES = {n[5:]: f for n, f in globals().items() if n.startswith("case_")}


class Args:
    pass


def main(argv):
    a = Args()
    a.host, a.port, a.tls, a.pid = argv[1], int(argv[2]), argv[3] == "1", int(argv[4])
    for name in argv[5:]:
        CASES[name](a)
    print("%d failed" % len(FAILED))
    return 1 if FAILED else 0


if __name__ == "__main__":
    run_main(main)
