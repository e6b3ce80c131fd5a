#!/usr/bin/env python3
"""A small HTTP peer on loopback built on python's http.server, for the HTTP client tests.

Prints "PORT <n>" once it listens on 127.0.0.1 (port 0 picks a free one). Routes:
  GET  /status/<code>     answers <code> with "X-Peer: yes", "X-Trace: <n>" and the body "status <code>"
  GET  /redirect          302 to /status/200
  GET  /redirectstall/<w> 302 to /status/200 whose body (w = body) or trailer (w = trailer) stops
                          coming for 60 s
  GET  /bytes/<n>         <n> bytes of a fixed pattern (Content-Length set)
  GET  /cut               announces 1000 bytes, sends 100 and closes
  GET  /slow              waits 5 s before answering
  GET  /stall/<n>[/<a>]   announces 2n bytes (or <a>), sends n at once, then sends nothing for 60 s
  GET  /drip/<n>/<ms>     announces n bytes and sends one every <ms> milliseconds
  GET  /chunked/<n>       <n> bytes of the pattern in chunks of 1000 (no Content-Length)
  GET  /announce/<n>      announces <n> bytes, sends none and closes
  GET  /headers           the request's header lines as JSON
  GET  /longheader/<n>    200 with a header line "X-Long: " + <n> bytes, body "ok"
  GET  /manyheaders/<n>   200 with header lines of 1000 bytes each, <n> bytes of them in all
  GET  /trailers/<n>      chunked "hello", then <n> trailer lines of 1000 bytes (-1: endless,
                          until the client goes)
  GET  /dripchunk/<n>/<ms> chunked: a chunk extension of <n> bytes, then a trailer line of <n>
                          bytes, each byte sent <ms> milliseconds after the one before
  GET  /whoami            the client's address and port, "host:port"
  GET  /raw/<name>[/<n>]  an answer written byte for byte, then the connection closes:
                          twolengths  "Content-Length: 5" and "Content-Length: 10", "helloworld"
                          lengthlist  "Content-Length: 5, 10", "helloworld"
                          foldedlength "Content-Length: 5" folded onto a second line " 10"
                          badlength   "Content-Length: 5x", "hello"
                          samelengths "Content-Length: 5" twice, "hello"
                          samelist    "Content-Length: 5, 5", "hello"
                          interim/<n> <n> interim answers "102 Processing" (-1: endless, until the
                                      client goes), then 200 with "hello"
                          and the whole answers of WHOLE (status line included), among them
                          answers cut inside their header and lines that only look like
                          status lines or, beginning with a carriage return, end a
                          header block
  PUT|POST /raw/<name>    reads the body, then answers as GET /raw/<name>
  PUT|POST /store/<code>  reads the body (Content-Length or chunked), answers <code> with JSON
                          {"method", "length", "md5", "content_type", "headers"}, and the
                          MD5 and length also as the headers "X-MD5" and "X-Length"
  PUT  /cutput            reads 10 bytes of the body and closes the connection
  PUT  /stallput          reads the body, then answers nothing for 60 s
"""
import hashlib
import json
import socket
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PATTERN = bytes(range(256)) * 4096


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write(fmt % args + "\n")

    def send_body(self, code, body, ctype="application/octet-stream", extra=()):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = bytearray()
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline().strip():
                        pass
                    return bytes(data)
                data += self.rfile.read(size)
                self.rfile.readline()
        md5 = hashlib.md5()
        length = int(self.headers.get("Content-Length", "0"))
        left = length
        while left > 0:
            piece = self.rfile.read(min(left, 1 << 20))
            if not piece:
                break
            md5.update(piece)
            left -= len(piece)
        return (length - left, md5.hexdigest())

    def do_GET(self):
        parts = self.path.split("/")
        if self.path.startswith("/status/"):
            code = int(parts[2])
            self.send_body(code, b"status %d" % code, "text/plain",
                           [("X-Peer", "yes"), ("X-Trace", "42")])
        elif self.path == "/redirect":
            self.send_body(302, b"moved", "text/plain", [("Location", "/status/200")])
        elif self.path.startswith("/bytes/"):
            n = int(parts[2])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            while n > 0:
                piece = PATTERN[: min(n, len(PATTERN))]
                self.wfile.write(piece)
                n -= len(piece)
        elif self.path == "/cut":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"x" * 100)
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
        elif self.path.startswith("/stall/"):
            n = int(parts[2])
            self.send_response(200)
            self.send_header("Content-Length", parts[3] if len(parts) > 3 else str(2 * n))
            self.end_headers()
            self.wfile.write((PATTERN * (n // len(PATTERN) + 1))[:n])
            self.wfile.flush()
            time.sleep(60)
            self.close_connection = True
        elif self.path.startswith("/drip/"):
            n, pause = int(parts[2]), int(parts[3]) / 1000.0
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            self.wfile.flush()
            for _ in range(n):
                time.sleep(pause)
                self.wfile.write(b"d")
                self.wfile.flush()
        elif self.path.startswith("/chunked/"):
            n = int(parts[2])
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            data = (PATTERN * (n // len(PATTERN) + 1))[:n]
            for i in range(0, n, 1000):
                piece = data[i:i + 1000]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        elif self.path.startswith("/announce/"):
            self.send_response(200)
            self.send_header("Content-Length", parts[2])
            self.end_headers()
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
        elif self.path.startswith("/longheader/"):
            self.send_body(200, b"ok", "text/plain", [("X-Long", "l" * int(parts[2]))])
        elif self.path.startswith("/manyheaders/"):
            n = int(parts[2])
            self.send_body(200, b"ok", "text/plain",
                           [("X-H%d" % i, "h" * (1000 - len("X-H%d: \r\n" % i))) for i in range(n // 1000)])
        elif self.path.startswith("/trailers/"):
            n = int(parts[2])
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Trailer", "X-T")
            self.end_headers()
            self.wfile.write(b"5\r\nhello\r\n0\r\n")
            line = b"X-T: " + b"t" * 993 + b"\r\n"
            block = line * 64
            try:
                sent = 0
                while n < 0 or sent < n:
                    count = 64 if n < 0 else min(64, n - sent)
                    self.wfile.write(block if count == 64 else line * count)
                    sent += count
                self.wfile.write(b"\r\n")
            except OSError:
                pass
            self.close_connection = True
        elif self.path.startswith("/dripchunk/"):
            n, pause = int(parts[2]), int(parts[3]) / 1000.0
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()

            def drip(data):
                for i in range(len(data)):
                    time.sleep(pause)
                    self.wfile.write(data[i:i + 1])
                    self.wfile.flush()

            self.wfile.write(b"2;e=")
            drip(b"x" * n)
            self.wfile.write(b"\r\nok\r\n0\r\nX-T: ")
            drip(b"y" * n)
            self.wfile.write(b"\r\n\r\n")
        elif self.path.startswith("/redirectstall/"):
            # A redirect whose body (or, chunked, its trailer) stops coming.
            self.send_response(302)
            self.send_header("Location", "/status/200")
            if parts[2] == "body":
                self.send_header("Content-Length", "10")
                self.end_headers()
                self.wfile.write(b"moved")
            else:
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                self.wfile.write(b"5\r\nmoved\r\n0\r\nX-T: 1\r\n")
            self.wfile.flush()
            time.sleep(60)
            self.close_connection = True
        elif self.path == "/slow":
            time.sleep(5)
            self.send_body(200, b"late")
        elif self.path.startswith("/raw/"):
            self.raw(parts[2], int(parts[3]) if len(parts) > 3 else 0)
        elif self.path == "/whoami":
            self.send_body(200, ("%s:%d" % self.client_address).encode(), "text/plain")
        elif self.path == "/headers":
            self.send_body(200, json.dumps(self.headers.items()).encode(), "application/json")
        else:
            self.send_body(404, b"not here", "text/plain")

    RAW = {
        "twolengths": b"Content-Length: 5\r\nContent-Length: 10\r\n\r\nhelloworld",
        "lengthlist": b"Content-Length: 5, 10\r\n\r\nhelloworld",
        "foldedlength": b"Content-Length: 5\r\n 10\r\n\r\nhelloworld",
        "badlength": b"Content-Length: 5x\r\n\r\nhello",
        "samelengths": b"Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
        "samelist": b"Content-Length: 5, 5\r\n\r\nhello",
    }
    WHOLE = {
        # A header line of blanks only.
        "blankline": b"HTTP/1.1 200 OK\r\nX-A: 1\r\n \r\nContent-Length: 5\r\n\r\nhello",
        "blankfirst": b"HTTP/1.1 200 OK\r\n \t \r\nContent-Length: 5\r\n\r\nhello",
        # Lines that begin like a status line inside a header and among the trailers.
        "statusinheader": b"HTTP/1.1 500 Oops\r\nX-Before: 1\r\nHTTP/1.1 200: ok\r\n"
                          b"Content-Length: 5\r\n\r\nhello",
        "statusnocolon": b"HTTP/1.1 500 Oops\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
        "lengthsaroundstatus": b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nHTTP/1.1 200: ok\r\n"
                               b"Content-Length: 10\r\n\r\nhelloworld",
        "statusintrailer": b"HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n"
                           b"5\r\nhello\r\n0\r\nHTTP/1.1 200: ok\r\n\r\n",
        "interimthenstatus": b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 500 Oops\r\n"
                             b"HTTP/1.1 200: ok\r\nContent-Length: 5\r\n\r\nhello",
        # Answers cut inside their header (with a length, libcurl notices the missing body itself).
        "cutstatus": b"HTTP/1.1 200 OK\r\n",
        "cutheader": b"HTTP/1.1 200 OK\r\nX-A: 1\r\n",
        "cutline": b"HTTP/1.1 200 OK\r\nX-A: 1\r\nX-Half: ab",
        "cutlength": b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n",
        "cutafterinterim": b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nX-A: 1\r\n",
        "onlyinterim": b"HTTP/1.1 100 Continue\r\n\r\n",
        # A 101 is a final answer (its body runs to the close); a trailer line of blanks only.
        "switching": b"HTTP/1.1 101 Switching Protocols\r\nX-A: 1\r\n\r\nhello",
        "blanktrailer": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                        b"5\r\nhello\r\n0\r\nX-T: 1\r\n \t \r\n\r\n",
    }
    # A line that begins with a carriage return ends a header block for libcurl, whatever follows
    # it on the line: here the interim answer's (the final one comes next) and a redirect's (which
    # libcurl then follows).
    WHOLE.update({
        "crendsinterim": b"HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\rX-Cr: 1\r\n"
                         b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
        "crendsredirect": b"HTTP/1.1 302 Found\r\nLocation: /status/200\r\nConnection: close\r\n\rX-Cr: 1\r\n",
    })
    # Interim answers whose code stands after more than one blank ("interim-<gap>-<then>"), which
    # libcurl reads as interim answers too, followed by a cut header, two lengths or a sound answer.
    WHOLE.update({
        "interim-%s-%s" % (gap, then): b"HTTP/1.1 " + sep + b"100 Continue\r\nX-Interim: 1\r\n\r\n" + rest
        for gap, sep in (("twoblanks", b" "), ("blanktab", b"\t"), ("blankvt", b"\x0b"))
        for then, rest in (("cut", b"HTTP/1.1 200 OK\r\nX-A: 1\r\n"),
                           ("twolengths", b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"
                                          b"Content-Length: 10\r\n\r\nhelloworld"),
                           ("sound", b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"))
    })

    def raw(self, name, n):
        self.close_connection = True
        try:
            if name == "interim":
                block = b"HTTP/1.1 102 Processing\r\n\r\n" * 256
                sent = 0
                while n < 0 or sent < n:
                    count = 256 if n < 0 else min(256, n - sent)
                    self.wfile.write(block if count == 256 else block[: count * 27])
                    sent += count
                self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")
            elif name in self.WHOLE:
                self.wfile.write(self.WHOLE[name])
            else:
                self.wfile.write(b"HTTP/1.1 200 OK\r\n" + self.RAW[name])
            self.wfile.flush()
        except OSError:
            pass

    def upload(self):
        parts = self.path.split("/")
        if self.path == "/cutput":
            self.rfile.read(10)
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
            return
        got = self.read_body()
        if self.path.startswith("/raw/"):
            self.raw(parts[2], 0)
            return
        if self.path == "/stallput":
            time.sleep(60)
            self.close_connection = True
            return
        if isinstance(got, bytes):
            length, md5 = len(got), hashlib.md5(got).hexdigest()
        else:
            length, md5 = got
        code = int(parts[2]) if len(parts) > 2 and parts[2].isdigit() else 201
        answer = {"method": self.command, "length": length, "md5": md5,
                  "content_type": self.headers.get("Content-Type"),
                  "headers": self.headers.items()}
        self.send_body(code, json.dumps(answer).encode(), "application/json", [("X-Peer", "yes"), ("X-MD5", md5), ("X-Length", str(length))])

    do_PUT = upload
    do_POST = upload


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
