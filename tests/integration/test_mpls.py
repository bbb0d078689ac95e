"""Label switching on the wire: labelled frames into a UDP port, what comes
out compared with the frame scapy builds, field by field, the label stacks
read by tshark. Label duplication and BIER replication with local delivery;
tshark has no BIER dissector, so BIER headers are decoded here field by
field (scapy's BIER layer reads the bit string length code differently).
"""

import struct

import pytest
from scapy.contrib.mpls import MPLS
from scapy.layers.inet import IP
from scapy.layers.l2 import ARP, Ether
from scapy.packet import Raw

from test_egress import Router, assert_same_frame, tshark_all
from frames import builders
from conftest import drained, running_router

RDST, RSRC = "02:00:00:00:01:01", "02:00:00:00:01:02"  # the labelled frames
NDST, NSRC = "02:00:00:00:0d:05", "02:00:00:00:05:05"  # neighbours 5 and 6, port 2
MDST, MSRC = "02:00:00:00:0d:07", "02:00:00:00:05:07"  # neighbour 7, port 3
XDST, XSRC = "02:00:00:00:0e:01", "02:00:00:00:0e:02"  # inside pseudowires

LOCAL_BITS = [0, 0, 0, 0, 0, 0, 0, 1]
BITS_TO_5 = [0, 0, 0, 0, 0, 0, 0, 2]
BITS_TO_7 = [0x80000000, 0, 0, 0, 0, 0, 0, 4]

CONFIG = [
    "portvrf_add_1_0",
    "mplspack_add_1_1",
    "portvrf_add_2_0",
    f"neigh4_add_5_10.9.0.5_{NDST}_0_{NSRC}_2",
    f"neigh6_add_6_2001:db8:ffff::6_{NDST}_0_{NSRC}_2",
    f"neigh4_add_7_10.9.0.7_{MDST}_0_{MSRC}_3",
    "route4_add_198.51.100.0_24_5_10.9.0.5_0",
    "route6_add_2001:db8:2::_48_6_x_0",
    "mylabel4_add_16_0",
    "mylabel6_add_17_0",
    "unlabel4_add_20_5_x",
    "unlabel6_add_21_6_x",
    "label4_add_100_5_x_200",
    "vpnlabel4_add_101_5_x_300_301",
    "xconnect_add_3_x_5_1000_102_1001",
    "cpulabel_add_103",
    "pwhelab_add_104_2",
    "duplabel4_add_0_x_105_5_500",
    "duplabel4_add_0_x_105_7_501",
    "duplabel4_add_0_x_106_5_510",
    "duplabloc4_add_0_x_106",
    "bierlabloc4_add_0_x_107_" + "_".join(map(str, LOCAL_BITS)),
    "bierlabel4_add_0_x_107_5_600_" + "_".join(map(str, BITS_TO_5)),
    "bierlabel4_add_0_x_107_7_601_" + "_".join(map(str, BITS_TO_7)),
]


inner4, inner6, _ = builders(b"vexel-mpls")


def routed4(ttl):
    """inner4 as a router forwards it: TTL and header checksum renewed."""
    p = IP(bytes(inner4()))
    p.ttl = ttl
    del p.chksum
    return IP(bytes(p))


def labelled(*stack_and_payload):
    frame = Ether(dst=RDST, src=RSRC)
    for layer in stack_and_payload:
        frame = frame / layer
    return frame


def to_neigh(payload):
    return Ether(dst=NDST, src=NSRC) / payload


def bier_header(proto, bits, bfir=0x0101):
    return bytes([0x50, 0x30, 0, 0, 0, proto]) + struct.pack(">H", bfir) + struct.pack(">8I", *bits)


def read_bier(b):
    """The fields of a BIER header with a 256-bit string, and what follows."""
    word, oam_dscp, proto, bfir = struct.unpack(">IBBH", b[:8])
    return {
        "nibble": word >> 28,
        "version": (word >> 24) & 0xF,
        "bsl": (word >> 20) & 0xF,
        "entropy": word & 0xFFFFF,
        "oam_dscp": oam_dscp,
        "proto": proto & 0x3F,
        "bfir": bfir,
        "bits": list(struct.unpack(">8I", b[8:40])),
    }, b[40:]


@pytest.fixture(scope="module")
def mpls_module():
    with running_router(Router, nports=4, config=CONFIG) as r:
        yield r


@pytest.fixture
def router(mpls_module):
    yield from drained(mpls_module)


ARP_REQ = ARP(op=1, hwsrc=XSRC, psrc="192.0.2.1", pdst="192.0.2.2")

