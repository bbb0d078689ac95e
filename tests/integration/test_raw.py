"""Raw ports on a veth pair: vexel-host owns one end, the test the other."""

import os
import socket
import subprocess

import pytest

from vexel_harness import ether_frame as frame
from vexel_harness import wait_until


def ip(*args):
    return subprocess.run(["ip", *args], capture_output=True, text=True)


def sysfs(name, what):
    with open(f"/sys/class/net/{name}/{what}") as f:
        return f.read().strip()


@pytest.fixture
def veth():
    if os.geteuid() != 0:
        pytest.skip("raw ports need root")
    a, b = f"vxt{os.getpid() % 100000}a", f"vxt{os.getpid() % 100000}b"
    r = ip("link", "add", a, "type", "veth", "peer", "name", b)
    if r.returncode != 0:
        pytest.skip(f"cannot create a veth pair: {r.stderr.strip()}")
    try:
        for n in (a, b):
            # No IPv6 autoconfiguration chatter on the pair: the test counts frames.
            with open(f"/proc/sys/net/ipv6/conf/{n}/disable_ipv6", "w") as f:
                f.write("1")
            ip("link", "set", n, "up")
        with socket.socket(socket.AF_PACKET, socket.SOCK_RAW) as s:
            s.bind((b, 0))
            yield a, s
    finally:
        ip("link", "del", a)


@pytest.fixture
def raw_engine(control, start_host, veth):
    ifname, wire = veth
    host = start_host(control, nports=1, ports=[f"raw:{ifname}"])
    control.accept()
    hello = control.hello()
    assert f"portname 0 {ifname}\r\n".encode() in hello
    return control, host, ifname, wire


def test_raw_port_receives_and_answers(raw_engine):
    control, host, ifname, wire = raw_engine
    wire.send(frame(60))
    wire.send(frame(64, vlan=7))  # the tag comes through whole
    assert wait_until(lambda: control.counters(0)[:2] == [2, 124], 3.0)
    control.send("stats 0")
    stats = [l[len("stats_txt 0 "):] for l in control.answer("stats", 0)[1:-1]]
    for line in ["kind raw", f"ifname {ifname}", "host_rx_packets 2", "host_rx_bytes 124"]:
        assert line in stats, stats
    assert any(l.startswith("rx_packets ") for l in stats), stats
    control.send("xcvrs 0")
    xcvrs = [l[len("xcvrs_txt 0 "):] for l in control.answer("xcvrs", 0)[1:-1]]
    assert "driver veth" in xcvrs and "link up" in xcvrs, xcvrs


def test_raw_port_state_and_mtu_after_dropping_root(raw_engine):
    control, host, ifname, wire = raw_engine
    with open(f"/proc/{host.proc.pid}/status") as f:
        uids = [l.split()[1:] for l in f if l.startswith("Uid:")][0]
    assert uids == ["1"] * 4  # the engine runs as user 1
    control.send("state 0 0")
    control.expect("state 0 0", timeout=2.5)
    assert int(sysfs(ifname, "flags"), 16) & 1 == 0
    control.send("state 0 1", "mtu 0 1400")
    control.expect("state 0 1", timeout=2.5)
    assert int(sysfs(ifname, "flags"), 16) & 1 == 1
    assert sysfs(ifname, "mtu") == "1400"
    control.send("stats 0")
    assert "stats_txt 0 mtu 1400" in control.answer("stats", 0)
