#!/usr/bin/env python3
"""An HTTPS server on 127.0.0.1 for the updater's tests.

    https_server.py CERT KEY ROUTES LOG PORT_FILE [PORT]

Serves GET requests over TLS with the certificate chain CERT and its key KEY on PORT of
127.0.0.1 (by default a free one), which it writes to PORT_FILE once it listens. Before every request it reads
ROUTES, a JSON object from request path (without the query) to a route:

    {"status": 200,              answer status (default 200)
     "file": "/path", "text": "", the body: a file's bytes or a text (default empty)
     "location": "https://...",   a Location header
     "send": 100,                 send only the first bytes of the body, then close
     "content_length": 5,         a declared length other than the body's
     "delay": 30}                 seconds to wait before answering

A path without a route is answered 404. Every request that gets past the TLS handshake is
appended to LOG as one JSON line: {"path": ..., "headers": {lower-case name: value}}.
"""

import json
import os
import ssl
import sys
import threading
import time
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
        body = b""
        if "file" in route:
            with open(route["file"], "rb") as body_file:
                body = body_file.read()
        elif "text" in route:
            body = route["text"].encode("utf-8")
        length = route.get("content_length", len(body))
        if "send" in route:
            body = body[: route["send"]]

        self.send_response(route.get("status", 200))
        if "location" in route:
            self.send_header("Location", route["location"])
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(length))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        if len(body) != length:
            self.close_connection = True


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