# name: (frame in on port 1, port out, frame out, tshark fields of it)
KINDS = {
    "swap": (
        labelled(MPLS(label=100, cos=5, s=1, ttl=64), inner4()),
        2,
        to_neigh(MPLS(label=200, cos=5, s=1, ttl=63) / inner4()),
        {"mpls.label": "200", "mpls.exp": "5", "mpls.bottom": "1", "mpls.ttl": "63",
         "ip.ttl": "64"},
    ),
    "swap-push": (
        labelled(MPLS(label=101, cos=3, s=1, ttl=64), inner4()),
        2,
        to_neigh(MPLS(label=300, cos=3, s=0, ttl=63) / MPLS(label=301, cos=3, s=1, ttl=63)
                 / inner4()),
        {"mpls.label": "300,301", "mpls.exp": "3,3", "mpls.bottom": "0,1", "mpls.ttl": "63,63"},
    ),
    "pop-forward-ipv4": (
        labelled(MPLS(label=20, s=1, ttl=64), inner4(ttl=64)),
        2,
        to_neigh(inner4(ttl=64)),
        {"mpls.label": "", "ip.ttl": "64", "ip.dst": "198.51.100.7"},
    ),
    "pop-forward-ipv6": (
        labelled(MPLS(label=21, s=1, ttl=64), inner6(hlim=64)),
        2,
        to_neigh(inner6(hlim=64)),
        {"mpls.label": "", "ipv6.hlim": "64", "ipv6.dst": "2001:db8:2::7"},
    ),
    "pop-forward-stack": (
        labelled(MPLS(label=20, s=0, ttl=64), MPLS(label=999, cos=1, s=1, ttl=200), inner4()),
        2,
        to_neigh(MPLS(label=999, cos=1, s=1, ttl=63) / inner4()),
        {"mpls.label": "999", "mpls.ttl": "63"},
    ),
    "pop-route-ipv4": (
        labelled(MPLS(label=16, s=1, ttl=64), inner4(ttl=64)),
        2,
        to_neigh(routed4(63)),
        {"mpls.label": "", "ip.ttl": "63", "ip.checksum.status": "1"},
    ),
    "pop-route-ipv6": (
        labelled(MPLS(label=17, s=1, ttl=64), inner6(hlim=64)),
        2,
        to_neigh(inner6(hlim=63)),
        {"ipv6.hlim": "63"},
    ),
    "pop-passes-ttl": (
        labelled(MPLS(label=16, s=0, ttl=50), MPLS(label=100, cos=2, s=1, ttl=255), inner4()),
        2,
        to_neigh(MPLS(label=200, cos=2, s=1, ttl=49) / inner4()),
        {"mpls.label": "200", "mpls.ttl": "49", "mpls.exp": "2"},
    ),
    "xconnect": (
        labelled(MPLS(label=102, s=1, ttl=64), Ether(dst=XDST, src=XSRC) / inner4()),
        3,
        Ether(dst=XDST, src=XSRC) / inner4(),
        {"eth.dst": XDST, "ip.dst": "198.51.100.7"},
    ),
    "pwhe-routed": (
        labelled(MPLS(label=104, s=1, ttl=64), Ether(dst=XDST, src=XSRC) / inner4(ttl=64)),
        2,
        to_neigh(routed4(63)),
        {"eth.dst": NDST, "ip.ttl": "63"},
    ),
}


@pytest.fixture(scope="module")
def switched(mpls_module):
    """Every frame of KINDS sent in, what came out, one tshark run for all."""
    router = mpls_module
    router.drain()
    got = {}
    for name, (frame, port, _, _) in KINDS.items():
        router.host.inject(1, frame)
        got[name] = router.host.receive(port)
    sent = [f for f in got.values() if f is not None]
    fields = sorted({f for *_, want in KINDS.values() for f in want})
    readings = iter(tshark_all(sent, fields) if sent else [])
    return {name: (f, next(readings) if f is not None else None) for name, f in got.items()}


@pytest.mark.parametrize("name", list(KINDS))
def test_label_kind(switched, name):
    _, _, want, fields = KINDS[name]
    got, reading = switched[name]
    assert got is not None, f"nothing came out for {name}"
    assert_same_frame(got, want)
    assert {f: reading[f] for f in fields} == fields


def test_punts_carry_the_port_and_the_packet(router):
    # The punt label, TTL 2, and an inner frame of a head end that the
    # control plane must see on the head-end port with the inner addresses.
    cases = [
        (labelled(MPLS(label=103, s=1, ttl=64), inner4()), 1, None),
        (labelled(MPLS(label=100, s=1, ttl=2), inner4()), 1, None),
        (labelled(MPLS(label=104, s=1, ttl=64), Ether(dst=XDST, src=XSRC) / ARP_REQ), 2,
         Ether(dst=XDST, src=XSRC) / ARP_REQ),
    ]
    for frame, port, seen in cases:
        router.host.inject(1, frame)
        got = router.receive(0)
        assert struct.unpack(">I", got[:4])[0] == port
        assert got[4:] == bytes(seen if seen is not None else frame)
    router.silent()


