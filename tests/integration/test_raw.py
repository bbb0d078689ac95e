"""Raw ports on a veth pair: vexel-host owns one end, the test the other."""

import contextlib
import os
import socket
import struct
import subprocess
import time

import pytest
from scapy.layers.inet import IP, UDP
from scapy.layers.l2 import ARP, Dot1Q, Ether
from scapy.packet import Raw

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
    control.expect("state 0 0", timeout=6.0)
    assert int(sysfs(ifname, "flags"), 16) & 1 == 0
    control.send("state 0 1", "mtu 0 1400")
    control.expect("state 0 1", timeout=6.0)
    assert int(sysfs(ifname, "flags"), 16) & 1 == 1
    assert sysfs(ifname, "mtu") == "1400"
    control.send("stats 0")
    assert "stats_txt 0 mtu 1400" in control.answer("stats", 0)


# Two raw ports routed in VRF 1 between two veth pairs, the CPU port a UDP
# port (2) whose peer the test owns. 198.51.100.0/24 lies behind port 1,
# 192.0.2.0/24 behind port 0; the sub-interfaces 10 (VLAN 100 on port 0) and
# 20 (QinQ 10/200 on port 0) are routed too.
N0DST, N0SRC = "02:00:00:00:a0:01", "02:00:00:00:a0:02"
N1DST, N1SRC = "02:00:00:00:a1:01", "02:00:00:00:a1:02"
ROUTED = [
    "portvrf_add_0_1",
    "portvrf_add_1_1",
    "portvlan_add_10_0_100",
    "portvrf_add_10_1",
    "portqinq_add_20_0_10_100_200",
    "portvrf_add_20_1",
    f"neigh4_add_5_10.0.0.1_{N0DST}_1_{N0SRC}_0",
    f"neigh4_add_6_10.0.1.1_{N1DST}_1_{N1SRC}_1",
    "route4_add_192.0.2.0_24_5_10.0.0.1_1",
    "route4_add_198.51.100.0_24_6_10.0.1.1_1",
]
ETH_P_ALL = 0x0003
SO_RCVBUFFORCE = 33
PACKET_OUTGOING = 4
SOL_PACKET, PACKET_AUXDATA = 263, 8
TP_STATUS_VLAN_VALID, TP_STATUS_VLAN_TPID_VALID = 0x10, 0x40


class Wire:
    """The test's end of a veth pair: frames sent as they are, frames
    received with the VLAN tag the kernel took off put back."""

    def __init__(self, name):
        self.name = name
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        self.sock.setsockopt(SOL_PACKET, PACKET_AUXDATA, 1)
        # Room for bursts of small frames (the test runs as root).
        self.sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 8 << 20)
        self.sock.bind((name, ETH_P_ALL))

    def send(self, frame):
        self.sock.send(bytes(frame))

    def receive(self, timeout=5.0):
        """The next frame that arrived on the wire (not one it sent), None
        after the timeout."""
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            self.sock.settimeout(left)
            try:
                data, anc, _, addr = self.sock.recvmsg(70000, socket.CMSG_SPACE(20))
            except socket.timeout:
                return None
            if addr[2] == PACKET_OUTGOING:
                continue
            for level, kind, aux in anc:
                if level == SOL_PACKET and kind == PACKET_AUXDATA and len(aux) >= 20:
                    status, _, _, _, _, tci, tpid = struct.unpack("=IIIHHHH", aux[:20])
                    if status & TP_STATUS_VLAN_VALID:
                        tpid = tpid if status & TP_STATUS_VLAN_TPID_VALID else 0x8100
                        data = data[:12] + struct.pack(">HH", tpid, tci) + data[12:]
            return data
        return None

    def drain(self):
        while self.receive(0.05) is not None:
            pass

    def close(self):
        self.sock.close()


@contextlib.contextmanager
def veth_pair(a, b, mtu=None):
    r = ip("link", "add", a, "type", "veth", "peer", "name", b)
    if r.returncode != 0:
        pytest.skip(f"cannot create a veth pair: {r.stderr.strip()}")
    try:
        for n in (a, b):
            with open(f"/proc/sys/net/ipv6/conf/{n}/disable_ipv6", "w") as f:
                f.write("1")
            if mtu is not None:
                ip("link", "set", n, "mtu", str(mtu))
            ip("link", "set", n, "up")
        yield
    finally:
        ip("link", "del", a)


