"""The override list in the real binary, with real clients.

The DNS-over-HTTPS road: kdig +https and curl --http2/--http1.1 send the DoH
server name to the service's HTTPS relay port; the relay decides "Override",
hands the untouched TLS stream to the list's loopback forwarder, which routes
it by server name to the DoH server, which asks the service's own UDP DNS
listener, whose chain answers. Also: a name with an override rule is
answered over DNS with the service's own address, its TLS connections go to
the rule's target, and its plain-HTTP requests go to the real origin.

Upstream DNS is a small server of the test's own on 127.0.0.2 that answers
the test names with 127.0.0.2; the rule's target is an openssl s_server on
127.0.0.2, the HTTP origin origin.py on 127.0.0.2."""

import base64
import importlib.util
import json
import shutil
import socket
import struct
import subprocess

import pytest

from conftest import REPO, base_config, free_port, stop_process, wait_for_port
from test_https import FakeDNS, ORIGIN

pytestmark = pytest.mark.skipif(shutil.which("kdig") is None, reason="kdig (knot-dnsutils) is not installed")

_spec = importlib.util.spec_from_file_location("origin", REPO / "tests" / "httpproxy" / "origin.py")
origin_module = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(origin_module)

DOH_NAME = "doh.example.test"
RULE_NAME = "shop.example.test"
PLAIN_NAME = "other.example.test"


@pytest.fixture
def fake_dns():
    dns = FakeDNS(names={RULE_NAME, PLAIN_NAME})
    yield dns
    dns.close()


