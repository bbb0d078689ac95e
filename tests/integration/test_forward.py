"""Routed forwarding on the wire: IPv4 and IPv6 packets received on a routed
port leave towards a neighbour with the MAC rewrite and the TTL step, and
the policy stages (access lists with session inspection, QoS meters,
flowspec, NAT, sampling, policy routing, source check) decide what happens
to them.

vexel-host runs with four UDP ports: port 0 is the CPU port, ports 1 and 2
are routed in VRF 1, port 3 in VRF 2. Frames are built with scapy, sent into
port 1 and compared field by field with what comes out; frames punted to the
control plane are read from port 0 with their 4-byte port word.
"""

import struct
import subprocess
import tempfile
import time

import pytest
import vexel_harness
from scapy.contrib.mpls import MPLS
from scapy.layers.inet import ICMP, IP, TCP, UDP
from scapy.layers.inet6 import IPv6
from scapy.layers.l2 import Ether
from scapy.packet import Raw
from scapy.utils import wrpcap

# The sender and the router's port on the receiving side, the neighbours'
# MAC rewrite on the sending side.
SENDER, ROUTER = "02:00:00:00:01:01", "02:00:00:00:01:02"
N2DST, N2SRC = "02:00:00:00:02:01", "02:00:00:00:02:02"
N3DST, N3SRC = "02:00:00:00:03:01", "02:00:00:00:03:02"
SRC4, DST4 = "192.0.2.7", "198.51.100.9"
SRC6, DST6 = "2001:db8:1::7", "2001:db8:2::9"

BASE = [
    "portvrf_add_1_1",
    "portvrf_add_2_1",
    "portvrf_add_3_2",
    f"neigh4_add_10_10.0.2.1_{N2DST}_1_{N2SRC}_2",
    f"neigh6_add_11_2001:db8:ff::1_{N2DST}_1_{N2SRC}_2",
    f"neigh4_add_12_10.0.3.1_{N3DST}_2_{N3SRC}_3",
    "route4_add_198.51.100.0_24_10_10.0.2.1_1",
    "route6_add_2001:db8:2::_48_11_2001:db8:ff::1_1",
    "route4_add_198.51.100.0_24_12_10.0.3.1_2",
]

ANY4 = "0.0.0.0_0.0.0.0_0.0.0.0_0.0.0.0"
ANY6 = "::_::_::_::"


def rule(seq, action, proto=None, dport=None, v6=False):
    """Rule words: a protocol and a destination port when given, everything
    else matching anything."""
    p = f"{proto}_255" if proto is not None else "0_0"
    d = f"{dport}_65535" if dport is not None else "0_0"
    return f"{seq}_{action}_{p}_{ANY6 if v6 else ANY4}_0_0_{d}_0_0_0_0_0_0"


def udp4(dport=53, sport=1234, ttl=64, src=SRC4, dst=DST4, payload=b"vexel-forward"):
    return IP(src=src, dst=dst, ttl=ttl, id=7) / UDP(sport=sport, dport=dport) / Raw(payload)


def udp6(dport=53, sport=1234, hlim=64):
    return IPv6(src=SRC6, dst=DST6, hlim=hlim) / UDP(sport=sport, dport=dport) / Raw(b"vexel-six")


def received(packet):
    return Ether(dst=ROUTER, src=SENDER) / packet


def forwarded(packet, dst=N2DST, src=N2SRC):
    """What a neighbour gets: the MAC rewrite, the TTL (hop limit) one lower,
    the IPv4 header checksum made anew by scapy."""
    p = packet.copy()
    if IP in p:
        p[IP].ttl -= 1
        del p[IP].chksum
    else:
        p[IPv6].hlim -= 1
    return Ether(dst=dst, src=src) / p.__class__(bytes(p))


def assert_same_frame(got, want):
    """Layer by layer and field by field, then byte for byte."""
    want = bytes(want)
    g, w = Ether(got), Ether(want)
    while w is not None and not isinstance(w, Raw):
        assert g is not None and type(g) is type(w), f"{g!r} is not a {type(w).__name__}"
        for f in w.fields_desc:
            mine, theirs = g.getfieldval(f.name), w.getfieldval(f.name)
            assert mine == theirs, f"{type(w).__name__}.{f.name}: {mine!r} != {theirs!r}"
        g, w = g.payload or None, w.payload or None
    assert got.hex() == want.hex()


