"""Local delivery on the wire: tunnel packets addressed to the router are
terminated for every tunnel kind and the inner packet comes out of the
tunnel's logical interface; tunnel control traffic, multicast with the local
flag and control-plane policing reach the CPU port.

The tunnels' logical interface is a cross-connect to port 2, so what it
delivers leaves there unchanged behind the received frame's MAC addresses.
The received frames are built with scapy and read back by tshark where it
dissects the encapsulation, so the decoders are fed the real formats.
"""

import struct

import pytest
import vexel_harness
from scapy.contrib.gtp import GTP_U_Header
from scapy.layers.inet import IP, TCP, UDP
from scapy.layers.inet6 import IPv6, IPv6ExtHdrFragment
from scapy.layers.l2 import GRE, Ether
from scapy.layers.vxlan import VXLAN
from scapy.packet import Raw

from test_egress import tshark_all
from frames import builders
from conftest import drained, running_router

MAC1, MAC2 = "02:00:00:00:0d:01", "02:00:00:00:05:01"
ROUTER, SENDER = "02:00:00:00:00:aa", "02:00:00:00:00:bb"
LOCAL = {4: "10.1.0.1", 6: "2001:db8::1"}
CPU, IN, OUT, ROUTED, IN2, IN_COPP = 0, 1, 2, 3, 4, 5
LOGICAL, LOGICAL_ROUTED = 100, 101


def remote(family, index):
    return f"10.1.{index}.2" if family == 4 else f"2001:db8:{index}::2"


inner4, inner6, bridged = builders(b"vexel-local")

PAYLOADS = {"ipv4": (inner4, 0x0800), "ipv6": (inner6, 0x86DD), "ethernet": (bridged, 0x6558)}
PPP = {0x0800: 0x0021, 0x86DD: 0x0057, 0x6558: 0x0031}
IPPROTO = {0x0800: 4, 0x86DD: 41, 0x6558: 143}


def ppp(ethtyp):
    proto = struct.pack(">H", PPP[ethtyp])
    return Raw(proto + (b"\x00\x01" if ethtyp == 0x6558 else b""))


def tmux(ethtyp, inner):
    length = len(bytes(inner)) + 4
    proto = IPPROTO[ethtyp]
    return Raw(struct.pack(">HBB", length, proto, (length >> 8) ^ (length & 0xFF) ^ proto)) / inner


def eoip(inner):
    return Raw(bytes.fromhex("20016400") + struct.pack(">H", len(bytes(inner))) + b"\x34\x12") / inner


def tunnel_line(cmd, extra=""):
    return cmd + "_add_{id}_" + str(LOGICAL) + "_3_{L}_{R}_" + f"{MAC1}_0_{MAC2}" + extra


def bridge_line(cmd, words):
    return cmd + "_add_{id}_00:00:00:00:00:01_{L}_{R}_" + words


