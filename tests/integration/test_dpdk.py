"""dpdk: ports, through DPDK's net_tap and net_memif devices.

Each test runs vexel-host in a network namespace of its own, with IPv6 off
there, so that the tap interfaces the host makes carry nothing but the
test's frames. The control plane and the host's UDP CPU port live in the
namespace too; the test's packet sockets are bound to the tap interfaces
there. The EAL runs without hugepages.
"""

import contextlib
import ctypes
import errno
import os
import socket
import subprocess
import tempfile

import pytest
import vexel_harness
from scapy.layers.inet import IP, UDP
from scapy.layers.inet6 import IPv6
from scapy.layers.l2 import ARP, Ether
from scapy.packet import Raw

from vexel_harness import VEXEL_HOST, ControlPlane, VexelHost, wait_until

EAL = "--no-huge -m 512"
_libc = ctypes.CDLL(None, use_errno=True)
_CLONE_NEWNET = 0x40000000
ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4

# The router's neighbours behind ports 0 and 1 (the MACs it writes), and
# the networks behind them.
N0DST, N0SRC = "02:00:00:00:d0:01", "02:00:00:00:d0:02"
N1DST, N1SRC = "02:00:00:00:d1:01", "02:00:00:00:d1:02"
ROUTED = [
    "portvrf_add_0_1",
    "portvrf_add_1_1",
    f"neigh4_add_5_10.0.0.1_{N0DST}_1_{N0SRC}_0",
    f"neigh4_add_6_10.0.1.1_{N1DST}_1_{N1SRC}_1",
    f"neigh6_add_7_2001:db8:ff::1_{N1DST}_1_{N1SRC}_1",
    "route4_add_192.0.2.0_24_5_10.0.0.1_1",
    "route4_add_198.51.100.0_24_6_10.0.1.1_1",
    "route6_add_2001:db8:2::_48_7_2001:db8:ff::1_1",
]


def _why_not():
    if os.geteuid() != 0:
        return "dpdk: ports on tap devices need root"
    if not os.path.exists("/dev/net/tun"):
        return "/dev/net/tun is missing"
    r = subprocess.run([VEXEL_HOST, "--help"], capture_output=True, text=True, timeout=10)
    if "dpdk:" not in r.stdout:
        return "vexel-host is built without DPDK (no dpdk: ports in --help)"
    return None


pytestmark = pytest.mark.skipif(_why_not() is not None, reason=str(_why_not()))


def run(*args, check=True):
    r = subprocess.run(list(args), capture_output=True, text=True, timeout=30)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(args)}: {r.stderr.strip()}")
    return r


