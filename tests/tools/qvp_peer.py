#!/usr/bin/env python3
"""An independent peer of the qvp request protocol, written from the wire description with the
standard library (struct, socket, ssl, hashlib): frames, packed messages, the login requests and
the file requests with the "none" codec.

Used by the daemon tests; run by hand as
    qvp_peer.py HOST PORT [--tls] login USER PASSWORD
    qvp_peer.py HOST PORT [--tls] challenge USER PASSWORD [PREFIX]
which print the reply fields and exit 0 when the login answered errno 0, or as
    qvp_peer.py HOST PORT [--tls] put USER PASSWORD PATH TEXT
which logs in, writes TEXT at offset 0 of PATH (created when missing), reads it back and closes
the file; exit 0 when every request answered errno 0 and the bytes came back unchanged.
"""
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


class Peer:
    def __init__(self, host, port, tls=False, timeout=5.0):
        sock = socket.create_connection((host, port), timeout=timeout)
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE  # the test daemon's certificate is self-signed
            sock = ctx.wrap_socket(sock)
        self.sock = sock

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
        return self.request(91, [f_str("lkey", login_key(prefix, user, password, r["cert"]))])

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


def main(argv):
    tls = "--tls" in argv
    args = [a for a in argv if a != "--tls"]
    host, port, what = args[0], int(args[1]), args[2]
    peer = Peer(host, port, tls)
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
