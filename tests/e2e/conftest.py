"""Shared helpers for the end-to-end tests: they run the real veilgate binary
on loopback high ports with a generated YAML configuration and talk to it.

Fixtures:
  veilgate_bin  path of the binary (env VEILGATE_BIN, default build/release/veilgate)
  veilgate      factory: veilgate(config=..., args=..., env=...) starts the
                service and returns a VeilgateProcess; every process started
                through it is stopped when the test ends
  run_veilgate  runs the binary to completion (for --help, --version, ...)

Helpers: free_port(), base_config(), write_config(), wait_for_port(), parse_log_line().
"""

import os
import pathlib
import re
import signal
import random
import socket
import subprocess
import threading
import time

import pytest
import yaml

REPO = pathlib.Path(__file__).resolve().parents[2]

# "2024-05-01T13:45:07+02:00 INF src/main.cc:42 > message key=value ..."
# (the source location appears at the debug and info log levels only).
LOG_LINE = re.compile(
    r"^(?P<time>\S+) (?P<level>DBG|INF|WRN|ERR|FTL|\?\?\?) (?:(?P<source>\S+:\d+) )?> ?(?P<rest>.*)$")


def parse_log_line(line):
    """Splits one log line into a dict with time, level, source, rest; None
    when the line is not a log line (such as the parser's usage text)."""
    m = LOG_LINE.match(line)
    return m.groupdict() if m else None


# Ports below the kernel's ephemeral range: a port handed out here cannot be
# taken in the meantime as the source port of some outgoing connection or
# query (the kernel picks those from the ephemeral range), which made a
# listener's bind fail now and then on a busy machine.
_PORT_LOW, _PORT_HIGH = 20000, 32000


# Every port handed out in this run: a port is never handed out twice, so two
# listeners of one configuration (or a process of another fixture that has
# not bound its port yet) never get the same one.
_handed_out = set()


def free_port(kind="tcp", host="127.0.0.1"):
    """A port that was free a moment ago on host for both TCP and UDP (so it
    suits a listener of either kind, such as DNS on UDP and TCP or DoT and
    DoQ on one port), and not handed out before in this run. `kind` is
    accepted for the callers' clarity."""
    del kind
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    for _ in range(500):
        port = random.randrange(_PORT_LOW, _PORT_HIGH)
        if port in _handed_out:
            continue
        try:
            for sock_type in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
                with socket.socket(family, sock_type) as s:
                    s.bind((host, port))
        except OSError:
            continue
        _handed_out.add(port)
        return port
    raise AssertionError(f"no free port on {host} in {_PORT_LOW}-{_PORT_HIGH}")


def free_ports(count, kind="tcp", host="127.0.0.1"):
    """count distinct free ports."""
    return sorted(free_port(kind, host) for _ in range(count))


def base_config(**general):
    """A configuration that starts without any outside traffic: every
    listener on a free 127.0.0.1 port, the public IPv4 address given (so no
    discovery happens), IPv6 out of play. Keyword arguments override keys of
    the general section (None writes a key without value)."""
    http, https = free_ports(2)
    config = {
        "general": {
            "upstream_dns": "udp://127.0.0.1:53",
            "bind_dns_over_udp": f"127.0.0.1:{free_port('udp')}",
            "bind_http": f"127.0.0.1:{http}",
            "bind_https": f"127.0.0.1:{https}",
            "public_ipv4": "127.0.0.1",
            "preferred_version": "ipv4only",
            "log_level": "info",
        },
    }
    config["general"].update(general)
    return config


def write_config(directory, config, name="veilgate.yaml"):
    """Writes config (a dict, or YAML text as it stands) to directory/name
    and returns the path."""
    path = pathlib.Path(directory) / name
    if isinstance(config, str):
        path.write_text(config)
    else:
        path.write_text(yaml.safe_dump(config, sort_keys=False))
    return path


def udp_bound(port, host="127.0.0.1"):
    """Whether some socket is bound to host:port for UDP (or to the wildcard
    address on that port), read from the kernel's socket table. Probing by
    binding the port ourselves would hold it for a moment, and a service
    binding it just then fails with "address already in use"."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    table = "/proc/net/udp6" if family == socket.AF_INET6 else "/proc/net/udp"
    packed = socket.inet_pton(family, host)
    # The table shows each address as the bytes of the 32-bit words in host
    # order (little-endian here), in hexadecimal.
    words = [packed[i:i + 4][::-1].hex().upper() for i in range(0, len(packed), 4)]
    wanted = {"".join(words), "0" * (8 * len(words))}
    with open(table) as f:
        next(f)
        for line in f:
            local = line.split()[1]
            address, port_hex = local.split(":")
            if int(port_hex, 16) == port and address in wanted:
                return True
    return False


def wait_for_port(port, host="127.0.0.1", kind="tcp", timeout=10.0):
    """Waits until a TCP port accepts connections (kind "tcp") or a UDP port
    is bound by someone (kind "udp")."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if kind == "tcp":
            try:
                with socket.create_connection((host, port), timeout=0.5):
                    return
            except OSError:
                pass
        elif udp_bound(port, host):
            return
        time.sleep(0.05)
    raise AssertionError(f"{kind} port {host}:{port} did not open within {timeout}s")