class RawRouter:
    def __init__(self, control, host, names, wires):
        self.control, self.host, self.names, self.wires = control, host, names, wires

    def configure(self, *lines):
        """Sends the lines and waits until the engine has executed them."""
        self.control.send(*lines, "stats 0")
        self.control.answer("stats", 0)

    def stats(self, port):
        self.control.send(f"stats {port}")
        lines = self.control.answer("stats", port)[1:-1]
        return dict(l[len(f"stats_txt {port} ") :].split(" ", 1) for l in lines)

    def punt(self, timeout=5.0):
        got = self.host.receive(0, timeout)  # the first UDP port
        assert got is not None, "nothing was punted"
        return struct.unpack(">I", got[:4])[0], got[4:]


def running_raw_router(control, start_host, args=()):
    if os.geteuid() != 0:
        pytest.skip("raw ports need root")
    tag = os.getpid() % 100000
    names = [f"vxr{tag}a", f"vxr{tag}b"]
    peers = [f"vxr{tag}c", f"vxr{tag}d"]
    with veth_pair(names[0], peers[0], mtu=65535), veth_pair(names[1], peers[1], mtu=65535):
        wires = [Wire(peers[0]), Wire(peers[1])]
        try:
            host = start_host(
                control,
                nports=1,
                ports=[f"raw:{n}" for n in names],
                args=["--cpu-port", "2", *args],
            )
            control.accept()
            control.hello()
            r = RawRouter(control, host, names, wires)
            r.configure(*ROUTED)
            for w in wires:
                w.drain()
            yield r
        finally:
            for w in wires:
                w.close()


@pytest.fixture
def raw_router(control, start_host):
    yield from running_raw_router(control, start_host)


@pytest.fixture
def raw_router_4_workers(control, start_host):
    yield from running_raw_router(control, start_host, ["--workers", "4"])


