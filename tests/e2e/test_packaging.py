"""Running veilgate as a real service: the Debian package (unpacked with
dpkg-deb -x and its binary run), lintian, the manual page, the systemd unit,
readiness notification to the service manager, and every example
configuration started on loopback ports.

The package is made by cpack from the release build that holds VEILGATE_BIN
(the same as `make package`), into this test session's own folder."""

import gzip
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
import uuid

import pytest
import yaml

from conftest import REPO, VeilgateProcess, clean_environment, free_port, free_ports, stop_process, wait_for_port
from test_https import FakeDNS, answer

EXAMPLES = REPO / "examples"
UNIT = REPO / "packaging" / "veilgate.service"
MANUAL = REPO / "man" / "veilgate.8"
DEFAULT_DOCUMENT = REPO / "src" / "conf" / "default_config.yaml"


# ---- the package -------------------------------------------------------------------

@pytest.fixture(scope="session")
def deb(veilgate_bin, tmp_path_factory):
    """Path of the .deb built by cpack from the build folder of veilgate_bin."""
    build = pathlib.Path(veilgate_bin).parent
    if not (build / "CPackConfig.cmake").exists():
        pytest.skip(f"{build} is not a cmake build folder with packaging")
    out = tmp_path_factory.mktemp("deb")
    built = subprocess.run(["cmake", "--build", str(build), "--target", "veilgate", "vg_package_docs"],
                           capture_output=True, text=True, timeout=1800)
    assert built.returncode == 0, built.stdout + built.stderr
    r = subprocess.run(["cpack", "-G", "DEB", "-B", str(out)], cwd=build, capture_output=True, text=True,
                       timeout=900)
    assert r.returncode == 0, r.stdout + r.stderr
    debs = list(out.glob("veilgate_*.deb"))
    assert len(debs) == 1, r.stdout
    return debs[0]


@pytest.fixture(scope="session")
def unpacked(deb, tmp_path_factory):
    """The package's files (dpkg-deb -x) and control files (dpkg-deb -e)."""
    root = tmp_path_factory.mktemp("root")
    subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True, timeout=60)
    subprocess.run(["dpkg-deb", "-e", str(deb), str(root / "DEBIAN")], check=True, timeout=60)
    return root


def control_field(deb, field):
    return subprocess.run(["dpkg-deb", "-f", str(deb), field], capture_output=True, text=True,
                          check=True, timeout=30).stdout.strip()


def test_package_installs_the_service_its_unit_config_manual_and_examples(deb, unpacked):
    for path in ["usr/sbin/veilgate", "usr/lib/systemd/system/veilgate.service", "etc/veilgate/config.yaml",
                 "usr/share/man/man8/veilgate.8.gz", "usr/share/doc/veilgate/copyright",
                 "usr/share/doc/veilgate/changelog.gz", "usr/share/lintian/overrides/veilgate"] + \
            [f"usr/share/doc/veilgate/examples/{p.name}" for p in EXAMPLES.iterdir()]:
        assert (unpacked / path).is_file(), path
    # The configuration is the default document, kept across upgrades.
    assert (unpacked / "etc/veilgate/config.yaml").read_bytes() == DEFAULT_DOCUMENT.read_bytes()
    assert (unpacked / "DEBIAN/conffiles").read_text().split() == ["/etc/veilgate/config.yaml"]
    assert (unpacked / "usr/lib/systemd/system/veilgate.service").read_bytes() == UNIT.read_bytes()
    assert gzip.decompress((unpacked / "usr/share/man/man8/veilgate.8.gz").read_bytes()) == MANUAL.read_bytes()
    # Shared libraries found by dpkg-shlibdeps, systemd's among them.
    depends = control_field(deb, "Depends")
    for library in ["libc6", "libsystemd0", "libssl3"]:
        assert library in depends, depends
    assert re.fullmatch(r"[0-9][A-Za-z0-9.+~]*", control_field(deb, "Version"))


def git(*args):
    r = subprocess.run(["git", *args], cwd=REPO, capture_output=True, text=True, timeout=30)
    return r.stdout.strip() if r.returncode == 0 else None


