"""The HTTPS relay of the real binary: TLS clients (curl, openssl s_client,
raw sockets sending captured ClientHellos) reach origin TLS servers on
127.0.0.2 through veilgate on 127.0.0.1, on the port they connected to. The
upstream resolver is a small DNS server of the test's own on 127.0.0.2 that
answers every A question for the test names with 127.0.0.2."""

import pathlib
import socket
import struct
import subprocess
import threading
import time

import pytest

from conftest import REPO, base_config, free_port, stop_process, wait_for_port

FIXTURES = REPO / "tests" / "https" / "fixtures"
NAMES = {"shop.example.test", "other.example.test"}
ORIGIN = "127.0.0.2"


# ---- the upstream resolver -------------------------------------------------------

def parse_question(query):
    """(name, qtype, end offset of the question) of a DNS query."""
    labels, pos = [], 12
    while query[pos] != 0:
        length = query[pos]
        labels.append(query[pos + 1:pos + 1 + length].decode("ascii", "replace"))
        pos += 1 + length
    qtype = struct.unpack("!H", query[pos + 1:pos + 3])[0]
    return ".".join(labels), qtype, pos + 5


def answer(query, names, address):
    """A reply with one A record for names in `names`, none otherwise."""
    name, qtype, end = parse_question(query)
    found = qtype == 1 and name.lower().rstrip(".") in names
    header = query[:2] + struct.pack("!HHHHH", 0x8180, 1, 1 if found else 0, 0, 0)
    reply = header + query[12:end]
    if found:
        reply += struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton(address)
    return reply


class FakeDNS:
    """A UDP DNS server on 127.0.0.2 answering the test names with 127.0.0.2."""

    def __init__(self, names=NAMES, address=ORIGIN):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((ORIGIN, 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.names, self.address = set(names), address
        self.queries = []
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop:
            try:
                query, peer = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                self.queries.append(parse_question(query)[0])
                self.sock.sendto(answer(query, self.names, self.address), peer)
            except (IndexError, struct.error):
                continue

    def close(self):
        self._stop = True
        self._thread.join(timeout=2)
        self.sock.close()


@pytest.fixture
def fake_dns():
    dns = FakeDNS()
    yield dns
    dns.close()


# ---- origins -----------------------------------------------------------------------

@pytest.fixture
def cert(tmp_path):
    """A self-signed certificate for the test names: (cert path, key path)."""
    crt, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-subj", "/CN=shop.example.test", "-addext",
                    "subjectAltName=DNS:shop.example.test,DNS:other.example.test", "-keyout", str(key),
                    "-out", str(crt)], check=True, capture_output=True, timeout=30)
    return crt, key


@pytest.fixture
def tls_origin(cert, tmp_path):
    """Factory: an openssl s_server -www on 127.0.0.2:port; all are stopped
    (by process id) when the test ends."""
    servers = []

    def start(port):
        out = open(tmp_path / f"s_server-{port}.log", "wb")
        p = subprocess.Popen(["openssl", "s_server", "-accept", f"{ORIGIN}:{port}", "-cert", str(cert[0]),
                              "-key", str(cert[1]), "-www", "-quiet"],
                             stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        servers.append((p, out))
        wait_for_port(port, host=ORIGIN)
        return p

    yield start
    for p, out in servers:
        stop_process(p, timeout=5)
        out.close()


def port_free_on_both():
    """A port free on 127.0.0.1 (veilgate) and 127.0.0.2 (the origin)."""
    for _ in range(20):
        port = free_port(host=ORIGIN)
        try:
            with socket.socket() as s:
                s.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
    raise AssertionError("no port free on both addresses")


def relay_config(dns_port, https_port, **general):
    cfg = base_config(upstream_dns=f"udp://{ORIGIN}:{dns_port}", bind_https=f"127.0.0.1:{https_port}",
                      allow_conn_to_local=True, log_level="debug")
    cfg["general"].update(general)
    return cfg


def curl(name, port, cafile, timeout=15):
    return subprocess.run(["curl", "-sS", "--max-time", str(timeout), "--resolve", f"{name}:{port}:127.0.0.1",
                           "--cacert", str(cafile), f"https://{name}:{port}/"],
                          capture_output=True, timeout=timeout + 5)


def start_relay(veilgate, cfg, port):
    p = veilgate(cfg)
    p.wait_for_line(f"listening https on 127.0.0.1:{port}")
    return p


# ---- tests -----------------------------------------------------------------------------

def test_curl_reaches_the_origin_through_veilgate(veilgate, fake_dns, tls_origin, cert):
    port = port_free_on_both()
    tls_origin(port)
    p = start_relay(veilgate, relay_config(fake_dns.port, port), port)

    r = curl("shop.example.test", port, cert[0])
    assert r.returncode == 0, r.stderr
    # The origin's page names the address it accepted on.
    assert f"s_server -accept {ORIGIN}:{port} ".encode() in r.stdout
    line = p.wait_for_line("connection request accepted")
    for field in ["dstip=127.0.0.2", "sni=shop.example.test", "srcip=127.0.0.1:", "service=https",
                  f"listener=127.0.0.1:{port}"]:
        assert field in line, line
    assert "shop.example.test" in fake_dns.queries


def test_each_listener_relays_to_its_own_port(veilgate, fake_dns, tls_origin, cert):
    """bind_https_additional opens more ports; a connection on each goes to
    that same port of the origin."""
    first, second = port_free_on_both(), port_free_on_both()
    tls_origin(first)
    tls_origin(second)
    p = veilgate(relay_config(fake_dns.port, first, bind_https_additional=[str(second)]))
    p.wait_for_line(f"listening https on 127.0.0.1:{second}")

    r = curl("shop.example.test", first, cert[0])
    assert r.returncode == 0, r.stderr
    assert f"s_server -accept {ORIGIN}:{first} ".encode() in r.stdout

    s = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{second}", "-servername",
                        "other.example.test", "-CAfile", str(cert[0]), "-verify_return_error", "-ign_eof"],
                       input=b"GET / HTTP/1.0\r\n\r\n", capture_output=True, timeout=20)
    assert s.returncode == 0, s.stderr
    assert b"Verify return code: 0 (ok)" in s.stdout
    assert f"s_server -accept {ORIGIN}:{second} ".encode() in s.stdout