@contextlib.contextmanager
def inside(ns):
    """The calling thread in namespace `ns`: sockets and processes it makes
    meanwhile belong there."""
    with open("/proc/self/ns/net") as own, open(f"/run/netns/{ns}") as target:
        if _libc.setns(target.fileno(), _CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        try:
            yield
        finally:
            _libc.setns(own.fileno(), _CLONE_NEWNET)


@pytest.fixture
def netns():
    name = f"vxdpdk{os.getpid() % 100000}"
    r = run("ip", "netns", "add", name, check=False)
    if r.returncode != 0:
        pytest.skip(f"cannot create a network namespace: {r.stderr.strip()}")
    try:
        run("ip", "-n", name, "link", "set", "lo", "up")
        for conf in ("all", "default"):
            run("ip", "netns", "exec", name, "sysctl", "-q", "-w",
                f"net.ipv6.conf.{conf}.disable_ipv6=1")
        yield name
    finally:
        run("ip", "netns", "del", name, check=False)


class Wire:
    """A packet socket on a tap interface: what the test sends there the
    host receives, what the host sends there the test reads."""

    def __init__(self, ns, ifname):
        with inside(ns):
            self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
            self.sock.bind((ifname, ETH_P_ALL))

    def send(self, frame):
        self.sock.send(bytes(frame))

    def receive(self, timeout=5.0):
        """The next frame the host sent, None after the timeout."""
        self.sock.settimeout(timeout)
        while True:
            try:
                data, addr = self.sock.recvfrom(70000)
            except socket.timeout:
                return None
            except OSError as e:
                # The interface went down since the last read.
                if e.errno != errno.ENETDOWN:
                    raise
                continue
            if addr[2] != PACKET_OUTGOING:
                return data

    def close(self):
        self.sock.close()


class Router(vexel_harness.Router):
    """vexel-host in the namespace, its hello read. Its last port is a UDP
    CPU port whose peer the test owns; the ports before it are `ports`."""

    def __init__(self, ns, ports, args=()):
        self.ns = ns
        with inside(ns):
            control = ControlPlane()
            host = VexelHost(
                control,
                nports=1,
                ports=ports,
                args=["--eal", EAL, "--cpu-port", str(len(ports)), *args],
            )
        control.accept(timeout=30)
        control.hello()
        super().__init__(control, host, sync_port=0)

    def answer(self, kind, port):
        self.control.send(f"{kind} {port}")
        prefix = f"{kind}_txt {port} "
        return [l[len(prefix) :] for l in self.control.answer(kind, port)[1:-1]]

    def stats(self, port):
        return dict(l.split(" ", 1) for l in self.answer("stats", port))

    def punt(self, timeout=5.0):
        return self.punted(0, timeout)

    def close(self):
        self.host.kill()
        self.control.close()
        print(f"{' '.join(self.host.argv)}\nstderr:\n{self.host.stderr()}")


@pytest.fixture
def routers():
    """Starts routers; every one is killed at the end."""
    made = []

    def start(ns, ports, args=()):
        r = Router(ns, ports, args)
        made.append(r)
        return r

    yield start
    for r in made:
        r.close()


@pytest.fixture
def taps(netns, routers):
    """A router with two net_tap ports, routed in VRF 1, and a wire on each."""
    tag = os.getpid() % 100000
    names = [f"vxd{tag}a", f"vxd{tag}b"]
    r = routers(netns, [f"dpdk:net_tap{i},iface={n}" for i, n in enumerate(names)])
    r.names = names
    r.configure(*ROUTED)
    wires = [Wire(netns, n) for n in names]
    yield r, wires
    for w in wires:
        w.close()


def eth(sender, **kw):
    """The Ethernet header of a frame from sender 1 or 2 to the router."""
    return Ether(dst="02:00:00:00:00:aa", src=f"02:00:00:00:00:0{sender}", **kw)


def udp4(src, dst, size, sport=4000):
    head = IP(src=src, dst=dst, ttl=64, id=9) / UDP(sport=sport, dport=5000)
    return head / Raw((bytes(range(256)) * (size // 256 + 1))[: size - len(head)])


def routed(packet, dst, src):
    p = packet.__class__(bytes(packet))
    if isinstance(p, IP):
        p.ttl -= 1
        del p.chksum
    else:
        p.hlim -= 1
    return bytes(Ether(dst=dst, src=src) / p)


def test_tap_ports_route_ipv4_and_ipv6(taps):
    r, (a, b) = taps
    there4 = udp4("192.0.2.7", "198.51.100.9", 1000)
    back4 = udp4("198.51.100.9", "192.0.2.7", 46)
    there6 = IPv6(src="2001:db8:1::7", dst="2001:db8:2::9", hlim=64) / UDP(sport=1, dport=2)
    there6 = there6 / Raw(b"six" * 100)
    a.send(eth(1) / there4)
    a.send(eth(1, type=0x86DD) / there6)
    b.send(eth(2) / back4)
    assert b.receive() == routed(there4, N1DST, N1SRC)
    assert b.receive() == routed(there6, N1DST, N1SRC)
    assert a.receive() == routed(back4, N0DST, N0SRC)
    assert a.receive(0.2) is None and b.receive(0.2) is None
    s0, s1 = r.stats(0), r.stats(1)
    assert (s0["host_rx_packets"], s0["host_tx_packets"]) == ("2", "1"), s0
    assert (s1["host_rx_packets"], s1["host_tx_packets"]) == ("1", "2"), s1
    sent = len(routed(there4, N1DST, N1SRC)) + len(routed(there6, N1DST, N1SRC))
    assert s1["host_tx_bytes"] == str(sent), s1
    # The device's own counters see the same frames.
    assert (s0["ipackets"], s0["opackets"]) == ("2", "1"), s0
    assert s0["rx_queue_0_packets"] == "2", s0


def test_tap_port_punts_to_the_cpu_port_and_sends_packout(taps):
    r, (a, b) = taps
    arp = Ether(dst="ff:ff:ff:ff:ff:ff", src="02:00:00:00:00:01") / ARP(
        op=1, hwsrc="02:00:00:00:00:01", psrc="10.0.0.1", pdst="10.0.0.2"
    )
    a.send(arp)
    assert r.punt() == (0, bytes(arp))
    # Frames from the control plane leave from the command thread, which is
    # no worker: through the port's ring.
    frame = Ether(dst="02:00:00:00:00:31", src="02:00:00:00:00:32", type=0x88B5)
    frame = bytes(frame / Raw(b"\x00" * 46))
    r.configure(f"packout_add_3_{len(frame)}_1_0_0_0_{frame.hex()}")
    for _ in range(3):
        assert b.receive() == frame
    assert b.receive(0.2) is None
    assert r.stats(1)["host_tx_packets"] == "3"


def link_flags(ns, ifname):
    out = run("ip", "-n", ns, "-o", "link", "show", "dev", ifname).stdout
    return out.split("<", 1)[1].split(">", 1)[0].split(",")


def mtu_of(ns, ifname):
    words = run("ip", "-n", ns, "-o", "link", "show", "dev", ifname).stdout.split()
    return int(words[words.index("mtu") + 1])


def test_tap_port_state_mtu_and_answers(taps):
    r, (a, b) = taps
    there = udp4("192.0.2.7", "198.51.100.9", 300)
    back = udp4("198.51.100.9", "192.0.2.7", 300)
    # Down: the device's link goes down and nothing is sent on the port.
    r.control.send("state 0 0")
    r.control.expect("state 0 0", timeout=6.0)
    assert "UP" not in link_flags(r.ns, r.names[0])
    b.send(eth(2) / back)
    assert wait_until(lambda: r.stats(0)["host_tx_dropped_down"] == "1", 3.0)
    r.control.send("state 0 1")
    r.control.expect("state 0 1", timeout=6.0)
    assert "UP" in link_flags(r.ns, r.names[0])
    b.send(eth(2) / back)
    assert a.receive() == routed(back, N0DST, N0SRC)

    # The MTU reaches the device; a frame over it is counted, not sent.
    r.configure("mtu 1 1400")
    assert mtu_of(r.ns, r.names[1]) == 1400
    a.send(eth(1) / udp4("192.0.2.7", "198.51.100.9", 1401))
    a.send(eth(1) / udp4("192.0.2.7", "198.51.100.9", 1400))
    assert b.receive() == routed(udp4("192.0.2.7", "198.51.100.9", 1400), N1DST, N1SRC)
    assert b.receive(0.2) is None
    s = r.stats(1)
    assert (s["mtu"], s["host_tx_dropped_mtu"]) == ("1400", "1"), s
    # Refused: an MTU whose frames a packet buffer cannot hold, and one the
    # device cannot take (a tap's frames end at 1522 bytes).
    for mtu in (70000, 9000):
        r.configure(f"mtu 1 {mtu}")
        assert r.stats(1)["mtu"] == "1400" and mtu_of(r.ns, r.names[1]) == 1400

    s = r.stats(0)
    for key, want in [("kind", "dpdk"), ("device", f"net_tap0,iface={r.names[0]}"),
                      ("driver", "net_tap"), ("link", "up"), ("rx_queues", "1")]:
        assert s.get(key) == want, (key, s)
    for key in ["mac", "port_id", "ipackets", "ierrors", "rx_nombuf", "host_rx_packets"]:
        assert key in s, (key, s)
    x = r.answer("xcvrs", 0)
    assert x[:2] == ["kind dpdk", "driver net_tap"], x
    for line in ["module none", "link up"]:
        assert line in x, x
    assert any(l.startswith("speed ") for l in x), x


def test_memif_pair_joins_two_hosts(netns, routers):
    tag = os.getpid() % 100000
    with tempfile.TemporaryDirectory() as tmp:
        sock = os.path.join(tmp, "memif.sock")
        memif = f"net_memif0,socket={sock},socket-abstract=no"
        # a: tap a (port 0) and the memif server (port 1); b: the memif
        # client (port 0) and tap b (port 1). 198.51.100.0/24 lies behind b's
        # tap, 192.0.2.0/24 behind a's.
        ra = routers(netns, [f"dpdk:net_tap0,iface=vxm{tag}a", f"dpdk:{memif},role=server"])
        rb = routers(netns, [f"dpdk:{memif},role=client", f"dpdk:net_tap0,iface=vxm{tag}b"])
        common = ["portvrf_add_0_1", "portvrf_add_1_1"]
        ra.configure(*common,
                     f"neigh4_add_5_10.0.0.1_{N0DST}_1_{N0SRC}_0",
                     f"neigh4_add_6_10.0.1.1_{N1DST}_1_{N1SRC}_1",
                     "route4_add_192.0.2.0_24_5_10.0.0.1_1",
                     "route4_add_198.51.100.0_24_6_10.0.1.1_1")
        rb.configure(*common,
                     f"neigh4_add_5_10.0.0.1_{N0DST}_1_{N0SRC}_0",
                     f"neigh4_add_6_10.0.1.1_{N1DST}_1_{N1SRC}_1",
                     "route4_add_192.0.2.0_24_5_10.0.0.1_1",
                     "route4_add_198.51.100.0_24_6_10.0.1.1_1")
        for r, port in ((ra, 1), (rb, 0)):
            assert wait_until(lambda: r.stats(port)["link"] == "up", 10.0, step=0.2), r.stats(port)
        a, b = Wire(netns, f"vxm{tag}a"), Wire(netns, f"vxm{tag}b")
        try:
            # Routed twice, each hop one TTL.
            def two_hops(packet, dst, src):
                hop = IP(bytes(packet))
                hop.ttl -= 2
                del hop.chksum
                return bytes(Ether(dst=dst, src=src) / hop)

            there = udp4("192.0.2.7", "198.51.100.9", 500)
            a.send(eth(1) / there)
            assert b.receive() == two_hops(there, N1DST, N1SRC)
            back = udp4("198.51.100.9", "192.0.2.7", 500)
            b.send(eth(2) / back)
            assert a.receive() == two_hops(back, N0DST, N0SRC)
        finally:
            a.close()
            b.close()
        # A worker's counts reach the port's a few of its rounds after its
        # frames left.
        assert wait_until(lambda: ra.stats(1)["host_tx_packets"] == "1"
                          and rb.stats(0)["host_rx_packets"] == "1", 5.0), (ra.stats(1), rb.stats(0))
        assert ra.answer("xcvrs", 1)[1] == "driver net_memif"


def test_two_workers_take_every_flow(netns, routers):
    tag = os.getpid() % 100000
    names = [f"vxw{tag}a", f"vxw{tag}b"]
    r = routers(netns, [f"dpdk:net_tap{i},iface={n}" for i, n in enumerate(names)],
                args=["--workers", "2"])
    r.configure(*ROUTED)
    a, b = Wire(netns, names[0]), Wire(netns, names[1])
    try:
        count = 256
        for i in range(count):
            a.send(eth(1)
                   / udp4(f"192.0.2.{i % 250 + 1}", "198.51.100.9", 64, sport=1000 + i))
        got = 0
        while got < count and b.receive(2.0) is not None:
            got += 1
        assert got == count
    finally:
        a.close()
        b.close()
    s = r.stats(0)
    queues = int(s["rx_queues"])
    per_queue = [int(s[f"rx_queue_{q}_packets"]) for q in range(queues)]
    assert sum(per_queue) == count, s
    # With several queues the flows spread over them (the kernel's tap picks
    # a queue by the flow's hash); a tap without RSS has one queue only.
    if queues > 1:
        assert all(n > 0 for n in per_queue), per_queue
    # A worker's counts reach the port's a few of its rounds after its
    # frames left.
    assert wait_until(lambda: r.stats(1)["host_tx_packets"] == str(count), 5.0), r.stats(1)


@pytest.mark.parametrize(
    "ports, eal, status, message",
    [
        (["dpdk:net_nosuch0"], EAL, 1, "port 0 (dpdk:net_nosuch0): DPDK: cannot open the device"),
        (["dpdk:net_tap0,iface=vxbad0"], "--no-such-eal-option", 1,
         "port 0 (dpdk:net_tap0,iface=vxbad0): DPDK: cannot start the EAL"),
        # One device under two texts.
        (["dpdk:net_tap0,iface=vxbad1", "dpdk:net_tap0,iface=vxbad2"], EAL, 1,
         "port 1 (dpdk:net_tap0,iface=vxbad2): DPDK: cannot open the device: it is port 0 already"),
        (["dpdk:"], EAL, 2, "no device"),
        (["dpdk:net_tap0,iface=a\tb"], EAL, 2, "control character"),
    ],
)
def test_bad_devices_stop_before_the_control_plane(netns, ports, eal, status, message):
    with inside(netns):
        control = ControlPlane()
        try:
            r = subprocess.run(
                [VEXEL_HOST, "--control", control.address, "--eal", eal, *ports],
                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30,
            )
            assert r.returncode == status, r.stderr
            assert message in r.stderr, r.stderr
            control.listener.settimeout(0.1)
            with pytest.raises(TimeoutError):
                control.listener.accept()
        finally:
            control.close()
