"""The HTTPS relay holding thousands of idle relayed connections under a
lowered descriptor limit: each costs the process its two sockets and
nothing else, and a transfer on one of them afterwards arrives intact, also
once more clients have pushed the process to its limit.

The origin is an echo server of the test's own on 127.0.0.2: it takes the
ClientHello record off each connection and sends back every byte after it,
so one connection checks both directions at once."""

import hashlib
import os
import resource
import selectors
import socket
import struct
import threading
import time

import pytest

from conftest import VeilgateProcess, clean_environment, write_config
from test_https import ORIGIN, fake_dns, port_free_on_both, relay_config  # noqa: F401 (a fixture)

IDLE = int(os.environ.get("VG_SCALE_CONNECTIONS", "3000"))
# What the process needs besides the relayed connections: listeners, the
# resolver's sockets, the event loops, the standard streams.
HEADROOM = 200
LIMIT = 2 * IDLE + HEADROOM


def client_hello(name):
    """A minimal TLS 1.2 ClientHello naming `name`: enough to be routed."""
    host = name.encode()
    entry = b"\x00" + struct.pack("!H", len(host)) + host
    sni = struct.pack("!HHH", 0, len(entry) + 2, len(entry)) + entry
    body = b"\x03\x03" + bytes(32) + b"\x00" + struct.pack("!H", 2) + b"\xc0\x2f\x01\x00" + \
        struct.pack("!H", len(sni)) + sni
    message = b"\x01" + len(body).to_bytes(3, "big") + body
    return b"\x16\x03\x01" + struct.pack("!H", len(message)) + message


class EchoOrigin:
    """Accepts on 127.0.0.2:port; drops the first TLS record of each
    connection, then echoes. Counts connections whose record has arrived."""

    def __init__(self, port):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((ORIGIN, port))
        self.listener.listen(4096)
        self.listener.setblocking(False)
        self.sel = selectors.DefaultSelector()
        self.sel.register(self.listener, selectors.EVENT_READ, None)
        self.greeted = 0
        self.conns = []
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop:
            for key, _ in self.sel.select(timeout=0.1):
                if key.data is None:
                    self._accept()
                else:
                    self._read(key.fileobj, key.data)

    def _accept(self):
        for _ in range(256):
            try:
                conn, _ = self.listener.accept()
            except BlockingIOError:
                return
            conn.setblocking(False)
            self.conns.append(conn)
            self.sel.register(conn, selectors.EVENT_READ, {"head": b"", "skip": None})

    def _read(self, conn, state):
        try:
            data = conn.recv(1 << 16)
        except (BlockingIOError, ConnectionError):
            return
        if not data:
            self.sel.unregister(conn)
            conn.close()
            return
        if state["skip"] is None:
            state["head"] += data
            if len(state["head"]) < 5:
                return
            state["skip"] = 5 + struct.unpack("!H", state["head"][3:5])[0]
            data, state["head"] = state["head"], b""
        if state["skip"] > 0:
            taken = min(state["skip"], len(data))
            state["skip"] -= taken
            data = data[taken:]
            if state["skip"] == 0:
                self.greeted += 1
        if data:
            conn.setblocking(True)  # the test's one transfer: simply write it all
            conn.sendall(data)
            conn.setblocking(False)

    def close(self):
        self._stop = True
        self._thread.join(timeout=5)
        for c in self.conns:
            c.close()
        self.listener.close()
        self.sel.close()


def assert_echoes(c, size=8 << 20):
    """Sends size random bytes on c and checks the echo by hash."""
    payload = os.urandom(size)
    sender = threading.Thread(target=c.sendall, args=(payload,))
    sender.start()
    got = hashlib.sha256()
    received = 0
    c.settimeout(30)
    while received < len(payload):
        chunk = c.recv(1 << 20)
        assert chunk, f"connection ended after {received} bytes"
        got.update(chunk)
        received += len(chunk)
    sender.join(timeout=30)
    assert got.hexdigest() == hashlib.sha256(payload).hexdigest()


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def wait_until(what, predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"{what} within {timeout}s")


@pytest.fixture
def own_fd_room():
    """The test itself holds both ends of every connection."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = 2 * IDLE + 1000
    if hard != resource.RLIM_INFINITY and hard < need:
        pytest.skip(f"descriptor limit {hard} is below the {need} the test holds")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, need), hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_idle_relayed_connections_cost_two_descriptors_each(veilgate_bin, tmp_path, fake_dns, own_fd_room):
    port = port_free_on_both()
    origin = EchoOrigin(port)
    clients = []
    cfg = write_config(tmp_path, relay_config(fake_dns.port, port, log_level="warn"))
    # prlimit executes veilgate in its own place: the process id is veilgate's.
    p = VeilgateProcess("prlimit", [f"--nofile={LIMIT}:{LIMIT}", veilgate_bin, "--config", cfg],
                        clean_environment(), tmp_path)
    try:
        wait_until("veilgate listening", lambda: _connects(port), 15)
        hello = client_hello("shop.example.test")

        # One relayed connection warms what every later one shares.
        first = socket.create_connection(("127.0.0.1", port), timeout=10)
        first.sendall(hello)
        clients.append(first)
        wait_until("the first connection relayed", lambda: origin.greeted == 1, 10)
        base = open_fds(p.pid)

        for i in range(IDLE):
            c = socket.create_connection(("127.0.0.1", port), timeout=10)
            c.sendall(hello)
            clients.append(c)
        wait_until(f"{IDLE} more connections relayed", lambda: origin.greeted == IDLE + 1, 120)
        held = open_fds(p.pid) - base
        assert held <= 2 * IDLE + 10, f"{held} descriptors for {IDLE} idle connections"
        assert p.proc.poll() is None

        # A transfer on one of them: 8 MiB there and back, intact.
        assert_echoes(clients[len(clients) // 2])
        # Once the bytes are through, the connection holds its sockets only again.
        wait_until("the pipes given back", lambda: open_fds(p.pid) - base <= 2 * IDLE + 10, 10)

        # More clients than the limit leaves room for: the process fills up
        # to its limit, and the connections it holds keep working (a pipe
        # can no longer be had: the bytes go through a buffer instead).
        for _ in range(HEADROOM):
            c = socket.create_connection(("127.0.0.1", port), timeout=10)
            c.sendall(hello)
            clients.append(c)
        wait_until("the descriptor limit reached", lambda: open_fds(p.pid) >= LIMIT - 2, 20)
        assert_echoes(clients[1])
        assert_echoes(clients[IDLE])
        assert p.proc.poll() is None
    finally:
        for c in clients:
            c.close()
        p.stop()
        origin.close()


def _connects(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False
