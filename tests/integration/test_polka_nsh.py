"""PolKA and NSH forwarding on the wire.

PolKA: route identifiers are drawn at random, their remainders for the
port's polynomial computed here by polynomial long division, and the frame
must leave towards the neighbour of that remainder with the TTL one lower;
remainder 0 (unicast) or bit 0 (multicast) delivers the payload locally.
NSH: rewrite towards a port and a neighbour, local termination and the
NSH-connect port mode, compared with scapy's frames and decoded by tshark.
"""

import random
import struct

import pytest
from scapy.contrib.nsh import NSH
from scapy.layers.inet import IP, UDP
from scapy.layers.l2 import Ether
from scapy.packet import Raw

from test_egress import Router, assert_same_frame, tshark_all
from conftest import drained, running_router

NDST, NSRC = "02:00:00:00:0d:01", "02:00:00:00:05:01"
RDST, RSRC = "02:00:00:00:0d:02", "02:00:00:00:05:02"
ME, PEER = "02:00:00:00:aa:01", "02:00:00:00:bb:01"
CPU = 0
UNI, MULTI = 0x1021, 0x8005


def remainder(route_id, poly):
    """The 128-bit route identifier modulo x^16 + poly, bit by bit."""
    r = 0
    for byte in route_id:
        for bit in range(7, -1, -1):
            r = (r << 1) | ((byte >> bit) & 1)
            if r & 0x10000:
                r ^= 0x10000 | poly
    return r


def with_remainder(rem, poly, rng):
    """A random route identifier whose remainder is `rem`."""
    head = bytes(rng.randrange(256) for _ in range(14))
    low = remainder(head + b"\0\0", poly) ^ rem
    route_id = head + struct.pack(">H", low)
    assert remainder(route_id, poly) == rem
    return route_id


def polka(route_id, ttl=64, proto=0x0800, version=0):
    return Raw(struct.pack(">BBH", version, ttl, proto) + route_id)


def packet(ttl=64):
    return IP(src="192.0.2.1", dst="198.51.100.7", ttl=ttl, id=7) / UDP(sport=1, dport=2) / Raw(
        b"vexel-polka" * 3
    )


def received(*layers, ethtyp):
    frame = Ether(dst=ME, src=PEER, type=ethtyp)
    for layer in layers:
        frame = frame / layer
    return frame


def to_neigh(*layers, ethtyp, dst=NDST, src=NSRC):
    frame = Ether(dst=dst, src=src, type=ethtyp)
    for layer in layers:
        frame = frame / layer
    return frame


def routed():
    forwarded = IP(bytes(packet()))
    forwarded.ttl = 63
    del forwarded.chksum
    return to_neigh(forwarded, ethtyp=0x0800, dst=RDST, src=RSRC)


@pytest.fixture(scope="module")
def router_module():
    # Port 1 routes in VRF 0, takes NSH and has both polynomials.
    # Neighbour 9 on port 3, 6 on port 2; 198.51.100.0/24 goes to 6.
    config = (
        "portvrf_add_1_0",
        "portvrf_add_2_0",
        "nshpack_add_1_1",
        f"polkapoly_add_1_{UNI}",
        f"mpolkapoly_add_1_{MULTI}",
        f"neigh4_add_9_10.9.9.9_{NDST}_0_{NSRC}_3",
        f"neigh4_add_6_10.9.9.6_{RDST}_0_{RSRC}_2",
        "route4_add_198.51.100.0_24_6_10.9.9.6_0",
    )
    with running_router(Router, nports=4, config=config) as r:
        yield r


@pytest.fixture
def router(router_module):
    yield from drained(router_module)


def test_polka_unicast_follows_the_remainder(router):
    rng = random.Random(20240611)
    ids = [bytes(rng.randrange(256) for _ in range(16)) for _ in range(12)]
    rems = [remainder(i, UNI) for i in ids]
    # Odd remainders to neighbour 9 (port 3), even ones to 6 (port 2).
    router.configure(*(f"polkaidx_add_{r}_0_{9 if r & 1 else 6}" for r in rems if r))
    for route_id, rem in zip(ids, rems):
        if rem == 0:
            continue
        router.host.inject(1, received(polka(route_id), packet(), ethtyp=0x8842))
        got = router.receive(3 if rem & 1 else 2)
        dst, src = (NDST, NSRC) if rem & 1 else (RDST, RSRC)
        assert_same_frame(got, to_neigh(polka(route_id, ttl=63), packet(), ethtyp=0x8842,
                                        dst=dst, src=src))
    router.silent()


def test_polka_ttl_and_local_delivery(router):
    rng = random.Random(7)
    router.configure("polkaidx_add_77_0_9")
    far = with_remainder(77, UNI, rng)
    # TTL 1 goes to the control plane, PolKA header and all.
    frame = received(polka(far, ttl=1), packet(), ethtyp=0x8842)
    router.host.inject(1, frame)
    assert router.receive(CPU) == struct.pack(">I", 1) + bytes(frame)
    router.host.inject(1, received(polka(far, ttl=2), packet(), ethtyp=0x8842))
    assert router.receive(3) == bytes(to_neigh(polka(far, ttl=1), packet(), ethtyp=0x8842))
    # Remainder 0: the IPv4 payload is routed here.
    here = with_remainder(0, UNI, rng)
    router.host.inject(1, received(polka(here), packet(), ethtyp=0x8842))
    assert_same_frame(router.receive(2), routed())
    # A remainder without an index record is dropped.
    router.host.inject(1, received(polka(with_remainder(78, UNI, rng)), packet(), ethtyp=0x8842))
    router.silent()


