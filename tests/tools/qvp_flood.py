#!/usr/bin/env python3
"""Logins while strangers flood the service with connects, from outside as they would: PROCS
processes (qvp_flood_proc.c beside this script, built with cc at the start) each open
connections as fast as they go, every one from a fresh 127.a.b.c address (a from 10 to 250, so
never a 127.0.x.x address the tests use), alternately to the plain and the TLS port (or to one of
them, --ports), and send their first bytes of the kind --send and then nothing:

    none    nothing
    byte    one byte of a frame header ("Q")
    tls60   the first 60 bytes of a TLS client hello
    junk    8 bytes of no kind ("GET / HT")
    whole   a whole first unit: the challenge request ("init2") of the user to the plain port,
            a whole TLS client hello (as Python's TLS makes it) to the TLS port
    reset   nothing, and each connection is reset as soon as it is started
    unknown the challenge request of a user the service does not know, and the same again 10 ms
            after each reply, as long as the connection stands (to the plain port only)
    probe   the login probe ("init" for the user ":"), and the same again 10 ms after each reply
            (to the plain port only)

Each keeps at most HOLD of them open and resets the oldest (no TIME_WAIT entries are left
behind; --hold 1 resets each one as the next starts). --src-net takes the sources from elsewhere:
"v4:A.B" an address of A.B.0.0/16, "v4any:A" one of A.0.0.0/8 (many networks, as a botnet's),
"v4n:A:N" one of the N /16s A.0/16 to A.(N-1)/16, "v6:P1:P2:P3" one of a fresh /64 of
P1:P2:P3::/48, "v6n:P1:P2:N" one of a fresh /64 of one of the N /48s P1:P2:0::/48 on, "at:ADDR"
that one address (the machine must let them be bound: a local route for
the network); a list of them, comma-separated, gives each process the next one in turn. A relay
keeps places from fixed addresses instead ("slots4:A.B:N", "slots6:P1:P2:P3:N", "slotsat:ADDR:N",
see qvp_flood_proc.c): one connection from each, talking, followed by a fresh one from the same
address 2,003 ms after its first bytes, every one to the plain port; --rate
caps the flood at that many connects a second in all (0: full speed); --flood-netns runs the
flooding processes in that network namespace (HOST as seen from there) and --flood-user as that
account. Meanwhile the user logs in COUNT times over each listener, one connection after
another, from --src-qvp and --src-qvps (127.0.9.1 and 127.0.9.2 by default) to --login-host
(HOST by default: give the address of another interface of the machine, with sources there, to
log in from outside the loopback network); with --pieces-ms each login sends its first unit (the
login request; over TLS the hello's first record) in two pieces that many ms apart, as a client
whose second segment was lost and sent again; with --nat a second client from the same source
logs in beside each listener's logins all the time, taking 1 s between its challenge and its
answer. With --loop-netns the user also logs in COUNT times over each listener from the
loopback network of that network namespace (the daemon's), from --loop-src-qvp and
--loop-src-qvps (127.0.9.1 and 127.0.9.2) to 127.0.0.1, beside the other logins. A login whose
connect or reply takes longer than --wait, 30 s by default, has failed. The logins begin
--warmup seconds (1 by default) after the flood. With --daemon-log the daemon's log file is read
after the logins for the most lines it got in one second: of the flood alone (the whole seconds
of the warm-up after its first) and while the user logged in.
The tool prints one line:

    qvp ok=N/COUNT in5s=F/COUNT qvps ok=M/COUNT in5s=G/COUNT
        [loop_qvp ok=.. in5s=.. loop_qvps ok=.. in5s=..] connects_per_s=R slowest_ms=A/B
        listen_overflows=O [threads_peak=T] [nat=K/L] [log_lines_max_per_s=S/U]

(F and G: the logins that got in within 5 s; R: connects the flood started a second, both ports
together; A and B: the slowest login that got in over each listener; O: the kernel's count of
connects dropped for a full listen queue meanwhile, TcpExt ListenOverflows of the network
namespace, of the daemon's when --daemon-pid gives it; T: the daemon's most threads seen, with
--daemon-pid; K of L: the second client's logins with --nat), and exits 0. Run it against a
running daemon as

    qvp_flood.py HOST QVP_PORT QVPS_PORT USER PASSWORD [--procs 6] [--seconds 1800] [--count 30]
                 [--hold 1000] [--send KIND] [--ports both|qvp|qvps] [--wait 30]
                 [--login-host ADDR] [--login-qvp PORT] [--login-qvps PORT]
                 [--src-qvp ADDR] [--src-qvps ADDR] [--src-net NETS] [--rate N]
                 [--flood-netns NS] [--flood-user USER] [--pieces-ms MS] [--nat]
                 [--daemon-pid PID] [--loop-netns NS] [--loop-src-qvp ADDR]
                 [--loop-src-qvps ADDR] [--daemon-log PATH] [--warmup S]

The flood ends when the logins are done. SECONDS only caps it: when the flood ended before the
logins did, the later logins met no flood, and the tool says so and exits 1.
"""
import argparse
import os
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvp_peer  # noqa: E402

