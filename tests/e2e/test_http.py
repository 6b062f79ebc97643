"""The plain-HTTP relay of the real binary: curl as the client whose DNS
pointed names at the service, origin.py on 127.0.0.2 as the destination, and
a small upstream DNS server on 127.0.0.2 that knows the test names."""

import importlib.util
import re
import socket
import socketserver
import struct
import subprocess
import threading
import time

import pytest

from conftest import REPO, base_config, free_port, wait_for_port

# The destination web server of the relay's unit tests.
_spec = importlib.util.spec_from_file_location("origin", REPO / "tests" / "httpproxy" / "origin.py")
origin_module = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(origin_module)

KNOWN_NAMES = {"shop.test": "127.0.0.2", "self.test": "127.0.0.1"}


class _DNSHandler(socketserver.BaseRequestHandler):
    """Answers A questions for KNOWN_NAMES; NXDOMAIN for other names; an
    empty answer for other types of known names."""

    def handle(self):
        data, sock = self.request
        if len(data) < 12:
            return
        qid, flags = struct.unpack("!HH", data[:4])
        at, labels = 12, []
        while at < len(data) and data[at] != 0:
            n = data[at]
            labels.append(data[at + 1:at + 1 + n].decode("ascii", "replace"))
            at += 1 + n
        question_end = at + 5
        qtype = struct.unpack("!H", data[at + 1:at + 3])[0]
        name = ".".join(labels).lower()
        address = KNOWN_NAMES.get(name)
        rcode = 0 if address else 3
        answers = b""
        if address and qtype == 1:
            answers = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton(address)
        header = struct.pack("!HHHHHH", qid, 0x8180 | (flags & 0x0100) | rcode, 1, 1 if answers else 0, 0, 0)
        sock.sendto(header + data[12:question_end] + answers, self.client_address)