# name: (control line with {f} family digit, {id}, {L} local, {R} remote;
#        outer protocol or None for "by payload"; transport builder;
#        payloads; tshark fields read from the received frame)
KINDS = {
    "gre": (tunnel_line("gre{f}"), 47, lambda et, p: GRE(proto=et) / p,
            ["ipv4", "ipv6", "ethernet"], ["gre.proto"]),
    "mgre": ("mgre{f}_add_{id}_" + str(LOGICAL) + "_3_{L}_{L}_{R}_" + f"{MAC1}_0_{MAC2}", 47,
             lambda et, p: GRE(proto=et) / p, ["ipv4"], ["gre.proto"]),
    "l2tp": (tunnel_line("l2tp{f}", "_1701_1701_65538"), 17,
             lambda et, p: UDP(sport=1701, dport=1701, chksum=0)
             / Raw(struct.pack(">HIHH", 0x0202, 0x00010002, 0, 0xFF03)) / ppp(et) / p,
             ["ipv4", "ipv6", "ethernet"], ["l2tp.version", "l2tp.session"]),
    "vxlan": (bridge_line("bridgevxlan{f}", "{id}_100_0_" + str(LOGICAL) + "_4789_4789"), 17,
              lambda et, p: UDP(sport=4789, dport=4789, chksum=0) / VXLAN(vni=100) / p,
              ["ethernet"], ["vxlan.vni"]),
    "ipip": (tunnel_line("ipip{f}"), None, lambda et, p: p, ["ipv4", "ipv6", "ethernet"], []),
    "etherip": (bridge_line("bridgeetherip{f}", "{id}_0_" + str(LOGICAL)), 97,
                lambda et, p: Raw(b"\x30\x00") / p, ["ethernet"], ["etherip.ver"]),
    "pckoudp": (bridge_line("bridgepckoudp{f}", "4000_4001_{id}_0_" + str(LOGICAL)), 17,
                lambda et, p: UDP(sport=4001, dport=4000, chksum=0) / p, ["ethernet"], []),
    "amt": (tunnel_line("amt{f}", "_2268_2268"), 17,
            lambda et, p: UDP(sport=2268, dport=2268, chksum=0) / Raw(b"\x06\x00") / p,
            ["ipv4", "ipv6"], ["amt.type"]),
    "gtp": (tunnel_line("gtp{f}", "_2152_2152_7"), 17,
            lambda et, p: UDP(sport=2152, dport=2152, chksum=0) / GTP_U_Header(teid=7) / p,
            ["ipv4", "ipv6"], ["gtp.teid"]),
    "l3tp": (tunnel_line("l3tp{f}", "_16909060"), 115,
             lambda et, p: Raw(struct.pack(">I", 0x01020304)) / ppp(et) / p,
             ["ipv4", "ethernet"], ["l2tp.sid"]),
    "tmux": (tunnel_line("tmux{f}", "_5"), 18, tmux, ["ipv4", "ipv6", "ethernet"], []),
    "eoip": (bridge_line("bridgeeoip{f}", "{id}_4660_0_" + str(LOGICAL)), 47,
             lambda et, p: eoip(p), ["ethernet"], []),
    "sreth": (bridge_line("bridgesreth{f}", "{id}_0_" + str(LOGICAL)), 143, lambda et, p: p,
              ["ethernet"], []),
}
INDEX = {name: i + 1 for i, name in enumerate(KINDS)}
# Kinds behind which tshark does not go on to the inner packet by itself
# (Ethernet over UDP on a port of our choosing, TMux, PPP over L2TPv3).
INNER_HIDDEN = {"pckoudp", "tmux", "l3tp"}


def outer(family, index, proto, transport, **kw):
    if family == 4:
        return IP(src=remote(4, index), dst=LOCAL[4], ttl=64, proto=proto, **kw) / transport
    return IPv6(src=remote(6, index), dst=LOCAL[6], hlim=64, nh=proto) / transport


def received(family, name, payload):
    """The frame a tunnel packet of this kind arrives in, and what its
    logical interface delivers."""
    line, proto, build, _, _ = KINDS[name]
    make, ethtyp = PAYLOADS[payload]
    inner = make()
    if proto is None:
        proto = IPPROTO[ethtyp]
    frame = Ether(dst=ROUTER, src=SENDER) / outer(family, INDEX[name], proto, build(ethtyp, inner))
    return bytes(frame), bytes(Ether(dst=ROUTER, src=SENDER, type=ethtyp) / inner)


class Router(vexel_harness.Router):
    def silent(self, ports=(CPU, OUT, ROUTED), timeout=0.15):
        super().silent(ports, timeout)
