"""The DoH server with real clients: kdig +https (HTTP/2, GET and POST),
curl --http2 and --http1.1 (wire and JSON), dnsperf -m doh, openssl s_client
-alpn, and raw HTTP/2 frames for the abuse cases. The server runs on its own
(bench/doh_serve beside the veilgate binary) in front of a knotd on
127.0.0.2 serving a small zone."""

import base64
import os
import pathlib
import socket
import ssl
import struct
import subprocess
import time

import pytest

from conftest import free_port, wait_for_port

ZONE = """$ORIGIN test.
$TTL 300
@ SOA ns.test. hostmaster.test. 1 3600 900 604800 300
@ NS ns.test.
ns A 127.0.0.2
q1 A 198.51.100.1
q1 A 198.51.100.2
txt TXT "a<b>&c"
"""


def doh_serve_bin():
    veilgate = pathlib.Path(os.environ.get("VEILGATE_BIN", "build/release/veilgate")).resolve()
    return veilgate.parent / "bench" / "doh_serve"


@pytest.fixture
def knot(tmp_path):
    port = free_port("udp", "127.0.0.2")
    (tmp_path / "test.zone").write_text(ZONE)
    (tmp_path / "knot.conf").write_text(f"""server:
    rundir: "{tmp_path}"
    listen: 127.0.0.2@{port}
database:
    storage: "{tmp_path}"
log:
  - target: stderr
    any: error
zone:
  - domain: test.
    file: "{tmp_path}/test.zone"
""")
    p = subprocess.Popen(["knotd", "-c", str(tmp_path / "knot.conf")], stderr=subprocess.DEVNULL)
    try:
        wait_for_port(port, host="127.0.0.2")
        yield f"127.0.0.2:{port}"
    finally:
        p.terminate()
        p.wait(timeout=10)


@pytest.fixture
def cert(tmp_path):
    key, crt = tmp_path / "key.pem", tmp_path / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", str(key), "-out", str(crt), "-days", "2", "-subj", "/CN=doh.test",
                    "-addext", "subjectAltName=DNS:doh.test,IP:127.0.0.1"], check=True, capture_output=True)
    return crt, key


