#!/usr/bin/env python3
"""An independent peer of the qvp request protocol, written from the wire description with the
standard library (struct, socket, ssl, hashlib): frames, packed messages, the login requests, and
the file requests with the "none" and "lz4" codecs (the LZ4 block format, coded here).

Used by the daemon tests; run by hand as
    qvp_peer.py HOST PORT [--tls] login USER PASSWORD
    qvp_peer.py HOST PORT [--tls] challenge USER PASSWORD [PREFIX]
which print the reply fields and exit 0 when the login answered errno 0, or as
    qvp_peer.py HOST PORT [--tls] [--src ADDR] run STEP...
which runs the steps on one connection (from the local address ADDR when given) and prints one
line per step that reads a reply: "errno=N" for a reply, "closed" when the connection ended
first, "none" when nothing came within the time-out; each line as soon as its step ends. Steps:
    init USER PASSWORD       password login
    init-stored USER PASSWORD  password login with the stored form "{SHA}" + Base64(SHA-1)
    challenge USER PASSWORD  challenge login (init2; init3 only when init2 answered 0)
    init3-again              the last challenge answer sent once more
    challenge-ask USER       the challenge request (init2) alone
    challenge-answer PASSWORD  the answer (init3) to the last challenge-ask, with PASSWORD
    await PATH               nothing sent until PATH exists (30 s at most); prints nothing
    request CODE             a well-formed request {"path": "/"} with that code
    raw HEX                  the bytes sent as they are, then a reply read
    send HEX                 the bytes sent as they are, nothing read
    cut HEX                  the bytes sent, the sending side shut down, then a reply read
    quiet SECONDS            nothing sent for up to SECONDS: "closed N.N s after the connect"
                             when the server ended the connection meanwhile, else "open"
or
    qvp_peer.py HOST PORT [--tls] [--src ADDR] logins USER PASSWORD COUNT [FAST_MS [STYLE]]
which makes COUNT connections one after another, each logging in and closing, and prints
"ok=N fast=F slowest_ms=M": the logins answered errno 0, those of them answered within FAST_MS
(1000 unless given) of the start of their connection (TLS handshake included), and the longest
such time. STYLE "init" (the default) logs in with "init"; "client" as the client library logs
in to this server: the probe login as ":" first, then the challenge login, or
    qvp_peer.py HOST PORT [--tls] [--src ADDR] hold USER PASSWORD COUNT SECONDS [PATH]
which logs COUNT connections in, prints "held=N" (those that logged in), keeps them for SECONDS
(or until PATH exists, SECONDS at most, when given), then sends one request (code 3) on each
and prints "answered=N" (those that got a reply), or
    qvp_peer.py HOST PORT [--tls] put USER PASSWORD PATH TEXT
which logs in, writes TEXT at offset 0 of PATH (created when missing), reads it back and closes
the file; exit 0 when every request answered errno 0 and the bytes came back unchanged, or
    qvp_peer.py HOST PORT [--tls] xfer USER PASSWORD CODEC PATH DATAFILE OUTFILE
which logs in, chooses the codec, opens PATH for reading and writing (created when missing),
writes the first half of DATAFILE with "write" and the rest behind it with "pwrite", reads the
whole file back with "pread" into OUTFILE, reads past its end, reads on from the position the
"write" left, and closes the handle twice; one line per request with its answer, or
    qvp_peer.py HOST PORT [--tls] ops USER PASSWORD CODEC STEP...
which runs the steps on one connection and prints one line per request with its answer ("read"
and "pread" with the data in hex). Steps: "open PATH MODE", "write TEXT", "pwrite OFFSET TEXT",
"read LEN", "pread OFFSET LEN", "close", "finfo" (as described) and "finfo-ask" (asking for
the storage's identity), each printing the storage the server names the handle by, "KIND:A:B",
or "(none)", each on the handle of the last open, "info" (with "param"
"", as the request is described) and "info-ask PARAM" (with that "param"), each printing the keys
of the facts text in their order, comma-separated ("?" for a line that is not "key=[value]", and
"-" after the last when the text does not end in a line end), then the server's and its kernel's
ids from it, or "(none)", or "use N" to go back to the handle of the N-th
open that succeeded (from 0); for requests larger than a command
line holds, "pwrite-pat OFFSET COUNT SEED" writes COUNT bytes of the pattern of SEED (byte i is
(31 i + 7 (i >> 8) + 13 (i >> 16) + SEED) mod 256) and "pread-sha OFFSET LEN" prints the
SHA-256 of the bytes read in place of the data, or
    qvp_peer.py HOST PORT [--tls] bigread USER PASSWORD CODEC PATH LEN
which opens PATH read-only and asks "pread" for LEN bytes at offset 0 and "read" for LEN bytes;
one line per reply with its status, its length and whether the data unpacked to that length, or
    qvp_peer.py HOST PORT [--tls] [--rcvbuf BYTES] stream USER PASSWORD CODEC PATH LEN
which (with the socket's receive buffer set to BYTES when given) opens PATH read-only and asks for LEN bytes at offset 0 again and again, taking each
reply in small pieces with pauses (a slow reader), until the connection ends; it prints
"started" after the first whole reply, then how the connection ended: "end after N replies"
at a frame boundary, "partial frame" when it ended inside one, "bad frame" for a reply that
does not parse or does not hold its data.
"""
import base64
import hashlib
import os
import socket
import ssl
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from time_bound import WAIT_S  # noqa: E402