# The flooding processes: a small C program beside this script, built at the start (a Python
# loop starts fewer than half as many connects a second).
PROC_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "qvp_flood_proc.c")


def build_proc(where):
    """The flooding program built in the directory where; its path."""
    exe = os.path.join(where, "qvp_flood_proc")
    subprocess.run(["cc", "-O2", "-o", exe, PROC_SOURCE], check=True)
    return exe


# The first 60 bytes of a TLS 1.2 client hello of 512 bytes.
HELLO60 = bytes.fromhex(
    "1603010200010001fc03035a116c029e4431d708c27b901f66e3254abd0371885c0ef439a2176dc8502b9400"
    "0020c02bc02fc02cc030cca9cca8c013")


def whole_hello():
    """A whole TLS client hello (its first record), as Python's TLS makes it."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    out = ssl.MemoryBIO()
    tls = ctx.wrap_bio(ssl.MemoryBIO(), out)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return out.read()


def first_bytes(kind, user):
    """The first bytes of the kind sent to the plain and to the TLS port (None: nothing)."""
    if kind in ("none", "reset"):
        return None, None
    if kind == "unknown":
        init2 = qvp_peer.frame(90, qvp_peer.message([qvp_peer.f_str("user", "nosuchuser"),
                                                     qvp_peer.f_i32("ver", 1)]))
        return init2, init2
    if kind == "probe":
        probe = qvp_peer.frame(1, qvp_peer.message([qvp_peer.f_str("user", ":"),
                                                    qvp_peer.f_str("passwd", "")]))
        return probe, probe
    if kind == "whole":
        init2 = qvp_peer.frame(90, qvp_peer.message([qvp_peer.f_str("user", user),
                                                     qvp_peer.f_i32("ver", 1)]))
        return init2, whole_hello()
    one = {"byte": b"Q", "tls60": HELLO60, "junk": b"GET / HT"}[kind]
    return one, one


def listen_overflows(pid=None):
    """The kernel's count of connects dropped for a full listen queue (TcpExt ListenOverflows), of
    this process's network namespace or of the process pid's."""
    with open("/proc/%s/net/netstat" % (pid or "self")) as f:
        lines = f.read().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            return int(dict(zip(names.split()[1:], values.split()[1:]))["ListenOverflows"])
    return -1


class SplitSocket:
    """A connected socket whose first send goes in two pieces, pieces_ms apart; over TLS (tls) the
    hello's first record is the first send, through a memory BIO, so that its two halves leave as
    TCP segments of their own. sendall, recv and close as a socket's."""

    def __init__(self, host, port, tls, src, pieces_ms, timeout):
        self.sock = socket.create_connection((host, port), timeout=timeout,
                                             source_address=(src, 0) if src else None)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.delay = pieces_ms / 1000.0
        self.first = True
        self.tls = None
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            self.inb, self.outb = ssl.MemoryBIO(), ssl.MemoryBIO()
            self.tls = ctx.wrap_bio(self.inb, self.outb)
            while True:
                try:
                    self.tls.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    self._flush()
                    data = self.sock.recv(65536)
                    if not data:
                        raise OSError("closed in the handshake")
                    self.inb.write(data)
            self._flush()

    def _raw(self, data):
        if self.first and len(data) > 1:
            self.first = False
            half = len(data) // 2
            self.sock.sendall(data[:half])
            time.sleep(self.delay)
            data = data[half:]
        self.first = False
        self.sock.sendall(data)

    def _flush(self):
        data = self.outb.read()
        if data:
            self._raw(data)

    def sendall(self, data):
        if self.tls is None:
            self._raw(data)
            return
        self.tls.write(data)
        self._flush()

    def recv(self, n):
        if self.tls is None:
            return self.sock.recv(n)
        while True:
            try:
                return self.tls.read(n)
            except ssl.SSLWantReadError:
                data = self.sock.recv(65536)
                if not data:
                    return b""
                self.inb.write(data)
            except ssl.SSLZeroReturnError:
                return b""

    def close(self):
        self.sock.close()


