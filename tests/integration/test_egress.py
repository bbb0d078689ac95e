"""Egress on the wire: every neighbour encapsulation, routed traffic into
tunnels, VLAN and QinQ tags, bundles, hairpins and egress tags.

Neighbours are configured through the control channel and frames are sent to
them with "neighout" (or routed in from a port); what comes out of the UDP
port is compared with the frame scapy builds, field by field, and decoded by
tshark, which must see what was configured.
"""

import struct
import subprocess
import tempfile

import pytest
import vexel_harness
from scapy.contrib.gtp import GTP_U_Header
from scapy.contrib.mpls import MPLS
from scapy.layers.inet import IP, UDP
from scapy.layers.inet6 import IPv6
from scapy.layers.l2 import GRE, Dot1Q, Ether
from scapy.layers.ppp import PPPoE
from scapy.packet import Raw
from scapy.utils import wrpcap

from frames import builders
from conftest import drained, running_router

# The neighbour's MAC addresses, and the outer ones of pseudowires.
NDST, NSRC = "02:00:00:00:0d:01", "02:00:00:00:05:01"
ODST, OSRC = "02:00:00:00:0d:02", "02:00:00:00:05:02"
L4, R4 = "10.1.0.1", "10.1.0.2"
L6, R6 = "2001:db8::1", "2001:db8::2"

inner4, inner6, bridged = builders(b"vexel-egress")


def outer4(proto):
    return IP(src=L4, dst=R4, ttl=255, id=0, flags=0, proto=proto)


def outer6(nh):
    return IPv6(src=L6, dst=R6, hlim=255, nh=nh)


def ppp(proto):
    # The two-byte protocol field (scapy's PPP layer writes 0x00XX as one
    # compressed byte).
    return Raw(struct.pack(">H", proto))


def l2tp_header(session):
    return Raw(struct.pack(">HIHH", 0x0202, session, 0, 0xFF03))


class Router(vexel_harness.Router):
    """One vexel-host with four UDP ports (port 0 is the CPU port) and its
    control plane."""

    def out(self, command, target, frame, copies, sgt, flow):
        frame = bytes(frame)
        words = [command, "add", copies, len(frame), target, 0, sgt, flow, frame.hex()]
        self.control.send("_".join(str(w) for w in words))

    def neighout(self, neigh, frame, copies=1, sgt=0, flow=0):
        self.out("neighout", neigh, frame, copies, sgt, flow)

    def packout(self, port, frame, copies=1, sgt=0, flow=0):
        self.out("packout", port, frame, copies, sgt, flow)

    def silent(self, ports=(1, 2, 3), timeout=0.15):
        super().silent(ports, timeout)
@pytest.fixture(scope="module")
def router_module():
    with running_router(Router, nports=4) as r:
        yield r


@pytest.fixture
def router(router_module):
    yield from drained(router_module)


def assert_same_frame(got, want):
    """The frame scapy built and the one that came out, layer by layer and
    field by field, then byte for byte."""
    want = bytes(want)
    g, w = Ether(got), Ether(want)
    while w is not None and not isinstance(w, Raw):
        assert g is not None and type(g) is type(w), f"{g!r} is not a {type(w).__name__}"
        for f in w.fields_desc:
            mine, theirs = g.getfieldval(f.name), w.getfieldval(f.name)
            assert mine == theirs, f"{type(w).__name__}.{f.name}: {mine!r} != {theirs!r}"
        g, w = g.payload or None, w.payload or None
    assert got.hex() == want.hex()