@pytest.fixture
def rule_target(tmp_path):
    """An openssl s_server -www on 127.0.0.2 with a certificate for the rule's
    name: (port, certificate path). Stopped by process id."""
    crt, key = tmp_path / "origin.crt", tmp_path / "origin.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-subj", f"/CN={RULE_NAME}", "-addext",
                    f"subjectAltName=DNS:{RULE_NAME}", "-keyout", str(key), "-out", str(crt)],
                   check=True, capture_output=True, timeout=30)
    port = free_port(host=ORIGIN)
    out = open(tmp_path / "s_server.log", "wb")
    p = subprocess.Popen(["openssl", "s_server", "-accept", f"{ORIGIN}:{port}", "-cert", str(crt), "-key", str(key),
                          "-www", "-quiet"], stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    try:
        wait_for_port(port, host=ORIGIN)
        yield port, crt
    finally:
        stop_process(p, timeout=5)
        out.close()


@pytest.fixture
def http_origin():
    server = origin_module.serve(ORIGIN, 0)
    yield server.server_address[1]
    server.shutdown()
    server.server_close()


class Service:
    def __init__(self, process, config, tmp_path):
        g = config["general"]
        self.p = process
        self.https_port = int(g["bind_https"].rsplit(":", 1)[1])
        self.http_port = int(g["bind_http"].rsplit(":", 1)[1])
        self.dns_port = int(g["bind_dns_over_udp"].rsplit(":", 1)[1])
        # The generated pair: the server certificate, then its authority's.
        self.doh_cert = tmp_path / f"{DOH_NAME}.crt"


@pytest.fixture
def service(veilgate, tmp_path, fake_dns, rule_target):
    cfg = base_config(upstream_dns=f"udp://{ORIGIN}:{fake_dns.port}", allow_conn_to_local=True, log_level="debug")
    cfg["acl"] = {"override": {"enabled": True, "rules": {RULE_NAME: f"{ORIGIN}:{rule_target[0]}"},
                               "doh_sni": DOH_NAME}}
    p = veilgate(cfg, env={"TMPDIR": str(tmp_path)})
    s = Service(p, cfg, tmp_path)
    p.wait_for_line(f"listening https on 127.0.0.1:{s.https_port}", timeout=60)
    try:
        wait_for_port(s.dns_port, kind="udp")
    except AssertionError as e:
        raise AssertionError(f"{e}; veilgate's log:\n{p.stderr_text()}") from None
    return s


def kdig(*args, timeout=20):
    r = subprocess.run(["kdig", "+short", "+timeout=5", "+retry=0", *args], capture_output=True, timeout=timeout)
    return r.returncode, r.stdout.decode().split(), r.stderr.decode()


def kdig_doh(service, name, *extra):
    return kdig(f"@127.0.0.1", "-p", str(service.https_port), f"+https=/dns-query", f"+tls-ca={service.doh_cert}",
                f"+tls-hostname={DOH_NAME}", *extra, name, "A")


def curl_doh(service, *args, body=None, timeout=20):
    r = subprocess.run(["curl", "-sS", "--max-time", str(timeout), "--cacert", str(service.doh_cert), "--resolve",
                        f"{DOH_NAME}:{service.https_port}:127.0.0.1", *args], input=body, capture_output=True,
                       timeout=timeout + 5)
    assert r.returncode == 0, r.stderr
    return r.stdout


def wire_query(name, qtype=1):
    question = b"".join(bytes([len(l)]) + l.encode() for l in name.split(".")) + b"\0"
    return struct.pack("!HHHHHH", 0, 0x0100, 1, 0, 0, 0) + question + struct.pack("!HH", qtype, 1)


def skip_name(msg, at):
    while msg[at] != 0:
        if msg[at] >= 0xC0:
            return at + 2
        at += 1 + msg[at]
    return at + 1


def a_records(reply):
    """The IPv4 addresses of the A records in a reply's answer section."""
    qd, an = struct.unpack("!HH", reply[4:8])
    at = 12
    for _ in range(qd):
        at = skip_name(reply, at) + 4
    out = []
    for _ in range(an):
        at = skip_name(reply, at)
        rtype, _, _, length = struct.unpack("!HHIH", reply[at:at + 10])
        at += 10
        if rtype == 1:
            out.append(socket.inet_ntoa(reply[at:at + length]))
        at += length
    return out


# ---- the DoH road ---------------------------------------------------------------------

@pytest.mark.parametrize("method", ["post", "get"])
def test_kdig_over_https_reaches_our_own_dns_through_relay_and_forwarder(service, fake_dns, method):
    extra = ["+https-get"] if method == "get" else []
    # A name of the rule table comes back with our own address, as over UDP.
    rc, answers, err = kdig_doh(service, RULE_NAME, *extra)
    assert rc == 0 and answers == ["127.0.0.1"], (answers, err, service.p.stderr_text())
    # Any other name gets the upstream's records through our listener.
    rc, answers, err = kdig_doh(service, PLAIN_NAME, *extra)
    assert rc == 0 and answers == [ORIGIN], (answers, err)
    assert PLAIN_NAME in fake_dns.queries

    # Each hop left its mark: the relay overrode the destination, the chain
    # saw the question come from loopback.
    line = service.p.wait_for_line("overriding destination with 127.0.0.1:")
    assert "service=https" in line
    service.p.wait_for_line("decided on override acl")


def test_curl_http2_and_http1_over_the_same_road(service):
    query = base64.urlsafe_b64encode(wire_query(PLAIN_NAME)).rstrip(b"=").decode()
    url = f"https://{DOH_NAME}:{service.https_port}/dns-query"

    wire = curl_doh(service, "--http2", "-H", "Accept: application/dns-message", f"{url}?dns={query}")
    assert a_records(wire) == [ORIGIN]

    posted = curl_doh(service, "--http1.1", "-H", "Content-Type: application/dns-message", "--data-binary", "@-",
                      url, body=wire_query(RULE_NAME))
    assert a_records(posted) == ["127.0.0.1"]

    answer = json.loads(curl_doh(service, "--http2", f"{url}?name={PLAIN_NAME}&type=A"))
    assert [a["data"] for a in answer["Answer"]] == [ORIGIN]


def test_the_list_logs_its_rules_and_generates_the_doh_pair(service):
    p = service.p
    p.wait_for_line("certificate was not provided, generating a self signed cert in temp directory")
    p.wait_for_line(f"adding override rule {RULE_NAME} -> {ORIGIN}:")
    line = p.wait_for_line(f"adding override rule {DOH_NAME} -> 127.0.0.1:")
    assert "acl=override" in line
    p.wait_for_line("starting override forwarder")
    p.wait_for_line("started ACL: 'override'")
    assert service.doh_cert.exists() and (service.doh_cert.parent / f"{DOH_NAME}.key").exists()


# ---- a name with a rule -----------------------------------------------------------------

def test_rule_name_dns_tls_and_http(service, rule_target, http_origin):
    # DNS: our own address, whatever the upstream would say.
    rc, answers, err = kdig("@127.0.0.1", "-p", str(service.dns_port), f"{RULE_NAME}.", "A")
    assert rc == 0 and answers == ["127.0.0.1"], err
    # Other letter cases are not the rule's name: the upstream answers. (Sent
    # by hand: kdig lower-cases the names it asks for.)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(10)
        s.sendto(wire_query("Shop.Example.Test"), ("127.0.0.1", service.dns_port))
        assert a_records(s.recv(4096)) == [ORIGIN]

    # TLS: to the rule's target, through the forwarder.
    port, crt = rule_target
    r = subprocess.run(["curl", "-sS", "--max-time", "15", "--cacert", str(crt), "--resolve",
                        f"{RULE_NAME}:{service.https_port}:127.0.0.1", f"https://{RULE_NAME}:{service.https_port}/"],
                       capture_output=True, timeout=20)
    assert r.returncode == 0, r.stderr
    assert f"s_server -accept {ORIGIN}:{port} ".encode() in r.stdout

    # Plain HTTP: the override does not apply; the real origin answers.
    r = subprocess.run(["curl", "-sS", "--max-time", "15", "--connect-to",
                        f"{RULE_NAME}:{http_origin}:127.0.0.1:{service.http_port}",
                        f"http://{RULE_NAME}:{http_origin}/echo"], capture_output=True, timeout=20)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout)["target"] == "/echo"
