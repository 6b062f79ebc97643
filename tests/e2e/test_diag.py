"""Diagnostics: the profiling modes of --prof, the diagnostic endpoint on
bind_pprof (fetched with curl, profiles decoded here) and the leak check."""

import glob
import gzip
import os
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import base_config, free_port, wait_for_port


# ---- a short protobuf reader for pprof profiles ------------------------------

def _varint(data, i):
    value = shift = 0
    while True:
        b = data[i]
        i += 1
        value |= (b & 0x7F) << shift
        if not b & 0x80:
            return value, i
        shift += 7


def read_message(data):
    """[(field number, int or bytes)] of one protobuf message."""
    fields, i = [], 0
    while i < len(data):
        tag, i = _varint(data, i)
        wire = tag & 7
        if wire == 0:
            value, i = _varint(data, i)
        elif wire == 2:
            n, i = _varint(data, i)
            value = data[i:i + n]
            assert len(value) == n, "length runs past the end"
            i += n
        else:
            raise AssertionError(f"unexpected wire type {wire}")
        fields.append((tag >> 3, value))
    return fields


def decode_profile(body):
    """The string table and the sample and location counts of a gzip pprof body."""
    assert body[:2] == b"\x1f\x8b", "not gzip"
    fields = read_message(gzip.decompress(body))
    strings = [v.decode() for n, v in fields if n == 6]
    assert strings and strings[0] == ""
    sample_types = [read_message(v) for n, v in fields if n == 1]
    return {
        "strings": strings,
        "sample_types": [strings[dict(t)[1]] for t in sample_types],
        "samples": sum(1 for n, _ in fields if n == 2),
        "locations": sum(1 for n, _ in fields if n == 4),
    }


# ---- helpers -----------------------------------------------------------------

def curl(url, *extra, timeout=30):
    """(status, body bytes) of one request made with curl."""
    r = subprocess.run(["curl", "-sS", "--max-time", str(timeout), "-o", "-", "-w", "\n%{http_code}", *extra, url],
                       capture_output=True, timeout=timeout + 5)
    body, _, status = r.stdout.rpartition(b"\n")
    return int(status or 0), body


@pytest.fixture
def pprof(veilgate):
    """A running service with the diagnostic endpoint; yields (process, base URL)."""
    port = free_port()
    p = veilgate(base_config(bind_pprof=f"127.0.0.1:{port}"))
    p.wait_for_line("starting pprof server")
    wait_for_port(port)
    yield p, f"http://127.0.0.1:{port}/debug/pprof/"


def test_endpoint_start_message_and_index(pprof):
    p, base = pprof
    line = p.wait_for_line("starting pprof server")
    port = base.split(":")[2].split("/")[0]
    assert f"starting pprof server. task leaks: http://127.0.0.1:{port}/debug/pprof/taskleak?debug=1" in line
    assert f"address=127.0.0.1:{port}" in line
    assert "which is not loopback" not in p.stderr_text()
    status, body = curl(base)
    assert status == 200
    for name in ["task", "taskleak", "threadcreate", "cmdline", "profile", "symbol", "trace"]:
        assert name.encode() in body


def test_named_profiles_in_both_forms(pprof):
    _, base = pprof
    status, body = curl(base + "task")
    assert status == 200
    task = decode_profile(body)
    assert task["sample_types"] == ["tasks"]
    assert task["samples"] >= 1
    # Every task the spawn helper started: the endpoint's accept loop and the
    # connection asking, among the service's own.
    assert "pprof server" in task["strings"] and "pprof connection" in task["strings"]

    status, text = curl(base + "task?debug=1")
    assert status == 200
    assert re.search(rb"^task profile: total \d+$", text, re.M), text
    assert re.search(rb"^1 @ pprof connection\n#\tstarted in veilgate::diag::ServePprof at \S*src/diag/endpoint\.cc:\d+$",
                     text, re.M), text
    assert re.search(rb"^#\toldest started \d+s ago$", text, re.M), text

    status, body = curl(base + "threadcreate")
    assert status == 200
    threads = decode_profile(body)
    assert threads["samples"] >= 1 and threads["locations"] >= 1
    status, text = curl(base + "threadcreate?debug=1")
    assert status == 200 and b"threadcreate profile: total" in text


