"""The hello, and how vexel-host reaches the control plane."""

import socket
import time

import pytest

from vexel_harness import CAPABILITIES, ControlPlane, ether_frame, wait_until


@pytest.mark.parametrize(
    "nports, args, platform, cpuport",
    [
        (1, [], "vexel-host", 0),
        (3, ["--platform", "lab-7", "--cpu-port", "2"], "lab-7", 2),
    ],
)
def test_hello_lines(control, start_host, nports, args, platform, cpuport):
    host = start_host(control, nports=nports, args=args)
    control.accept()
    raw = control.hello()
    assert all(line.endswith(b"\r\n") and b"\r" not in line[:-2] for line in raw), raw
    lines = [line[:-2].decode() for line in raw]
    expected = [
        f"platform vexel/{platform}",
        "capabilities " + " ".join(CAPABILITIES),
        *(f"portname {p} {arg}" for p, arg in enumerate(host.port_args)),
        f"cpuport {cpuport}",
        "dynrange 128 1073741823",
        "vrfrange 1 1073741823",
        "neirange 4096 1073741823",
        "nomore",
    ]
    assert lines == expected
    assert len(lines[1].split()) == 1 + 55


def test_ipv6_control_plane_and_ports(ipv6_loopback, start_host):
    control = ControlPlane(socket.AF_INET6)
    try:
        host = start_host(control, nports=2)
        control.accept()
        names = [l.decode() for l in control.hello() if l.startswith(b"portname")]
        assert names == [f"portname {p} {arg}\r\n" for p, arg in enumerate(host.port_args)]
        assert all(arg.startswith("udp:[::1]:") for arg in host.port_args)
        host.inject(1, ether_frame(60))
        assert control.counters(1)[:2] == [1, 60]
    finally:
        control.close()


def test_waits_for_the_control_plane(start_host):
    """Started before anything listens, vexel-host retries until it is answered."""
    control = ControlPlane(listen=False)
    try:
        host = start_host(control, nports=1)
        assert wait_until(lambda: "retrying" in host.stderr(), 3.0), host.stderr()
        time.sleep(0.3)  # another refused attempt or two
        control.listen()
        control.accept(timeout=3.0)
        assert control.hello()[-1] == b"nomore\r\n"
        assert host.stderr().count("retrying") == 1
        assert host.proc.poll() is None
    finally:
        control.close()