def test_packaged_binary_reports_the_build_from_git_and_the_defaults(unpacked):
    binary = unpacked / "usr/sbin/veilgate"
    version = subprocess.run([str(binary), "--version"], capture_output=True, text=True, timeout=30,
                             env=clean_environment())
    assert version.returncode == 0
    m = re.fullmatch(r"veilgate version (\S+), commit (\S+)\n", version.stdout)
    assert m, version.stdout
    head = git("rev-parse", "--short", "HEAD")
    if head:
        # Built from a checkout: the commit and `git describe` of that
        # checkout, not the placeholders.
        assert m.group(2) == head
        assert head in m.group(1) or re.match(r"v?\d", m.group(1)), m.group(1)
    defaults = subprocess.run([str(binary), "--defaultconfig"], capture_output=True, timeout=30,
                              env=clean_environment())
    assert defaults.returncode == 0
    assert defaults.stdout == (unpacked / "etc/veilgate/config.yaml").read_bytes()


def kdig(port, name, *extra, qtype="A", timeout=15):
    r = subprocess.run(["kdig", "@127.0.0.1", "-p", str(port), name, qtype, "+short", "+timeout=2",
                        "+retry=2", *extra], capture_output=True, text=True, timeout=timeout)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout.split()


def test_packaged_binary_serves_its_home_example_on_loopback(unpacked, tmp_path):
    examples = unpacked / "usr/share/doc/veilgate/examples"
    dns = dns_port()
    env = loopback_environment(dns, free_ports(3), upstream=f"udp://127.0.0.1:{free_port('udp')}")
    env.update(VEILGATE_ACL__CIDR__PATH=str(examples / "home-networks.csv"),
               VEILGATE_ACL__DOMAIN__PATH=str(examples / "routed-domains.csv"))
    p = VeilgateProcess(unpacked / "usr/sbin/veilgate", ["--config", examples / "home-resolver.yaml"],
                        clean_environment(env), tmp_path)
    try:
        p.wait_for_line("loaded with")
        wait_for_port(dns, kind="udp")
        assert kdig(dns, "example.com") == ["127.0.0.1"]
    finally:
        p.stop()