def connect(host, port, tls, src, wait_s, pieces_ms):
    """A peer of the service; with pieces_ms its first unit goes in two pieces."""
    if not pieces_ms:
        return qvp_peer.Peer(host, port, tls, timeout=wait_s, src=src)
    peer = qvp_peer.Peer.__new__(qvp_peer.Peer)
    peer.started = time.monotonic()
    peer.sock = SplitSocket(host, port, tls, src, pieces_ms, wait_s)
    peer.lkey = ""
    peer.pack, peer.unpack = qvp_peer.CODECS["none"]
    return peer


def timed_logins(host, port, tls, src, user, password, count, wait_s, pieces_ms=0):
    """Logs in count times, one connection after another, each connect and reply waited for at
    most wait_s seconds: (logins that got in, of them within 5 s, the slowest that got in, ms)."""
    ok, fast, slowest = 0, 0, 0
    for _ in range(count):
        start = time.monotonic()
        try:
            peer = connect(host, port, tls, src, wait_s, pieces_ms)
            try:
                r = peer.init(user, password)
            finally:
                peer.close()
        except (OSError, ssl.SSLError, ValueError) as e:
            sys.stderr.write("%s login failed after %d ms: %r\n" %
                             ("qvps" if tls else "qvp", (time.monotonic() - start) * 1000, e))
            r = None
        took_ms = int((time.monotonic() - start) * 1000)
        if r is not None and r.get("errno") == 0:
            ok += 1
            fast += 1 if took_ms < 5000 else 0
            slowest = max(slowest, took_ms)
    return ok, fast, slowest


def slow_logins(host, port, tls, src, user, password, wait_s, done, counts):
    """Challenge logins from src until done is set, each taking 1 s between its challenge and its
    answer: counts[0] got in of counts[1]."""
    while not done.is_set():
        counts[1] += 1
        try:
            peer = qvp_peer.Peer(host, port, tls, timeout=wait_s, src=src)
            try:
                r = peer.request(90, [qvp_peer.f_str("user", user), qvp_peer.f_i32("ver", 1)])
                if r is not None and r.get("errno") == 0:
                    time.sleep(1)
                    key = qvp_peer.login_key("qvk01", user, password, r["cert"])
                    r = peer.request(91, [qvp_peer.f_str("lkey", key)])
            finally:
                peer.close()
        except (OSError, ssl.SSLError, ValueError):
            r = None
        if r is not None and r.get("errno") == 0:
            counts[0] += 1