def udp4(src, dst, size, ttl=64):
    """An IPv4 UDP packet of `size` bytes in all."""
    head = IP(src=src, dst=dst, ttl=ttl, id=9) / UDP(sport=4000, dport=5000)
    return head / Raw((bytes(range(256)) * (size // 256 + 1))[: size - len(head)])


def routed(packet, dst, src):
    p = IP(bytes(packet))
    p.ttl -= 1
    del p.chksum
    return bytes(Ether(dst=dst, src=src) / p)


def test_raw_ports_route_both_ways(raw_router):
    r = raw_router
    a, b = r.wires
    # Small, ordinary and the largest frame a 65535-byte MTU lets through.
    sizes = [46, 1500, 9000, 65535]
    for size in sizes:
        a.send(Ether(src="02:00:00:00:00:01") / udp4("192.0.2.7", "198.51.100.9", size))
        b.send(Ether(src="02:00:00:00:00:02") / udp4("198.51.100.9", "192.0.2.7", size))
    for size in sizes:
        got = b.receive()
        assert got == routed(udp4("192.0.2.7", "198.51.100.9", size), N1DST, N1SRC), size
        got = a.receive()
        assert got == routed(udp4("198.51.100.9", "192.0.2.7", size), N0DST, N0SRC), size
    assert a.receive(0.2) is None and b.receive(0.2) is None
    # Each port received what its wire sent, and nothing of what it sent
    # itself out of the same interface.
    total = sum(size + 14 for size in sizes)
    for port in (0, 1):
        s = r.stats(port)
        assert (s["host_rx_packets"], s["host_rx_bytes"]) == (str(len(sizes)), str(total)), s
        assert (s["host_tx_packets"], s["host_tx_bytes"]) == (str(len(sizes)), str(total)), s
        assert s["ring_drops"] == "0", s


def test_raw_port_oversize_and_mtu(raw_router):
    r = raw_router
    a, b = r.wires
    # A frame longer than the sending interface's MTU is counted, not sent.
    ip("link", "set", r.names[1], "mtu", "1500")
    a.send(Ether(src="02:00:00:00:00:01") / udp4("192.0.2.7", "198.51.100.9", 1501))
    a.send(Ether(src="02:00:00:00:00:01") / udp4("192.0.2.7", "198.51.100.9", 1500))
    assert b.receive() == routed(udp4("192.0.2.7", "198.51.100.9", 1500), N1DST, N1SRC)
    assert b.receive(0.2) is None
    assert wait_until(lambda: r.stats(1)["host_tx_dropped_mtu"] == "1", 2.0)
    # An MTU whose frames a packet buffer cannot hold is refused; the
    # interface keeps its own.
    r.configure("mtu 1 70000")
    assert sysfs(r.names[1], "mtu") == "1500"


def test_raw_port_keeps_vlan_tags(raw_router):
    r = raw_router
    a, b = r.wires
    eth = Ether(dst="02:00:00:00:00:aa", src="02:00:00:00:00:01")
    # The kernel takes the outer tag off; the engine still sees both tags and
    # routes each frame on its sub-interface.
    a.send(eth / Dot1Q(vlan=100) / udp4("192.0.2.7", "198.51.100.9", 100))
    a.send(eth / Dot1Q(vlan=100) / Dot1Q(prio=3, vlan=200) / udp4("192.0.2.7", "198.51.100.9", 100))
    for _ in range(2):
        assert b.receive() == routed(udp4("192.0.2.7", "198.51.100.9", 100), N1DST, N1SRC)
    # An ARP request behind the tag is punted, naming the sub-interface.
    arp = ARP(op=1, hwsrc="02:00:00:00:00:01", psrc="10.0.0.1", pdst="10.0.0.2")
    a.send(Ether(dst="ff:ff:ff:ff:ff:ff", src="02:00:00:00:00:01") / Dot1Q(vlan=100) / arp)
    assert r.punt() == (10, bytes(Ether(dst="ff:ff:ff:ff:ff:ff", src="02:00:00:00:00:01") / arp))
    # Routed out of a sub-interface, the frame leaves with its tag.
    r.configure(
        "portvlan_add_11_1_300",
        "portvrf_add_11_1",
        f"neigh4_add_7_10.0.2.1_{N1DST}_1_{N1SRC}_11",
        "route4_add_203.0.113.0_24_7_10.0.2.1_1",
    )
    a.send(eth / udp4("192.0.2.7", "203.0.113.5", 100))
    got = b.receive()
    want = Ether(routed(udp4("192.0.2.7", "203.0.113.5", 100), N1DST, N1SRC))
    assert got == bytes(Ether(dst=N1DST, src=N1SRC) / Dot1Q(vlan=300) / want.payload)


def test_raw_port_own_transmissions_not_received(raw_router):
    r = raw_router
    a, _ = r.wires
    frame = Ether(dst="02:00:00:00:00:31", src="02:00:00:00:00:32", type=0x88B5) / Raw(b"\x00" * 46)
    r.configure(f"packout_add_3_{len(frame)}_0_0_0_0_{bytes(frame).hex()}")
    for _ in range(3):
        assert a.receive() == bytes(frame)
    # Nor is what others send out of the interface through its queue.
    with socket.socket(socket.AF_PACKET, socket.SOCK_RAW) as other:
        other.bind((r.names[0], 0))
        other.send(bytes(frame))
    assert a.receive() == bytes(frame)
    s = r.stats(0)
    assert (s["host_tx_packets"], s["host_rx_packets"]) == ("3", "0"), s
    assert r.control.counters(0)[:2] == [0, 0]


def test_raw_port_receives_after_down_and_up(raw_router):
    r = raw_router
    a, b = r.wires
    r.configure("state 0 0")
    assert int(sysfs(r.names[0], "flags"), 16) & 1 == 0
    r.configure("state 0 1")
    assert wait_until(lambda: sysfs(r.names[0], "operstate") == "up", 3.0)
    a.send(Ether(src="02:00:00:00:00:01") / udp4("192.0.2.7", "198.51.100.9", 200))
    assert b.receive() == routed(udp4("192.0.2.7", "198.51.100.9", 200), N1DST, N1SRC)


def test_raw_port_fans_flows_out_to_every_worker(raw_router_4_workers):
    """Four workers share each port, a ring each in one fan-out group:
    every frame of 256 flows is routed once, in order within its flow."""
    r = raw_router_4_workers
    a, b = r.wires
    sent = []
    for i in range(512):
        head = IP(src="192.0.2.7", dst=f"198.51.100.{1 + i % 200}", ttl=64, id=i)
        p = head / UDP(sport=1024 + i % 256, dport=5000) / Raw(b"x" * 18)
        sent.append(p)
        a.send(Ether(src="02:00:00:00:00:01") / p)
    got = []
    while (f := b.receive(1.0)) is not None:
        got.append(f)
    expect = [routed(p, N1DST, N1SRC) for p in sent]
    assert sorted(got) == sorted(expect), (len(got), len(expect))
    # A flow is one worker's: its frames leave in the order they came.
    ids = {}
    for g in got:
        e = Ether(g)
        ids.setdefault(e[UDP].sport, []).append(e[IP].id)
    assert len(ids) == 256 and all(v == sorted(v) for v in ids.values())
    # Each ring's count has one writer; the port's own counters, raised by
    # four, may lose an increment.
    s = r.stats(0)
    assert s["rings"] == "4", s
    rings = [int(s[f"ring_{k}_frames"]) for k in range(4)]
    assert sum(rings) == 512 and all(n > 0 for n in rings), rings