def configuration():
    lines = [f"portvrf_add_{IN}_0", f"portvrf_add_{IN2}_0", f"portvrf_add_{IN_COPP}_2",
             f"portvrf_add_{ROUTED}_1", f"loconnifc_add_{LOGICAL}_{OUT}",
             f"portvrf_add_{LOGICAL_ROUTED}_1",
             f"neigh4_add_50_10.9.0.1_{MAC1}_1_{MAC2}_{ROUTED}",
             "route4_add_198.51.100.0_24_50_10.9.0.1_1"]
    for family in (4, 6):
        host = 32 if family == 4 else 128
        lines += [f"myaddr{family}_add_{LOCAL[family]}_{host}_-1_0",
                  f"myaddr{family}_add_{LOCAL[family]}_{host}_-1_2"]
        for name, (line, *_rest) in KINDS.items():
            ident = 10 * INDEX[name] + family
            lines.append(line.format(f=family, id=ident, L=LOCAL[family],
                                     R=remote(family, INDEX[name])))
    lines += ["myaddr4_add_232.0.0.0_8_-1_0",
              f"mroute4_add_0_x_232.1.1.1_10.1.0.9_{IN}_x_{OUT}_{MAC2}_01:00:5e:01:01:01"]
    return lines


@pytest.fixture(scope="module")
def router_module():
    with running_router(Router, nports=6, config=configuration()) as r:
        yield r


@pytest.fixture
def router(router_module):
    yield from drained(router_module)


CASES = [(f, name, payload) for name, (_, _, _, payloads, _) in KINDS.items()
         for payload in payloads for f in (4, 6)]


@pytest.fixture(scope="module")
def terminated(router_module):
    """Every case's frame sent once, what the logical interface delivered,
    and tshark's reading of the received frames (one run for all)."""
    router = router_module
    router.drain()
    results = {}
    for case in CASES:
        frame, want = received(*case)
        router.host.inject(IN, frame)
        results[case] = (frame, want, router.host.receive(OUT))
    fields = sorted({f for *_, fs in KINDS.values() for f in fs} | {"ip.dst", "ipv6.dst"})
    readings = tshark_all([frame for frame, _, _ in results.values()], fields)
    return {case: (want, got, reading) for (case, (_, want, got)), reading
            in zip(results.items(), readings)}


@pytest.mark.parametrize("family,name,payload", CASES,
                         ids=[f"{n}-{p}-over-ipv{f}" for f, n, p in CASES])
def test_tunnel_is_terminated_on_its_logical_interface(terminated, family, name, payload):
    want, got, reading = terminated[(family, name, payload)]
    assert got is not None, "nothing delivered"
    assert got.hex() == want.hex()
    # tshark sees the encapsulation that was terminated, and the inner packet.
    for field in KINDS[name][4]:
        assert reading[field], f"tshark did not dissect {field}: {reading}"
    if name not in INNER_HIDDEN:
        inner_dst = {"ipv4": "198.51.100.7", "ethernet": "198.51.100.7", "ipv6": "2001:db8:2::7"}
        key = "ipv6.dst" if payload == "ipv6" else "ip.dst"
        assert inner_dst[payload] in reading[key].split(",")


def test_routed_delivery_and_punts_on_the_logical_interface(router):
    router.configure(f"gre4_add_60_{LOGICAL_ROUTED}_3_{LOCAL[4]}_10.1.60.2_{MAC1}_0_{MAC2}")
    ip = IP(src="10.1.60.2", dst=LOCAL[4], ttl=64, proto=47)
    router.host.inject(IN, Ether(dst=ROUTER, src=SENDER) / ip / GRE(proto=0x0800) / inner4())
    got = router.receive(ROUTED)
    forwarded = IP(bytes(inner4()))
    forwarded.ttl = 63
    del forwarded.chksum
    assert got.hex() == bytes(Ether(dst=MAC1, src=MAC2) / forwarded).hex()
    fields = {"ip.dst": "198.51.100.7", "ip.ttl": "63", "ip.checksum.status": "1"}
    assert tshark_all([got], list(fields))[0] == fields
    # ARP in the tunnel is punted as seen on the logical interface.
    arp = bytes.fromhex("0001080006040001") + bytes(20)
    router.host.inject(IN, Ether(dst=ROUTER, src=SENDER) / ip / GRE(proto=0x0806) / Raw(arp))
    punt = router.receive(CPU)
    assert punt[:4] == struct.pack(">I", LOGICAL_ROUTED)
    assert punt[4:] == bytes(Ether(dst=ROUTER, src=SENDER, type=0x0806) / Raw(arp))