def send_in_pieces(port, hello, cuts, pause=0.15):
    c = socket.create_connection(("127.0.0.1", port), timeout=10)
    at = 0
    for cut in cuts:
        c.sendall(hello[at:cut])
        at = cut
        time.sleep(pause)  # pieces apart in time are the behaviour under test
    c.sendall(hello[at:])
    return c


@pytest.mark.parametrize("fixture,cuts", [
    ("large_padded.bin", [3, 1400]),
    ("large_two_records.bin", [1000, 1407]),
    ("openssl_tls13.bin", [60, 200]),
])
def test_hello_in_pieces_is_answered_by_the_origin(veilgate, fake_dns, tls_origin, fixture, cuts):
    """A ClientHello captured from openssl, sent in three pieces with pauses
    (the large ones have server_name beyond the first 1.7 KB, or span two
    records): the origin receives it intact and answers with its ServerHello."""
    port = port_free_on_both()
    tls_origin(port)
    start_relay(veilgate, relay_config(fake_dns.port, port), port)
    hello = (FIXTURES / fixture).read_bytes()
    with send_in_pieces(port, hello, cuts) as c:
        head = c.recv(5)
    assert len(head) == 5 and head[0] == 22, head  # a handshake record: the ServerHello


@pytest.mark.parametrize("name", ["localhost", "shop.example.TEST"])
def test_invalid_names_are_closed_without_a_byte(veilgate, fake_dns, tls_origin, cert, name):
    port = port_free_on_both()
    tls_origin(port)
    p = start_relay(veilgate, relay_config(fake_dns.port, port), port)
    s = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", name,
                        "-CAfile", str(cert[0])], input=b"", capture_output=True, timeout=20)
    assert s.returncode != 0
    assert b"no peer certificate available" in s.stdout
    p.wait_for_line(f"Invalid SNI: {name}")


def test_local_destinations_are_refused_unless_allowed(veilgate, fake_dns, tls_origin, cert):
    port = port_free_on_both()
    tls_origin(port)
    p = start_relay(veilgate, relay_config(fake_dns.port, port, allow_conn_to_local=False), port)
    r = curl("shop.example.test", port, cert[0])
    assert r.returncode != 0
    line = p.wait_for_line("connection to private IP or self ignored")
    assert " INF " in line


def test_silent_client_is_dropped_after_ten_seconds(veilgate, fake_dns):
    port = port_free_on_both()
    p = start_relay(veilgate, relay_config(fake_dns.port, port), port)
    with socket.create_connection(("127.0.0.1", port), timeout=20) as c:
        started = time.monotonic()
        assert c.recv(1) == b""
        waited = time.monotonic() - started
    assert 9 <= waited < 15, waited
    line = p.wait_for_line("failed to read from connection")
    assert " ERR " in line and "i/o timeout" in line


def test_unlistenable_address_is_fatal(veilgate, fake_dns):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        p = veilgate(relay_config(fake_dns.port, port))
        assert p.wait(timeout=20) == 1
    line = p.wait_for_line(f"listen tcp 127.0.0.1:{port}: bind: address already in use")
    assert " FTL " in line and "service=https" in line
