"""Bridging on the wire: a frame received on a bridged UDP port is switched by
its MAC records to a port, a VPLS pseudowire, a routed neighbour or one of
the IP tunnels; what comes out is compared with the frame scapy builds, field
by field, and decoded by tshark (VXLAN, EtherIP, EoIP's GRE header, Ethernet
in UDP and in IP, the pseudowire). Unknown addresses reach the CPU port.
"""

import struct

import pytest
from scapy.contrib.etherip import EtherIP
from scapy.contrib.mpls import MPLS
from scapy.layers.inet import IP, UDP
from scapy.layers.inet6 import IPv6
from scapy.layers.l2 import Ether
from scapy.layers.vxlan import VXLAN
from scapy.packet import Raw

from test_egress import Router, assert_same_frame, tshark_all
from conftest import running_router

NDST, NSRC = "02:00:00:00:0d:01", "02:00:00:00:05:01"  # neighbour 9, on port 3
SRC, DST = "02:00:00:00:bb:01", "02:00:00:00:aa:01"  # behind port 1, the destination
L4, R4 = "10.1.0.1", "10.1.0.2"
L6, R6 = "2001:db8::1", "2001:db8::2"
CPU = 0


def bridged(dst=DST, src=SRC):
    return Ether(dst=dst, src=src) / IP(src="192.0.2.1", dst="192.0.2.9") / UDP(
        sport=1000, dport=2000
    ) / Raw(b"vexel-bridge" * 4)


def neigh(*layers):
    frame = Ether(dst=NDST, src=NSRC)
    for layer in layers:
        frame = frame / layer
    return frame


def ip4(proto):
    return IP(src=L4, dst=R4, ttl=255, id=0, flags=0, proto=proto)


def ip6(nh, src=L6, dst=R6):
    return IPv6(src=src, dst=dst, hlim=255, nh=nh)


def eoip(length, tunnel):
    # GRE with the key bit and version 1, protocol 0x6400, the carried
    # frame's length, the tunnel id little-endian.
    return Raw(struct.pack(">HHH", 0x2001, 0x6400, length) + struct.pack("<H", tunnel))


INNER = len(bridged())
M = f"5_{DST}"

KINDS = {
    # name: (command for DST, output port, expected frame, tshark fields, decode-as rules)
    "port": (f"bridgemac_add_{M}_2", 2, bridged(), {"eth.dst": DST, "ip.dst": "192.0.2.9"}, ()),
    "vpls": (
        f"bridgevpls_add_{M}_0_9_100_200", 3,
        neigh(MPLS(label=100, s=0, ttl=255), MPLS(label=200, s=1, ttl=255), bridged()),
        {"mpls.label": "100,200", "mpls.bottom": "0,1", "eth.dst": f"{NDST},{DST}"},
        ("mpls.label==200,pwethnocw",),
    ),
    "routed": (
        f"routedmac_add_{M}_9", 3, Ether(dst=NDST, src=NSRC, type=0x6558) / bridged(),
        {"eth.dst": f"{NDST},{DST}", "eth.src": f"{NSRC},{SRC}", "ip.dst": "192.0.2.9"}, (),
    ),
    "vxlan4": (
        f"bridgevxlan4_add_{M}_{L4}_{R4}_9_4660_0_12_4790_4789", 3,
        neigh(ip4(17), UDP(sport=4790, dport=4789, chksum=0), VXLAN(flags=0x08, vni=4660),
              bridged()),
        {"vxlan.vni": "4660", "udp.length": f"{16 + INNER},56", "ip.len": f"{36 + INNER},76",
         "ip.checksum.status": "1,1", "eth.dst": f"{NDST},{DST}"},
        (),
    ),
    "vxlan6": (
        f"bridgevxlan6_add_{M}_{L6}_{R6}_9_16777215_0_12_4790_4789", 3,
        neigh(ip6(17), UDP(sport=4790, dport=4789, chksum=0), VXLAN(flags=0x08, vni=0xFFFFFF),
              bridged()),
        {"vxlan.vni": "16777215", "ipv6.plen": str(16 + INNER), "ipv6.hlim": "255",
         "eth.dst": f"{NDST},{DST}"},
        (),
    ),
    "pckoudp4": (
        f"bridgepckoudp4_add_{M}_{L4}_{R4}_20000_30000_9_0_12", 3,
        neigh(ip4(17), UDP(sport=20000, dport=30000, chksum=0), Raw(bytes(bridged()))),
        {"udp.srcport": "20000,1000", "udp.length": f"{8 + INNER},56", "eth.dst": f"{NDST},{DST}",
         "ip.checksum.status": "1,1"},
        ("udp.port==30000,eth",),
    ),
    "pckoudp6": (
        f"bridgepckoudp6_add_{M}_{L6}_{R6}_20000_30000_9_0_12", 3,
        neigh(ip6(17), UDP(sport=20000, dport=30000, chksum=0), Raw(bytes(bridged()))),
        {"udp.srcport": "20000,1000", "eth.dst": f"{NDST},{DST}", "ipv6.nxt": "17"},
        ("udp.port==30000,eth",),
    ),
    "sreth4": (
        f"bridgesreth4_add_{M}_{L4}_{R4}_9_0_12", 3, neigh(ip4(143), Raw(bytes(bridged()))),
        {"ip.proto": "143,17", "eth.dst": f"{NDST},{DST}", "ip.checksum.status": "1,1"}, (),
    ),
    "sreth6": (
        f"bridgesreth6_add_{M}_{L6}_{R6}_9_0_12", 3, neigh(ip6(143), Raw(bytes(bridged()))),
        {"ipv6.nxt": "143", "eth.dst": f"{NDST},{DST}"}, (),
    ),
    "etherip4": (
        f"bridgeetherip4_add_{M}_{L4}_{R4}_9_0_12", 3, neigh(ip4(97), EtherIP(), bridged()),
        {"etherip.ver": "3", "eth.dst": f"{NDST},{DST}", "ip.checksum.status": "1,1"}, (),
    ),
    "etherip6": (
        f"bridgeetherip6_add_{M}_{L6}_{R6}_9_0_12", 3, neigh(ip6(97), EtherIP(), bridged()),
        {"etherip.ver": "3", "eth.dst": f"{NDST},{DST}"}, (),
    ),
    "eoip4": (
        f"bridgeeoip4_add_{M}_{L4}_{R4}_9_4660_0_12", 3,
        neigh(ip4(47), eoip(INNER, 0x1234), Raw(bytes(bridged()))),
        # tshark reads the length and the little-endian id as one key.
        {"gre.proto": "0x6400", "gre.key": f"0x{INNER:04x}3412", "eth.dst": f"{NDST},{DST}",
         "ip.checksum.status": "1,1"},
        (),
    ),
    "eoip6": (
        f"bridgeeoip6_add_{M}_{L6}_{R6}_9_65535_0_12", 3,
        neigh(ip6(47), eoip(INNER, 0xFFFF), Raw(bytes(bridged()))),
        {"gre.proto": "0x6400", "gre.key": f"0x{INNER:04x}ffff", "eth.dst": f"{NDST},{DST}"},
        (),
    ),
    "srv4": (
        f"bridgesrv4_add_{M}_0_9_192.0.2.77", 3,
        neigh(IP(src="192.0.2.77", dst="192.0.2.77", ttl=255, id=0, proto=143),
              Raw(bytes(bridged()))),
        {"ip.src": "192.0.2.77,192.0.2.1", "eth.dst": f"{NDST},{DST}"}, (),
    ),
    "srv6": (
        f"bridgesrv6_add_{M}_0_9_2001:db8::77", 3,
        neigh(ip6(143, "2001:db8::77", "2001:db8::77"), Raw(bytes(bridged()))),
        {"ipv6.dst": "2001:db8::77", "eth.dst": f"{NDST},{DST}"}, (),
    ),
}


@pytest.fixture(scope="module")
def router():
    config = (
        "portbridge_add_1_5",
        "portbridge_add_2_5",
        f"bridgemac_add_5_{SRC}_1",
        f"neigh4_add_9_10.9.9.9_{NDST}_0_{NSRC}_3",
    )
    with running_router(Router, nports=4, config=config) as r:
        yield r


@pytest.fixture(scope="module")
def switched(router):
    """Every destination kind configured in turn for DST, a frame received
    on port 1, what came out and tshark's reading of it (one run for all)."""
    router.drain()
    frames = {}
    for name, (command, port, *_) in KINDS.items():
        router.configure(command)
        router.host.inject(1, bridged())
        frames[name] = router.host.receive(port)
    sent = [f for f in frames.values() if f is not None]
    fields = sorted({f for *_, want, _ in KINDS.values() for f in want})
    decode = sorted({d for *_, ds in KINDS.values() for d in ds})
    readings = iter(tshark_all(sent, fields, decode) if sent else [])
    return {name: (f, next(readings) if f is not None else None) for name, f in frames.items()}


@pytest.mark.parametrize("name", list(KINDS))
def test_destination_kind(switched, name):
    command, _, want, fields, _ = KINDS[name]
    got, reading = switched[name]
    assert got is not None, f"nothing came out for {command}"
    assert_same_frame(got, want)
    assert {f: reading[f] for f in fields} == fields


def test_unknown_addresses_go_to_the_cpu_port(router):
    router.drain()
    router.configure(f"bridgemac_add_5_{DST}_2")
    stranger = bridged(src="02:00:00:00:ee:01")
    nowhere = bridged(dst="02:00:00:00:ee:02")
    everyone = Ether(dst="ff:ff:ff:ff:ff:ff", src=SRC, type=0x88B5) / Raw(b"\x00" * 46)
    for frame in (stranger, nowhere, everyone):
        router.host.inject(1, frame)
        assert router.receive(CPU) == struct.pack(">I", 1) + bytes(frame)
    router.silent((1, 2, 3))
    # Once the control plane installs the broadcast address, it is switched.
    router.configure("bridgemac_add_5_ff:ff:ff:ff:ff:ff_2")
    router.host.inject(1, everyone)
    assert router.receive(2) == bytes(everyone)
    router.configure("bridgemac_del_5_ff:ff:ff:ff:ff:ff_2")


def test_transparent_ethernet_is_switched_by_the_inner_frame(router):
    router.drain()
    router.configure(f"bridgemac_add_5_{DST}_2")
    outer = Ether(dst="02:00:00:00:00:99", src="02:00:00:00:00:98", type=0x6558)
    router.host.inject(1, outer / bridged())
    assert router.receive(2) == bytes(bridged())
    # An unknown inner source is punted with the inner frame's addresses,
    # which the control plane learns from.
    stranger = bridged(src="02:00:00:00:ee:03")
    router.host.inject(1, outer / stranger)
    assert router.receive(CPU) == struct.pack(">I", 1) + bytes(stranger)