def punted_outer(frame, port=IN):
    """The punt of a received IPv4 frame: port word, the frame with its TTL
    handled."""
    eth = Ether(frame)
    eth[IP].ttl -= 1
    del eth[IP].chksum
    return struct.pack(">I", port) + bytes(eth)


def test_tunnel_control_traffic_is_punted(router):
    index = INDEX["l2tp"]
    control = UDP(sport=1701, dport=1701, chksum=0) / Raw(
        struct.pack(">HHHHHH", 0xC802, 12, 1, 0, 0, 0))
    lcp = UDP(sport=1701, dport=1701, chksum=0) / Raw(
        struct.pack(">HIHH", 0x0202, 0x00010002, 0, 0xFF03)) / Raw(bytes.fromhex("c021010100040000"))
    amt_query = UDP(sport=2268, dport=2268, chksum=0) / Raw(b"\x04\x00" + bytes(16))
    frames = [Ether(dst=ROUTER, src=SENDER) / outer(4, index, 17, control),
              Ether(dst=ROUTER, src=SENDER) / outer(4, index, 17, lcp),
              Ether(dst=ROUTER, src=SENDER) / outer(4, INDEX["amt"], 17, amt_query)]
    punts = []
    for frame in frames:
        router.host.inject(IN, frame)
        punts.append(router.receive(CPU))
        assert punts[-1] == punted_outer(bytes(frame))
    router.silent((OUT,))
    readings = tshark_all([p[4:] for p in punts], ["l2tp.type", "ppp.protocol", "amt.type"])
    assert readings[0]["l2tp.type"] == "1"
    assert readings[1]["ppp.protocol"] == "0xc021"
    assert readings[2]["amt.type"] == "4"


def test_malformed_tunnel_packets_are_dropped(router):
    bad = [
        (INDEX["tmux"], 18, Raw(struct.pack(">HBB", 3, 4, 7)) / inner4()),
        (INDEX["eoip"], 47, Raw(bytes.fromhex("20018847") + struct.pack(">H", 60)) / bridged()),
        (INDEX["gtp"], 17, UDP(sport=2152, dport=2152, chksum=0) / GTP_U_Header(teid=7)
         / Raw(b"\x20" + bytes(39))),
        (INDEX["vxlan"], 17, UDP(sport=4789, dport=4789, chksum=0) / Raw(b"\x08\x00\x00")),
    ]
    for index, proto, transport in bad:
        router.host.inject(IN, Ether(dst=ROUTER, src=SENDER) / outer(4, index, proto, transport))
    router.silent()


def test_fragmented_tunnel_packet_and_wrong_port_go_to_the_cpu(router):
    frame, _ = received(4, "l2tp", "ipv4")
    eth = Ether(frame)
    eth[IP].flags = "MF"
    del eth[IP].chksum
    router.host.inject(IN, eth)
    assert router.receive(CPU) == punted_outer(bytes(eth))
    # Another remote port than the exact one a tunnel names: not the tunnel,
    # so ordinary local traffic.
    frame, _ = received(4, "pckoudp", "ethernet")
    eth = Ether(frame)
    eth[UDP].sport = 4002
    router.host.inject(IN, eth)
    assert router.receive(CPU) == punted_outer(bytes(eth))
    router.silent((OUT,))


def test_standard_port_tunnels_take_any_remote_port(router):
    # L2TP with 1701 on both ends, as peers behind NAT or picking their
    # port reach it: terminated whatever the remote port.
    for sport in (1702, 50123):
        frame, want = received(4, "l2tp", "ipv4")
        eth = Ether(frame)
        eth[UDP].sport = sport
        router.host.inject(IN, eth)
        assert router.receive(OUT) == want
    router.silent((CPU,))