def tshark(frame, fields):
    """tshark's reading of one frame, with checksum validation on."""
    with tempfile.NamedTemporaryFile(suffix=".pcap") as f:
        wrpcap(f.name, [Ether(frame)])
        args = ["tshark", "-r", f.name, "-o", "ip.check_checksum:TRUE", "-o",
                "udp.check_checksum:TRUE", "-o", "tcp.check_checksum:TRUE", "-T", "fields",
                "-E", "separator=|"]
        for name in fields:
            args += ["-e", name]
        r = subprocess.run(args, capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return dict(zip(fields, r.stdout.rstrip("\n").split("|")))


class Router(vexel_harness.Router):
    def send(self, frame, port=1):
        self.inject(port, frame)

    def punted(self, timeout=5.0):
        """A frame sent to the control plane: the port word and the frame."""
        return super().punted(0, timeout)

    def silent(self, ports=(0, 1, 2, 3), timeout=0.15):
        super().silent(ports, timeout)

    def burst(self, frames, port, wait=0.3):
        """Sends the frames back to back; the frames that came out of `port`."""
        for f in frames:
            self.inject(1, f)
        return self.collect(port, wait)
@pytest.fixture
def router(control, start_host):
    host = start_host(control, nports=4)
    control.accept()
    control.hello()
    r = Router(control, host)
    r.configure(*BASE)
    return r


@pytest.mark.parametrize(
    "name,packet",
    [
        ("udp4", udp4()),
        ("tcp4", IP(src=SRC4, dst=DST4, ttl=9) / TCP(sport=4000, dport=80, flags="PA")
         / Raw(b"x" * 40)),
        ("icmp4", IP(src=SRC4, dst=DST4, ttl=200) / ICMP(id=77, seq=1) / Raw(b"ping")),
        ("options4", IP(src=SRC4, dst=DST4, options=b"\x01\x01\x01\x00") / UDP(dport=9)),
        ("udp6", udp6()),
        ("tcp6", IPv6(src=SRC6, dst=DST6, hlim=3) / TCP(sport=4000, dport=443, flags="S")),
    ],
)
def test_routed_packet_leaves_rewritten(router, name, packet):
    router.send(received(packet))
    got = router.receive(2)
    want = forwarded(packet)
    assert_same_frame(got, want)
    if IP in packet:
        fields = {"ip.ttl": str(packet[IP].ttl - 1), "ip.checksum.status": "1",
                  "ip.len": str(len(packet))}
    else:
        fields = {"ipv6.hlim": str(packet[IPv6].hlim - 1), "ipv6.plen": str(len(packet) - 40)}
    assert tshark(got, list(fields)) == fields
    router.silent((0, 1, 3))


def test_link_padding_is_cut_and_short_or_bad_headers_dropped(router):
    packet = udp4(payload=b"")
    router.send(bytes(received(packet)) + b"\xee" * 18)
    assert_same_frame(router.receive(2), forwarded(packet))
    bad = bytes(received(packet))
    for frame in [
        bad[:14 + 19],                                            # header cut short
        bad[:14] + b"\x44" + bad[15:],                            # header length 4 words
        bad[:14] + b"\x65" + bad[15:],                            # version 6 under 0x0800
        bad[:16] + struct.pack(">H", len(packet) + 1) + bad[18:],  # longer than the frame
    ]:
        router.send(frame)
    router.silent()


def test_ttl_two_goes_to_the_control_plane(router):
    router.send(received(udp4(ttl=2)))
    port, frame = router.punted()
    assert port == 1
    assert_same_frame(frame, received(udp4(ttl=2)))
    router.send(received(udp4(ttl=3)))
    assert Ether(router.receive(2))[IP].ttl == 2


def test_no_route_punts_with_the_port_word(router):
    packet = udp4(dst="203.0.113.1")
    router.send(received(packet))
    port, frame = router.punted()
    assert port == 1
    want = packet.copy()
    want.ttl -= 1
    del want.chksum
    assert_same_frame(frame, Ether(dst=ROUTER, src=SENDER) / IP(bytes(want)))


# Inbound ACL on port 1: (rule, packet, where it goes). A deny and a miss
# take the budgeted punt, the punt action the plain punt; both reach the CPU
# port with the packet as received.
ACL_CASES = {
    "permit": (rule(10, "permit", 17, 53), udp4(53), "out"),
    "deny": (rule(10, "deny", 17, 53), udp4(53), "cpu"),
    "punt": (rule(10, "punt", 17, 53), udp4(53), "cpu"),
    "no-match": (rule(10, "permit", 6), udp4(53), "cpu"),
    "fragment": (rule(10, "permit"), IP(src=SRC4, dst=DST4, flags="MF") / UDP() / Raw(b"x" * 8),
                 "cpu"),
}


@pytest.mark.parametrize("name", list(ACL_CASES))
def test_inbound_acl(router, name):
    words, packet, where = ACL_CASES[name]
    router.configure(f"inacl4_add_1_{words}")
    router.send(received(packet))
    if where == "out":
        assert_same_frame(router.receive(2), forwarded(packet))
        router.silent((0,))
    else:
        port, frame = router.punted()
        assert port == 1
        assert_same_frame(frame, received(packet))
        router.silent((2,))


def test_outbound_acl_and_inspection_bypass(router):
    router.configure(
        f"inacl4_add_1_{rule(10, 'deny')}",
        f"inspect4_add_1_17_{SRC4}_1234_{DST4}_53",
        f"outacl4_add_2_{rule(10, 'deny')}",
        f"inspect4_add_2_17_{DST4}_53_{SRC4}_1234",
    )
    # The session passes both lists, in and out.
    router.send(received(udp4(53)))
    assert_same_frame(router.receive(2), forwarded(udp4(53)))
    # Another session is refused on the way in.
    router.send(received(udp4(54)))
    port, _ = router.punted()
    assert port == 1
    # A session inspected only on the way in is refused on the way out.
    router.configure(f"inspect4_add_1_17_{SRC4}_1234_{DST4}_54")
    router.send(received(udp4(54)))
    port, frame = router.punted()
    assert port == 1
    router.silent((2,))


def metered(router, meter_lines, match, miss):
    """1000 bytes per 100-ms tick, ten 300-byte packets back to back: the
    allowance goes 1000, 700, 400, 100, -200, so four pass and the rest of the
    tick is dropped; a packet the meter does not match is not policed."""
    router.configure(*meter_lines)
    time.sleep(0.25)  # a refill has given the new meter its allowance
    packet = udp4(53, payload=b"\x00" * (300 - 28))
    assert len(packet) == 300
    for attempt in range(3):
        out = router.burst([received(packet)] * 10, 2)
        # A refill landing inside the burst lets more through; try again then.
        if len(out) == 4:
            break
    assert len(out) == 4
    assert_same_frame(out[0], forwarded(packet))
    other = router.burst([received(miss)] * 10, 2)
    assert len(other) == 10


def test_inbound_qos_drops_within_one_tick(router):
    metered(router, ["inqos_add_5_1000_100", f"inqos4_add_1_5_{rule(10, 'permit', 17, 53)}",
                     f"inqos4_add_1_5_{rule(20, 'deny')}"], udp4(53), udp4(54))


def test_flowspec_rule_meter(router):
    metered(router, [f"flowspec4_add_1_x_1000_100_{rule(7, 'permit', 17, 53)}"], udp4(53),
            udp4(54))


# NAT in VRF 1: the received packet, its translation and the packet that
# leaves (addresses, ports or identifier rewritten, TTL one lower; scapy
# computes the checksums anew, except a UDP checksum of 0, which stays).
NAT = "192.0.2.99"
NAT_CASES = {
    "tcp": (
        IP(src=SRC4, dst=DST4) / TCP(sport=4000, dport=80, flags="S", seq=1) / Raw(b"hello"),
        f"nattrns4_add_1_6_{SRC4}_4000_{DST4}_80_{NAT}_40000_{DST4}_8080",
        IP(src=NAT, dst=DST4, ttl=63) / TCP(sport=40000, dport=8080, flags="S", seq=1)
        / Raw(b"hello"),
    ),
    "udp": (
        udp4(53, sport=5000),
        f"nattrns4_add_1_17_{SRC4}_5000_{DST4}_53_{NAT}_50000_198.51.100.10_5353",
        IP(src=NAT, dst="198.51.100.10", ttl=63, id=7) / UDP(sport=50000, dport=5353)
        / Raw(b"vexel-forward"),
    ),
    "udp-no-checksum": (
        IP(src=SRC4, dst=DST4, id=7) / UDP(sport=5001, dport=53, chksum=0) / Raw(b"nosum"),
        f"nattrns4_add_1_17_{SRC4}_5001_{DST4}_53_{NAT}_50001_{DST4}_53",
        IP(src=NAT, dst=DST4, ttl=63, id=7) / UDP(sport=50001, dport=53, chksum=0)
        / Raw(b"nosum"),
    ),
    "icmp": (
        IP(src=SRC4, dst=DST4) / ICMP(id=77, seq=3) / Raw(b"ping"),
        f"nattrns4_add_1_1_{SRC4}_77_{DST4}_77_{NAT}_99_{DST4}_99",
        IP(src=NAT, dst=DST4, ttl=63) / ICMP(id=99, seq=3) / Raw(b"ping"),
    ),
}


@pytest.mark.parametrize("name", list(NAT_CASES))
def test_nat_translates(router, name):
    packet, line, want = NAT_CASES[name]
    router.configure(f"natcfg4_add_1_{rule(10, 'deny')}", line)
    router.send(received(packet))
    got = router.receive(2)
    assert_same_frame(got, Ether(dst=N2DST, src=N2SRC) / IP(bytes(want)))
    proto = {"tcp": "tcp", "icmp": "icmp"}.get(name, "udp")
    fields = {"ip.checksum.status": "1", "ip.src": NAT}
    if name in ("tcp", "udp"):
        fields[f"{proto}.checksum.status"] = "1"  # good
    assert tshark(got, list(fields)) == fields


def test_nat_miss_permitted_by_the_list_goes_to_the_control_plane(router):
    router.configure(f"natcfg4_add_1_{rule(10, 'permit', 17, 53)}")
    router.send(received(udp4(53)))
    port, frame = router.punted()
    assert port == 1
    assert_same_frame(frame, received(udp4(53)))
    router.send(received(udp4(54)))  # not selected: routed untranslated
    assert_same_frame(router.receive(2), forwarded(udp4(54)))


def test_sampling_copies_every_second_packet(router):
    router.configure("sampler4_add_1_2")
    for i in range(4):
        router.send(received(udp4(sport=1000 + i)))
    for i in range(4):
        assert_same_frame(router.receive(2), forwarded(udp4(sport=1000 + i)))
    copies = [router.punted() for _ in range(2)]
    for (port, frame), i in zip(copies, (0, 2)):
        assert port == 0x80000001
        want = udp4(sport=1000 + i)
        want.ttl -= 1
        del want.chksum
        assert_same_frame(frame, Ether(dst=ROUTER, src=SENDER) / IP(bytes(want)))
    router.silent((0,))


# Policy routing in VRF 1, by destination port: to VRF 2 (whose route leads
# to port 3), to neighbour 12 directly, under label 777 to neighbour 12.
def test_policy_routing(router):
    router.configure(
        f"pbr4vrf_add_1_2_0_{rule(10, 'permit', 17, 100)}",
        f"pbr4hop_add_1_2_12_{rule(20, 'permit', 17, 200)}",
        f"pbr4lab_add_1_2_12_777_{rule(30, 'permit', 17, 300)}",
        f"pbr4norm_add_1_0_0_{rule(40, 'permit', 17, 400)}",
        f"pbr4hop_add_1_2_99_{rule(50, 'permit', 17, 500)}",
    )
    router.send(received(udp4(100)))
    assert_same_frame(router.receive(3), forwarded(udp4(100), N3DST, N3SRC))
    # The neighbour is used even without a route for the destination.
    elsewhere = udp4(200, dst="203.0.113.5")
    router.send(received(elsewhere))
    assert_same_frame(router.receive(3), forwarded(elsewhere, N3DST, N3SRC))
    router.send(received(udp4(300)))
    inner = forwarded(udp4(300))[IP]
    assert_same_frame(router.receive(3), Ether(dst=N3DST, src=N3SRC, type=0x8847)
                      / MPLS(label=777, s=1, ttl=63) / inner)
    router.send(received(udp4(400)))
    assert_same_frame(router.receive(2), forwarded(udp4(400)))
    router.send(received(udp4(500)))  # no neighbour 99: dropped
    router.silent()


# Source check on port 1: (verify value, extra routes, forwarded?).
SOURCE_CASES = {
    "loose-no-route": (1, [], False),
    "loose-any-route": (1, ["route4_add_192.0.2.0_24_10_10.0.2.1_1"], True),
    "strict-other-port": (2, ["route4_add_192.0.2.0_24_10_10.0.2.1_1"], False),
    "strict-back-through-port": (2, [f"neigh4_add_13_192.0.2.1_{SENDER}_1_{ROUTER}_1",
                                     "route4_add_192.0.2.0_24_13_192.0.2.1_1"], True),
    "drop-route": (1, ["droproute4_add_192.0.2.0_24_1"], None),
}


@pytest.mark.parametrize("name", list(SOURCE_CASES))
def test_source_check(router, name):
    value, routes, passes = SOURCE_CASES[name]
    router.configure(f"verify4_add_1_{value}", *routes)
    router.send(received(udp4()))
    if passes:
        assert_same_frame(router.receive(2), forwarded(udp4()))
    elif passes is False:
        port, frame = router.punted()
        assert port == 1
        assert_same_frame(frame, received(udp4()))
    router.silent()