def test_unknown_and_malformed_are_dropped(router):
    for frame in [
        labelled(MPLS(label=5000, s=1, ttl=64), inner4()),
        labelled(MPLS(label=107, s=0, ttl=64), MPLS(label=16, s=1, ttl=64), inner4()),
        labelled(MPLS(label=107, s=1, ttl=64), Raw(b"\x45" + bier_header(4, LOCAL_BITS)[1:]),
                 inner4()),
        labelled(MPLS(label=107, s=1, ttl=64), Raw(bier_header(4, [0] * 7 + [7])[:30])),
        Ether(dst=RDST, src=RSRC, type=0x8847) / Raw(b"\x00\x06"),
    ]:
        router.host.inject(1, frame)
    # Labelled frames on a port that does not take them.
    router.host.inject(2, labelled(MPLS(label=100, s=1, ttl=64), inner4()))
    router.silent(ports=(0, 1, 2, 3), timeout=0.3)


def test_duplicate_with_and_without_local_delivery(router):
    router.host.inject(1, labelled(MPLS(label=105, cos=1, s=1, ttl=64), inner4()))
    copies = [router.receive(2), router.receive(3)]
    assert_same_frame(copies[0], to_neigh(MPLS(label=500, cos=1, s=1, ttl=63) / inner4()))
    assert_same_frame(copies[1], Ether(dst=MDST, src=MSRC)
                      / MPLS(label=501, cos=1, s=1, ttl=63) / inner4())
    router.silent()

    router.host.inject(1, labelled(MPLS(label=106, s=1, ttl=64), inner4(ttl=64)))
    out = [router.receive(2), router.receive(2)]
    assert_same_frame(out[0], to_neigh(MPLS(label=510, s=1, ttl=63) / inner4(ttl=64)))
    assert_same_frame(out[1], to_neigh(routed4(63)))
    readings = tshark_all(copies + out, ["mpls.label", "mpls.ttl", "ip.ttl"])
    assert [r["mpls.label"] for r in readings] == ["500", "501", "510", ""]
    assert [r["ip.ttl"] for r in readings] == ["64", "64", "64", "63"]
    router.silent()


def bier_copy(frame, label, bits, proto, payload):
    """A BIER copy as it came out: one label, the header, the payload."""
    got = Ether(frame)
    assert got.type == 0x8847
    mpls = got[MPLS]
    assert (mpls.label, mpls.cos, mpls.s, mpls.ttl) == (label, 0, 1, 63)
    header, rest = read_bier(frame[18:])
    assert header == {"nibble": 5, "version": 0, "bsl": 3, "entropy": 0, "oam_dscp": 0,
                      "proto": proto, "bfir": 0x0101, "bits": bits}
    assert rest == bytes(payload)


def test_bier_replicates_masked_and_delivers_locally(router):
    bits = [0x80000000, 0, 0, 0, 0, 0, 0, 7]
    router.host.inject(1, labelled(MPLS(label=107, s=1, ttl=64), Raw(bier_header(4, bits)),
                                   inner4(ttl=64)))
    to5, local, to7 = router.receive(2), router.receive(2), router.receive(3)
    bier_copy(to5, 600, BITS_TO_5, 4, inner4(ttl=64))
    bier_copy(to7, 601, BITS_TO_7, 4, inner4(ttl=64))
    assert_same_frame(local, to_neigh(routed4(63)))
    readings = tshark_all([to5, to7], ["eth.dst", "mpls.label", "mpls.bottom", "mpls.ttl"])
    assert readings == [
        {"eth.dst": NDST, "mpls.label": "600", "mpls.bottom": "1", "mpls.ttl": "63"},
        {"eth.dst": MDST, "mpls.label": "601", "mpls.bottom": "1", "mpls.ttl": "63"},
    ]
    router.silent()


def test_bier_without_a_common_bit_sends_nothing_there(router):
    # Nothing for neighbour 7 and nothing local: one copy towards 5 only.
    router.host.inject(1, labelled(MPLS(label=107, s=1, ttl=64), Raw(bier_header(4, BITS_TO_5)),
                                   inner4()))
    bier_copy(router.receive(2), 600, BITS_TO_5, 4, inner4())
    router.silent(ports=(0, 2, 3))


def test_bier_delivers_ipv6_and_mpls_payloads(router):
    router.host.inject(1, labelled(MPLS(label=107, s=1, ttl=64), Raw(bier_header(6, LOCAL_BITS)),
                                   inner6(hlim=64)))
    assert_same_frame(router.receive(2), to_neigh(inner6(hlim=63)))
    router.host.inject(1, labelled(MPLS(label=107, s=1, ttl=64), Raw(bier_header(2, LOCAL_BITS)),
                                   MPLS(label=100, s=1, ttl=40), inner4()))
    assert_same_frame(router.receive(2), to_neigh(MPLS(label=200, s=1, ttl=39) / inner4()))
    router.silent(ports=(0, 1, 2, 3))