def group_frame(ttl=9):
    return Ether(dst="01:00:5e:01:01:01", src=SENDER) / IP(
        src="10.1.0.9", dst="232.1.1.1", ttl=ttl) / UDP(sport=1, dport=2) / Raw(b"group" * 8)


def test_multicast_ingress_check_and_local_flag(router):
    # Not the route's ingress: dropped.
    router.host.inject(IN2, group_frame())
    router.silent((CPU,))
    # With the local flag the control plane also gets it.
    router.configure(f"mlocal4_add_0_x_232.1.1.1_10.1.0.9_{IN}")
    try:
        router.host.inject(IN, group_frame())
        assert router.receive(CPU) == punted_outer(bytes(group_frame()))
    finally:
        router.configure(f"mlocal4_del_0_x_232.1.1.1_10.1.0.9_{IN}")
    router.host.inject(IN, group_frame())
    router.silent((CPU,), timeout=0.3)


def test_multicast_copies_leave_on_the_flood_ports(router):
    router.host.inject(IN, group_frame(ttl=9))
    got = router.receive(OUT)
    copy = group_frame(ttl=8)
    del copy[IP].chksum
    copy[Ether].src = MAC2
    assert got == bytes(Ether(bytes(copy)))


def test_control_plane_policing(router):
    def frame(l4):
        return Ether(dst=ROUTER, src=SENDER) / IP(src="10.1.77.2", dst=LOCAL[4], ttl=64) / l4

    bgp = frame(TCP(sport=40000, dport=179, flags="S"))
    dns = frame(UDP(sport=40000, dport=53) / Raw(b"q" * 12))
    # Without a list: everything for the router goes to the control plane.
    for f in (bgp, dns):
        router.host.inject(IN_COPP, f)
        assert router.receive(CPU) == punted_outer(bytes(f), IN_COPP)
    any4 = "0.0.0.0_0.0.0.0_0.0.0.0_0.0.0.0"
    router.configure(f"copp4_add_2_10_permit_6_255_{any4}_0_0_179_65535_0_0_0_0_0_0",
                     f"copp4_add_2_20_deny_17_255_{any4}_0_0_0_0_0_0_0_0_0_0")
    try:
        router.host.inject(IN_COPP, bgp)
        assert router.receive(CPU) == punted_outer(bytes(bgp), IN_COPP)
        router.host.inject(IN_COPP, dns)
        router.host.inject(IN_COPP, Ether(dst=ROUTER, src=SENDER)
                           / IP(src="10.1.77.2", dst=LOCAL[4], ttl=64, proto=89) / Raw(b"ospf"))
        router.silent((CPU,))
    finally:
        router.configure(f"copp4_del_2_10_permit_6_255_{any4}_0_0_179_65535_0_0_0_0_0_0",
                         f"copp4_del_2_20_deny_17_255_{any4}_0_0_0_0_0_0_0_0_0_0")
    # An empty list refuses everything.
    router.host.inject(IN_COPP, bgp)
    router.silent((CPU,))


def test_ipv6_fragment_header_tunnel_packet_is_punted(router):
    frame, _ = received(6, "gre", "ipv4")
    eth = Ether(frame)
    ip6 = eth[IPv6]
    payload = bytes(ip6.payload)
    frag = Ether(dst=ROUTER, src=SENDER) / IPv6(src=ip6.src, dst=ip6.dst, hlim=64) / \
        IPv6ExtHdrFragment(nh=47, m=1, id=5) / Raw(payload)
    router.host.inject(IN, frag)
    got = router.receive(CPU)
    want = Ether(bytes(frag))
    want[IPv6].hlim = 63
    assert got == struct.pack(">I", IN) + bytes(want)
    router.silent((OUT,))
