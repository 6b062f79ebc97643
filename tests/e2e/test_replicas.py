"""Many replicas: the service keeps no state between requests, so two
replicas behind an L4 balancer (nginx `stream`, on loopback) serve DNS over
UDP and TCP and relay TLS, and when one replica is killed mid-run the other
answers every query and carries the transfers.

Addresses: the balancer on 127.0.0.1 (the address the replicas give out as
their own), the replicas on 127.0.0.3 and 127.0.0.4, the origin TLS server
and the upstream resolver on 127.0.0.2. The HTTPS port is the same on all of
them, since a replica relays to the port on which the client arrived."""

import hashlib
import os
import shutil
import signal
import socket
import subprocess
import time

import pytest

from conftest import VeilgateProcess, clean_environment, free_port, stop_process, wait_for_port, write_config
from test_https import FakeDNS

BALANCER, ORIGIN = "127.0.0.1", "127.0.0.2"
REPLICAS = ["127.0.0.3", "127.0.0.4"]
NAME = "shop.example.test"
STREAM_MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so"


def port_free_everywhere(*kinds):
    """A port free for every kind ("tcp", "udp"; TCP when none is given) on
    the balancer, the origin and both replica addresses."""
    kinds = kinds or ("tcp",)
    for _ in range(50):
        port = free_port(kinds[0], host=BALANCER)
        try:
            for host in [BALANCER, ORIGIN] + REPLICAS:
                for kind in kinds:
                    sock_type = socket.SOCK_DGRAM if kind == "udp" else socket.SOCK_STREAM
                    with socket.socket(socket.AF_INET, sock_type) as s:
                        s.bind((host, port))
            return port
        except OSError:
            continue
    raise AssertionError("no port free on every address")


@pytest.fixture
def cert(tmp_path):
    crt, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-subj", f"/CN={NAME}", "-addext", f"subjectAltName=DNS:{NAME}",
                    "-keyout", str(key), "-out", str(crt)], check=True, capture_output=True, timeout=30)
    return crt, key


@pytest.fixture
def origin(cert, tmp_path):
    """openssl s_server -WWW on 127.0.0.2 serving an 8 MiB file: (port, sha256)."""
    www = tmp_path / "www"
    www.mkdir()
    body = os.urandom(8 << 20)
    (www / "big.bin").write_bytes(body)
    port = port_free_everywhere()
    log = open(tmp_path / "s_server.log", "wb")
    p = subprocess.Popen(["openssl", "s_server", "-accept", f"{ORIGIN}:{port}", "-cert", str(cert[0]), "-key",
                          str(cert[1]), "-WWW", "-quiet"], cwd=www, stdin=subprocess.DEVNULL, stdout=log,
                         stderr=subprocess.STDOUT)
    try:
        wait_for_port(port, host=ORIGIN)
        yield port, hashlib.sha256(body).hexdigest()
    finally:
        stop_process(p)
        log.close()


@pytest.fixture
def upstream():
    dns = FakeDNS(names={NAME}, address=ORIGIN)
    yield dns
    dns.close()


@pytest.fixture
def replicas(veilgate_bin, tmp_path, origin, upstream):
    """Two replicas with one configuration apart from their addresses; both
    stopped (by process id) at the end."""
    https_port = origin[0]
    dns_port = port_free_everywhere("udp", "tcp")
    started = []
    for i, host in enumerate(REPLICAS):
        config = {"general": {
            "upstream_dns": f"udp://{ORIGIN}:{upstream.port}",
            "bind_dns_over_udp": f"{host}:{dns_port}",
            "bind_dns_over_tcp": f"{host}:{dns_port}",
            "bind_http": None,
            "bind_https": f"{host}:{https_port}",
            # Clients reach every replica through the balancer's address.
            "public_ipv4": BALANCER,
            "preferred_version": "ipv4only",
            "allow_conn_to_local": True,
            "log_level": "debug",
        }}
        path = write_config(tmp_path, config, f"replica-{i}.yaml")
        p = VeilgateProcess(veilgate_bin, ["--config", path], clean_environment(), tmp_path)
        started.append(p)
    try:
        for host, p in zip(REPLICAS, started):
            p.wait_for_line(f"listening https on {host}:{https_port}")
            wait_for_port(dns_port, host=host)
        yield started, dns_port, https_port
    finally:
        for p in started:
            p.stop()


