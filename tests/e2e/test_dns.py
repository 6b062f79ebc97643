"""End-to-end: the DNS front end of the built binary over UDP, TCP and DNS over
TLS, answered by kdig, with a fake upstream DNS server on 127.0.0.2 written
here (answers, NXDOMAIN, silence), the counters on the metrics endpoint, and
the fatal message of a TCP bind conflict."""

import re
import shutil
import socket
import struct
import subprocess
import threading
import time
import urllib.request

import pytest

from conftest import base_config, free_port, wait_for_port

pytestmark = pytest.mark.skipif(shutil.which("kdig") is None, reason="kdig (knot-dnsutils) is not installed")

UPSTREAM_HOST = "127.0.0.2"


class FakeUpstream:
    """A UDP DNS server on 127.0.0.2 that answers from a script:
    nx.*      NXDOMAIN with no records
    silent.*  never answers
    cname.*   a CNAME (compressed, to the question name) and an A record
    anything else: one A record 198.51.100.10, TTL 42, owner as asked.
    Every query name it receives is kept in `asked`."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((UPSTREAM_HOST, 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.asked = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def uri(self):
        return f"udp://{UPSTREAM_HOST}:{self.port}"

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        self.sock.close()

    def _serve(self):
        while not self._stop.is_set():
            try:
                data, peer = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            reply = self._answer(data)
            if reply is not None:
                self.sock.sendto(reply, peer)

    def _answer(self, query):
        if len(query) < 12:
            return None
        qid, flags, qdcount = struct.unpack("!HHH", query[:6])
        if qdcount < 1:
            return None
        pos, labels = 12, []
        while pos < len(query) and query[pos] != 0:
            n = query[pos]
            labels.append(query[pos + 1:pos + 1 + n].decode("ascii", "replace"))
            pos += 1 + n
        end = pos + 5  # root label, type, class
        question = query[12:end]
        name = ".".join(labels) + "."
        qtype = struct.unpack("!H", query[end - 4:end - 2])[0]
        self.asked.append(name)
        first = labels[0].lower() if labels else ""
        if first == "silent":
            return None
        rd = flags & 0x0100
        header = lambda rcode, ancount: struct.pack("!HHHHHH", qid, 0x8080 | rd | rcode, 1, ancount, 0, 0)
        if first == "nx":
            return header(3, 0) + question
        a_record = lambda owner: owner + struct.pack("!HHIH", 1, 1, 42, 4) + bytes([198, 51, 100, 10])
        if first == "cname":
            target = b"\x03www\xc0\x0c"
            cname = b"\xc0\x0c" + struct.pack("!HHIH", 5, 1, 300, len(target)) + target
            # The A record's owner points at the CNAME's target in the answer.
            target_offset = 12 + len(question) + 12
            return header(0, 2) + question + cname + a_record(struct.pack("!H", 0xC000 | target_offset))
        if qtype != 1:
            return header(0, 0) + question
        return header(0, 1) + question + a_record(b"\xc0\x0c")


@pytest.fixture
def upstream():
    u = FakeUpstream()
    yield u
    u.close()


@pytest.fixture
def certs(tmp_path):
    cert, key = tmp_path / "dot-cert.pem", tmp_path / "dot-key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", "/CN=dns.test"],
                   check=True, capture_output=True)
    return cert, key


def kdig(port, *args, timeout=20):
    """Runs kdig against 127.0.0.1:port; returns (status, flags, answer lines squeezed, output)."""
    out = subprocess.run(["kdig", "@127.0.0.1", "-p", str(port), "+noidn", "+nocrypto", "+retry=0", "+time=15",
                          *args], capture_output=True, text=True, timeout=timeout).stdout
    status = re.search(r"status: (\w+)", out)
    flags = re.search(r";; Flags: ([a-z ]+);", out)
    answers, section = [], None
    for line in out.splitlines():
        if line.startswith(";; ANSWER SECTION"):
            section = "answer"
        elif line.startswith(";;") or not line.strip():
            section = None
        elif section == "answer":
            answers.append(" ".join(line.split()))
    return (status.group(1) if status else None, flags.group(1).split() if flags else [], answers, out)


def dns_config(tmp_path, upstream, certs=None, **general):
    """Every DNS listener on a free port (UDP and TCP on the same one), the
    fake upstream, the domain list routing proxy.example. and *.routed.example.
    through the service, and the metrics endpoint."""
    port = free_port()  # free for UDP and TCP both
    (tmp_path / "domains.csv").write_text("proxy.example.,fqdn\nrouted.example.,suffix\n")
    config = base_config(upstream_dns=upstream.uri(), bind_dns_over_udp=f"127.0.0.1:{port}",
                         bind_dns_over_tcp=f"127.0.0.1:{port}", bind_prometheus=f"127.0.0.1:{free_port()}",
                         log_level="debug", **general)
    if certs:
        config["general"].update(bind_dns_over_tls=f"127.0.0.1:{free_port()}", tls_cert=str(certs[0]),
                                 tls_key=str(certs[1]))
    config["acl"] = {"domain": {"enabled": True, "path": str(tmp_path / "domains.csv")}}
    return config, port


def port_of(address):
    return int(address.rsplit(":", 1)[1])


def start(veilgate, config):
    proc = veilgate(config=config)
    general = config["general"]
    proc.wait_for_line("started udp dns on " + general["bind_dns_over_udp"])
    wait_for_port(port_of(general["bind_dns_over_udp"]), kind="udp")
    wait_for_port(port_of(general["bind_dns_over_tcp"]))
    if general.get("bind_dns_over_tls"):
        proc.wait_for_line("started dot dns on " + general["bind_dns_over_tls"])
        wait_for_port(port_of(general["bind_dns_over_tls"]))
    proc.wait_for_line("loaded with")  # the domain list has been read
    return proc


CASES = [
    # (name, type, status, answers)
    ("proxy.example.", "A", "NOERROR", ["proxy.example. 3600 IN A 127.0.0.1"]),
    ("Www.Routed.Example.", "A", "NOERROR", ["Www.Routed.Example. 3600 IN A 127.0.0.1"]),
    ("proxy.example.", "MX", "NOERROR", []),
    ("origin.example.", "A", "NOERROR", ["origin.example. 42 IN A 198.51.100.10"]),
    ("cname.example.", "A", "NOERROR",
     ["cname.example. 300 IN CNAME www.cname.example.", "www.cname.example. 42 IN A 198.51.100.10"]),
    ("nx.example.", "A", "NOERROR", []),
]


@pytest.mark.parametrize("transport", ["udp", "tcp", "tls"])
def test_answers_over_each_transport(veilgate, tmp_path, upstream, certs, transport):
    config, port = dns_config(tmp_path, upstream, certs)
    proc = start(veilgate, config)
    args = {"udp": [], "tcp": ["+tcp"], "tls": ["+tls"]}[transport]
    target = port if transport != "tls" else port_of(config["general"]["bind_dns_over_tls"])
    for name, qtype, status, answers in CASES:
        got_status, flags, got_answers, out = kdig(target, *args, name, qtype)
        assert got_status == status, out
        assert got_answers == answers, out
        assert "aa" not in flags and "ra" not in flags, out
    # The upstream saw each origin question with its letter case, never the routed ones.
    assert "origin.example." in upstream.asked
    assert not any(n.lower().endswith("routed.example.") or n == "proxy.example." for n in upstream.asked)
    assert proc.proc.poll() is None
    lines = proc.lines()
    assert any(re.search(r"INF .*> returned veilgate address for domain Www\.Routed\.Example\. .*service=dns", l)
               for l in lines), "\n".join(lines)
    assert any(re.search(r"INF .*> returned origin address for fqdn origin\.example\. .*service=dns", l)
               for l in lines), "\n".join(lines)


def test_silent_upstream_gets_empty_noerror_while_others_are_served(veilgate, tmp_path, upstream):
    config, port = dns_config(tmp_path, upstream)
    start(veilgate, config)
    result = {}
    slow = threading.Thread(target=lambda: result.update(silent=kdig(port, "silent.example.", "A", timeout=30)))
    slow.start()
    # Until the silent question has reached the upstream (and so waits there).
    deadline = time.monotonic() + 10
    while "silent.example." not in upstream.asked and time.monotonic() < deadline:
        time.sleep(0.02)
    assert "silent.example." in upstream.asked
    # Answered at once while the silent question is still waiting for the upstream.
    status, _, answers, out = kdig(port, "proxy.example.", "A")
    assert status == "NOERROR" and answers == ["proxy.example. 3600 IN A 127.0.0.1"], out
    assert slow.is_alive()
    slow.join(timeout=30)
    status, _, answers, out = result["silent"]
    assert status == "NOERROR" and answers == [], out


def metric(url, name):
    try:
        text = urllib.request.urlopen(url, timeout=5).read().decode()
    except OSError:
        return None  # the endpoint is not up yet
    m = re.search(rf"^{name} (\S+)$", text, re.M)
    return float(m.group(1)) if m else None


def test_counters_reach_the_metrics_endpoint(veilgate, tmp_path, upstream):
    config, port = dns_config(tmp_path, upstream)
    proc = start(veilgate, config)
    for name in ["proxy.example.", "a.routed.example.", "origin.example.", "nx.example."]:
        assert kdig(port, name, "A")[0] == "NOERROR"
    assert kdig(port, "+tcp", "b.routed.example.", "AAAA")[0] == "NOERROR"
    url = "http://" + config["general"]["bind_prometheus"] + "/metrics"
    want = {"veilgate_127_0_0_1_dns_requests_received": 5.0, "veilgate_127_0_0_1_dns_requests_proxied": 3.0}
    # The bridge copies the counters once a second; a loaded machine gets some slack.
    deadline = time.monotonic() + 10
    got = {}
    while time.monotonic() < deadline:
        got = {k: metric(url, k) for k in want}
        if got == want:
            break
        time.sleep(0.2)
    assert got == want, proc.stderr_text()


def test_empty_chain_answers_every_name_with_the_service_address(veilgate, tmp_path, upstream):
    config, port = dns_config(tmp_path, upstream)
    config["acl"] = {}
    proc = veilgate(config=config)
    wait_for_port(port, kind="udp")
    status, _, answers, out = kdig(port, "Anything.Example.", "A")
    assert status == "NOERROR" and answers == ["Anything.Example. 3600 IN A 127.0.0.1"], out
    assert upstream.asked == []
    assert proc.proc.poll() is None


def test_tcp_bind_conflict_is_fatal(veilgate, tmp_path, upstream):
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen(1)
    bind = f"127.0.0.1:{holder.getsockname()[1]}"
    try:
        config, _ = dns_config(tmp_path, upstream)
        config["general"]["bind_dns_over_tcp"] = bind
        proc = veilgate(config=config)
        assert proc.wait(timeout=20) == 1
        text = proc.stderr_text()
        assert f"INF > started tcp dns on {bind}" in re.sub(r" \S+\.cc:\d+ >", " >", text), text
        fatal = [l for l in proc.lines() if " FTL " in l]
        assert len(fatal) == 1, text
        assert (f"> failed to start server: {bind}\\nyou can run the following command to pinpoint which process "
                "is listening on your bind\\nsudo ss -pltun service=dns") in fatal[0], text
    finally:
        holder.close()
