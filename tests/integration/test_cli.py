"""vexel-host's command line."""

import re
import socket
import time

import pytest

from vexel_harness import free_udp_port, run_host, wait_until

UDP = "udp:127.0.0.1:40001:127.0.0.1:40002"
CTL = ["--control", "127.0.0.1:9"]


@pytest.mark.parametrize(
    "args, says",
    [
        ([UDP], "--control"),
        (CTL, "no ports"),
        (["--control", "localhost", UDP], "localhost"),
        (["--control", "127.0.0.1:0", UDP], "127.0.0.1:0"),
        (["--control", "127.0.0.1:65536", UDP], "65536"),
        (["--control", "::1:9000", UDP], "brackets"),
        (["--control", "[::1:9000", UDP], "[::1:9000"),
        (["--control", "[127.0.0.1]:9000", UDP], "IPv6"),
        (["--control", "no.such.host.invalid:9000", UDP], "resolve"),
        (["--control"], "needs an argument"),
        (CTL + ["udp:127.0.0.1:1:127.0.0.1"], "udp:LOCALIP"),
        (CTL + ["udp:127.0.0.1:1:127.0.0.1:2:3"], "udp:LOCALIP"),
        (CTL + ["udp:localhost:1:127.0.0.1:2"], "local address"),
        (CTL + ["udp:127.0.0.1:1:[::1]:2"], "one family"),
        (CTL + ["udp:[::1]:1:[::1]:x"], "udp:LOCALIP"),
        (CTL + ["tcp:127.0.0.1:1"], "raw:IFNAME"),
        (CTL + ["raw:"], "interface name"),
        (CTL + ["raw:a/b"], "interface name"),
        (CTL + ["raw:sixteen_chars_xx"], "interface name"),
        (CTL + ["raw:lo", "raw:lo"], "twice"),
        (CTL + ["--cpu-port", "1", UDP], "--cpu-port"),
        (CTL + ["--cpu-port", "-1", UDP], "--cpu-port"),
        (CTL + ["--cpu-port", "0x0", UDP], "--cpu-port"),
        (CTL + ["--user", "-1", UDP], "--user"),
        (CTL + ["--group", "wheel", UDP], "--group"),
        (CTL + ["--platform", "two words", UDP], "--platform"),
        (CTL + ["--platform", "", UDP], "--platform"),
        (CTL + ["--frobnicate", UDP], "--frobnicate"),
        (CTL + ["-x", UDP], "-x"),
        (CTL + ["--workers", "0", UDP], "--workers"),
        (CTL + ["--workers", "65", UDP], "--workers"),
        (CTL + ["--cores", "1-x", UDP], "--cores"),
        (CTL + ["--cores", "3-2", UDP], "--cores"),
        (CTL + ["--cores", "0,0", UDP], "twice"),
        (CTL + ["--cores", "1000", UDP], "may run on"),
        (CTL + ["--workers", "2", "--cores", "0", UDP], "2 workers need 2 cores"),
        (CTL + [f"udp:127.0.0.1:{40000 + i}:127.0.0.1:9" for i in range(129)], "at most 128"),
        (CTL + ["--console", "/tmp/c.sock", UDP], "unix:PATH"),
        (CTL + ["--console", "unix:", UDP], "unix:PATH"),
        (CTL + ["--console", "unix:/" + "x" * 120, UDP], "longer than 107 bytes"),
        (CTL + ["--console-mode", "0800", UDP], "--console-mode"),
        (CTL + ["--console-mode", "1777", UDP], "--console-mode"),
        (CTL + ["--console-mode", "rw", UDP], "--console-mode"),
    ],
)
def test_bad_arguments(args, says):
    r = run_host(args)
    assert r.returncode == 2, r
    assert says in r.stderr and r.stderr.startswith("vexel-host: "), r.stderr
    assert r.stdout == ""


def test_help():
    r = run_host(["--help"])
    assert r.returncode == 0 and r.stderr == ""
    for word in ["--control HOST:PORT", "--platform NAME", "--cpu-port N", "--user UID",
                 "--group GID", "--help", "udp:LOCALIP:LOCALPORT:PEERIP:PEERPORT", "raw:IFNAME",
                 "[::1]:9000", "vexelNOCMDS", "128", "--workers N", "--cores LIST", "--eal",
                 "--console unix:PATH", "--console-mode MODE", "--version", "docs/commands.md"]:
        assert word in r.stdout, word
    assert run_host(["-h"]).stdout == r.stdout


def test_port_that_cannot_be_opened():
    """A valid command line whose port is taken: exit status 1, not 2."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        taken = s.getsockname()[1]
        r = run_host(CTL + [f"udp:127.0.0.1:{free_udp_port()}:127.0.0.1:9",
                            f"udp:127.0.0.1:{taken}:127.0.0.1:9"])
    assert r.returncode == 1
    assert "port 1" in r.stderr and "bind" in r.stderr, r.stderr


def test_version():
    r = run_host(["--version"])
    assert r.returncode == 0 and r.stderr == ""
    assert re.fullmatch(r"vexel-host \d+\.\d+\.\d+\n", r.stdout), r.stdout


@pytest.mark.parametrize(
    "what, setup, says",
    [
        ("a file", lambda p: p.write_text("x"), "exists and is not a socket"),
        ("a directory that is not there", None, "cannot bind"),
    ],
)
def test_console_socket_that_cannot_be_served(tmp_path, what, setup, says):
    """Before any port opens: exit status 1, with the reason; a file that is
    not a socket is left as it was."""
    path = tmp_path / "console"
    if setup:
        setup(path)
    else:
        path = tmp_path / "missing" / "console"
    r = run_host(CTL + ["--console", f"unix:{path}", UDP])
    assert r.returncode == 1, (what, r)
    assert says in r.stderr and str(path) in r.stderr, r.stderr
    if setup:
        assert path.read_text() == "x"


def test_cpu_port_is_said_when_not_given(control, start_host):
    host = start_host(control, nports=2)
    control.accept()
    control.hello()
    said = f"port 0 ({host.port_args[0]}) is the CPU port"
    assert wait_until(lambda: said in host.stderr(), 5.0), host.stderr()
    picked = start_host(control, nports=2, args=["--cpu-port", "1"])
    control.accept()
    control.hello()
    time.sleep(0.3)
    assert "CPU port" not in picked.stderr()


@pytest.mark.parametrize("how", ["quit", "hang up"])
def test_fatal_stop_without_a_system_error(control, start_host, how):
    """A stop that no system call failed for says so without ": Success"."""
    host = start_host(control, nports=1, args=["--cpu-port", "0"])
    control.accept()
    control.hello()
    if how == "quit":
        control.send("quit")
    else:
        control.hang_up()
    assert host.wait_exit(5.0) == 1
    assert host.stderr().endswith("vexel-host: command thread exited\n"), host.stderr()
