"""vexel-host's command line."""

import socket

import pytest

from vexel_harness import free_udp_port, run_host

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
                 "[::1]:9000", "vexelNOCMDS", "128", "--workers N", "--cores LIST", "--eal"]:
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
