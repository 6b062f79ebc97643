"""The command line, the configuration layers as the binary sees them, the
start-up checks and the graceful shutdown."""

import datetime
import re
import signal

import pytest

from conftest import REPO, base_config, free_port, parse_log_line

VERSION_LINE = re.compile(rb"^veilgate version [^\n]+, commit [^\n]+\n\Z")
DEFAULT_DOCUMENT = (REPO / "src" / "conf" / "default_config.yaml").read_bytes()


@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_help_prints_usage_and_exits_zero(run_veilgate, flag):
    r = run_veilgate(flag, "--version", "--defaultconfig")
    assert r.returncode == 0
    out = r.stdout.decode()
    assert "Veilgate with Embedded DNS Server" in out
    for text in ["path to YAML configuration file", "write the default config yaml file to stdout",
                 "enable profiling. can be one of: [cpu, mem, block, mutex, trace, threadcreate, task, "
                 "taskleak, clock]", "show version info and exit", "help for veilgate",
                 "--config", "--defaultconfig", "--prof", "--version"]:
        assert text in out, text
    assert "veilgate version" not in out
    assert r.stderr == b""


@pytest.mark.parametrize("args", [
    ["--version"],
    ["-v"],
    ["--version=false"],
    ["--version", "--defaultconfig"],
    ["--defaultconfig", "--version"],
    ["--version", "positional", "arguments"],
    ["--version", "--config", "/nonexistent/veilgate.yaml"],
])
def test_version_wins_over_everything_but_help(run_veilgate, args):
    r = run_veilgate(*args)
    assert r.returncode == 0
    assert VERSION_LINE.match(r.stdout), r.stdout
    assert r.stderr == b""


@pytest.mark.parametrize("args", [["--defaultconfig"], ["--defaultconfig=false"], ["extra", "--defaultconfig"]])
def test_defaultconfig_prints_the_document_byte_for_byte(run_veilgate, args):
    r = run_veilgate(*args)
    assert r.returncode == 0
    assert r.stdout == DEFAULT_DOCUMENT
    assert r.stderr == b""


def test_printed_document_passed_back_starts_like_the_defaults(run_veilgate, veilgate, tmp_path):
    """The printed document is a valid --config file; with the listeners
    moved to loopback it passes validation and starts."""
    document = run_veilgate("--defaultconfig").stdout.decode()
    cfg = base_config()
    for key in ["bind_dns_over_udp", "bind_http", "bind_https", "public_ipv4", "preferred_version"]:
        pattern = re.compile(rf"^  {key}:.*$", re.M)
        assert pattern.search(document), key
        document = pattern.sub(f"  {key}: {cfg['general'][key]}", document, count=1)
    p = veilgate(config=document)
    p.wait_signal_handlers()
    assert p.stop() == 0
    assert "public IPv4 (manually provided): 127.0.0.1" in p.stderr_text()


@pytest.mark.parametrize("args,error", [
    (["--bogus"], "Error: The following argument was not expected: --bogus"),
    (["--config"], "Error: "),
    (["-x", "--version"], "Error: "),
])
def test_bad_command_line_reports_and_exits_zero(run_veilgate, args, error):
    r = run_veilgate(*args)
    assert r.returncode == 0
    assert r.stdout == b""
    err = r.stderr.decode()
    assert error in err
    assert "Usage:" in err or "usage" in err.lower()
    logged = [parse_log_line(l) for l in err.splitlines()]
    errors = [m for m in logged if m and m["level"] == "ERR"]
    assert len(errors) == 1, err
    assert errors[0]["rest"].startswith("failed to execute command: ")
    assert "starting veilgate" not in err


def test_unreadable_config_stops_before_the_start_message(run_veilgate, tmp_path):
    missing = tmp_path / "missing.yaml"
    r = run_veilgate("--config", f"{tmp_path}//./missing.yaml")
    assert r.returncode != 0
    err = r.stderr.decode()
    assert f"open {missing}: no such file or directory" in err
    assert "starting veilgate" not in err


def test_config_that_is_not_a_mapping_stops(run_veilgate, tmp_path):
    path = tmp_path / "list.yaml"
    path.write_text("- a\n- b\n")
    r = run_veilgate("--config", path)
    assert r.returncode != 0
    assert "the top level of the document is not a mapping" in r.stderr.decode()
    assert "starting veilgate" not in r.stderr.decode()


