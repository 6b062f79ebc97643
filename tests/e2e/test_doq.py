"""DNS over QUIC end to end: the real binary answering kdig +quic (RFC 9250,
ALPN "doq", length-prefixed messages), its gauges on the metrics endpoint,
and the fatal start-up messages."""

import re
import shutil
import socket
import subprocess
import time
import urllib.request

import pytest

from conftest import free_port, wait_for_port
from test_dns import certs, dns_config, start, upstream  # noqa: F401 (fixtures)

pytestmark = pytest.mark.skipif(shutil.which("kdig") is None, reason="kdig (knot-dnsutils) is not installed")


def quic_config(tmp_path, upstream, certs):
    config, port = dns_config(tmp_path, upstream)
    quic = f"127.0.0.1:{free_port('udp')}"
    config["general"].update(bind_dns_over_quic=quic, tls_cert=str(certs[0]), tls_key=str(certs[1]))
    return config, int(quic.rsplit(":", 1)[1])


def kdig_quic(port, *args):
    out = subprocess.run(["kdig", "@127.0.0.1", "-p", str(port), "+quic", "+noidn", "+nocrypto", "+retry=0",
                          "+time=5", *args], capture_output=True, text=True, timeout=30).stdout
    status = re.search(r"status: (\w+)", out)
    answers, section = [], None
    for line in out.splitlines():
        if line.startswith(";; ANSWER SECTION"):
            section = "answer"
        elif line.startswith(";;") or not line.strip():
            section = None
        elif section == "answer":
            answers.append(" ".join(line.split()))
    return (status.group(1) if status else None, answers, out)


def gauges(config):
    url = "http://" + config["general"]["bind_prometheus"] + "/metrics"
    text = urllib.request.urlopen(url, timeout=5).read().decode()
    return {name: float(v) for name, v in re.findall(r"^(zorvat_\w+) (\S+)$", text, re.M)}


def test_kdig_quic_gets_the_udp_answers(veilgate, tmp_path, upstream, certs):
    config, port = quic_config(tmp_path, upstream, certs)
    proc = start(veilgate, config)
    proc.wait_for_line("starting quic listener " + config["general"]["bind_dns_over_quic"])
    wait_for_port(port, kind="udp")
    before = gauges(config)
    cases = [
        ("proxy.example.", "A", ["proxy.example. 3600 IN A 127.0.0.1"]),
        ("origin.example.", "A", ["origin.example. 42 IN A 198.51.100.10"]),
        ("Www.Routed.Example.", "A", ["Www.Routed.Example. 3600 IN A 127.0.0.1"]),
    ]
    for name, qtype, answers in cases:
        status, got, out = kdig_quic(port, name, qtype)
        assert status == "NOERROR", out
        assert got == answers, out
    # The gauges move once per stream; the question handling saw a local client.
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        after = gauges(config)
        if after["zorvat_valid_queries"] - before["zorvat_valid_queries"] == len(cases):
            break
        time.sleep(0.05)
    assert after["zorvat_queries"] - before["zorvat_queries"] == len(cases)
    assert after["zorvat_valid_queries"] - before["zorvat_valid_queries"] == len(cases)
    assert after["zorvat_upstream_errors"] == before["zorvat_upstream_errors"]
    assert proc.proc.poll() is None


def test_bad_certificate_is_fatal(veilgate, tmp_path, upstream, certs):
    config, _ = quic_config(tmp_path, upstream, certs)
    bad = tmp_path / "bad.pem"
    bad.write_text("-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n")
    config["general"].update(tls_cert=str(bad), tls_key=str(bad))
    proc = veilgate(config=config)
    assert proc.wait(timeout=20) == 1
    fatal = [l for l in proc.lines() if " FTL " in l]
    assert len(fatal) == 1 and "failed to load TLS cert for DNS-over-QUIC" in fatal[0], proc.stderr_text()


def test_quic_bind_conflict_is_fatal(veilgate, tmp_path, upstream, certs):
    holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    holder.bind(("127.0.0.1", 0))
    try:
        config, _ = quic_config(tmp_path, upstream, certs)
        config["general"]["bind_dns_over_quic"] = f"127.0.0.1:{holder.getsockname()[1]}"
        proc = veilgate(config=config)
        assert proc.wait(timeout=20) == 1
        fatal = [l for l in proc.lines() if " FTL " in l]
        assert len(fatal) == 1, proc.stderr_text()
        assert "failed to create DNS-over-QUIC server" in fatal[0]
        assert "could not start QUIC listener: " in fatal[0] and "address already in use" in fatal[0]
    finally:
        holder.close()