T_TABLE, T_BINARY, T_STRING, T_INT64, T_INT32 = 2, 3, 4, 5, 6


def _pad(n):
    return (4 - n % 4) % 4


def field(name, typ, payload):
    nb = name.encode()
    hdr = struct.pack(">H", len(nb)) + nb + b"\0"
    hdr += b"\0" * _pad(len(hdr))
    length = 4 + len(hdr) + len(payload)
    return struct.pack(">I", 0x80000000 | (typ << 24) | length) + hdr + payload + b"\0" * _pad(length)


def f_str(name, text):
    return field(name, T_STRING, text.encode() + b"\0")


def f_i32(name, v):
    return field(name, T_INT32, struct.pack(">i", v))


def f_i64(name, v):
    return field(name, T_INT64, struct.pack(">q", v))


def f_bin(name, data):
    return field(name, T_BINARY, data)


def message(fields):
    body = b"".join(fields)
    return struct.pack(">I", (T_TABLE << 24) | (4 + len(body))) + body


def frame(code, msg, proto=1):
    return b"QV" + bytes([proto, code]) + msg


def parse_message(data):
    """The fields of a packed message as {name: value}."""
    (word,) = struct.unpack(">I", data[:4])
    end = word & 0xFFFFFF
    out, pos = {}, 4
    while pos + 4 <= end:
        (w,) = struct.unpack(">I", data[pos:pos + 4])
        length, typ = w & 0xFFFFFF, (w >> 24) & 0x7F
        if length < 4 or pos + length > end:
            raise ValueError("attribute past the message")
        body = data[pos + 4:pos + length]
        (nlen,) = struct.unpack(">H", body[:2])
        name = body[2:2 + nlen].decode()
        hl = 2 + nlen + 1
        hl += _pad(hl)
        payload = body[hl:]
        if typ == T_STRING:
            value = payload.split(b"\0", 1)[0].decode()
        elif typ == T_INT32:
            (value,) = struct.unpack(">i", payload[:4])
        elif typ == T_INT64:
            (value,) = struct.unpack(">q", payload[:8])
        else:
            value = payload
        out[name] = value
        pos += length + _pad(length)
    return out


def login_key(prefix, user, password, challenge):
    return hashlib.sha1((prefix + user + password + challenge).encode()).hexdigest()


def stored_form(password):
    return "{SHA}" + base64.b64encode(hashlib.sha1(password.encode()).digest()).decode()


# ---- LZ4 block format: sequences of a token (literal length, match length - 4), extended
# lengths in 255 steps, the literals, and a 2-byte little-endian match offset. ----