def test_lintian_finds_no_errors(deb):
    if not shutil.which("lintian"):
        pytest.skip("lintian is not installed")
    r = subprocess.run(["lintian", "--fail-on", "error,warning", str(deb)], capture_output=True, text=True,
                       timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr


# ---- the manual page ------------------------------------------------------------

def default_keys():
    """Every key path of the embedded default document with its default."""
    def walk(node, prefix):
        for key, value in node.items():
            path = f"{prefix}{key}"
            if isinstance(value, dict) and path != "acl.override.rules":
                yield from walk(value, path + ".")
            else:
                yield path, value
    return list(walk(yaml.safe_load(DEFAULT_DOCUMENT.read_text()), ""))


def test_manual_page_is_clean_and_names_every_option_and_key():
    if shutil.which("mandoc"):
        lint = subprocess.run(["mandoc", "-T", "lint", "-W", "warning", str(MANUAL)], capture_output=True,
                              text=True, timeout=60)
    else:
        lint = subprocess.run(["groff", "-ww", "-man", "-z", str(MANUAL)], capture_output=True, text=True,
                              timeout=60)
    assert lint.returncode == 0 and lint.stdout + lint.stderr == "", lint.stdout + lint.stderr

    text = subprocess.run(["groff", "-man", "-Tutf8", "-P", "-cbou", str(MANUAL)], capture_output=True,
                          text=True, timeout=60, check=True).stdout
    text = text.replace("\u2010", "-").replace("\u2212", "-")
    for option in ["--config", "-c", "--defaultconfig", "--prof", "--version", "-v", "--help", "-h"]:
        assert option in text, option
    for key, default in default_keys():
        assert key.split(".")[-1] in text, key
        if isinstance(default, dict):
            assert all(name in text for name in default), key
        elif default is not None:
            assert (str(default).lower() if isinstance(default, bool) else str(default)) in text, key
    for word in ["VEILGATE_", "NO_COLOR", "TMPDIR", "SIGTERM", "SIGINT", "EXIT STATUS", "FILES", "EXAMPLES"]:
        assert word in text, word


# ---- the systemd unit -----------------------------------------------------------------

def test_unit_file_verifies(unpacked, tmp_path):
    if not shutil.which("systemd-analyze"):
        pytest.skip("systemd is not installed")
    # The unit names the installed paths; point it at the unpacked binary and
    # manual page instead.
    unit = tmp_path / "veilgate.service"
    unit.write_text(UNIT.read_text().replace("/usr/sbin/veilgate", str(unpacked / "usr/sbin/veilgate")))
    env = clean_environment({"MANPATH": str(unpacked / "usr/share/man")})
    r = subprocess.run(["systemd-analyze", "verify", "--man=yes", str(unit)], capture_output=True, text=True,
                       timeout=120, env=env)
    problems = [l for l in (r.stdout + r.stderr).splitlines() if l.strip()]
    assert r.returncode == 0 and problems == [], "\n".join(problems)

    settings = UNIT.read_text()
    for line in ["Type=notify", "AmbientCapabilities=CAP_NET_BIND_SERVICE", "DynamicUser=yes",
                 "ProtectSystem=strict", "PrivateTmp=yes", "NoNewPrivileges=yes", "StateDirectory=veilgate",
                 "SystemCallFilter=@system-service"]:
        assert line in settings.splitlines(), line
    assert re.search(r"^LimitNOFILE=\d{6,}$", settings, re.M)


# ---- readiness ------------------------------------------------------------------------------

class NotifySocket:
    """The service manager's side of sd_notify: an abstract unix datagram
    socket whose messages are collected."""

    def __init__(self):
        self.name = f"@veilgate-test-{uuid.uuid4().hex}"
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("\0" + self.name[1:])

    def receive(self, process, timeout):
        """The next message of `process` (a VeilgateProcess) as a dict; fails
        early when the process ends without sending one."""
        self.sock.settimeout(0.2)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                data = self.sock.recv(4096).decode()
                return dict(line.split("=", 1) for line in data.splitlines() if "=" in line)
            except socket.timeout:
                if process.proc.poll() is not None:
                    break
        raise AssertionError(f"no notification from veilgate (exit {process.proc.poll()}):\n"
                             f"{process.stderr_text()}")

    def close(self):
        self.sock.close()


@pytest.fixture
def notify():
    n = NotifySocket()
    yield n
    n.close()


def dns_port():
    """A port free for both UDP and TCP on 127.0.0.1 (DNS listens on both)."""
    for _ in range(50):
        port = free_port("udp")
        try:
            with socket.socket() as s:
                s.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
    raise AssertionError("no port free for both UDP and TCP")


def loopback_environment(dns_port, tcp_ports, upstream):
    """Environment settings that move an example's listeners onto loopback
    ports and keep the service away from outside addresses."""
    http, https, metrics = tcp_ports
    return {
        "VEILGATE_GENERAL__UPSTREAM_DNS": upstream,
        "VEILGATE_GENERAL__BIND_DNS_OVER_UDP": f"127.0.0.1:{dns_port}",
        "VEILGATE_GENERAL__BIND_DNS_OVER_TCP": f"127.0.0.1:{dns_port}",
        "VEILGATE_GENERAL__BIND_HTTP": f"127.0.0.1:{http}",
        "VEILGATE_GENERAL__BIND_HTTPS": f"127.0.0.1:{https}",
        "VEILGATE_GENERAL__BIND_PROMETHEUS": f"127.0.0.1:{metrics}",
        "VEILGATE_GENERAL__PUBLIC_IPV4": "127.0.0.1",
        "VEILGATE_GENERAL__PREFERRED_VERSION": "ipv4only",
        "VEILGATE_GENERAL__LOG_LEVEL": "info",
    }


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def test_ready_is_notified_once_every_listener_accepts_and_stopping_on_sigterm(veilgate, notify, tmp_path):
    dns = dns_port()
    dot, http, https, metrics = free_ports(4)
    fake = FakeDNS(names={"shop.example.test"}, address="127.0.0.2")
    try:
        env = loopback_environment(dns, (http, https, metrics), f"udp://127.0.0.2:{fake.port}")
        env.update(NOTIFY_SOCKET=notify.name, TMPDIR=str(tmp_path),
                   VEILGATE_GENERAL__BIND_DNS_OVER_TLS=f"127.0.0.1:{dot}")
        p = veilgate(args=[], env=env)
        message = notify.receive(p, timeout=30)
        assert message.get("READY") == "1", message
        assert message.get("STATUS") == "serving", message
        # Ready means ready: every TCP listener accepts and DNS answers at once.
        for port in (dns, dot, http, https, metrics):
            assert accepts(port), port
        assert kdig(dns, "shop.example.test", "+notcp") == ["127.0.0.1"]
        assert kdig(dot, "shop.example.test", "+tls") == ["127.0.0.1"]

        p.wait_signal_handlers()
        p.send_signal(signal.SIGTERM)
        assert notify.receive(p, timeout=15).get("STOPPING") == "1"
        assert p.wait() == 0
    finally:
        fake.close()


# ---- the examples ----------------------------------------------------------------------------

def example_names():
    return sorted(p.name for p in EXAMPLES.glob("*.yaml"))


def test_every_example_is_tested():
    assert example_names() == ["home-resolver.yaml", "public-dns.yaml", "socks5-egress.yaml"]


def start_example(veilgate, notify, name, extra_env, upstream):
    dns = dns_port()
    ports = free_ports(3)
    env = loopback_environment(dns, ports, upstream)
    env.update(extra_env, NOTIFY_SOCKET=notify.name)
    p = veilgate(args=["--config", EXAMPLES / name], env=env)
    ready = notify.receive(p, timeout=30)
    assert ready.get("READY") == "1", p.stderr_text()
    return p, dns, ports


@pytest.fixture
def origin_dns():
    """The upstream resolver of the examples: shop.example.test is 127.0.0.2."""
    fake = FakeDNS(names={"shop.example.test"}, address="127.0.0.2")
    yield fake
    fake.close()


def test_home_resolver_routes_listed_names_and_passes_the_others(veilgate, notify, origin_dns):
    _, dns, _ = start_example(veilgate, notify, "home-resolver.yaml", {
        "VEILGATE_ACL__CIDR__PATH": str(EXAMPLES / "home-networks.csv"),
        "VEILGATE_ACL__DOMAIN__PATH": str(EXAMPLES / "routed-domains.csv"),
    }, f"udp://127.0.0.2:{origin_dns.port}")
    # Listed: answered with the service's own address, over UDP and TCP.
    assert kdig(dns, "example.com") == ["127.0.0.1"]
    assert kdig(dns, "www.example.com", "+tcp") == ["127.0.0.1"]
    # Not listed: the upstream's real answer.
    assert kdig(dns, "shop.example.test") == ["127.0.0.2"]
    assert "shop.example.test" in origin_dns.queries


def test_public_front_end_serves_dns_over_tls_quic_and_https(veilgate, notify, origin_dns, tmp_path):
    dot, quic = free_port(), free_port("udp")
    p, dns, (_, https, _) = start_example(veilgate, notify, "public-dns.yaml", {
        "VEILGATE_GENERAL__BIND_DNS_OVER_TLS": f"127.0.0.1:{dot}",
        "VEILGATE_GENERAL__BIND_DNS_OVER_QUIC": f"127.0.0.1:{quic}",
        # No certificate on the test machine: generated ones in TMPDIR.
        "VEILGATE_GENERAL__TLS_CERT": "",
        "VEILGATE_GENERAL__TLS_KEY": "",
        "VEILGATE_ACL__OVERRIDE__TLS_CERT": "",
        "VEILGATE_ACL__OVERRIDE__TLS_KEY": "",
        # A list cannot be set from the environment: this empties it.
        "VEILGATE_GENERAL__BIND_HTTPS_ADDITIONAL": "none",
        "TMPDIR": str(tmp_path),
    }, f"udp://127.0.0.2:{origin_dns.port}")
    # The override list is the only list and routes only its own names: every
    # other name gets the upstream's real answer, over each transport.
    assert kdig(dns, "shop.example.test") == ["127.0.0.2"]
    assert kdig(dot, "shop.example.test", "+tls") == ["127.0.0.2"]
    assert list(tmp_path.glob("*.crt")), "no generated certificate"
    # DNS over QUIC: the port is bound; DNS over HTTPS through the HTTPS relay
    # on the DoH server name.
    wait_for_port(quic, kind="udp")
    assert kdig(https, "shop.example.test", "+https=/dns-query", "+tls-sni=dns.example.net") == ["127.0.0.2"], \
        p.stderr_text()


def test_socks5_egress_sends_upstream_dns_through_the_proxy(veilgate, notify, origin_dns, tmp_path):
    if not shutil.which("danted"):
        pytest.skip("danted is not installed")
    tcp_dns = TCPFakeDNS(origin_dns)
    socks = free_port()
    conf = tmp_path / "danted.conf"
    conf.write_text(f"""logoutput: {tmp_path}/danted.log
internal: 127.0.0.1 port = {socks}
external: lo
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {{
  from: 127.0.0.0/8 to: 0.0.0.0/0
}}
socks pass {{
  from: 127.0.0.0/8 to: 0.0.0.0/0
  command: connect udpassociate
  log: connect
}}
""")
    danted = subprocess.Popen(["danted", "-f", str(conf), "-p", str(tmp_path / "danted.pid")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    try:
        wait_for_port(socks)
        _, dns, _ = start_example(veilgate, notify, "socks5-egress.yaml", {
            "VEILGATE_GENERAL__UPSTREAM_SOCKS5": f"socks5://127.0.0.1:{socks}",
            "VEILGATE_GENERAL__INTERFACE": "lo",
            "VEILGATE_ACL__DOMAIN__PATH": str(EXAMPLES / "routed-domains.csv"),
        }, f"tcp://127.0.0.2:{tcp_dns.port}")
        assert kdig(dns, "example.com") == ["127.0.0.1"]
        # Not listed: asked upstream over TCP, through the proxy.
        assert kdig(dns, "shop.example.test") == ["127.0.0.2"]
        # The proxy made the upstream connection.
        assert tcp_dns.peers
        wait_for_text(tmp_path / "danted.log", f"127.0.0.2.{tcp_dns.port}")
    finally:
        stop_process(danted)
        tcp_dns.close()


def wait_for_text(path, text, timeout=10.0):
    """Waits until the file at path holds text (a log written by another process)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if path.exists() and text in path.read_text(errors="replace"):
            return
        time.sleep(0.05)
    raise AssertionError(f"{text!r} not in {path} within {timeout}s")


class TCPFakeDNS:
    """DNS over TCP on 127.0.0.2 answering like `udp` (a FakeDNS), noting the
    address of each client."""

    def __init__(self, udp):
        self._answer = lambda q: answer(q, udp.names, udp.address)
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.2", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.peers = []
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop:
            try:
                conn, peer = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.peers.append(peer[0])
            with conn:
                conn.settimeout(5)
                try:
                    while True:
                        head = conn.recv(2)
                        if len(head) < 2:
                            break
                        size = int.from_bytes(head, "big")
                        query = b""
                        while len(query) < size:
                            chunk = conn.recv(size - len(query))
                            if not chunk:
                                break
                            query += chunk
                        reply = self._answer(query)
                        conn.sendall(len(reply).to_bytes(2, "big") + reply)
                except (OSError, IndexError):
                    pass

    def close(self):
        self._stop = True
        self._thread.join(timeout=2)
        self.sock.close()


# ---- the Kubernetes manifests -------------------------------------------------------------

def test_daemonset_publishes_every_port_the_configmap_binds():
    manifests = REPO / "deploy" / "kubernetes"
    configmap = yaml.safe_load((manifests / "configmap.yaml").read_text())
    general = yaml.safe_load(configmap["data"]["config.yaml"])["general"]
    daemonset = yaml.safe_load((manifests / "daemonset.yaml").read_text())
    pod = daemonset["spec"]["template"]
    container = pod["spec"]["containers"][0]
    published = {(p["containerPort"], p["protocol"]) for p in container["ports"]}

    bound = {(general[key], protocol) for key, protocol in [
        ("bind_dns_over_udp", "UDP"), ("bind_dns_over_tcp", "TCP"), ("bind_dns_over_tls", "TCP"),
        ("bind_dns_over_quic", "UDP"), ("bind_http", "TCP"), ("bind_https", "TCP"), ("bind_prometheus", "TCP")]}
    assert {(int(address.rsplit(":", 1)[1]), protocol) for address, protocol in bound} == published

    metrics = int(general["bind_prometheus"].rsplit(":", 1)[1])
    assert pod["metadata"]["annotations"]["prometheus.io/port"] == str(metrics)
    named = {p["name"]: p["containerPort"] for p in container["ports"]}
    assert named[container["readinessProbe"]["httpGet"]["port"]] == metrics
    for item in yaml.safe_load((manifests / "kustomization.yaml").read_text())["resources"]:
        assert (manifests / item).is_file(), item