def stop_process(p, timeout=10.0):
    """Ends a child the test started: SIGTERM, then SIGKILL if it lingers."""
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(timeout=5)


def clean_environment(extra=None):
    """The test runner's environment without VEILGATE_ settings, with colour
    off so that log lines can be matched, plus extra."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("VEILGATE_")}
    env["NO_COLOR"] = "true"
    env.update(extra or {})
    return env


class VeilgateProcess:
    """One running veilgate. Standard error is collected line by line in the
    background; wait_for_line() blocks until a matching line arrives."""

    def __init__(self, binary, args, env, cwd):
        self.args = [str(binary)] + [str(a) for a in args]
        self._lines = []
        self._stdout = []
        self._cond = threading.Condition()
        self._closed = False
        self.proc = subprocess.Popen(self.args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, env=env, cwd=cwd)
        self._readers = [
            threading.Thread(target=self._read, args=(self.proc.stderr, self._lines, True), daemon=True),
            threading.Thread(target=self._read, args=(self.proc.stdout, self._stdout, False), daemon=True),
        ]
        for t in self._readers:
            t.start()

    def _read(self, stream, sink, is_stderr):
        for raw in iter(stream.readline, b""):
            with self._cond:
                sink.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            if is_stderr:
                self._closed = True
            self._cond.notify_all()

    @property
    def pid(self):
        return self.proc.pid

    def lines(self):
        """Standard error so far, one entry per line."""
        with self._cond:
            return list(self._lines)

    def stdout(self):
        with self._cond:
            return list(self._stdout)

    def stderr_text(self):
        return "\n".join(self.lines())

    def messages(self):
        """The parsed log lines so far (see parse_log_line)."""
        return [p for p in (parse_log_line(l) for l in self.lines()) if p]

    def wait_for_line(self, pattern, timeout=10.0, start=0):
        """Returns the first stderr line at index >= start that contains
        pattern (a text) or matches it (a compiled regex)."""
        match = pattern.search if hasattr(pattern, "search") else (lambda l: pattern in l)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self._lines[start:]:
                    if match(line):
                        return line
                remaining = deadline - time.monotonic()
                if remaining <= 0 or (self._closed and self.proc.poll() is not None):
                    break
                self._cond.wait(min(remaining, 0.2))
        raise AssertionError(f"no line matching {pattern!r} within {timeout}s; stderr:\n{self.stderr_text()}")

    def wait_signal_handlers(self, signals=(signal.SIGINT, signal.SIGTERM), timeout=10.0):
        """Waits until the process catches the given signals (it has
        subscribed to them), read from /proc/<pid>/status."""
        want = 0
        for s in signals:
            want |= 1 << (int(s) - 1)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"veilgate exited with {self.proc.returncode}:\n{self.stderr_text()}")
            try:
                status = pathlib.Path(f"/proc/{self.pid}/status").read_text()
            except OSError:
                status = ""
            m = re.search(r"^SigCgt:\s*([0-9a-f]+)$", status, re.M)
            if m and int(m.group(1), 16) & want == want:
                return
            time.sleep(0.02)
        raise AssertionError(f"signal handlers not installed within {timeout}s:\n{self.stderr_text()}")

    def send_signal(self, sig):
        self.proc.send_signal(sig)

    def wait(self, timeout=15.0):
        """Waits for the exit, returns the status and lets the readers finish."""
        rc = self.proc.wait(timeout=timeout)
        for t in self._readers:
            t.join(timeout=5)
        return rc

    def stop(self, timeout=15.0):
        """SIGTERM, then SIGKILL if the process has not ended in time."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        for t in self._readers:
            t.join(timeout=5)
        return self.proc.returncode


@pytest.fixture(scope="session")
def veilgate_bin():
    path = pathlib.Path(os.environ.get("VEILGATE_BIN", REPO / "build" / "release" / "veilgate"))
    if not path.is_absolute():
        path = REPO / path
    if not os.access(path, os.X_OK):
        pytest.fail(f"veilgate binary not found at {path}; build it or set VEILGATE_BIN")
    return path


@pytest.fixture
def run_veilgate(veilgate_bin, tmp_path):
    """Runs veilgate with args to completion: a CompletedProcess with bytes."""
    def run(*args, env=None, timeout=30):
        return subprocess.run([str(veilgate_bin)] + [str(a) for a in args], capture_output=True,
                              env=clean_environment(env), cwd=tmp_path, timeout=timeout,
                              stdin=subprocess.DEVNULL)
    return run


@pytest.fixture
def veilgate(veilgate_bin, tmp_path):
    """Factory for running services. config: a dict or YAML text written to
    a file and passed with --config (None: no --config). Processes still
    running at the end of the test are stopped."""
    started = []

    def start(config=None, args=(), env=None):
        argv = list(args)
        if config is not None:
            argv = ["--config", write_config(tmp_path, config, f"veilgate-{len(started)}.yaml")] + argv
        p = VeilgateProcess(veilgate_bin, argv, clean_environment(env), tmp_path)
        started.append(p)
        return p

    yield start
    for p in started:
        p.stop()