@pytest.mark.parametrize("path, status, message", [
    ("goroutine", 404, b"unknown profile: goroutine"),
    ("taskleak", 501, b'profile "taskleak" is unavailable in this build'),
    ("taskleak?debug=1", 501, b'profile "taskleak" is unavailable in this build'),
    ("task?debug=x", 400, b"debug must be a non-negative integer"),
    ("profile", 400, b"seconds is required"),
    ("profile?seconds=0", 400, b"seconds must be between 1 and 300, got 0"),
    ("profile?seconds=-3", 400, b"seconds must be between 1 and 300, got -3"),
    ("profile?seconds=100000", 400, b"seconds must be between 1 and 300, got 100000"),
    ("profile?seconds=99999999999999999999", 400, b"seconds must be a whole number"),
    ("profile?seconds=abc", 400, b"seconds must be a whole number"),
    ("trace", 400, b"seconds is required"),
    ("trace?seconds=1", 501, b"trace profile is unavailable in this build"),
])
def test_bad_requests_get_clear_answers(pprof, path, status, message):
    _, base = pprof
    got, body = curl(base + path)
    assert got == status, body
    assert message in body


def test_cmdline_and_symbol(pprof):
    p, base = pprof
    status, body = curl(base + "cmdline")
    assert status == 200
    assert body.split(b"\0")[1] == b"--config"
    status, body = curl(base + "symbol")
    assert (status, body) == (200, b"num_symbols: 1\n")
    # An address from the task profile's own mapping is named.
    status, text = curl(base + "threadcreate?debug=1")
    pcs = re.findall(rb"#\t(0x[0-9a-f]+)\t\S", text)
    assert pcs, text
    status, body = curl(base + "symbol", "--data-binary", b"+".join(pcs[:3]).decode())
    assert status == 200
    assert body.startswith(pcs[0] + b" "), body


def test_cpu_profile_one_at_a_time_and_a_client_that_leaves(pprof):
    _, base = pprof
    # Two requests at once: one records, the other is told the profiler is busy.
    results = {}
    threads = [threading.Thread(target=lambda k=k: results.update({k: curl(base + "profile?seconds=3")}))
               for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=20)
    answers = sorted(results.values(), key=lambda r: r[0])
    assert [status for status, _ in answers] == [200, 409], answers
    assert b"busy" in answers[1][1]
    assert decode_profile(answers[0][1])["sample_types"] == ["samples", "cpu"]

    # A client that disconnects mid-profile frees the profiler at once.
    with socket.create_connection(("127.0.0.1", int(base.split(":")[2].split("/")[0]))) as s:
        s.sendall(b"GET /debug/pprof/profile?seconds=30 HTTP/1.1\r\nHost: x\r\n\r\n")
        # Until that profile has started: another one is then refused as busy.
        deadline = time.monotonic() + 10
        while curl(base + "profile?seconds=1&debug=1")[0] != 409 and time.monotonic() < deadline:
            time.sleep(0.05)
    started = time.monotonic()
    while True:
        status, body = curl(base + "profile?seconds=1&debug=1")
        if status != 409 or time.monotonic() - started > 5:
            break
        time.sleep(0.1)
    assert status == 200, body
    assert b"total samples:" in body


def test_header_time_limit_closes_a_slow_client(pprof):
    _, base = pprof
    port = int(base.split(":")[2].split("/")[0])
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(b"GET /debug/pprof/ HTTP/1.1\r\n")
        s.settimeout(10)
        started = time.monotonic()
        assert s.recv(100) == b""
        assert 4 <= time.monotonic() - started <= 8


def test_not_loopback_warning(veilgate):
    # An IPv4-mapped loopback address stays on loopback but does not pass the
    # loopback rule.
    port = free_port()
    address = f"[::ffff:127.0.0.1]:{port}"
    p = veilgate(base_config(bind_pprof=address))
    line = p.wait_for_line(f"> pprof is bound to {address}, which is not loopback. it exposes stack traces and "
                           "lets anyone who can reach it trigger expensive profiles")
    assert " WRN " in line


