#!/usr/bin/env python3
"""A destination web server for the HTTP relay tests.

    origin.py ADDRESS PORT      (PORT 0: any free port; the port is printed on stdout)

HTTP/1.1 with keep-alive, one thread per connection. Paths:
  /echo        JSON of what arrived: method, target, version, the header lines in
               order (duplicates kept), the body, the relay's source port (which
               connection carried it); the reply also carries headers the
               relay must pass (Location, Etag = the Accept-Encoding seen, two Vary
               lines, ...) and ones it must drop (Set-Cookie, X-Origin)
  /gzip?n=N    N repetitions of a line, gzip-encoded whatever the client accepts
  /gzip-stream?mib=N  N MiB of text, gzip-encoded, sent chunked as it is compressed
  /big?mib=N   N MiB with a Content-Length; /big?mib=N&chunked=1 the same chunked
  /slow?s=S    answers after S seconds
  /bye         answers with keep-alive, then closes the connection anyway
  /unasked     answers with keep-alive, then sends bytes nobody asked for on the
               still open connection
  /status?code=C&location=L   an empty reply with that status (and Location)
  /stats       {"accepts": connections accepted so far, "open": connections open now,
                "closed": connections closed so far, "unasked": times /unasked has sent its bytes}
"""

import gzip
import http.server
import json
import sys
import threading
import time
import urllib.parse
import zlib

ECHO_EXTRA_HEADERS = [
    ("Set-Cookie", "session=1; Path=/"),
    ("Set-Cookie", "theme=dark"),
    ("X-Origin", "yes"),
    ("Location", "/elsewhere"),
    ("Content-Language", "en"),
    ("Cache-Control", "no-store"),
    ("Expires", "Thu, 01 Jan 2037 00:00:00 GMT"),
    ("Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"),
    ("Vary", "Accept-Encoding"),
    ("Vary", "Cookie"),
    ("Strict-Transport-Security", "max-age=1"),
    ("Access-Control-Allow-Origin", "*"),
]


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.accepts = 0
        self.open = 0
        self.closed = 0
        self.unasked = 0
        self.lock = threading.Lock()

    def handle_error(self, request, client_address):
        # A client (the relay) that hangs up early is part of the tests.
        if not isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            super().handle_error(request, client_address)

    def process_request(self, request, client_address):
        with self.lock:
            self.accepts += 1
            self.open += 1
        super().process_request(request, client_address)

    def shutdown_request(self, request):
        super().shutdown_request(request)
        with self.lock:
            self.open -= 1
            self.closed += 1


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def send_body(self, code, body, headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))

    def handle_any(self):
        path, _, query = self.path.partition("?")
        params = {k: v[-1] for k, v in urllib.parse.parse_qs(query).items()}
        body = self.read_body()
        if path == "/echo":
            info = {
                "method": self.command,
                "target": self.path,
                "version": self.request_version,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("latin-1"),
                "body_length": len(body),
                "peer_port": self.client_address[1],
            }
            seen = self.headers.get("Accept-Encoding", "none")
            self.send_body(200, json.dumps(info).encode(),
                           [("Content-Type", "application/json"), ("Etag", '"%s"' % seen)] + ECHO_EXTRA_HEADERS)
        elif path == "/gzip":
            data = b"hello from the origin\n" * int(params.get("n", "10"))
            self.send_body(200, gzip.compress(data), [("Content-Type", "text/plain"),
                                                      ("Content-Encoding", "gzip")])
        elif path == "/gzip-stream":
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Encoding", "gzip")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            comp = zlib.compressobj(6, zlib.DEFLATED, 31)
            line = b"0123456789abcdef" * 4096  # 64 KiB
            for _ in range(int(params.get("mib", "1")) * 16):
                out = comp.compress(line)
                if out:
                    self.send_chunk(out)
            self.send_chunk(comp.flush())
            self.wfile.write(b"0\r\n\r\n")
        elif path == "/big":
            total = int(params.get("mib", "1")) << 20
            piece = b"x" * (1 << 16)
            chunked = params.get("chunked") == "1"
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if chunked:
                self.send_header("Transfer-Encoding", "chunked")
            else:
                self.send_header("Content-Length", str(total))
            self.end_headers()
            for _ in range(total // len(piece)):
                if chunked:
                    self.send_chunk(piece)
                else:
                    self.wfile.write(piece)
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
        elif path == "/slow":
            time.sleep(float(params.get("s", "1")))
            self.send_body(200, b"slow\n", [("Content-Type", "text/plain")])
        elif path == "/status":
            headers = [("Location", params["location"])] if "location" in params else []
            self.send_body(int(params.get("code", "200")), b"", headers)
        elif path == "/bye":
            # Answers as if the connection stayed open, then closes it.
            self.send_body(200, b"bye\n", [("Content-Type", "text/plain")])
            self.close_connection = True
        elif path == "/to-close":
            # No length: the body ends where the connection does. Head, body
            # and the end of the stream leave together.
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nto the close\n")
            self.close_connection = True
        elif path == "/unasked":
            self.send_body(200, b"unasked\n", [("Content-Type", "text/plain")])
            time.sleep(0.05)  # after the relay has read the answer and kept the connection
            self.wfile.write(b"HTTP/9.9 unasked\r\n\r\n")
            with self.server.lock:
                self.server.unasked += 1
        elif path == "/stats":
            with self.server.lock:
                stats = {"accepts": self.server.accepts, "open": self.server.open,
                         "closed": self.server.closed, "unasked": self.server.unasked}
            self.send_body(200, json.dumps(stats).encode(), [("Content-Type", "application/json")])
        else:
            self.send_body(404, b"no such path\n", [("Content-Type", "text/plain")])

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = do_HEAD = handle_any


def serve(address, port):
    """Starts the server on a thread; returns it (server_address has the port)."""
    server = Server((address, port), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


if __name__ == "__main__":
    srv = Server((sys.argv[1], int(sys.argv[2])), Handler)
    print(srv.server_address[1], flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass
