"""Two vexel-host instances chained over a UDP link: what one encapsulates
towards a tunnel neighbour, the other terminates through its tunnel record
and delivers on its far port unchanged, for every tunnel kind both speak, in
both directions, over IPv4 and IPv6 outer headers.

Each instance has the link as port 0, the CPU port 1, a port 2 that is
cross-connected into the tunnel neighbour under test, and a port 3 that the
tunnels' logical interfaces are cross-connected to, so a frame sent into
port 2 of one instance leaves port 3 of the other behind the outer frame's
MAC addresses, everything from its ethertype on untouched.
"""

import pytest
from scapy.contrib.mpls import MPLS
from scapy.layers.inet import IP, UDP
from scapy.layers.inet6 import IPv6
from scapy.layers.l2 import Ether
from scapy.packet import Raw

from vexel_harness import ControlPlane, VexelHost, free_udp_port

LINK, CPU, IN, OUT = 0, 1, 2, 3
MACS = {"a": "02:00:00:00:0a:01", "b": "02:00:00:00:0b:01"}


def payload_frames():
    ip4 = IP(src="192.0.2.1", dst="198.51.100.7", ttl=7) / UDP(sport=1, dport=2) / Raw(
        b"roundtrip" * 5)
    ip6 = IPv6(src="2001:db8:1::1", dst="2001:db8:2::7", hlim=7) / UDP(sport=1, dport=2) / Raw(
        b"roundtrip" * 5)
    return {
        "ipv4": (0x0800, ip4),
        "ipv6": (0x86DD, ip6),
        "ethernet": (0x6558, Ether(dst="02:00:00:00:cc:01", src="02:00:00:00:cc:02") / ip4),
        "mpls": (0x8847, MPLS(label=100, s=1, ttl=9) / ip4),
    }


PAYLOADS = payload_frames()

# Neighbour tunnels: command stem, extra words after the common ones,
# payloads the encapsulation and the decoder both carry.
TUNNELS = {
    "gre": ("gre", "", ["ipv4", "ipv6", "ethernet", "mpls"]),
    "mgre": ("mgre", "", ["ipv4", "ipv6"]),
    "l2tp": ("l2tp", "_1701_1701_{session}", ["ipv4", "ipv6", "ethernet", "mpls"]),
    "ipip": ("ipip", "", ["ipv4", "ipv6", "ethernet", "mpls"]),
    "amt": ("amt", "_2268_2268", ["ipv4", "ipv6"]),
    "gtp": ("gtp", "_2152_2152_{session}", ["ipv4", "ipv6"]),
    "l3tp": ("l3tp", "_{session}", ["ipv4", "ipv6", "ethernet", "mpls"]),
    "tmux": ("tmux", "_{session}", ["ipv4", "ipv6", "ethernet", "mpls"]),
}
INDEX = {name: i + 1 for i, name in enumerate(TUNNELS)}


def address(family, index, side):
    host = 1 if side == "a" else 2
    return f"10.2.{index}.{host}" if family == 4 else f"2001:db8:2:{index}::{host}"


def group(family, index):
    return f"239.2.{index}.1" if family == 4 else f"ff3e::2:{index}"


def neighbour_id(name, family):
    return 10 * INDEX[name] + family


def logical(name, family):
    return 100 + neighbour_id(name, family)


def tunnel_lines(side):
    """The tunnels of one side: a neighbour towards the other side on the
    link and a tunnel record whose logical interface leaves on port 3."""
    other = "b" if side == "a" else "a"
    lines = []
    for name, (stem, extra, _) in TUNNELS.items():
        i = INDEX[name]
        for f in (4, 6):
            me, peer = address(f, i, side), address(f, i, other)
            host = 32 if f == 4 else 128
            lines.append(f"myaddr{f}_add_{me}_{host}_-1_0")
            common = f"{neighbour_id(name, f)}_{logical(name, f)}_{LINK}"
            macs = f"{MACS[other]}_0_{MACS[side]}"
            if name == "mgre":
                # Both ends send to, and receive on, a group address.
                lines.append(f"myaddr{f}_add_{group(f, i)}_{host}_-1_0")
                lines.append(f"mgre{f}_add_{common}_{me}_{group(f, i)}_{peer}_{macs}")
            else:
                words = extra.format(session=65536 * i + f)
                lines.append(f"{stem}{f}_add_{common}_{me}_{peer}_{macs}{words}")
            lines.append(f"loconnifc_add_{logical(name, f)}_{OUT}")
    return lines


# Bridge tunnels: sent by the bridge stage (a bridged port 2 whose frames'
# destination MAC is behind the tunnel), received through the decapsulation
# record the same command writes on the other side.
BRIDGE_TUNNELS = {
    "vxlan": ("bridgevxlan", "{nexthop}_100_0_{iface}_4789_4789"),
    "pckoudp": ("bridgepckoudp", "4000_4000_{nexthop}_0_{iface}"),
    "etherip": ("bridgeetherip", "{nexthop}_0_{iface}"),
    "eoip": ("bridgeeoip", "{nexthop}_4660_0_{iface}"),
    "sreth": ("bridgesreth", "{nexthop}_0_{iface}"),
}
BRIDGE_SRC, BRIDGE_DST = "02:00:00:00:cc:02", "02:00:00:00:cc:01"