def test_endpoint_that_cannot_bind_is_logged_and_service_goes_on(veilgate):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        p = veilgate(base_config(bind_pprof=f"127.0.0.1:{port}"))
        p.wait_for_line(re.compile(rf" ERR \S* ?> listen tcp 127\.0\.0\.1:{port}: bind: address already in use$"))
        p.wait_signal_handlers()
        p.send_signal(signal.SIGTERM)
        assert p.wait() == 0


# ---- the leak check ----------------------------------------------------------

def test_leak_check_reports_unavailable_detector(veilgate):
    metrics_port = free_port()
    p = veilgate(base_config(task_leak_interval="1s", bind_prometheus=f"127.0.0.1:{metrics_port}"))
    warn = p.wait_for_line("task leak detection was requested")
    assert " WRN " in warn
    enabled = p.wait_for_line("task leak detection enabled, checking every 1s")
    started = time.monotonic()
    failed = p.wait_for_line("task leak check failed, stopping the watcher", timeout=5)
    assert " ERR " in failed and 'error="profile \\"taskleak\\" is unavailable in this build' in failed
    assert time.monotonic() - started >= 0.5  # one interval after start-up, not at once
    assert p.lines().index(warn) < p.lines().index(enabled)
    wait_for_port(metrics_port)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        status, body = curl(f"http://127.0.0.1:{metrics_port}/metrics")
        if b"tasks_leaked" in body:
            break
        time.sleep(0.2)
    assert re.search(rb"^veilgate_\S*tasks_leaked 0$", body, re.M), body


def test_no_leak_interval_no_gauge(veilgate):
    metrics_port = free_port()
    p = veilgate(base_config(bind_prometheus=f"127.0.0.1:{metrics_port}"))
    p.wait_for_line("HTTPS listeners")
    wait_for_port(metrics_port)
    # The bridge copies once a second: the counters show once it has run.
    deadline = time.monotonic() + 10
    while True:
        status, body = curl(f"http://127.0.0.1:{metrics_port}/metrics")
        if b"dns_requests_received" in body or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    assert status == 200 and b"dns_requests_received" in body
    assert b"tasks_leaked" not in body
    assert "task leak" not in p.stderr_text()


# ---- --prof -----------------------------------------------------------------

def test_unknown_profile_type(veilgate):
    p = veilgate(base_config(), args=["--prof", "bogus"])
    assert " ERR > unknown profile type: bogus" in p.wait_for_line("unknown profile type")
    p.wait_for_line("HTTPS listeners")


