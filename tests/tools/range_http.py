#!/usr/bin/env python3
"""A small HTTP server for the URL reader's tests, standard library only.

Serves the files of a directory on 127.0.0.1 with HEAD and GET, answering "Range: bytes=A-B"
with 206 and Content-Range. Every request line goes to the log file. The first line on standard
output is the port (also written to --port-file).

Modes: "range" (the above), "nolength" (HEAD and GET without Content-Length).
--no-head answers HEAD with 405, as servers that serve only GET do.
The path "/redirect?to=URL" answers 302 with that Location.
Optional TLS: --cert and --key make it an HTTPS server.
"""
import argparse
import http.server
import os
import re
import ssl
import sys
import urllib.parse


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--mode", default="range", choices=["range", "nolength"])
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--port-file", help="the port is also written here (atomically)")
    ap.add_argument("--no-head", action="store_true", help="answer HEAD with 405")
    args = ap.parse_args()
    log = open(args.log, "a", buffering=1)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):
            pass

        def _target(self):
            log.write(self.requestline + "\n")
            for h in ("Range", "Referer", "Authorization", "Cookie"):
                if self.headers.get(h):
                    log.write("%s: %s\n" % (h, self.headers.get(h)))
            u = urllib.parse.urlsplit(self.path)
            if u.path == "/redirect":
                to = urllib.parse.parse_qs(u.query).get("to", [""])[0]
                self.send_response(302)
                self.send_header("Location", to)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return None
            path = os.path.join(args.root, urllib.parse.unquote(u.path).lstrip("/"))
            if not os.path.isfile(path):
                self.send_error(404)
                return None
            return path

        def _answer(self, body):
            path = self._target()
            if path is None:
                return
            size = os.path.getsize(path)
            start, end, status = 0, size - 1, 200
            m = re.match(r"bytes=(\d+)-(\d*)$", self.headers.get("Range", ""))
            if m and args.mode == "range":
                start = int(m.group(1))
                end = min(int(m.group(2)) if m.group(2) else size - 1, size - 1)
                if start >= size:
                    self.send_error(416)
                    return
                status = 206
            self.send_response(status)
            if status == 206:
                self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
            if args.mode == "nolength":
                self.send_header("Connection", "close")
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(end - start + 1))
            self.end_headers()
            if body:
                with open(path, "rb") as f:
                    f.seek(start)
                    left = end - start + 1
                    while left > 0:
                        chunk = f.read(min(left, 1 << 20))
                        if not chunk:
                            break
                        self.wfile.write(chunk)
                        left -= len(chunk)

        def do_HEAD(self):
            if args.no_head:
                log.write(self.requestline + "\n")
                self.send_error(405)
                return
            self._answer(False)

        def do_GET(self):
            self._answer(True)

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print(srv.server_address[1], flush=True)
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(str(srv.server_address[1]))
        os.rename(args.port_file + ".tmp", args.port_file)
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