def lz4_decompress(src, size):
    """The bytes of one LZ4 block that must unpack to exactly size bytes."""
    out = bytearray()
    pos, n = 0, len(src)
    while True:
        if pos >= n:
            raise ValueError("lz4: block ends early")
        token = src[pos]
        pos += 1
        lit = token >> 4
        if lit == 15:
            while True:
                b = src[pos]
                pos += 1
                lit += b
                if b != 255:
                    break
        if pos + lit > n:
            raise ValueError("lz4: literals past the block")
        out += src[pos:pos + lit]
        pos += lit
        if pos == n:
            break
        off = src[pos] | (src[pos + 1] << 8)
        pos += 2
        if off == 0 or off > len(out):
            raise ValueError("lz4: bad offset")
        mlen = token & 15
        if mlen == 15:
            while True:
                b = src[pos]
                pos += 1
                mlen += b
                if b != 255:
                    break
        mlen += 4
        start = len(out) - off
        if mlen <= off:
            out += out[start:start + mlen]
        else:  # an overlapping copy repeats the last off bytes
            pat = bytes(out[start:])
            out += (pat * (mlen // off + 1))[:mlen]
        if len(out) > size:
            raise ValueError("lz4: more than the stated length")
    if len(out) != size:
        raise ValueError("lz4: %d bytes, not %d" % (len(out), size))
    return bytes(out)


def _lz4_len(rest):
    out = bytearray()
    while rest >= 255:
        out.append(255)
        rest -= 255
    out.append(rest)
    return out


def _lz4_seq(out, lits, mlen, off):
    lit_n = len(lits)
    token = (min(lit_n, 15) << 4) | (min(mlen - 4, 15) if mlen else 0)
    out.append(token)
    if lit_n >= 15:
        out += _lz4_len(lit_n - 15)
    out += lits
    if mlen:
        out += bytes([off & 0xFF, off >> 8])
        if mlen - 4 >= 15:
            out += _lz4_len(mlen - 4 - 15)


def lz4_compress(data):
    """A greedy LZ4 block of data (4-byte hash of positions, the format's end rules kept: the
    last 5 bytes are literals and no match starts in the last 12)."""
    out = bytearray()
    n = len(data)
    table = {}
    anchor = pos = 0
    limit = n - 12
    while pos < limit:
        key = data[pos:pos + 4]
        cand = table.get(key)
        table[key] = pos
        if cand is None or pos - cand > 0xFFFF:
            pos += 1
            continue
        mlen = 4
        while pos + mlen < n - 5 and data[cand + mlen] == data[pos + mlen]:
            mlen += 1
        _lz4_seq(out, data[anchor:pos], mlen, pos - cand)
        pos += mlen
        anchor = pos
    _lz4_seq(out, data[anchor:], 0, 0)
    return bytes(out)


CODECS = {
    "none": (lambda d: bytes(d), lambda d, n: bytes(d[:n]) if len(d) == n else _short(len(d), n)),
    "lz4": (lz4_compress, lz4_decompress),
}


def _short(got, n):
    raise ValueError("%d bytes, not %d" % (got, n))


class Peer:
    # A reply that must come is waited for up to the suite's wait limit: only its absence fails,
    # so a busy machine costs time, not a result.
    def __init__(self, host, port, tls=False, timeout=WAIT_S, src=None, rcvbuf=0):
        self.started = time.monotonic()  # before the connect
        if rcvbuf:
            # A small receive window, set before the connection is made: the server's sends
            # then wait on this reader rather than fill the kernel's buffers.
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            sock.settimeout(timeout)
            sock.connect((host, port))
        else:
            sock = socket.create_connection((host, port), timeout=timeout,
                                            source_address=(src, 0) if src else None)
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE  # the test daemon's certificate is self-signed
            sock = ctx.wrap_socket(sock)
        self.sock = sock
        self.lkey = ""
        self.pack, self.unpack = CODECS["none"]

    def close(self):
        self.sock.close()

    def send(self, raw):
        self.sock.sendall(raw)

    def _read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def reply(self):
        """The next reply's fields, or None when the connection ended first."""
        head = self._read(8)
        if head is None:
            return None
        if head[:4] != b"QV\x02\xff":
            raise ValueError("bad reply header %r" % head[:4])
        (word,) = struct.unpack(">I", head[4:8])
        r = ((word & 0xFFFFFF) + 3) & ~3
        rest = self._read(r - 4) if r > 4 else b""
        if rest is None:
            return None
        return parse_message(head[4:8] + rest)

    def request(self, code, fields):
        self.send(frame(code, message(fields)))
        return self.reply()

    def init(self, user, password):
        return self.request(1, [f_str("user", user), f_str("passwd", password)])

    def challenge(self, user, password, prefix="qvk01", ver=1):
        r = self.request(90, [f_str("user", user), f_i32("ver", ver)])
        if r is None or r.get("errno") != 0:
            return r
        if r.get("ver") != ver or len(r.get("cert", "")) != 256:
            raise ValueError("bad challenge reply %r" % r)
        self.lkey = login_key(prefix, user, password, r["cert"])
        return self.request(91, [f_str("lkey", self.lkey)])

    def put(self, path, data):
        """Writes data at offset 0 of path and reads it back: the replies in order."""
        rs = [self.request(20, [f_i64("fd", 0), f_i32("cmd", 10001), f_i32("len", 5),
                                f_bin("data", b"none\0")])]
        rs.append(self.request(10, [f_str("path", path), f_i64("mode", 0x4 | 0x8)]))  # RW|CREAT
        fd = rs[-1]["fd"]
        rs.append(self.request(30, [f_i64("fd", fd), f_i32("flags", 0), f_i32("len", len(data)),
                                    f_i64("offset", 0), f_bin("data", data)]))
        rs.append(self.request(29, [f_i64("fd", fd), f_i32("len", len(data) + 10),
                                    f_i64("offset", 0)]))
        rs.append(self.request(11, [f_i64("fd", fd)]))
        return rs

    def codec(self, name):
        """Chooses the connection's codec: the reply's errno."""
        text = name.encode() + b"\0"
        r = self.request(20, [f_i64("fd", 0), f_i32("cmd", 10001), f_i32("len", len(text)),
                              f_bin("data", text)])
        self.pack, self.unpack = CODECS.get(name, CODECS["none"])
        return r["errno"]

    def open(self, path, mode):
        r = self.request(10, [f_str("path", path), f_i64("mode", mode)])
        return r["errno"], r["fd"]

    def _data(self, r):
        """errno, len and the unpacked data of a read reply (ValueError when it does not unpack
        to its length)."""
        if r is None:
            raise ConnectionError("closed")
        if r.get("flags") != 0:
            raise ValueError("flags %r" % r.get("flags"))
        return r["errno"], r["len"], self.unpack(r["data"], r["len"])

    def pread(self, fd, length, offset):
        return self._data(self.request(29, [f_i64("fd", fd), f_i32("len", length),
                                            f_i64("offset", offset)]))

    def read(self, fd, length):
        return self._data(self.request(12, [f_i64("fd", fd), f_i32("len", length)]))

    def write(self, fd, data, offset=None):
        fields = [f_i64("fd", fd), f_i32("flags", 0), f_i32("len", len(data))]
        if offset is not None:
            fields.append(f_i64("offset", offset))
        fields.append(f_bin("data", self.pack(data)))
        r = self.request(13 if offset is None else 30, fields)
        return r["errno"], r["len"], r["errno_str"]

    def close_fd(self, fd):
        r = self.request(11, [f_i64("fd", fd)])
        return r["errno"], r["errno_str"]

    def slow_reply(self, piece=65536, pause=0.002):
        """A reply taken in pieces with a pause after each piece: its fields; None when the
        connection ended before its first byte; raises EOFError when it ended inside the
        frame."""
        data = bytearray()
        need, taken = 8, 0
        while len(data) < need:
            try:
                chunk = self.sock.recv(min(piece, need - len(data)))
            except (ConnectionError, ssl.SSLError):
                chunk = b""
            if not chunk:
                if data:
                    raise EOFError("%d of %d bytes" % (len(data), need))
                return None
            data += chunk
            if need == 8 and len(data) == 8:
                if data[:4] != b"QV\x02\xff":
                    raise ValueError("bad reply header %r" % bytes(data[:4]))
                (word,) = struct.unpack(">I", data[4:8])
                need = 4 + (((word & 0xFFFFFF) + 3) & ~3)
            taken += len(chunk)
            if taken >= piece:
                taken = 0
                time.sleep(pause)
        return parse_message(bytes(data[4:]))


def _outcome(peer):
    try:
        r = peer.reply()
    except socket.timeout:
        return "none"
    except (ConnectionError, ssl.SSLError):
        return "closed"
    return "closed" if r is None else "errno=%d" % r["errno"]


def run_steps(peer, steps):
    """Runs the steps of the "run" command; yields each printed line as its step ends."""
    i = 0
    take = lambda n: steps[i + 1:i + 1 + n]
    while i < len(steps):
        op = steps[i]
        if op in ("init", "init-stored", "challenge"):
            user, password = take(2)
            if op == "init-stored":
                password = stored_form(password)
            if op == "challenge":
                r = peer.request(90, [f_str("user", user), f_i32("ver", 7)])
                if r is not None and r.get("errno") == 0:
                    if r.get("ver") != 7 or len(r.get("cert", "")) != 256:
                        raise ValueError("bad challenge reply %r" % r)
                    peer.lkey = login_key("qvk01", user, password, r["cert"])
                    peer.send(frame(91, message([f_str("lkey", peer.lkey)])))
                    yield _outcome(peer)
                else:
                    yield "closed" if r is None else "errno=%d" % r["errno"]
            else:
                peer.send(frame(1, message([f_str("user", user), f_str("passwd", password)])))
                yield _outcome(peer)
            i += 3
        elif op == "init3-again":
            peer.send(frame(91, message([f_str("lkey", peer.lkey)])))
            yield _outcome(peer)
            i += 1
        elif op == "request":
            peer.send(frame(int(take(1)[0]), message([f_str("path", "/")])))
            yield _outcome(peer)
            i += 2
        elif op in ("raw", "send", "cut"):
            peer.send(bytes.fromhex(take(1)[0]))
            if op == "cut":
                peer.sock.shutdown(socket.SHUT_WR)
            if op != "send":
                yield _outcome(peer)
            i += 2
        elif op == "challenge-ask":
            r = peer.request(90, [f_str("user", take(1)[0]), f_i32("ver", 7)])
            peer.asked = (take(1)[0], r.get("cert", "") if r is not None else "")
            yield "closed" if r is None else "errno=%d" % r["errno"]
            i += 2
        elif op == "challenge-answer":
            user, cert = peer.asked
            peer.lkey = login_key("qvk01", user, take(1)[0], cert)
            try:
                peer.send(frame(91, message([f_str("lkey", peer.lkey)])))
            except (ConnectionError, ssl.SSLError):
                yield "closed"  # the server ended the connection while the client computed
            else:
                yield _outcome(peer)
            i += 2
        elif op == "await":
            end = time.monotonic() + WAIT_S
            while not os.path.exists(take(1)[0]) and time.monotonic() < end:
                time.sleep(0.01)
            i += 2
        elif op == "quiet":
            yield _quiet(peer, float(take(1)[0]))
            i += 2
        else:
            raise ValueError("unknown step %r" % op)


def _quiet(peer, limit):
    """The "quiet" step: waits up to limit seconds, sending nothing, for the server to end the
    connection."""
    start = time.monotonic()
    while True:
        left = limit - (time.monotonic() - start)
        if left <= 0:
            return "open"
        peer.sock.settimeout(left)
        try:
            if peer.sock.recv(1) == b"":
                break
        except socket.timeout:
            return "open"
        except OSError:  # a reset, or TLS torn down
            break
    return "closed %.1f s after the connect" % (time.monotonic() - peer.started)


def xfer(peer, codec, path, data_file, out_file):
    """The "xfer" command: its printed lines."""
    with open(data_file, "rb") as f:
        data = f.read()
    half = len(data) // 2
    lines = ["codec errno=%d" % peer.codec(codec)]
    err, fd = peer.open(path, 0x4 | 0x8)  # RW|CREAT
    lines.append("open errno=%d" % err)
    lines.append("write errno=%d len=%d" % peer.write(fd, data[:half])[:2])
    lines.append("pwrite errno=%d len=%d" % peer.write(fd, data[half:], half)[:2])
    err, n, back = peer.pread(fd, len(data) + 100, 0)
    with open(out_file, "wb") as f:
        f.write(back)
    lines.append("pread errno=%d len=%d" % (err, n))
    err, n, _ = peer.pread(fd, 100, len(data) + 10)
    lines.append("pread past the end errno=%d len=%d" % (err, n))
    err, n, got = peer.read(fd, 100)
    lines.append("read errno=%d len=%d same=%d" % (err, n, got == data[half:half + 100]))
    for _ in range(2):
        lines.append("close errno=%d [%s]" % peer.close_fd(fd))
    return lines


def pattern(count, seed):
    """The bytes of "pwrite-pat": no run of them repeats within 16 MiB."""
    return bytes((31 * i + 7 * (i >> 8) + 13 * (i >> 16) + seed) & 255 for i in range(count))


def ops(peer, codec, steps):
    """The "ops" command: its printed lines."""
    lines = ["codec errno=%d" % peer.codec(codec)]
    fd, i = 0, 0
    opened = []  # the handles of the opens that succeeded, for "use N"
    while i < len(steps):
        op = steps[i]
        if op == "open":
            r = peer.request(10, [f_str("path", steps[i + 1]), f_i64("mode", int(steps[i + 2], 0))])
            fd = r["fd"]
            if fd != 0:
                opened.append(fd)
            lines.append("open errno=%d [%s] fd=%d" % (r["errno"], r["errno_str"], fd != 0))
            i += 3
        elif op == "use":
            fd = opened[int(steps[i + 1])]
            i += 2
        elif op in ("write", "pwrite"):
            off = int(steps[i + 1]) if op == "pwrite" else None
            text = steps[i + (2 if off is not None else 1)].encode()
            lines.append("%s errno=%d len=%d [%s]" % ((op,) + peer.write(fd, text, off)))
            i += 3 if off is not None else 2
        elif op == "pwrite-pat":
            data = pattern(int(steps[i + 2]), int(steps[i + 3]))
            lines.append("pwrite errno=%d len=%d [%s]" % peer.write(fd, data, int(steps[i + 1])))
            i += 4
        elif op == "pread-sha":
            err, n, got = peer.pread(fd, int(steps[i + 2]), int(steps[i + 1]))
            lines.append("pread errno=%d len=%d sha256=%s" % (err, n, hashlib.sha256(got).hexdigest()))
            i += 3
        elif op in ("read", "pread"):
            if op == "pread":
                err, n, got = peer.pread(fd, int(steps[i + 2]), int(steps[i + 1]))
                i += 3
            else:
                err, n, got = peer.read(fd, int(steps[i + 1]))
                i += 2
            lines.append("%s errno=%d len=%d data=%s" % (op, err, n, got.hex()))
        elif op == "close":
            lines.append("close errno=%d [%s]" % peer.close_fd(fd))
            i += 1
        elif op in ("info", "info-ask"):
            param = steps[i + 1] if op == "info-ask" else ""
            r = peer.request(4, [f_str("param", param)])
            text = r.get("info", "")
            keys, vals = [], {}
            for line in text.split("\n")[:-1]:
                k, sep, rest = line.partition("=[")
                ok = sep and rest.endswith("]") and k and all(c.islower() or c == "_" for c in k)
                keys.append(k if ok else "?")
                if ok:
                    vals[k] = rest[:-1]
            if not text.endswith("\n"):
                keys.append("-")
            lines.append("info errno=%d keys=%s srv_id=%s boot_id=%s" % (
                r["errno"], ",".join(keys), vals.get("srv_id", "(none)"),
                vals.get("boot_id", "(none)")))
            i += 2 if op == "info-ask" else 1
        elif op in ("finfo", "finfo-ask"):
            # As described the request is the handle alone; "finfo-ask" also asks for the
            # storage's identity ("ident" 1).
            fields = [f_i64("fd", fd)]
            if op == "finfo-ask":
                fields.append(f_i32("ident", 1))
            r = peer.request(19, fields)
            ident = "(none)"
            if "ident_kind" in r:
                m = (1 << 64) - 1  # the identity's words are unsigned
                ident = "%d:%d:%d" % (r["ident_kind"], r["ident_a"] & m, r["ident_b"] & m)
            lines.append("finfo errno=%d ident=%s" % (r["errno"], ident))
            i += 1
        else:
            raise ValueError("unknown step %r" % op)
    return lines


def bigread(peer, codec, path, length):
    lines = ["codec errno=%d" % peer.codec(codec)]
    err, fd = peer.open(path, 0x1)  # RO
    lines.append("open errno=%d" % err)
    for name, call in (("pread", lambda: peer.pread(fd, length, 0)),
                       ("read", lambda: peer.read(fd, length))):
        try:
            err, n, got = call()
            lines.append("%s errno=%d len=%d unpacked=%d" % (name, err, n, len(got)))
        except ValueError as e:
            lines.append("%s bad frame: %s" % (name, e))
    lines.append("close errno=%d [%s]" % peer.close_fd(fd))
    return lines


def stream(peer, codec, path, length, seconds=60):
    """The "stream" command: prints as it goes (the test waits for "started")."""
    if peer.codec(codec) != 0:
        return "codec failed"
    err, fd = peer.open(path, 0x1)
    if err != 0:
        return "open errno=%d" % err
    peer.sock.settimeout(seconds)
    replies = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            peer.send(frame(29, message([f_i64("fd", fd), f_i32("len", length),
                                         f_i64("offset", 0)])))
        except (ConnectionError, ssl.SSLError):
            pass  # the answer, or the end, is read below
        try:
            r = peer.slow_reply()
        except EOFError:
            return "partial frame after %d replies" % replies
        except ValueError as e:
            return "bad frame after %d replies: %s" % (replies, e)
        if r is None:
            return "end after %d replies" % replies
        try:
            if r["errno"] != 0 or len(peer.unpack(r["data"], r["len"])) != length:
                return "bad frame after %d replies: errno=%d len=%d" % (replies, r["errno"],
                                                                        r["len"])
        except (KeyError, ValueError) as e:
            return "bad frame after %d replies: %s" % (replies, e)
        replies += 1
        if replies == 1:
            print("started", flush=True)
    return "still running after %d replies" % replies


def client_login(peer, user, password):
    """The login as the client library makes it with this server: the probe login as ":"
    (answered errno 1), then the challenge login. The last reply, or None."""
    r = peer.init(":", "")
    if r is None or r.get("errno") != 1:
        return r
    return peer.challenge(user, password)


def logins(host, port, tls, src, user, password, count, fast_ms=1000, style="init"):
    """The "logins" command: its printed line."""
    ok, fast, slowest = 0, 0, 0.0
    for _ in range(count):
        start = time.monotonic()
        try:
            peer = Peer(host, port, tls, src=src)
            try:
                if style == "client":
                    r = client_login(peer, user, password)
                else:
                    r = peer.init(user, password)
            finally:
                peer.close()
        except (OSError, ssl.SSLError, ValueError):
            r = None
        took = time.monotonic() - start
        slowest = max(slowest, took)
        if r is not None and r.get("errno") == 0:
            ok += 1
            fast += 1 if took * 1000 < fast_ms else 0
    return "ok=%d fast=%d slowest_ms=%d" % (ok, fast, int(slowest * 1000))


def hold(host, port, tls, src, user, password, count, seconds, until=None):
    """The "hold" command: prints as it goes (the test waits for "held=")."""
    peers = []
    for _ in range(count):
        try:
            peer = Peer(host, port, tls, src=src)
            r = peer.init(user, password)
            if r is not None and r.get("errno") == 0:
                peers.append(peer)
            else:
                peer.close()
        except (OSError, ssl.SSLError, ValueError):
            pass
    print("held=%d" % len(peers), flush=True)
    end = time.monotonic() + seconds
    while time.monotonic() < end and not (until and os.path.exists(until)):
        time.sleep(min(0.05 if until else seconds, max(0.0, end - time.monotonic())))
    answered = 0
    for peer in peers:
        try:
            if peer.request(3, [f_str("path", "/")]) is not None:
                answered += 1
        except (OSError, ssl.SSLError, ValueError):
            pass
        peer.close()
    print("answered=%d" % answered, flush=True)


USAGE = "usage: qvp_peer.py HOST PORT [--tls] [--src ADDR] [--rcvbuf BYTES] COMMAND ARG..."

# The arguments each command needs at least, after HOST PORT COMMAND.
COMMANDS = {"login": 2, "challenge": 2, "run": 0, "logins": 3, "hold": 4, "put": 4, "xfer": 6,
            "ops": 3, "bigread": 5, "stream": 5}


def usage(out):
    out.write(USAGE + "\n\n" + __doc__.strip() + "\n")


def parse(argv):
    """The options and the arguments of a command line; ValueError when it is not one."""
    tls = "--tls" in argv
    args = [a for a in argv if a != "--tls"]
    opts = {"src": None, "rcvbuf": 0}
    for name in ("src", "rcvbuf"):
        flag = "--" + name
        if flag in args:
            at = args.index(flag)
            if at + 1 >= len(args):
                raise ValueError("%s needs a value" % flag)
            opts[name] = args[at + 1]
            del args[at:at + 2]
    opts["rcvbuf"] = int(opts["rcvbuf"])
    if len(args) < 3:
        raise ValueError("HOST PORT COMMAND missing")
    host, port, what = args[0], int(args[1]), args[2]
    if what not in COMMANDS:
        raise ValueError("unknown command %r" % what)
    if len(args) < 3 + COMMANDS[what]:
        raise ValueError("%s needs %d arguments" % (what, COMMANDS[what]))
    # The numbers a command takes, read before anything is sent.
    numbers = {"logins": [(5, int)], "hold": [(5, int), (6, float)], "bigread": [(7, int)],
               "stream": [(7, int)]}.get(what, [])
    for at, kind in numbers:
        kind(args[at])
    if what == "logins" and len(args) > 6:
        float(args[6])
    if what == "logins" and args[7:8] not in ([], ["init"], ["client"]):
        raise ValueError("unknown login style %r" % args[7])
    return tls, opts["src"], opts["rcvbuf"], host, port, what, args


def main(argv):
    if "--help" in argv or "-h" in argv:
        usage(sys.stdout)
        return 0
    try:
        tls, src, rcvbuf, host, port, what, args = parse(argv)
    except ValueError as e:
        sys.stderr.write("qvp_peer.py: %s\n" % e)
        usage(sys.stderr)
        return 2
    if what == "logins":
        fast_ms = float(args[6]) if len(args) > 6 else 1000
        print(logins(host, port, tls, src, args[3], args[4], int(args[5]), fast_ms, *args[7:8]))
        return 0
    if what == "hold":
        hold(host, port, tls, src, args[3], args[4], int(args[5]), float(args[6]), *args[7:8])
        return 0
    peer = Peer(host, port, tls, src=src, rcvbuf=rcvbuf)
    if what == "run":
        for line in run_steps(peer, args[3:]):
            print(line, flush=True)
        return 0
    if what == "put":
        if peer.init(args[3], args[4]).get("errno") != 0:
            return 1
        data = args[6].encode()
        rs = peer.put(args[5], data)
        print(rs)
        ok = all(r is not None and r.get("errno") == 0 for r in rs)
        return 0 if ok and rs[2]["len"] == len(data) and rs[3]["data"] == data else 1
    if what == "xfer":
        if peer.init(args[3], args[4]).get("errno") != 0:
            return 1
        print("\n".join(xfer(peer, *args[5:9])))
        return 0
    if what == "ops":
        if peer.init(args[3], args[4]).get("errno") != 0:
            return 1
        print("\n".join(ops(peer, args[5], args[6:])))
        return 0
    if what == "bigread":
        if peer.init(args[3], args[4]).get("errno") != 0:
            return 1
        print("\n".join(bigread(peer, args[5], args[6], int(args[7]))))
        return 0
    if what == "stream":
        if peer.init(args[3], args[4]).get("errno") != 0:
            return 1
        print(stream(peer, args[5], args[6], int(args[7])), flush=True)
        return 0
    if what == "login":
        r = peer.init(args[3], args[4])
    else:
        r = peer.challenge(args[3], args[4], *(args[5:6] or ["qvk01"]))
    print(r)
    return 0 if r is not None and r.get("errno") == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