@pytest.fixture
def balancer(tmp_path, replicas):
    """nginx stream in front of both replicas: DNS over UDP and TCP on a port
    of its own, TLS on the HTTPS port. Pid file, logs and temporary files stay
    in the test's folder."""
    if not shutil.which("nginx") or not os.path.exists(STREAM_MODULE):
        pytest.skip("nginx with the stream module is not installed")
    _, dns_port, https_port = replicas
    front_dns = port_free_everywhere("udp", "tcp")
    folder = tmp_path / "nginx"
    folder.mkdir()

    def pool(name, port):
        # One failure takes a replica out of the rotation for a while; a
        # connection refused by a dead replica is retried on the other.
        servers = "".join(f"    server {h}:{port} max_fails=1 fail_timeout=30s;\n" for h in REPLICAS)
        return f"  upstream {name} {{\n{servers}  }}\n"

    (folder / "nginx.conf").write_text(f"""load_module {STREAM_MODULE};
daemon off;
master_process off;
worker_processes 1;
pid {folder}/nginx.pid;
error_log {folder}/error.log info;
events {{ worker_connections 512; }}
stream {{
{pool("dns_udp", dns_port)}{pool("dns_tcp", dns_port)}{pool("tls", https_port)}
  proxy_connect_timeout 1s;
  proxy_next_upstream on;
  proxy_next_upstream_tries 2;
  server {{ listen {BALANCER}:{front_dns} udp; proxy_pass dns_udp; proxy_timeout 2s; proxy_responses 1; }}
  server {{ listen {BALANCER}:{front_dns}; proxy_pass dns_tcp; }}
  server {{ listen {BALANCER}:{https_port}; proxy_pass tls; }}
}}
""")
    p = subprocess.Popen(["nginx", "-p", str(folder), "-c", str(folder / "nginx.conf"), "-e",
                          str(folder / "error.log")], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    try:
        wait_for_port(https_port, host=BALANCER)
        wait_for_port(front_dns, host=BALANCER)
        yield front_dns, https_port
    finally:
        stop_process(p)


def query(port, transport, timeout=15):
    """One A question for NAME through the balancer; the answers."""
    r = subprocess.run(["kdig", f"@{BALANCER}", "-p", str(port), NAME, "A", "+short", "+timeout=1", "+retry=3",
                        "+tcp" if transport == "tcp" else "+notcp"], capture_output=True, text=True,
                       timeout=timeout)
    return r.stdout.split() if r.returncode == 0 else [f"kdig failed: {r.stdout}{r.stderr}"]


class Fetch:
    """curl of the origin's 8 MiB file through the balancer, into a file (a
    pipe left unread would stall the transfer)."""

    def __init__(self, port, cafile, folder, *extra, timeout=60):
        self.out = folder / f"fetch-{time.monotonic_ns()}.bin"
        self.proc = subprocess.Popen(["curl", "-sS", "--max-time", str(timeout), "--resolve",
                                      f"{NAME}:{port}:{BALANCER}", "--cacert", str(cafile), "-o", str(self.out),
                                      *extra, f"https://{NAME}:{port}/big.bin"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def digest(self, timeout=90):
        _, err = self.proc.communicate(timeout=timeout)
        assert self.proc.returncode == 0, err.decode()
        return hashlib.sha256(self.out.read_bytes()).hexdigest()


def carrier(replica_processes, start_lines):
    """Index of the replica that logged a new relayed connection."""
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        for i, p in enumerate(replica_processes):
            if any("connection request accepted" in l for l in p.lines()[start_lines[i]:]):
                return i
        time.sleep(0.05)
    raise AssertionError("no replica took the connection")


def test_two_replicas_behind_nginx_survive_losing_one(replicas, balancer, origin, cert, tmp_path):
    processes, _, _ = replicas
    try:
        run_and_kill_one(processes, balancer, origin, cert, tmp_path)
    except AssertionError as e:
        logs = "\n".join(f"--- replica {h}:\n{p.stderr_text()}" for h, p in zip(REPLICAS, processes))
        raise AssertionError(f"{e}\n{logs}") from e


def run_and_kill_one(processes, balancer, origin, cert, folder):
    front_dns, https_port = balancer
    _, digest = origin

    # Both replicas serve: round robin sends consecutive connections to each.
    for transport in ("udp", "tcp"):
        for _ in range(4):
            assert query(front_dns, transport) == [BALANCER]
    for _ in range(2):
        assert Fetch(https_port, cert[0], folder).digest() == digest
    for p in processes:
        assert any("connection request accepted" in l for l in p.lines())

    # A slow transfer in flight; the replica that does not carry it is killed.
    marks = [len(p.lines()) for p in processes]
    slow = Fetch(https_port, cert[0], folder, "--limit-rate", "2M")
    busy = carrier(processes, marks)
    victim = processes[1 - busy]
    victim.proc.send_signal(signal.SIGKILL)
    victim.proc.wait(timeout=10)

    # Every query and every new transfer is answered by the survivor; the
    # transfer in flight completes intact.
    deadline = time.monotonic() + 120
    for i in range(10):
        assert time.monotonic() < deadline
        assert query(front_dns, "udp") == [BALANCER], i
        assert query(front_dns, "tcp") == [BALANCER], i
    for _ in range(2):
        assert Fetch(https_port, cert[0], folder).digest() == digest
    assert slow.digest() == digest
    assert processes[busy].proc.poll() is None