def bridge_lines(side):
    other = "b" if side == "a" else "a"
    lines = [f"bridgemac_add_3_{BRIDGE_SRC}_{IN}"]
    for i, (name, (stem, words)) in enumerate(BRIDGE_TUNNELS.items(), start=20):
        for f in (4, 6):
            me, peer = address(f, i, side), address(f, i, other)
            host = 32 if f == 4 else 128
            nexthop, iface = 200 + 10 * i + f, 400 + 10 * i + f
            lines += [
                f"myaddr{f}_add_{me}_{host}_-1_0",
                # The plain neighbour the encapsulated frame goes to.
                f"neigh{f}_add_{nexthop}_{peer}_{MACS[other]}_0_{MACS[side]}_{LINK}",
                f"loconnifc_add_{iface}_{OUT}",
            ]
    return lines


def bridge_tunnel_line(name, family, side, bridge):
    other = "b" if side == "a" else "a"
    i = 20 + list(BRIDGE_TUNNELS).index(name)
    stem, words = BRIDGE_TUNNELS[name]
    w = words.format(nexthop=200 + 10 * i + family, iface=400 + 10 * i + family)
    return (f"{stem}{family}_add_{bridge}_{BRIDGE_DST}_{address(family, i, side)}_"
            f"{address(family, i, other)}_{w}")


class Instance:
    def __init__(self, name, control, host):
        self.name = name
        self.control = control
        self.host = host

    def configure(self, *lines):
        self.control.send(*lines, "stats 1")
        self.control.answer("stats", 1)

    def inject(self, port, frame):
        self.host.inject(port - 1, frame)

    def receive(self, port, timeout=5.0):
        return self.host.receive(port - 1, timeout)

    def drain(self):
        for p in (CPU, IN, OUT):
            while self.receive(p, 0.01) is not None:
                pass


@pytest.fixture(scope="module")
def pair():
    la, lb = free_udp_port(), free_udp_port()
    links = {"a": f"udp:127.0.0.1:{la}:127.0.0.1:{lb}", "b": f"udp:127.0.0.1:{lb}:127.0.0.1:{la}"}
    started = []
    try:
        for side in ("a", "b"):
            control = ControlPlane()
            host = VexelHost(control, nports=3, args=["--cpu-port", str(CPU)], ports=[links[side]])
            started.append((control, host))
            control.accept()
            control.hello()
        pair = {side: Instance(side, c, h) for side, (c, h) in zip(("a", "b"), started)}
        for side, inst in pair.items():
            inst.configure(f"portvrf_add_{LINK}_0", *tunnel_lines(side), *bridge_lines(side))
        yield pair
    finally:
        for control, host in started:
            host.kill()
            control.close()
            print(f"{' '.join(host.argv)}\nstderr:\n{host.stderr()}")


@pytest.fixture
def link(pair):
    for inst in pair.values():
        inst.drain()
    yield pair
    for inst in pair.values():
        inst.drain()


CASES = [(name, f, payload, side) for name, (_, _, payloads) in TUNNELS.items()
         for payload in payloads for f in (4, 6) for side in ("a", "b")]


@pytest.mark.parametrize("name,family,payload,side", CASES,
                         ids=[f"{n}{f}-{p}-from-{s}" for n, f, p, s in CASES])
def test_tunnel_round_trip(link, name, family, payload, side):
    sender, receiver = link[side], link["b" if side == "a" else "a"]
    sender.configure(f"loconnnei_add_{IN}_{neighbour_id(name, family)}")
    ethtyp, inner = PAYLOADS[payload]
    frame = Ether(dst="02:00:00:00:ee:01", src="02:00:00:00:ee:02", type=ethtyp) / inner
    sender.inject(IN, frame)
    got = receiver.receive(OUT)
    assert got is not None, "nothing came out of the far port"
    # The outer frame's MAC addresses (the sender's neighbour's), then the
    # frame from its ethertype on, byte for byte.
    other = receiver.name
    want = Ether(dst=MACS[other], src=MACS[side], type=ethtyp) / inner
    assert got.hex() == bytes(want).hex()
    assert receiver.receive(CPU, 0.05) is None


BRIDGE_CASES = [(name, f) for name in BRIDGE_TUNNELS for f in (4, 6)]


@pytest.mark.parametrize("name,family", BRIDGE_CASES,
                         ids=[f"{n}{f}" for n, f in BRIDGE_CASES])
def test_bridge_tunnel_round_trip(link, name, family):
    a, b = link["a"], link["b"]
    a.configure(f"portbridge_add_{IN}_3", bridge_tunnel_line(name, family, "a", 3))
    b.configure(bridge_tunnel_line(name, family, "b", 9))
    _, inner = PAYLOADS["ipv4"]
    frame = Ether(dst=BRIDGE_DST, src=BRIDGE_SRC) / inner
    a.inject(IN, frame)
    got = b.receive(OUT)
    assert got is not None, "nothing came out of the far port"
    want = Ether(dst=MACS["b"], src=MACS["a"], type=0x6558) / frame
    assert got.hex() == bytes(want).hex()