@pytest.fixture
def doh(knot, cert):
    """Factory: starts doh_serve with extra arguments; returns its port."""
    procs = []

    def start(*extra, tls=True):
        binary = doh_serve_bin()
        if not binary.exists():
            pytest.fail(f"{binary} not built (make release builds it)")
        args = [str(binary), "--listen", "127.0.0.1:0", "--upstream", f"udp:{knot}", "--timeout", "3"]
        if tls:
            args += ["--cert", str(cert[0]), "--key", str(cert[1])]
        p = subprocess.Popen(args + list(extra), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        procs.append(p)
        line = p.stdout.readline()
        assert line.startswith("listening 127.0.0.1:"), p.stderr.read() if p.poll() is not None else line
        return int(line.rsplit(":", 1)[1])

    yield start
    for p in procs:
        p.terminate()
        p.wait(timeout=10)


def wire_query(name, qtype=1, qid=0x1234):
    q = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    q += b"".join(bytes([len(l)]) + l.encode() for l in name.split(".") if l) + b"\x00"
    return q + struct.pack(">HH", qtype, 1)


def b64(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def curl(*args, timeout=15):
    return subprocess.run(["curl", "-sk", "--max-time", "10", *args], capture_output=True, timeout=timeout)


@pytest.mark.parametrize("method", ["+https", "+https-get"])
def test_kdig_over_http2(doh, method):
    port = doh()
    r = subprocess.run(["kdig", "@127.0.0.1", "-p", str(port), method, "q1.test", "A", "+short"],
                       capture_output=True, text=True, timeout=20)
    assert sorted(r.stdout.split()) == ["198.51.100.1", "198.51.100.2"], r.stderr


@pytest.mark.parametrize("http", ["--http2", "--http1.1"])
def test_curl_wire_post_and_get(doh, http):
    port = doh()
    url = f"https://127.0.0.1:{port}/dns-query"
    post = subprocess.run(["curl", "-sk", "--max-time", "10", http, "-H", "Content-Type: application/dns-message",
                           "--data-binary", "@-", url], input=wire_query("q1.test"), capture_output=True, timeout=15)
    get = curl(http, f"{url}?dns={b64(wire_query('q1.test'))}")
    for r in (post, get):
        body = r.stdout
        assert body[:2] == b"\x12\x34", body  # the client's own ID comes back
        assert struct.unpack(">H", body[6:8])[0] == 2  # two answers
        assert bytes([198, 51, 100, 1]) in body


@pytest.mark.parametrize("http", ["--http2", "--http1.1"])
def test_curl_json_with_escapes(doh, http):
    port = doh()
    r = curl(http, "-D", "-", f"https://127.0.0.1:{port}/dns-query?name=txt.test&type=TXT")
    text = r.stdout.decode()
    head, _, body = text.partition("\r\n\r\n")
    assert "content-type: application/json; charset=UTF-8" in head.lower().replace("utf-8", "UTF-8")
    assert body.startswith('{"Status":0,"TC":false,"RD":true,')
    assert '"data":"\\"a\\u003cb\\u003e\\u0026c\\""' in body
    assert "cache-control: private, max-age=300" in head.lower()


def test_plain_http_without_certificate(doh):
    port = doh(tls=False)
    r = curl("--http1.1", f"http://127.0.0.1:{port}/dns-query?name=q1.test")
    assert b'"data":"198.51.100.1"' in r.stdout


def test_dnsperf_doh(doh, tmp_path):
    port = doh()
    (tmp_path / "queries").write_text("q1.test A\ntxt.test TXT\n")
    # dnsperf 2.10's DoH mode loses queries when several are in flight at once
    # (it reads one response per wake-up), so this runs it one at a time.
    r = subprocess.run(["dnsperf", "-m", "doh", "-s", "127.0.0.1", "-p", str(port), "-d", str(tmp_path / "queries"),
                        "-n", "3", "-c", "1", "-q", "1", "-l", "20"], capture_output=True, text=True, timeout=60)
    assert "Queries completed:    6 (100.00%)" in r.stdout, r.stdout + r.stderr
    assert "NOERROR 6" in r.stdout


@pytest.mark.parametrize("alpn,expect", [("h2", "ALPN protocol: h2"), ("http/1.1", "ALPN protocol: http/1.1"),
                                          ("foo", "no application protocol")])
def test_openssl_alpn(doh, alpn, expect):
    port = doh()
    r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-alpn", alpn],
                       input="", capture_output=True, text=True, timeout=20)
    assert expect in r.stdout + r.stderr


def test_client_certificates(doh, tmp_path):
    def run(*a):
        subprocess.run(["openssl", *a], check=True, capture_output=True)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
        str(tmp_path / "ca.key"), "-out", str(tmp_path / "ca.pem"), "-days", "2", "-subj", "/CN=test ca")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
        str(tmp_path / "client.key"), "-out", str(tmp_path / "client.csr"), "-subj", "/CN=client")
    run("x509", "-req", "-in", str(tmp_path / "client.csr"), "-CA", str(tmp_path / "ca.pem"), "-CAkey",
        str(tmp_path / "ca.key"), "-CAcreateserial", "-out", str(tmp_path / "client.pem"), "-days", "2")
    port = doh("--client-ca", str(tmp_path / "ca.pem"))
    url = f"https://127.0.0.1:{port}/dns-query?name=q1.test"
    assert curl(url).returncode != 0
    r = curl("--cert", str(tmp_path / "client.pem"), "--key", str(tmp_path / "client.key"), url)
    assert b"198.51.100.1" in r.stdout


# ---- HTTP/2 abuse, with frames written by hand ----

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


def hpack_literal(name, value):
    def integer(n, prefix_bits, first=0):
        limit = (1 << prefix_bits) - 1
        if n < limit:
            return bytes([first | n])
        out = [first | limit]
        n -= limit
        while n >= 128:
            out.append((n % 128) + 128)
            n //= 128
        out.append(n)
        return bytes(out)
    return b"\x00" + integer(len(name), 7) + name + integer(len(value), 7) + value


def request_block(path):
    return (hpack_literal(b":method", b"GET") + hpack_literal(b":scheme", b"https") +
            hpack_literal(b":authority", b"doh.test") + hpack_literal(b":path", path.encode()))


