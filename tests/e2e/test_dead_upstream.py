"""End-to-end: one upstream that never answers must not take the service
down. With the open-file limit at 1024 (soft and hard, set by the test) and
about 3,000 pass-through questions a second for 5 seconds, all waiting on
the dead upstream, routed names are still answered over UDP and TCP, the
HTTPS listener still accepts, the log never says "too many open files", and
memory stays bounded."""

import os
import random
import socket
import stat
import struct
import time

import pytest

from conftest import VeilgateProcess, base_config, clean_environment, free_port, wait_for_port, write_config

RATE = 3000       # questions a second
SECONDS = 5       # how long the flood lasts
LIMIT = 1024      # the open-file limit the service runs with


def query(name, qtype=1, qid=None):
    qid = random.randrange(65536) if qid is None else qid
    wire = b"".join(bytes([len(l)]) + l.encode() for l in name.rstrip(".").split(".")) + b"\x00"
    return struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0) + wire + struct.pack("!HH", qtype, 1)


def answers_a(reply):
    """The A addresses of a reply whose answers use a compressed owner."""
    ancount = struct.unpack("!H", reply[6:8])[0]
    pos = 12
    while reply[pos] != 0:
        pos += 1 + reply[pos]
    pos += 5
    out = []
    for _ in range(ancount):
        if reply[pos] & 0xC0 == 0xC0:
            pos += 2
        else:
            while reply[pos] != 0:
                pos += 1 + reply[pos]
            pos += 1
        rtype, _, _, rdlen = struct.unpack("!HHIH", reply[pos:pos + 10])
        pos += 10
        if rtype == 1:
            out.append(socket.inet_ntoa(reply[pos:pos + 4]))
        pos += rdlen
    return out


def ask_udp(port, name, timeout=3.0):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        q = query(name)
        s.sendto(q, ("127.0.0.1", port))
        while True:
            reply, _ = s.recvfrom(4096)
            if reply[:2] == q[:2]:
                return answers_a(reply)


def ask_tcp(port, name, timeout=3.0):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        q = query(name)
        s.sendall(struct.pack("!H", len(q)) + q)
        data = b""
        while len(data) < 2 or len(data) < 2 + struct.unpack("!H", data[:2])[0]:
            chunk = s.recv(4096)
            if not chunk:
                raise AssertionError("connection closed before the reply")
            data += chunk
        return answers_a(data[2:])


def https_accepts(port, timeout=5.0):
    """The relay takes the connection and, given bytes that are no
    ClientHello, closes it: proof that it accepted, not just the backlog."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        try:
            return s.recv(64) == b""
        except ConnectionResetError:
            return True


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def test_dead_upstream_leaves_the_service_serving(veilgate_bin, tmp_path):
    dead = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # bound, never read
    dead.bind(("127.0.0.2", 0))
    port = free_port()  # free for UDP and TCP both
    (tmp_path / "domains.csv").write_text("proxy.example.,fqdn\n")
    config = base_config(upstream_dns=f"udp://127.0.0.2:{dead.getsockname()[1]}",
                         bind_dns_over_udp=f"127.0.0.1:{port}", bind_dns_over_tcp=f"127.0.0.1:{port}",
                         log_level="warn")
    config["acl"] = {"domain": {"enabled": True, "path": str(tmp_path / "domains.csv")}}
    https_port = int(config["general"]["bind_https"].rsplit(":", 1)[1])

    wrapper = tmp_path / "limited.sh"
    wrapper.write_text(f'#!/bin/sh\nulimit -n {LIMIT} || exit 97\nexec "{veilgate_bin}" "$@"\n')
    wrapper.chmod(wrapper.stat().st_mode | stat.S_IXUSR)
    proc = VeilgateProcess(wrapper, ["--config", write_config(tmp_path, config)], clean_environment(), tmp_path)
    try:
        wait_for_port(port, kind="udp")
        wait_for_port(port)
        wait_for_port(https_port)
        assert ask_udp(port, "proxy.example.") == ["127.0.0.1"]
        with open(f"/proc/{proc.pid}/limits") as f:
            assert any(l.startswith("Max open files") and f" {LIMIT} " in l for l in f), "limit not applied"
        rss_before = rss_kib(proc.pid)

        flood = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        flood.setblocking(False)
        start = time.monotonic()
        sent = 0
        checks = []
        while sent < RATE * SECONDS and time.monotonic() - start < SECONDS + 2:
            due = int((time.monotonic() - start) * RATE)
            while sent < min(due, RATE * SECONDS):
                try:
                    flood.sendto(query(f"q{sent}.origin.example."), ("127.0.0.1", port))
                except BlockingIOError:
                    break
                sent += 1
            # Drain the (empty) answers so our own buffer never blocks the flood.
            try:
                while flood.recv(4096):
                    pass
            except BlockingIOError:
                pass
            elapsed = time.monotonic() - start
            if elapsed > 2 * (len(checks) + 1) and len(checks) < 2:
                # In the thick of it: the service's own names, both transports, and the relay.
                checks.append((ask_udp(port, "proxy.example."), ask_tcp(port, "proxy.example."),
                               https_accepts(https_port)))
            time.sleep(0.001)  # the flood's pace, not a wait for an effect
        flood.close()

        assert sent >= RATE * SECONDS * 0.8, sent
        assert checks == [(["127.0.0.1"], ["127.0.0.1"], True)] * 2, checks
        assert ask_udp(port, "proxy.example.") == ["127.0.0.1"]
        assert ask_tcp(port, "proxy.example.") == ["127.0.0.1"]
        assert https_accepts(https_port)
        assert proc.proc.poll() is None
        rss_after = rss_kib(proc.pid)
        assert rss_after < 256 * 1024, (rss_before, rss_after)
        assert "too many open files" not in proc.stderr_text(), proc.stderr_text()[-3000:]
    finally:
        proc.stop()
        dead.close()