def cpu_seconds(pid):
    """User plus system time the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.mark.parametrize("mode", ["cpu", "clock"])
def test_interrupt_completes_the_processor_profile(veilgate, veilgate_bin, tmp_path, mode):
    p = veilgate(base_config(), args=["--prof", mode], env={"TMPDIR": str(tmp_path)})
    enabled = p.wait_for_line(f"profile: {mode} profiling enabled, ")
    assert " ??? " in enabled
    path = enabled.split(f"profile: {mode} profiling enabled, ")[1].strip()
    p.wait_signal_handlers()
    # Work for the sampler: DNS questions to the service, bounded in count and time.
    dns = p.wait_for_line("started udp dns on ")
    dns_port = int(dns.split("started udp dns on ")[1].split()[0].rsplit(":", 1)[1])
    # The processor sampler ticks on the service's own CPU time, so the load
    # goes on until the service has spent enough of it for samples, however
    # slowly a busy machine runs it.
    query = bytes.fromhex("abcd01000001000000000000") + b"\x04shop\x07example\x00\x00\x01\x00\x01"
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        deadline = time.monotonic() + 30
        for _ in range(2000):
            for _ in range(200):
                s.sendto(query, ("127.0.0.1", dns_port))
            if cpu_seconds(p.proc.pid) >= 0.3 or time.monotonic() > deadline:
                break
    p.send_signal(signal.SIGINT)
    assert p.wait() == 0
    caught = p.wait_for_line("profile: caught interrupt, stopping profiles")
    assert " ??? " in caught
    assert os.path.getsize(path) > 0
    r = subprocess.run(["google-pprof", "--text", str(veilgate_bin), path], capture_output=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert b"Total:" in r.stdout, r.stdout


def test_task_profile_written_at_shutdown(veilgate, tmp_path):
    p = veilgate(base_config(), args=["--prof", "task"], env={"TMPDIR": str(tmp_path)})
    enabled = p.wait_for_line("profile: task profiling enabled, ")
    path = enabled.split("profile: task profiling enabled, ")[1].strip()
    p.wait_signal_handlers()
    p.send_signal(signal.SIGTERM)
    assert p.wait() == 0
    p.wait_for_line("profile: task profiling disabled")
    with open(path, "rb") as f:
        profile = decode_profile(f.read())
    assert profile["sample_types"] == ["tasks"]


def test_taskleak_stopper_reports_unavailable(veilgate, tmp_path):
    p = veilgate(base_config(), args=["--prof", "taskleak"], env={"TMPDIR": str(tmp_path)})
    p.wait_for_line("task leak detection was requested")
    p.wait_signal_handlers()
    p.send_signal(signal.SIGTERM)
    assert p.wait() == 0
    line = p.wait_for_line("failed to write task leak profile")
    assert " ERR " in line and 'profile \\"taskleak\\" is unavailable' in line
    assert glob.glob(str(tmp_path / "veilgate-taskleak-*.pprof")) == []


@pytest.mark.parametrize("mode", ["block", "mutex", "trace"])
def test_modes_without_a_source_say_so(veilgate, mode):
    p = veilgate(base_config(), args=["--prof", mode])
    line = p.wait_for_line(f"profile: {mode} profiling is unavailable in this build")
    assert " WRN " in line
    p.wait_for_line("HTTPS listeners")


def test_heap_profile_with_and_without_sampling(veilgate):
    """The program runs on glibc's allocator and loads tcmalloc only when
    sampling is switched on at start: its sampled heap is then served, and
    refused plainly when it is off."""
    for env, want in [({"TCMALLOC_SAMPLE_PARAMETER": "4096"}, 200), ({}, 501)]:
        port = free_port()
        p = veilgate(base_config(bind_pprof=f"127.0.0.1:{port}"), env=env)
        p.wait_for_line("starting pprof server")
        wait_for_port(port)
        with open(f"/proc/{p.pid}/maps") as maps:
            assert ("libtcmalloc" in maps.read()) == (want == 200)
        status, body = curl(f"http://127.0.0.1:{port}/debug/pprof/heap")
        assert status == want, body
        if want == 200:
            heap = decode_profile(body)
            assert heap["sample_types"] == ["inuse_objects", "inuse_space"]
            assert heap["samples"] >= 1
            status, text = curl(f"http://127.0.0.1:{port}/debug/pprof/heap?debug=1")
            assert status == 200 and text.startswith(b"heap profile:")
        else:
            assert b"allocation sampling is off" in body
        p.stop()


def test_mem_profile_written_at_shutdown(veilgate, veilgate_bin, tmp_path):
    p = veilgate(base_config(), args=["--prof", "mem"], env={"TMPDIR": str(tmp_path)})
    enabled = p.wait_for_line("profile: mem profiling enabled, ")
    pattern = enabled.split("profile: mem profiling enabled, ")[1].strip()
    p.wait_signal_handlers()
    p.send_signal(signal.SIGTERM)
    assert p.wait() == 0
    p.wait_for_line("profile: mem profiling disabled")
    files = glob.glob(pattern)
    assert files, pattern
    with open(files[-1], "rb") as f:
        assert f.read().startswith(b"heap profile:")
    r = subprocess.run(["google-pprof", "--text", str(veilgate_bin), files[-1]], capture_output=True, timeout=120)
    assert r.returncode == 0, r.stderr