def tshark_all(frames, fields, decode=()):
    """tshark's reading of frames: for each frame, each field's values
    comma-separated."""
    with tempfile.NamedTemporaryFile(suffix=".pcap") as f:
        wrpcap(f.name, [Ether(frame) for frame in frames])
        args = ["tshark", "-r", f.name, "-o", "ip.check_checksum:TRUE", "-T", "fields",
                "-E", "separator=|"]
        for d in decode:
            args += ["-d", d]
        for name in fields:
            args += ["-e", name]
        r = subprocess.run(args, capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.rstrip("\n").split("\n")
    assert len(lines) == len(frames), r.stdout
    return [dict(zip(fields, line.split("|"))) for line in lines]


def tshark(frame, fields, decode=()):
    return tshark_all([frame], list(fields), decode)[0]


NEIGHBOURS = {
    # name: (command, payload, expected frame after the payload's rewrite,
    #        tshark fields that must read as configured, decode-as rules)
    "plain": (
        f"neigh4_add_101_10.9.0.1_{NDST}_0_{NSRC}_1",
        inner4(),
        Ether(dst=NDST, src=NSRC) / inner4(),
        {"eth.dst": NDST, "ip.dst": "198.51.100.7"},
        (),
    ),
    "pppoe": (
        f"pppoe_add_140_1_102_0_74565_{NDST}_{NSRC}",
        inner4(),
        Ether(dst=NDST, src=NSRC) / PPPoE(sessionid=0x2345) / ppp(0x0021) / inner4(),
        {"pppoe.session_id": "0x2345", "ppp.protocol": "0x0021", "ip.dst": "198.51.100.7"},
        (),
    ),
    "pppoe-bridged": (
        f"pppoe_add_140_1_103_0_77_{NDST}_{NSRC}",
        bridged(),
        Ether(dst=NDST, src=NSRC) / PPPoE(sessionid=77) / ppp(0x0031) / Raw(b"\x00\x01")
        / bridged(),
        {"pppoe.session_id": "0x004d", "ppp.protocol": "0x0031",
         "eth.dst": f"{NDST},02:00:00:00:aa:01", "ip.dst": "198.51.100.7"},
        (),
    ),
    "gre4": (
        f"gre4_add_104_1_1_{L4}_{R4}_{NDST}_0_{NSRC}",
        inner4(),
        Ether(dst=NDST, src=NSRC) / outer4(47) / GRE(proto=0x0800) / inner4(),
        {"ip.proto": "47,17", "ip.src": f"{L4},192.0.2.1", "ip.ttl": "255,64",
         "ip.checksum.status": "1,1", "gre.proto": "0x0800"},
        (),
    ),
    "gre6": (
        f"gre6_add_105_1_1_{L6}_{R6}_{NDST}_0_{NSRC}",
        inner6(),
        Ether(dst=NDST, src=NSRC) / outer6(47) / GRE(proto=0x86DD) / inner6(),
        {"ipv6.dst": f"{R6},2001:db8:2::7", "ipv6.hlim": "255,64", "gre.proto": "0x86dd"},
        (),
    ),
    "l2tp4": (
        f"l2tp4_add_106_1_1_{L4}_{R4}_{NDST}_0_{NSRC}_1701_1702_65538",
        inner4(),
        Ether(dst=NDST, src=NSRC) / outer4(17) / UDP(sport=1701, dport=1702, chksum=0)
        / l2tp_header(0x00010002) / ppp(0x0021) / inner4(),
        {"l2tp.version": "2", "l2tp.tunnel": "1", "l2tp.session": "2",
         "ppp.protocol": "0x0021", "ip.dst": f"{R4},198.51.100.7"},
        (),
    ),
    "l2tp6": (
        f"l2tp6_add_107_1_1_{L6}_{R6}_{NDST}_0_{NSRC}_1701_1701_196612",
        inner6(),
        Ether(dst=NDST, src=NSRC) / outer6(17) / UDP(sport=1701, dport=1701, chksum=0)
        / l2tp_header(0x00030004) / ppp(0x0057) / inner6(),
        {"l2tp.tunnel": "3", "l2tp.session": "4", "ppp.protocol": "0x0057",
         "ipv6.dst": f"{R6},2001:db8:2::7"},
        (),
    ),
    "ipip4in6": (
        f"ipip6_add_108_1_1_{L6}_{R6}_{NDST}_0_{NSRC}",
        inner4(),
        Ether(dst=NDST, src=NSRC) / outer6(4) / inner4(),
        {"ipv6.nxt": "4", "ipv6.plen": str(len(inner4())), "ip.dst": "198.51.100.7"},
        (),
    ),
    "ipip6in4": (
        f"ipip4_add_109_1_1_{L4}_{R4}_{NDST}_0_{NSRC}",
        inner6(),
        Ether(dst=NDST, src=NSRC) / outer4(41) / inner6(),
        {"ip.proto": "41", "ip.checksum.status": "1", "ipv6.dst": "2001:db8:2::7"},
        (),
    ),
    "amt": (
        f"amt4_add_110_1_1_{L4}_{R4}_{NDST}_0_{NSRC}_2268_2268",
        inner4(),
        Ether(dst=NDST, src=NSRC) / outer4(17) / UDP(sport=2268, dport=2268, chksum=0)
        / Raw(b"\x06\x00") / inner4(),
        {"amt.type": "6", "ip.dst": f"{R4},198.51.100.7"},
        (),
    ),
    "gtp": (
        f"gtp4_add_111_1_1_{L4}_{R4}_{NDST}_0_{NSRC}_2152_2152_2864434397",
        inner4(),
        Ether(dst=NDST, src=NSRC) / outer4(17) / UDP(sport=2152, dport=2152, chksum=0)
        / GTP_U_Header(teid=0xAABBCCDD) / inner4(),
        {"gtp.teid": "0xaabbccdd", "gtp.message": "0xff",
         "gtp.length": str(len(inner4())), "ip.dst": f"{R4},198.51.100.7"},
        (),
    ),
    "l3tp": (
        f"l3tp4_add_112_1_1_{L4}_{R4}_{NDST}_0_{NSRC}_16909060",
        inner4(),
        Ether(dst=NDST, src=NSRC) / outer4(115) / Raw(struct.pack(">I", 0x01020304))
        / ppp(0x0021) / inner4(),
        {"ip.proto": "115", "l2tp.sid": "0x01020304"},
        (),
    ),
    "tmux": (
        # No dissector for TMUX: the header is checked by scapy alone.
        f"tmux4_add_113_1_1_{L4}_{R4}_{NDST}_0_{NSRC}_9",
        inner4(),
        Ether(dst=NDST, src=NSRC) / outer4(18)
        / Raw(struct.pack(">HBB", len(inner4()) + 4, 4, ((len(inner4()) + 4) & 0xFF) ^ 4))
        / inner4(),
        {"ip.proto": "18", "ip.checksum.status": "1"},
        (),
    ),
    "pwhe": (
        f"pwhenei4_add_114_10.9.0.14_{NDST}_0_{NSRC}_1_1_{ODST}_{OSRC}_100_200",
        inner4(),
        Ether(dst=ODST, src=OSRC) / MPLS(label=100, s=0, ttl=255) / MPLS(label=200, s=1, ttl=255)
        / Ether(dst=NDST, src=NSRC) / inner4(),
        {"eth.dst": f"{ODST},{NDST}", "mpls.label": "100,200", "mpls.bottom": "0,1",
         "ip.dst": "198.51.100.7"},
        ("mpls.label==200,pwethnocw",),
    ),
    "labels": (
        f"labsnei_add_115_{NDST}_0_{NSRC}_1_1_3_16_17_18_19",
        inner4(),
        Ether(dst=NDST, src=NSRC) / MPLS(label=18, s=0, ttl=255) / MPLS(label=17, s=0, ttl=255)
        / MPLS(label=16, s=1, ttl=255) / inner4(),
        {"mpls.label": "18,17,16", "mpls.bottom": "0,0,1", "mpls.ttl": "255,255,255",
         "ip.dst": "198.51.100.7"},
        (),
    ),
    "pppwhe": (
        f"pppwhe_add_141_1_2_116_0_9_{NDST}_{NSRC}_{ODST}_{OSRC}_300_400",
        inner6(),
        Ether(dst=ODST, src=OSRC) / MPLS(label=300, s=0, ttl=255) / MPLS(label=400, s=1, ttl=255)
        / Ether(dst=NDST, src=NSRC) / PPPoE(sessionid=9) / ppp(0x0057) / inner6(),
        {"mpls.label": "300,400", "pppoe.session_id": "0x0009", "ppp.protocol": "0x0057",
         "ipv6.dst": "2001:db8:2::7"},
        ("mpls.label==400,pwethnocw",),
    ),
}


def neighbour_id(command):
    words = command.replace("/", "_").split("_")
    # The id is word 2, except for the PPPoE commands that name the session first.
    return int(words[{"pppoe": 4, "pppwhe": 5}.get(words[0], 2)])


@pytest.fixture(scope="module")
def encapsulated(router_module):
    """Every neighbour of the table configured, sent a frame with "neighout",
    and what came out of port 1 with tshark's reading of it (one tshark run
    for all)."""
    router = router_module
    router.drain()
    router.configure(*(command for command, *_ in NEIGHBOURS.values()))
    frames = {}
    for name, (command, payload, *_) in NEIGHBOURS.items():
        ethtyp = 0x6558 if isinstance(payload, Ether) else 0x86DD if IPv6 in payload else 0x0800
        # The MAC addresses of the text are not used: the neighbour's are.
        text = Ether(dst="02:ee:ee:ee:ee:ee", src="02:ee:ee:ee:ee:ef", type=ethtyp) / payload
        router.neighout(neighbour_id(command), text)
        frames[name] = router.host.receive(1)
    sent = [f for f in frames.values() if f is not None]
    fields = sorted({f for _, _, _, want, _ in NEIGHBOURS.values() for f in want})
    decode = sorted({d for *_, ds in NEIGHBOURS.values() for d in ds})
    readings = iter(tshark_all(sent, fields, decode) if sent else [])
    return {name: (f, next(readings) if f is not None else None) for name, f in frames.items()}


@pytest.mark.parametrize("name", list(NEIGHBOURS))
def test_neighbour_encapsulation(encapsulated, name):
    command, payload, want, fields, decode = NEIGHBOURS[name]
    got, reading = encapsulated[name]
    assert got is not None, f"nothing came out for {command}"
    assert_same_frame(got, want)
    assert {f: reading[f] for f in fields} == fields


def test_neighbour_sends_copies_and_drops_what_it_cannot_carry(router):
    router.configure(f"ipip4_add_120_1_1_{L4}_{R4}_{NDST}_0_{NSRC}")
    text = Ether(dst="02:ee:ee:ee:ee:ee", src="02:ee:ee:ee:ee:ef", type=0x0800) / inner4()
    router.neighout(120, text, copies=3)
    frames = [router.receive(1) for _ in range(3)]
    assert frames[0] == frames[1] == frames[2]
    # An unknown neighbour, and a payload IP-in-IP does not carry (PolKA).
    router.neighout(121, text)
    router.neighout(120, Ether(dst="02:ee:ee:ee:ee:ee", src="02:ee:ee:ee:ee:ef", type=0x8842)
                    / Raw(b"\x00" * 40))
    router.silent()


def test_routed_packets_enter_gre_and_pppoe(router):
    router.configure(
        "portvrf_add_2_1",
        "portvrf_add_150_1",
        "portvrf_add_142_1",
        f"gre4_add_130_150_1_{L4}_{R4}_{NDST}_1_{NSRC}",
        f"pppoe_add_142_3_131_1_4660_{NDST}_{NSRC}",
        "route4_add_198.51.100.0_24_130_0.0.0.0_1",
        "route4_add_203.0.113.0_24_131_0.0.0.0_1",
    )
    for dst, port, wrap in [
        ("198.51.100.7", 1, lambda p: outer4(47) / GRE(proto=0x0800) / p),
        ("203.0.113.9", 3, lambda p: PPPoE(sessionid=0x1234) / ppp(0x0021) / p),
    ]:
        packet = inner4(ttl=64)
        packet[IP].dst = dst
        router.host.inject(2, Ether(dst="02:00:00:00:00:99", src="02:00:00:00:00:98") / packet)
        got = router.receive(port)
        forwarded = IP(bytes(packet))
        forwarded.ttl = 63
        del forwarded.chksum
        assert_same_frame(got, Ether(dst=NDST, src=NSRC) / wrap(forwarded))
        fields = {"ip.dst": dst, "ip.ttl": "63", "ip.checksum.status": "1"}
        if port == 1:
            fields = {"ip.dst": f"{R4},{dst}", "ip.ttl": "255,63", "ip.checksum.status": "1,1"}
        assert tshark(got, list(fields)) == fields


def test_vlan_and_qinq_tags(router):
    router.configure(
        "portvlan_add_200_1_100",
        "portvlan_add_201_2_10",
        "portqinq_add_202_2_201_10_20",
        "portvlan_add_203_3_8292",  # 0x2064: priority 1, VLAN 100, written unmasked
    )
    frame = Ether(dst="02:00:00:00:00:31", src="02:00:00:00:00:32") / inner4()
    cases = [
        (200, 1, [Dot1Q(vlan=100)], {"vlan.id": "100", "vlan.priority": "0"}),
        (202, 2, [Dot1Q(vlan=10), Dot1Q(vlan=20)], {"vlan.id": "10,20", "vlan.priority": "0,0"}),
        (203, 3, [Dot1Q(prio=1, vlan=100)], {"vlan.id": "100", "vlan.priority": "1"}),
    ]
    got = []
    for port, out, tags, _ in cases:
        router.packout(port, frame)
        got.append(router.receive(out))
        want = Ether(dst=frame.dst, src=frame.src)
        for t in tags:
            want = want / t
        assert_same_frame(got[-1], want / inner4())
    readings = tshark_all(got, ["vlan.id", "vlan.priority", "ip.dst"])
    for (_, _, _, fields), reading in zip(cases, readings):
        assert reading == dict(fields, **{"ip.dst": "198.51.100.7"})


def test_bundle_member_follows_the_flow_hash(router):
    lines = [f"portbundle_add_300_{slot}_{1 + slot % 3}" for slot in range(16)]
    router.configure(*lines, "portvlan_add_301_300_4")
    frame = Ether(dst="02:00:00:00:00:31", src="02:00:00:00:00:32") / inner4()
    # slot = the 4-bit fold of the hash; the VLAN id of a sub-interface on the
    # bundle is folded in too.
    for sub, flow, slot in [(300, 0xAB, 1), (300, 0x12341234, 0), (300, 0x00F00000, 15),
                            (300, 0x80000005, 13), (301, 0, 4), (301, 0xAB, 5)]:
        router.packout(sub, frame, flow=flow)
        got = router.receive(1 + slot % 3)
        if sub == 300:
            assert got == bytes(frame)
        else:
            assert_same_frame(got, Ether(dst=frame.dst, src=frame.src) / Dot1Q(vlan=4) / inner4())
    router.silent(timeout=0.1)


def test_hairpin_feeds_the_frame_back_in(router):
    router.configure("hairpin_add_400_401", "loconnifc_add_401_3")
    frame = Ether(dst="02:00:00:00:00:41", src="02:00:00:00:00:42") / inner4()
    router.packout(400, frame, copies=2)
    assert router.receive(3) == bytes(frame)
    assert router.receive(3) == bytes(frame)


def test_egress_tag_header_and_negative_tag(router):
    router.configure("sgttag_add_3")
    frame = Ether(dst="02:00:00:00:00:51", src="02:00:00:00:00:52") / inner4()
    router.packout(3, frame, sgt=0x123)
    got = router.receive(3)
    assert got[12:22] == bytes.fromhex("8909 0101 0001 0123 0800")
    assert got[22:] == bytes(inner4())
    fields = {"cmd.version": "1", "cmd.length": "1", "cmd.sgt": "291", "ip.dst": "198.51.100.7"}
    assert tshark(got, list(fields)) == fields
    # Frames the control plane sends with a negative tag leave untagged.
    router.packout(3, frame, sgt=-1)
    assert router.receive(3) == bytes(frame)
    router.configure("sgttag_del_3")


def test_egress_rate_limit_within_one_tick(router):
    # 1000 bytes per 100 ms tick; 300-byte frames (298 from the ethertype).
    router.configure("rateout_add_2_1000_100")
    frame = Ether(dst="02:00:00:00:00:61", src="02:00:00:00:00:62") / Raw(b"\x00" * 286)
    assert len(frame) == 300
    for attempt in range(3):
        router.packout(2, frame, copies=10)
        frames = []
        while (f := router.host.receive(2, 0.3)) is not None:
            frames.append(f)
        # 1000 -> 702 -> 404 -> 106 -> -192: four pass. A refill landing in
        # the middle of the burst lets more through; try again then.
        if len(frames) == 4:
            break
    assert len(frames) == 4
    # A negative tag is not policed.
    router.packout(2, frame, copies=10, sgt=-1)
    assert len([router.receive(2) for _ in range(10)]) == 10
    router.configure("rateout_del_2_1000_100")