def h2_connect(port):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10))
    assert s.selected_alpn_protocol() == "h2"
    s.sendall(PREFACE + frame(4, 0, 0))
    return s


def read_until_goaway_or_close(s, limit_seconds=15):
    """Reads frames until GOAWAY or the end of the connection; the GOAWAY
    error code, or None when the connection just ended."""
    deadline = time.monotonic() + limit_seconds
    buf = b""
    while time.monotonic() < deadline:
        try:
            chunk = s.recv(65536)
        except (ssl.SSLError, OSError, socket.timeout):
            return None
        if not chunk:
            return None
        buf += chunk
        while len(buf) >= 9:
            length = int.from_bytes(buf[:3], "big")
            if len(buf) < 9 + length:
                break
            ftype, payload = buf[3], buf[9:9 + length]
            buf = buf[9 + length:]
            if ftype == 7:
                return int.from_bytes(payload[4:8], "big")
    raise AssertionError("the server neither sent GOAWAY nor closed")


def still_serves(port):
    r = curl("--http2", f"https://127.0.0.1:{port}/dns-query?name=q1.test")
    return b"198.51.100.1" in r.stdout


def test_rapid_resets_end_the_connection(doh):
    port = doh()
    s = h2_connect(port)
    block = request_block("/dns-query?name=q1.test")
    burst = b""
    for i in range(2000):
        sid = 2 * i + 1
        burst += frame(1, 0x5, sid, block) + frame(3, 0, sid, struct.pack(">I", 8))
    try:
        s.sendall(burst)
    except (ssl.SSLError, OSError):
        pass
    assert read_until_goaway_or_close(s) in (None, 11)  # ENHANCE_YOUR_CALM
    s.close()
    assert still_serves(port)


def test_settings_flood_ends_the_connection(doh):
    port = doh()
    s = h2_connect(port)
    try:
        for _ in range(20):
            s.sendall(frame(4, 0, 0) * 5000)
    except (ssl.SSLError, OSError):
        pass
    assert read_until_goaway_or_close(s) in (None, 11)
    s.close()
    assert still_serves(port)


def test_huge_header_block_is_refused(doh):
    port = doh()
    s = h2_connect(port)
    block = request_block("/dns-query?name=q1.test") + hpack_literal(b"x-big", b"v" * 16000)
    # 2 MiB of headers: one HEADERS frame and CONTINUATION frames of 16 KiB.
    pieces = [block] + [hpack_literal(b"x-more", b"v" * 16000) for _ in range(128)]
    data = frame(1, 0x1, 1, pieces[0])
    for i, p in enumerate(pieces[1:]):
        data += frame(9, 0x4 if i == len(pieces) - 2 else 0, 1, p)
    try:
        s.sendall(data)
    except (ssl.SSLError, OSError):
        pass
    s.settimeout(10)
    # Either the stream is reset or the connection ends; nothing is answered.
    got = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
            if b"198.51.100" in got:
                break
    except (ssl.SSLError, OSError, socket.timeout):
        pass
    assert b"198.51.100" not in got
    s.close()
    assert still_serves(port)


def test_many_concurrent_streams_are_bounded(doh):
    port = doh()
    s = h2_connect(port)
    block = request_block("/dns-query?name=q1.test")
    # 500 streams opened at once against an advertised limit of 100.
    s.sendall(b"".join(frame(1, 0x5, 2 * i + 1, block) for i in range(500)))
    s.close()
    assert still_serves(port)


def test_concurrent_connections_get_their_own_answers(doh, tmp_path):
    # Connections served by one thread at once, each with many streams: every
    # answer names its own question, so no frame went to another connection.
    port = doh()
    clients = []
    for c in range(6):
        args = ["curl", "-sk", "--http2", "--max-time", "20", "--parallel", "--parallel-max", "20"]
        for n in range(20):
            args += ["-o", str(tmp_path / f"a{c}-{n}"), f"https://127.0.0.1:{port}/dns-query?name=n{c}-{n}.test"]
        clients.append(subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    for p in clients:
        assert p.wait(timeout=30) == 0
    for c in range(6):
        for n in range(20):
            body = (tmp_path / f"a{c}-{n}").read_text()
            assert f'"Question":[{{"name":"n{c}-{n}.test.","type":1}}]' in body, body
