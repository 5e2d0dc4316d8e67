#!/usr/bin/env python3
"""An HTTPS server on 127.0.0.1 for the updater's tests.

    https_server.py CERT KEY ROUTES LOG PORT_FILE [PORT]

Serves GET requests over TLS with the certificate chain CERT and its key KEY on PORT of
127.0.0.1 (by default a free one), which it writes to PORT_FILE once it listens. Before every request it reads
ROUTES, a JSON object from request path (without the query) to a route:

    {"status": 200,              answer status (default 200)
     "file": "/path", "text": "", the body: a file's bytes or a text (default empty)
     "zeros": 1048576,            the body: so many zero bytes
     "endless": true,             the body: bytes without end, without a declared length
     "gzip": true,                the body gzip-compressed, with Content-Encoding "gzip"
                                  (whatever the request accepts)
     "location": "https://...",   a Location header
     "send": 100,                 send only the first bytes of the body, then close
     "content_length": 5,         a declared length other than the body's
     "delay": 30,                 seconds to wait before answering
     "pause_after": 1000,         after so many bytes of the body ...
     "pause_until": "/path",      ... wait until this file exists (two minutes at most)
     "drip": 0.5,                 send the body one byte at a time, one every so many seconds
     "endless_head": "lines",     instead of an answer, a head without end: "lines" (header
                                  lines without end), "line" (one header line without end),
                                  "status" (a status line without end) or "chunk" (a chunked
                                  answer whose first chunk-size line has no end); it stops when
                                  the client goes or at "head_limit" bytes (default 96 MiB)
     "record": "/path"}           with "endless_head": where the number of bytes sent is
                                  written once the server stops sending

Bodies are sent in pieces as they are read or made, so a large one costs the server little.

A path without a route is answered 404. Every request that gets past the TLS handshake is
appended to LOG as one JSON line: {"path": ..., "headers": {lower-case name: value}}.
"""

import json
import os
import ssl
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CERT, KEY, ROUTES, LOG, PORT_FILE = sys.argv[1:6]
PORT = int(sys.argv[6]) if len(sys.argv) > 6 else 0
LOG_LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def do_GET(self):
        headers = {name.lower(): value for name, value in self.headers.items()}
        with LOG_LOCK, open(LOG, "a", encoding="utf-8") as log:
            log.write(json.dumps({"path": self.path, "headers": headers, "client": self.client_address[1], "time": time.time()}) + "\n")

        with open(ROUTES, encoding="utf-8") as routes_file:
            routes = json.load(routes_file)
        route = routes.get(self.path.split("?", 1)[0], {"status": 404, "text": "not found"})

        if route.get("delay"):
            time.sleep(route["delay"])
        if "endless_head" in route:
            self.send_endless_head(route)
            return
        pieces, size = body_of(route)
        if route.get("gzip"):
            compressed = b"".join(gzipped(pieces))
            pieces, size = iter([compressed]), len(compressed)
        length = route.get("content_length", size)
        if "send" in route:
            pieces, size = cut(pieces, route["send"]), min(size, route["send"])

        self.send_response(route.get("status", 200))
        if "location" in route:
            self.send_header("Location", route["location"])
        self.send_header("Content-Type", "application/octet-stream")
        if route.get("gzip"):
            self.send_header("Content-Encoding", "gzip")
        if length is not None:
            self.send_header("Content-Length", str(length))
        else:
            self.send_header("Connection", "close")
        self.end_headers()
        sent = 0
        for piece in pieces:
            if route.get("drip"):
                for byte in piece:
                    self.wfile.write(bytes([byte]))
                    self.wfile.flush()
                    time.sleep(route["drip"])
                continue
            pause_after = route.get("pause_after")
            if pause_after is not None and sent <= pause_after < sent + len(piece):
                self.wfile.write(piece[: pause_after - sent])
                self.wfile.flush()
                wait_for(route.get("pause_until"))
                piece = piece[pause_after - sent :]
                sent = pause_after
            self.wfile.write(piece)
            sent += len(piece)
        self.wfile.flush()
        if length is None or size != length:
            self.close_connection = True


    def send_endless_head(self, route):
        kind = route["endless_head"]
        start, piece = {
            "lines": (b"HTTP/1.1 200 OK\r\n", b"".join(b"X-Filler-%04d: %s\r\n" % (i, b"a" * 1000) for i in range(64))),
            "line": (b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nX-Endless: ", b"a" * 65536),
            "status": (b"HTTP/1.1 200 ", b"O" * 65536),
            "chunk": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", b"1" * 65536),
        }[kind]
        limit = route.get("head_limit", 96 << 20)
        sent = 0
        try:
            self.wfile.write(start)
            sent = len(start)
            while sent < limit:
                self.wfile.write(piece)
                sent += len(piece)
            self.wfile.flush()
        except (OSError, ssl.SSLError):
            pass
        self.close_connection = True
        if route.get("record"):
            temporary = route["record"] + ".part"
            with open(temporary, "w", encoding="utf-8") as record:
                record.write(str(sent))
            os.replace(temporary, route["record"])


PIECE = 1 << 20


def wait_for(path):
    deadline = time.monotonic() + 120
    while path and not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.05)


def body_of(route):
    """The body as an iterator of pieces, and its length (None: without end)."""
    if "file" in route:
        return file_pieces(route["file"]), os.path.getsize(route["file"])
    if "zeros" in route:
        return zero_pieces(route["zeros"]), route["zeros"]
    if route.get("endless"):
        return zero_pieces(None), None
    body = route.get("text", "").encode("utf-8")
    return iter([body]), len(body)


def file_pieces(path):
    with open(path, "rb") as body_file:
        while piece := body_file.read(PIECE):
            yield piece


def zero_pieces(count):
    zeros = bytes(PIECE)
    while count is None or count > 0:
        n = PIECE if count is None else min(PIECE, count)
        yield zeros[:n]
        if count is not None:
            count -= n


def gzipped(pieces):
    compressor = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    for piece in pieces:
        yield compressor.compress(piece)
    yield compressor.flush()


def cut(pieces, count):
    for piece in pieces:
        if count <= 0:
            return
        yield piece[:count]
        count -= len(piece[:count])


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, context):
        self.context = context
        super().__init__(("127.0.0.1", PORT), Handler)

    def finish_request(self, request, client_address):
        # The handshake runs on the request's own thread: a refused certificate or a silent
        # client holds up nobody else.
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        except (ssl.SSLError, OSError):
            pass
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        pass


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT, KEY)
    server = Server(context)
    port = server.server_address[1]
    temporary = PORT_FILE + ".part"
    with open(temporary, "w", encoding="utf-8") as port_file:
        port_file.write(str(port))
    os.replace(temporary, PORT_FILE)
    server.serve_forever()


if __name__ == "__main__":
    main()
