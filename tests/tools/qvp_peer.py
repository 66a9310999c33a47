#!/usr/bin/env python3
"""An independent peer of the qvp request protocol, written from the wire description with the
standard library (struct, socket, ssl, hashlib): frames, packed messages, the login requests and
the file requests with the "none" codec.

Used by the daemon tests; run by hand as
    qvp_peer.py HOST PORT [--tls] login USER PASSWORD
    qvp_peer.py HOST PORT [--tls] challenge USER PASSWORD [PREFIX]
which print the reply fields and exit 0 when the login answered errno 0, or as
    qvp_peer.py HOST PORT [--tls] [--src ADDR] run STEP...
which runs the steps on one connection (from the local address ADDR when given) and prints one
line per step that reads a reply: "errno=N" for a reply, "closed" when the connection ended
first, "none" when nothing came within the time-out. Steps:
    init USER PASSWORD       password login
    init-stored USER PASSWORD  password login with the stored form "{SHA}" + Base64(SHA-1)
    challenge USER PASSWORD  challenge login (init2; init3 only when init2 answered 0)
    init3-again              the last challenge answer sent once more
    request CODE             a well-formed request {"path": "/"} with that code
    raw HEX                  the bytes sent as they are, then a reply read
    send HEX                 the bytes sent as they are, nothing read
    cut HEX                  the bytes sent, the sending side shut down, then a reply read
or
    qvp_peer.py HOST PORT [--tls] put USER PASSWORD PATH TEXT
which logs in, writes TEXT at offset 0 of PATH (created when missing), reads it back and closes
the file; exit 0 when every request answered errno 0 and the bytes came back unchanged.
"""
import base64
import hashlib
import socket
import ssl
import struct
import sys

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


class Peer:
    def __init__(self, host, port, tls=False, timeout=5.0, src=None):
        sock = socket.create_connection((host, port), timeout=timeout,
                                        source_address=(src, 0) if src else None)
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE  # the test daemon's certificate is self-signed
            sock = ctx.wrap_socket(sock)
        self.sock = sock
        self.lkey = ""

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


def _outcome(peer):
    try:
        r = peer.reply()
    except socket.timeout:
        return "none"
    except (ConnectionError, ssl.SSLError):
        return "closed"
    return "closed" if r is None else "errno=%d" % r["errno"]


def run_steps(peer, steps):
    """Runs the steps of the "run" command; returns the printed lines."""
    lines, i = [], 0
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
                    lines.append(_outcome(peer))
                else:
                    lines.append("closed" if r is None else "errno=%d" % r["errno"])
            else:
                peer.send(frame(1, message([f_str("user", user), f_str("passwd", password)])))
                lines.append(_outcome(peer))
            i += 3
        elif op == "init3-again":
            peer.send(frame(91, message([f_str("lkey", peer.lkey)])))
            lines.append(_outcome(peer))
            i += 1
        elif op == "request":
            peer.send(frame(int(take(1)[0]), message([f_str("path", "/")])))
            lines.append(_outcome(peer))
            i += 2
        elif op in ("raw", "send", "cut"):
            peer.send(bytes.fromhex(take(1)[0]))
            if op == "cut":
                peer.sock.shutdown(socket.SHUT_WR)
            if op != "send":
                lines.append(_outcome(peer))
            i += 2
        else:
            raise ValueError("unknown step %r" % op)
    return lines


def main(argv):
    tls = "--tls" in argv
    args = [a for a in argv if a != "--tls"]
    src = None
    if "--src" in args:
        at = args.index("--src")
        src = args[at + 1]
        del args[at:at + 2]
    host, port, what = args[0], int(args[1]), args[2]
    peer = Peer(host, port, tls, src=src)
    if what == "run":
        for line in run_steps(peer, args[3:]):
            print(line)
        return 0
    if what == "put":
        if peer.init(args[3], args[4]).get("errno") != 0:
            return 1
        data = args[6].encode()
        rs = peer.put(args[5], data)
        print(rs)
        ok = all(r is not None and r.get("errno") == 0 for r in rs)
        return 0 if ok and rs[2]["len"] == len(data) and rs[3]["data"] == data else 1
    if what == "login":
        r = peer.init(args[3], args[4])
    else:
        r = peer.challenge(args[3], args[4], *(args[5:6] or ["qvk01"]))
    print(r)
    return 0 if r is not None and r.get("errno") == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