@pytest.mark.parametrize("overrides,env,message", [
    ({"bind_dns_over_tls": "127.0.0.1:8853", "tls_cert": "/nonexistent/dot.crt"}, {},
     "configuration validation failed: TLS certificate and key are required for DNS over TLS/QUIC"),
    ({"upstream_dns": None}, {}, "configuration validation failed: upstream DNS server is required"),
    ({}, {"VEILGATE_GENERAL__BIND_PPROF": "localhost"},
     "configuration validation failed: bind_pprof must be a host:port address: "
     "address localhost: missing port in address"),
    ({"task_leak_interval": "-5m"}, {}, "configuration validation failed: task_leak_interval must not be negative"),
    ({}, {"VEILGATE_GENERAL__BIND_HTTP": "", "VEILGATE_GENERAL__BIND_HTTPS": ""},
     "configuration validation failed: at least one HTTP or HTTPS binding is required"),
])
def test_validation_failure_is_fatal(veilgate, overrides, env, message):
    p = veilgate(config=base_config(**overrides), env=env)
    assert p.wait() == 1
    fatal = [m for m in p.messages() if m["level"] == "FTL"]
    assert [m["rest"] for m in fatal] == [message], p.stderr_text()
    assert "starting veilgate. version " in p.stderr_text()


def test_dns_over_tls_without_certificate_gets_a_generated_pair(veilgate, tmp_path):
    config = base_config(bind_dns_over_tls=f"127.0.0.1:{free_port()}")
    p = veilgate(config=config, env={"TMPDIR": str(tmp_path)})
    p.wait_for_line("certificate was not provided, generating a self signed cert in temp directory")
    p.wait_signal_handlers()
    assert p.stop() == 0
    crts = list(tmp_path.glob("*.crt"))
    keys = list(tmp_path.glob("*.key"))
    assert len(crts) == 1 and len(keys) == 1
    assert crts[0].stem == keys[0].stem and len(crts[0].stem) == 16
    assert oct(crts[0].stat().st_mode & 0o777) == "0o600"
    assert crts[0].read_text().count("BEGIN CERTIFICATE") == 2
    assert "configuration validation failed" not in p.stderr_text()


def test_environment_overrides_the_file(veilgate):
    p = veilgate(config=base_config(public_ipv4="127.0.0.1"),
                 env={"VEILGATE_GENERAL__PUBLIC_IPV4": "127.0.0.9", "veilgate_general__public_ipv4": "127.0.0.8"})
    p.wait_for_line("public IPv4 (manually provided): 127.0.0.9")
    p.wait_signal_handlers()
    assert p.stop() == 0


def test_ipv6only_ignores_the_configured_ipv4(veilgate):
    p = veilgate(config=base_config(preferred_version="ipv6only", public_ipv4="127.0.0.1", public_ipv6="::1"))
    p.wait_signal_handlers()
    assert p.stop() == 0
    text = p.stderr_text()
    assert "public IPv6 (manually provided): ::1" in text
    assert "public IPv4" not in text


def test_interface_source_addresses(veilgate):
    p = veilgate(config=base_config(interface="lo"))
    p.wait_for_line("Using interface lo")
    p.wait_for_line(re.compile(r"> Added [1-9]\d* IPv4 and \d+ IPv6 source addresses from interface lo$"))
    p.wait_signal_handlers()
    assert p.stop() == 0


def test_unknown_interface_is_fatal(veilgate):
    p = veilgate(config=base_config(interface="nosuch0"))
    assert p.wait() == 1
    fatal = [m for m in p.messages() if m["level"] == "FTL"]
    assert len(fatal) == 1, p.stderr_text()
    assert fatal[0]["rest"].startswith("failed to find interface nosuch0")
    assert "error=" in fatal[0]["rest"] and "no such network interface" in fatal[0]["rest"]


def _shutdown_messages(p):
    wanted = ("received signal", "ACL refresh tasks stopped", "shutdown complete")
    return [m for m in p.messages() if m["rest"].startswith(wanted)]


def _seconds(stamp):
    return datetime.datetime.fromisoformat(stamp.replace("Z", "+00:00")).timestamp()


def test_sigterm_shuts_down_gracefully(veilgate):
    p = veilgate(config=base_config())
    p.wait_for_line("starting veilgate. version ")
    p.wait_signal_handlers()
    p.send_signal(signal.SIGTERM)
    assert p.wait() == 0
    steps = _shutdown_messages(p)
    assert [m["rest"] for m in steps] == [
        "received signal terminated, shutting down gracefully...",
        "ACL refresh tasks stopped",
        "shutdown complete",
    ], p.stderr_text()
    assert all(m["level"] == "INF" for m in steps)
    # The grace period lies between the first and the last message; the log
    # shows whole seconds, so two seconds apart reads as at least 2.
    assert _seconds(steps[2]["time"]) - _seconds(steps[0]["time"]) >= 2


def test_second_interrupt_changes_nothing(veilgate):
    p = veilgate(config=base_config())
    p.wait_signal_handlers()
    p.send_signal(signal.SIGINT)
    p.wait_for_line("received signal interrupt, shutting down gracefully...")
    p.send_signal(signal.SIGINT)
    assert p.wait() == 0
    steps = [m["rest"] for m in _shutdown_messages(p)]
    assert steps == [
        "received signal interrupt, shutting down gracefully...",
        "ACL refresh tasks stopped",
        "shutdown complete",
    ], p.stderr_text()
