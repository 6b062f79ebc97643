#!/usr/bin/env python3
"""A DNS-over-HTTPS server that speaks HTTP/1.1 only (ALPN "http/1.1"), for
the tests of the DoH upstream's HTTP/1.1 fallback. It answers POST
/dns-query by building a reply to the query; the first label of the
question's name picks a behaviour:

  status500  HTTP 500            garbage   200 with a body that is not DNS
  huge       200, 70000 bytes    mismatch  answer for another question
  badid      answer with ID 4660 close     close without answering
  slow       answer after 3 s    bye       answer, then close the connection
  whatid     TXT record holding the ID the query arrived with
  anything else: A 192.0.2.1

Usage: https_h1_server.py PORT CERT KEY
"""

import http.server
import ssl
import struct
import sys
import time


def parse_question(query):
    """Returns (id, first label lower-cased, question bytes)."""
    (qid,) = struct.unpack("!H", query[:2])
    pos = 12
    labels = []
    while query[pos] != 0:
        n = query[pos]
        labels.append(query[pos + 1:pos + 1 + n].decode("ascii", "replace"))
        pos += 1 + n
    end = pos + 1 + 4
    first = labels[0].lower() if labels else ""
    return qid, first, query[12:end]


def encode_name(text):
    out = b""
    for label in text.strip(".").split("."):
        out += bytes([len(label)]) + label.encode("ascii")
    return out + b"\x00"


def reply(qid, question, answers):
    head = struct.pack("!HHHHHH", qid, 0x8180, 1, len(answers), 0, 0)
    body = b""
    for rtype, rdata in answers:
        body += b"\xc0\x0c" + struct.pack("!HHIH", rtype, 1, 60, len(rdata)) + rdata
    return head + question + body


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def send(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "application/dns-message")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        query = self.rfile.read(length)
        if self.path != "/dns-query" or self.headers.get("Content-Type") != "application/dns-message":
            self.send(415, b"")
            return
        qid, first, question = parse_question(query)
        a_record = (1, bytes([192, 0, 2, 1]))
        if first == "status500":
            self.send(500, b"boom")
        elif first == "garbage":
            self.send(200, b"hello")
        elif first == "huge":
            self.send(200, b"\x00" * 70000)
        elif first == "mismatch":
            other = encode_name("other.test.") + question[-4:]
            self.send(200, reply(qid, other, [a_record]))
        elif first == "badid":
            self.send(200, reply(4660, question, [a_record]))
        elif first == "close":
            self.close_connection = True
        elif first == "slow":
            time.sleep(3)
            self.send(200, reply(qid, question, [a_record]))
        elif first == "bye":
            self.send(200, reply(qid, question, [a_record]))
            self.close_connection = True
        elif first == "whatid":
            text = str(qid).encode("ascii")
            self.send(200, reply(qid, question, [(16, bytes([len(text)]) + text)]))
        else:
            self.send(200, reply(qid, question, [a_record]))


def main():
    port, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.set_alpn_protocols(["http/1.1"])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    # The handshake happens in the connection's thread, on its first read.
    server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