@pytest.fixture(scope="module")
def upstream_dns():
    server = socketserver.ThreadingUDPServer(("127.0.0.2", 0), _DNSHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"udp://127.0.0.2:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


@pytest.fixture(scope="module")
def origin():
    server = origin_module.serve("127.0.0.2", 0)
    yield server.server_address[1]
    server.shutdown()
    server.server_close()


def start_relay(veilgate, upstream_dns, **general):
    config = base_config(upstream_dns=upstream_dns, **general)
    port = int(config["general"]["bind_http"].rsplit(":", 1)[1])
    p = veilgate(config=config)
    p.wait_for_line("starting http server")
    wait_for_port(port)
    return p, port


def curl(relay_port, host, path, *extra, timeout=30):
    """curl http://host/path connected to the relay; returns (status line,
    headers as (name, value) pairs, body bytes)."""
    hostname, _, port = host.partition(":")
    port = port or "80"
    r = subprocess.run(["curl", "-sS", "-i", "--max-time", str(timeout), "--connect-to",
                        f"{hostname}:{port}:127.0.0.1:{relay_port}", *extra, f"http://{host}{path}"],
                       capture_output=True, timeout=timeout + 5)
    assert r.returncode == 0, r.stderr
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = [tuple(l.split(": ", 1)) for l in lines[1:]]
    return lines[0], headers, body


def wait_logged(p, level, text):
    """Waits for a log line of that level whose part after the source
    location starts with text."""
    return p.wait_for_line(re.compile(rf"^\S+ {level} (?:\S+:\d+ )?> {re.escape(text)}"))


def header(headers, name):
    return [v for k, v in headers if k.lower() == name.lower()]


def test_relays_a_request_with_the_listed_headers_only(veilgate, upstream_dns, origin):
    p, port = start_relay(veilgate, upstream_dns, allow_conn_to_local=True)
    host = f"shop.test:{origin}"
    status, headers, body = curl(port, host, "/echo?a=1", "-H", "Cookie: c=1", "-H", "Authorization: Basic eA==",
                                 "-H", "X-Forwarded-For: 192.0.2.9", "-H", "Accept-Language: nl")
    assert status == "HTTP/1.1 200 OK"
    echo = __import__("json").loads(body)
    assert echo["target"] == "/echo?a=1"
    assert echo["headers"] == [["Host", host], ["Accept", "*/*"], ["Accept-Encoding", "gzip"],
                               ["Accept-Language", "nl"], ["Cookie", "c=1"], ["User-Agent", echo["headers"][-1][1]]]
    assert echo["headers"][-1][1].startswith("curl/")
    names = [k for k, _ in headers if k not in ("Content-Length", "Transfer-Encoding", "Connection")]
    assert names == ["Content-Language", "Content-Type", "Cache-Control", "Date", "Etag", "Expires",
                     "Last-Modified", "Location", "Server", "Vary", "Vary"]
    assert header(headers, "Set-Cookie") == []
    listener = f"listener=127.0.0.1:{port}"
    wait_logged(p, "INF", f'request received host={host} {listener} method=GET service=http url="/echo?a=1"')
    wait_logged(p, "INF", f"http response with status_code 200 OK {listener} service=http")


def test_lines_of_concurrent_keep_alive_clients_stay_whole_and_in_order(veilgate, upstream_dns, origin):
    """At log level info every request writes two lines, which the loops
    gather and write a round at a time: with clients side by side each line
    stays whole, each client's requests appear in its order, and no response
    line comes before the line of its request."""
    p, port = start_relay(veilgate, upstream_dns, allow_conn_to_local=True)
    host = f"127.0.0.2:{origin}"
    clients, requests = 8, 25
    errors = []

    def client(i):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                replies = s.makefile("rb")
                for r in range(requests):
                    s.sendall(f"GET /c{i}/r{r} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
                    status = replies.readline()
                    length = 0
                    while (line := replies.readline()) not in (b"\r\n", b""):
                        name, _, value = line.partition(b":")
                        if name.strip().lower() == b"content-length":
                            length = int(value)
                    replies.read(length)
                    assert status.startswith(b"HTTP/1.1 404 "), status
        except Exception as e:  # reported by the test's thread
            errors.append(e)

    threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not errors

    def relay_lines():
        return [l for l in p.lines() if "> request received " in l or "> http response " in l]

    want = 2 * clients * requests
    deadline = time.monotonic() + 15
    while len(relay_lines()) < want and time.monotonic() < deadline:
        time.sleep(0.05)
    lines = relay_lines()
    assert len(lines) == want
    listener = rf"listener=127\.0\.0\.1:{port}"
    request_line = re.compile(rf"^\S+ INF \S+:\d+ > request received host={re.escape(host)} {listener} "
                              rf"method=GET service=http url=/c(\d+)/r(\d+)$")
    response_line = re.compile(rf"^\S+ INF \S+:\d+ > http response with status_code 404 Not Found {listener} "
                               rf"service=http$")
    next_request = [0] * clients
    unanswered = 0
    for line in lines:
        m = request_line.match(line)
        if m:
            i, r = int(m[1]), int(m[2])
            assert r == next_request[i], line
            next_request[i] += 1
            unanswered += 1
        else:
            assert response_line.match(line), line
            unanswered -= 1
            assert unanswered >= 0, "a response line before its request's line"
    assert next_request == [requests] * clients


def test_post_body_arrives_with_its_length_but_not_its_type(veilgate, upstream_dns, origin):
    _, port = start_relay(veilgate, upstream_dns, allow_conn_to_local=True)
    body = '{"order":42,"items":["a","b"]}'
    _, _, out = curl(port, f"shop.test:{origin}", "/echo", "-H", "Content-Type: application/json",
                     "--data-binary", body)
    echo = __import__("json").loads(out)
    assert echo["method"] == "POST"
    assert echo["body"] == body
    assert ["Content-Length", str(len(body))] in echo["headers"]
    assert not [h for h in echo["headers"] if h[0] == "Content-Type"]


def test_gzip_is_decoded_unless_the_client_asked_for_it(veilgate, upstream_dns, origin):
    _, port = start_relay(veilgate, upstream_dns, allow_conn_to_local=True)
    want = b"hello from the origin\n" * 3000
    _, headers, body = curl(port, f"shop.test:{origin}", "/gzip?n=3000")
    assert body == want
    assert header(headers, "Content-Encoding") == []
    _, headers, body = curl(port, f"shop.test:{origin}", "/gzip?n=3000", "--compressed")
    assert header(headers, "Content-Encoding") == ["gzip"]
    assert body == want  # curl decoded it itself


@pytest.mark.parametrize("host", ["localhost", "127.0.0.1:8080", "10.0.0.1", "self.test"])
def test_local_destinations_answer_404(veilgate, upstream_dns, host):
    p, port = start_relay(veilgate, upstream_dns)
    status, headers, body = curl(port, host, "/")
    assert status == "HTTP/1.1 404 Not Found"
    assert body == b"Could not reach origin server\n"
    assert header(headers, "X-Content-Type-Options") == ["nosniff"]
    wait_logged(p, "WRN", f"refusing to proxy to veilgate itself or a local address host={host} "
                          f"listener=127.0.0.1:{port} service=http")


def test_name_without_upstream_answer_gets_502(veilgate, upstream_dns):
    p, port = start_relay(veilgate, upstream_dns)
    status, _, body = curl(port, "nosuch.test", "/x")
    assert status == "HTTP/1.1 502 Bad Gateway"
    assert body == b"Bad Gateway\n"
    wait_logged(p, "ERR", 'failed to forward HTTP request error="Get \\"http://nosuch.test/x\\": lookup nosuch.test: '
                          'name did not resolve through the upstream resolver" host=nosuch.test '
                          f"listener=127.0.0.1:{port} service=http")


def test_a_100_mib_response_is_streamed(veilgate, upstream_dns, origin):
    p, port = start_relay(veilgate, upstream_dns, allow_conn_to_local=True)

    def rss_kib():
        for line in open(f"/proc/{p.pid}/status"):
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        return 0

    base = rss_kib()
    peak = [base]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], rss_kib())
            time.sleep(0.005)  # the sampling interval

    sampler = threading.Thread(target=sample)
    sampler.start()
    r = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", "--max-time", "30",
                        "--connect-to", f"shop.test:{origin}:127.0.0.1:{port}",
                        f"http://shop.test:{origin}/big?mib=100"], capture_output=True, timeout=40)
    done.set()
    sampler.join()
    assert r.stdout == f"200 {100 << 20}".encode()
    assert peak[0] - base < 16 * 1024, f"RSS grew by {peak[0] - base} KiB"


def test_a_taken_address_is_fatal(veilgate, upstream_dns):
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    taken = f"127.0.0.1:{holder.getsockname()[1]}"
    try:
        p = veilgate(config=base_config(upstream_dns=upstream_dns, bind_http=taken))
        assert p.wait(timeout=20) == 1
        wait_logged(p, "FTL", f'failed to start http server error="listen tcp {taken}: bind: address already in use" '
                              f"listener={taken} service=http")
    finally:
        holder.close()