def in_netns(name, fn):
    """Runs fn on this thread inside the network namespace name (its sockets are made there),
    then returns to this thread's own."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newnet = 0x40000000
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    there = os.open("/var/run/netns/" + name, os.O_RDONLY)
    try:
        if libc.setns(there, clone_newnet) != 0:
            raise OSError(ctypes.get_errno(), "setns " + name)
        try:
            return fn()
        finally:
            libc.setns(own, clone_newnet)
    finally:
        os.close(own)
        os.close(there)


def log_lines_max_per_s(path, start_wall, end_wall):
    """The most lines the log file at path got in one second from start_wall to end_wall (epoch
    seconds), by the "HH:MM:SS" its lines begin with."""
    counts = {}
    first = time.strftime("%H:%M:%S", time.localtime(start_wall))
    last = time.strftime("%H:%M:%S", time.localtime(end_wall))
    try:
        with open(path, errors="replace") as f:
            for line in f:
                # A file's lines begin with the date and the time, a console's with the time.
                stamp = line[11:19] if line[4:5] == "-" else line[:8]
                if len(stamp) == 8 and stamp[2] == ":" and first <= stamp <= last:
                    counts[stamp] = counts.get(stamp, 0) + 1
    except OSError:
        return -1
    return max(counts.values()) if counts else 0


def threads_of(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return -1


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("host")
    p.add_argument("qvp", type=int)
    p.add_argument("qvps", type=int)
    p.add_argument("user")
    p.add_argument("password")
    p.add_argument("--procs", type=int, default=6)
    p.add_argument("--seconds", type=float, default=1800)
    p.add_argument("--count", type=int, default=30)
    p.add_argument("--hold", type=int, default=1000)
    p.add_argument("--send", choices=("none", "byte", "tls60", "junk", "whole", "reset",
                                      "unknown", "probe"),
                   default="none")
    p.add_argument("--ports", choices=("both", "qvp", "qvps"), default="both")
    p.add_argument("--wait", type=float, default=30)
    p.add_argument("--login-host")
    p.add_argument("--login-qvp", type=int)
    p.add_argument("--login-qvps", type=int)
    p.add_argument("--src-qvp", default="127.0.9.1")
    p.add_argument("--src-qvps", default="127.0.9.2")
    p.add_argument("--src-net", default="lo")
    p.add_argument("--rate", type=float, default=0)
    p.add_argument("--flood-netns")
    p.add_argument("--flood-user")
    p.add_argument("--pieces-ms", type=int, default=0)
    p.add_argument("--nat", action="store_true")
    p.add_argument("--daemon-pid", type=int)
    p.add_argument("--loop-netns")
    p.add_argument("--loop-src-qvp", default="127.0.9.1")
    p.add_argument("--loop-src-qvps", default="127.0.9.2")
    p.add_argument("--daemon-log")
    p.add_argument("--warmup", type=float, default=1)
    a = p.parse_args(argv)
    work = tempfile.TemporaryDirectory()
    # Another account runs the flooding program and reads its first bytes there.
    os.chmod(work.name, 0o755)
    exe = build_proc(work.name)
    plain, tls = first_bytes(a.send, a.user)
    args = {}
    for name, data in (("qvp", plain), ("qvps", tls)):
        args[name] = "reset" if a.send == "reset" else "none"
        if data is not None:
            path = os.path.join(work.name, name + ".first")
            with open(path, "wb") as f:
                f.write(data)
            args[name] = ("talk@" if a.send in ("unknown", "probe") else "@") + path
    ports = {"both": ((a.qvp, args["qvp"]), (a.qvps, args["qvps"])),
             "qvp": ((a.qvp, args["qvp"]), (a.qvp, args["qvp"])),
             "qvps": ((a.qvps, args["qvps"]), (a.qvps, args["qvps"]))}[a.ports]
    for name in ("qvp", "qvps"):
        path = os.path.join(work.name, name + ".first")
        if os.path.exists(path):
            os.chmod(path, 0o644)
    overflows = listen_overflows(a.daemon_pid)
    start = time.monotonic()
    prefix = []
    if a.flood_netns:
        prefix += ["ip", "netns", "exec", a.flood_netns]
    if a.flood_user:
        prefix += ["runuser", "-u", a.flood_user, "--"]
    nets = a.src_net.split(",")
    kids = [subprocess.Popen(prefix + [exe, a.host, str(ports[0][0]), str(ports[1][0]),
                                       str(a.seconds), str(a.hold), str(i * 7919 + os.getpid()),
                                       ports[0][1], ports[1][1], nets[i % len(nets)],
                                       str(a.rate / a.procs)],
                             stdout=subprocess.PIPE, text=True)
            for i in range(a.procs)]
    peak = [0]
    watching = threading.Event()

    def watch():
        while not watching.is_set():
            try:
                peak[0] = max(peak[0], threads_of(a.daemon_pid))
            except OSError:
                pass
            time.sleep(0.1)

    watcher = threading.Thread(target=watch) if a.daemon_pid else None
    if watcher:
        watcher.start()
    # The flood gets going before the first login.
    flood_wall = time.time()
    time.sleep(min(a.warmup, a.seconds / 10))
    results = {}

    login_host = a.login_host or a.host

    def logins(name, tls, port, src):
        results[name] = timed_logins(login_host, port, tls, src, a.user, a.password, a.count,
                                     a.wait, a.pieces_ms)

    def loop_logins(name, tls, port, src):
        results[name] = in_netns(a.loop_netns, lambda: timed_logins(
            "127.0.0.1", port, tls, src, a.user, a.password, a.count, a.wait, a.pieces_ms))

    threads = [threading.Thread(target=logins,
                                args=("qvp", False, a.login_qvp or a.qvp, a.src_qvp)),
               threading.Thread(target=logins,
                                args=("qvps", True, a.login_qvps or a.qvps, a.src_qvps))]
    if a.loop_netns:
        threads += [threading.Thread(target=loop_logins,
                                     args=("loop_qvp", False, a.qvp, a.loop_src_qvp)),
                    threading.Thread(target=loop_logins,
                                     args=("loop_qvps", True, a.qvps, a.loop_src_qvps))]
    logins_wall = time.time()
    nat_done = threading.Event()
    nat_counts = [[0, 0], [0, 0]]
    if a.nat:
        threads_nat = [threading.Thread(target=slow_logins,
                                        args=(login_host, a.login_qvp or a.qvp, False, a.src_qvp,
                                              a.user, a.password, a.wait, nat_done,
                                              nat_counts[0])),
                       threading.Thread(target=slow_logins,
                                        args=(login_host, a.login_qvps or a.qvps, True,
                                              a.src_qvps, a.user, a.password, a.wait, nat_done,
                                              nat_counts[1]))]
    else:
        threads_nat = []
    for t in threads + threads_nat:
        t.start()
    for t in threads:
        t.join()
    logins_end_wall = time.time()
    nat_done.set()
    for t in threads_nat:
        t.join()
    if watcher:
        watching.set()
        watcher.join()
    # The logins are done: the flood ends now rather than at its time.
    for k in kids:
        k.send_signal(signal.SIGTERM)
    counted = [k.communicate()[0].strip() for k in kids]
    took = time.monotonic() - start
    connects = sum(int(x) for x in counted if x.isdigit())
    rate = connects / took if all(x.isdigit() for x in counted) else -1
    (ok, fast, slow), (ok_s, fast_s, slow_s) = results["qvp"], results["qvps"]
    overflows = listen_overflows(a.daemon_pid) - overflows
    extra = ""
    loop = ""
    for name in ("loop_qvp", "loop_qvps"):
        if name in results:
            ok_l, fast_l, _ = results[name]
            loop += " %s ok=%d/%d in5s=%d/%d" % (name, ok_l, a.count, fast_l, a.count)
    if a.daemon_log:
        # The flood's own, before the logins (its first second aside), and during them.
        extra += " log_lines_max_per_s=%d/%d" % (
            log_lines_max_per_s(a.daemon_log, flood_wall + 1, logins_wall - 1),
            log_lines_max_per_s(a.daemon_log, logins_wall, logins_end_wall))
    if a.daemon_pid:
        extra += " threads_peak=%d" % peak[0]
    if a.nat:
        extra += " nat=%d/%d" % (nat_counts[0][0] + nat_counts[1][0],
                                 nat_counts[0][1] + nat_counts[1][1])
    print("qvp ok=%d/%d in5s=%d/%d qvps ok=%d/%d in5s=%d/%d%s connects_per_s=%d "
          "slowest_ms=%d/%d listen_overflows=%d%s" %
          (ok, a.count, fast, a.count, ok_s, a.count, fast_s, a.count, loop, rate, slow, slow_s,
           overflows, extra), flush=True)
    if took >= a.seconds:
        print("the flood ended before the logins: raise --seconds", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