def test_polka_multicast_copies_and_local_delivery(router):
    rng = random.Random(11)
    router.configure("mpolkaidx_add_10_0_9", "mpolkaidx_add_20_0_6")
    # Bits 1 and 2: a copy to each record, nothing local.
    both = with_remainder(0b110, MULTI, rng)
    router.host.inject(1, received(polka(both, version=1), packet(), ethtyp=0x8842))
    want = [polka(both, ttl=63, version=1), packet()]
    assert router.receive(3) == bytes(to_neigh(*want, ethtyp=0x8842))
    assert router.receive(2) == bytes(to_neigh(*want, ethtyp=0x8842, dst=RDST, src=RSRC))
    # Bits 0 and 2: the second record's copy, and the payload routed here.
    some = with_remainder(0b101, MULTI, rng)
    router.host.inject(1, received(polka(some, version=1), packet(), ethtyp=0x8842))
    copy = router.receive(2)
    assert copy == bytes(to_neigh(polka(some, ttl=63, version=1), packet(), ethtyp=0x8842,
                                  dst=RDST, src=RSRC))
    assert_same_frame(router.receive(2), routed())
    router.silent()


def nsh(spi, si, ttl=63, nextproto=1):
    return NSH(ttl=ttl, length=2, mdtype=2, nextproto=nextproto, spi=spi, si=si)


NSH_FIELDS = ["nsh.version", "nsh.ttl", "nsh.length", "nsh.mdtype", "nsh.nextproto", "nsh.spi",
              "nsh.si", "eth.dst", "ip.dst"]


def test_nsh_rewrite_towards_a_port_and_a_neighbour(router):
    router.configure(
        "nshifc_add_100_255_3_02:00:00:00:00:05_02:00:00:00:00:0d_100_254",
        "nshnei_add_101_9_6_200_8",
    )
    router.host.inject(1, received(nsh(100, 255), packet(), ethtyp=0x894F))
    to_port = router.receive(3)
    assert_same_frame(to_port, to_neigh(nsh(100, 254, ttl=62), packet(), ethtyp=0x894F,
                                        dst="02:00:00:00:00:0d", src="02:00:00:00:00:05"))
    router.host.inject(1, received(nsh(101, 9, ttl=5), packet(), ethtyp=0x894F))
    to_neighbour = router.receive(2)
    assert_same_frame(to_neighbour, to_neigh(nsh(200, 8, ttl=4), packet(), ethtyp=0x894F,
                                             dst=RDST, src=RSRC))
    readings = tshark_all([to_port, to_neighbour], NSH_FIELDS)
    assert readings[0] == {"nsh.version": "0", "nsh.ttl": "0x003e", "nsh.length": "2",
                           "nsh.mdtype": "2", "nsh.nextproto": "1", "nsh.spi": "100",
                           "nsh.si": "254", "eth.dst": "02:00:00:00:00:0d",
                           "ip.dst": "198.51.100.7"}
    assert readings[1]["nsh.ttl"] == "0x0004"
    assert (readings[1]["nsh.spi"], readings[1]["nsh.si"]) == ("200", "8")
    # TTL 1 goes to the control plane; a version other than 0 is dropped.
    frame = received(nsh(100, 255, ttl=1), packet(), ethtyp=0x894F)
    router.host.inject(1, frame)
    assert router.receive(CPU) == struct.pack(">I", 1) + bytes(frame)
    bad = received(nsh(100, 255), packet(), ethtyp=0x894F)
    bad[NSH].ver = 1
    router.host.inject(1, bad)
    router.silent((0, 1, 2, 3))


def test_nsh_local_termination(router):
    router.configure("nshloc_add_300_1_0")
    router.host.inject(1, received(nsh(300, 1), packet(), ethtyp=0x894F))
    assert_same_frame(router.receive(2), routed())
    # An Ethernet payload is dispatched on the receiving port with its own
    # addresses: ARP goes to the control plane as the inner frame.
    arp = Ether(dst="ff:ff:ff:ff:ff:ff", src="02:00:00:00:cc:01", type=0x0806) / Raw(b"\x01" * 28)
    router.host.inject(1, received(nsh(300, 1, nextproto=3), arp, ethtyp=0x894F))
    assert router.receive(CPU) == struct.pack(">I", 1) + bytes(arp)
    router.silent()


def test_nsh_connect_port(router):
    router.configure(
        "nshconn_add_2_400_7",
        "nshifc_add_400_7_3_02:00:00:00:00:05_02:00:00:00:00:0d_400_6",
    )
    frame = Ether(dst=ME, src=PEER) / packet()
    router.host.inject(2, frame)
    got = router.receive(3)
    assert_same_frame(got, to_neigh(nsh(400, 6, ttl=62, nextproto=3), frame, ethtyp=0x894F,
                                    dst="02:00:00:00:00:0d", src="02:00:00:00:00:05"))
    reading = tshark_all([got], NSH_FIELDS)[0]
    assert reading["nsh.nextproto"] == "3"
    assert reading["eth.dst"] == f"02:00:00:00:00:0d,{ME}"
    # A path that ends here hands the frame back to the same port: bounded,
    # then dropped; the engine goes on forwarding.
    router.configure("nshloc_add_400_7_0")
    router.host.inject(2, frame)
    router.silent((0, 1, 2, 3))
    router.configure("nshconn_del_2_400_7", "portvrf_add_2_0")
    router.host.inject(1, received(polka(with_remainder(0, UNI, random.Random(3))), packet(),
                                   ethtyp=0x8842))
    assert_same_frame(router.receive(2), routed())
