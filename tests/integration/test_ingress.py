"""Ingress on the wire: frames the control plane sends through the CPU port,
punts with their port word, VLAN/QinQ and PPPoE termination, cross-connect
modes, mirroring, the ingress rate limit and the punt budget.

vexel-host runs with four UDP ports; port 0 is the CPU port. Frames are built
with scapy and injected into a port; what comes out of the ports is compared
with the frame scapy builds, and tshark decodes the tags and headers.
"""

import struct
import subprocess
import tempfile

import pytest
import vexel_harness
from scapy.contrib.mpls import MPLS
from scapy.layers.inet import IP, UDP
from scapy.layers.l2 import ARP, Dot1Q, Ether
from scapy.layers.ppp import PPPoE
from scapy.packet import Raw
from scapy.utils import wrpcap

CPU = 0
ROUTER, PEER = "02:00:00:00:0a:01", "02:00:00:00:0b:01"  # the receiving port, the sender
NDST, NSRC = "02:00:00:00:0d:01", "02:00:00:00:05:01"  # the neighbour's rewrite


def packet(ttl=64, size=0):
    p = IP(src="192.0.2.1", dst="198.51.100.7", ttl=ttl) / UDP(sport=1234, dport=5678)
    return p / Raw(b"vexel-ingress" * 4 + b"\x00" * size)


def routed(ttl=63):
    """packet() as it leaves towards neighbour 5."""
    p = IP(bytes(packet(ttl + 1)))
    p.ttl = ttl
    del p.chksum
    return Ether(dst=NDST, src=NSRC) / p


def ppp(proto):
    # The two-byte protocol field (scapy's PPP layer compresses 0x00XX).
    return Raw(struct.pack(">H", proto))


def port_word(port):
    return struct.pack(">I", port)


class Router(vexel_harness.Router):
    def silent(self, ports=(0, 1, 2, 3), timeout=0.15):
        super().silent(ports, timeout)

    def punt(self, timeout=5.0):
        """The next punt: its port word and the frame behind it."""
        return self.punted(CPU, timeout)
@pytest.fixture
def router(control, start_host):
    host = start_host(control, nports=4)
    control.accept()
    control.hello()
    r = Router(control, host)
    # Ports 1..3 route in VRF 1; 198.51.100.0/24 goes to neighbour 5 on port 2.
    r.configure(
        "portvrf_add_1_1",
        "portvrf_add_2_1",
        "portvrf_add_3_1",
        f"neigh4_add_5_10.9.0.1_{NDST}_1_{NSRC}_2",
        "route4_add_198.51.100.0_24_5_10.9.0.1_1",
    )
    return r


def tshark_all(frames, fields, decode=()):
    """tshark's reading of Ethernet frames: per frame, each field's values
    comma-separated."""
    with tempfile.NamedTemporaryFile(suffix=".pcap") as f:
        wrpcap(f.name, [Ether(frame) for frame in frames])
        args = ["tshark", "-r", f.name, "-T", "fields", "-E", "separator=|"]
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


def test_cpu_port_frames_leave_on_the_named_port(router):
    router.configure("portvlan_add_10_3_100", "portqinq_add_20_3_10_100_200")
    frame = Ether(dst="02:00:00:00:00:31", src="02:00:00:00:00:32") / packet()
    router.inject(CPU, port_word(2) + bytes(frame))
    assert router.receive(2) == bytes(frame)
    # Onto sub-interfaces: the tags are pushed, outer first.
    router.inject(CPU, port_word(10) + bytes(frame))
    router.inject(CPU, port_word(20) + bytes(frame))
    got = [router.receive(3), router.receive(3)]
    readings = tshark_all(got, ["vlan.id", "ip.dst", "ip.ttl"])
    assert readings == [
        {"vlan.id": "100", "ip.dst": "198.51.100.7", "ip.ttl": "64"},
        {"vlan.id": "100,200", "ip.dst": "198.51.100.7", "ip.ttl": "64"},
    ]
    # A port word that names no port, and a frame too short to name one.
    router.inject(CPU, port_word(77) + bytes(frame))
    router.inject(CPU, port_word(2)[:3])
    router.silent()


def test_punts_carry_the_logical_port(router):
    router.configure("portvlan_add_10_1_100", "portqinq_add_20_1_10_100_200")
    arp = ARP(op=1, hwsrc=PEER, psrc="10.1.0.2", pdst="10.1.0.1")
    plain = Ether(dst="ff:ff:ff:ff:ff:ff", src=PEER) / arp
    router.inject(1, plain)
    assert router.punt() == (1, bytes(plain))
    # Behind tags the punt names the sub-interface and shows the inner layer.
    router.inject(1, Ether(dst="ff:ff:ff:ff:ff:ff", src=PEER) / Dot1Q(vlan=100) / arp)
    router.inject(
        1, Ether(dst="ff:ff:ff:ff:ff:ff", src=PEER) / Dot1Q(vlan=100) / Dot1Q(vlan=200) / arp
    )
    got = [router.punt(), router.punt()]
    assert [port for port, _ in got] == [10, 20]
    assert all(frame == bytes(plain) for _, frame in got)
    assert tshark(got[1][1], ["arp.opcode", "arp.dst.proto_ipv4"]) == {
        "arp.opcode": "1",
        "arp.dst.proto_ipv4": "10.1.0.1",
    }
    # An unknown VLAN is dropped and counted on the physical port.
    router.inject(1, Ether(dst="ff:ff:ff:ff:ff:ff", src=PEER) / Dot1Q(vlan=101) / arp)
    router.silent()
    assert router.counters_until(1, lambda c: c[4] == 1)[4] == 1


def test_vlan_and_qinq_termination(router):
    router.configure(
        "portvlan_add_10_1_100",
        "portvrf_add_10_1",
        "portqinq_add_20_1_10_100_200",
        "portvrf_add_20_1",
    )
    eth = Ether(dst=ROUTER, src=PEER)
    router.inject(1, eth / Dot1Q(vlan=100) / packet())
    router.inject(1, eth / Dot1Q(prio=5, vlan=100) / Dot1Q(vlan=200) / packet())
    for _ in range(2):
        got = router.receive(2)
        assert got == bytes(routed())
    # The sub-interfaces count what they received through their tags.
    tagged = len(eth / Dot1Q(vlan=100) / packet())
    want = {10: [2, tagged + tagged + 4], 20: [1, tagged + 4]}
    for port, rx in want.items():
        assert router.counters_until(port, lambda c: c[:2] == rx)[:2] == rx


def test_pppoe_termination(router):
    router.configure(
        f"pppoe_add_30_1_9_1_4660_{PEER}_{ROUTER}",
        "portvrf_add_30_1",
    )
    eth = Ether(dst=ROUTER, src=PEER)
    router.inject(1, eth / PPPoE(sessionid=0x1234) / ppp(0x0021) / packet())
    assert router.receive(2) == bytes(routed())
    # LCP goes to the control plane as seen on the physical port.
    lcp = eth / PPPoE(sessionid=0x1234) / ppp(0xC021) / Raw(bytes.fromhex("0101000a0506000004d2"))
    router.inject(1, lcp)
    port, frame = router.punt()
    assert (port, frame) == (1, bytes(lcp))
    assert tshark(frame, ["pppoe.session_id", "ppp.protocol", "lcp.opt.magic_number"]) == {
        "pppoe.session_id": "0x1234",
        "ppp.protocol": "0xc021",
        "lcp.opt.magic_number": "0x000004d2",
    }
    # Behind a mapped protocol the packet is seen on the session's port.
    router.inject(1, eth / PPPoE(sessionid=0x1234) / ppp(0x0053) / Raw(b"\x00" * 20))
    port, frame = router.punt()
    assert port == 30
    assert frame == bytes(Ether(dst=ROUTER, src=PEER, type=0x88E5) / Raw(b"\x00" * 20))
    # Unknown session: dropped.
    router.inject(1, eth / PPPoE(sessionid=0x1235) / ppp(0x0021) / packet())
    router.silent()


def test_cross_connect_modes(router):
    frame = Ether(dst="02:00:00:00:00:41", src=PEER) / packet()
    # To a port: unchanged.
    router.configure("loconnifc_add_1_3")
    router.inject(1, frame)
    assert router.receive(3) == bytes(frame)
    # To a neighbour: its MAC addresses, the frame's own ethertype.
    router.configure("loconnnei_add_1_5")
    router.inject(1, frame)
    assert router.receive(2) == bytes(Ether(dst=NDST, src=NSRC) / packet())
    # Into a pseudowire: transport and pseudowire label, then the whole frame
    # without the tag consumed on the way in.
    router.configure(
        "portvrf_add_1_1", "portvlan_add_10_1_7", "xconnect_add_10_0_5_1000_2000_3000"
    )
    router.inject(1, Ether(dst="02:00:00:00:00:41", src=PEER) / Dot1Q(vlan=7) / packet())
    got = router.receive(2)
    want = (
        Ether(dst=NDST, src=NSRC)
        / MPLS(label=1000, s=0, ttl=255)
        / MPLS(label=3000, s=1, ttl=255)
        / frame
    )
    assert got == bytes(want)
    fields = {"mpls.label": "1000,3000", "mpls.bottom": "0,1", "mpls.ttl": "255,255"}
    assert tshark(got, list(fields)) == fields


def test_mirror_samples_and_truncates(router):
    router.configure("monitor_add_1_3_0_0_2_40")
    frame = Ether(dst=ROUTER, src=PEER) / packet()
    for _ in range(4):
        router.inject(1, frame)
    assert router.collect(2) == [bytes(routed())] * 4
    copies = router.collect(3)
    assert copies == [bytes(frame)[:52]] * 2
    assert tshark(copies[0], ["eth.src", "ip.src"]) == {"eth.src": PEER, "ip.src": "192.0.2.1"}


def test_ingress_rate_limit_within_one_tick(router):
    # 1000 bytes per 100 ms tick; 300-byte frames (298 from the ethertype).
    router.configure("ratein_add_1_1000_100", "loconnifc_add_1_3")
    frame = Ether(dst=ROUTER, src=PEER) / Raw(b"\x00" * 286)
    assert len(frame) == 300
    dropped = 0
    for _ in range(3):
        for _ in range(10):
            router.inject(1, frame)
        passed = router.collect(3)
        dropped += 10 - len(passed)
        # 1000 -> 702 -> 404 -> 106 -> -192: four pass. A refill landing in
        # the middle of the burst lets more through; try again then.
        if len(passed) == 4:
            break
    assert passed == [bytes(frame)] * 4
    # The others are counted as drops on the port, from behind the ethertype.
    want = [dropped, dropped * 286]
    assert router.counters_until(1, lambda c: c[4:] == want)[4:] == want


def test_budgeted_punts(router):
    # An unknown ethertype takes the budgeted punt: at most 11 per tick.
    frame = Ether(dst=ROUTER, src=PEER, type=0x88B5) / Raw(b"\x00" * 46)
    dropped = 0
    for _ in range(3):
        for _ in range(30):
            router.inject(1, frame)
        punted = router.collect(CPU)
        dropped += 30 - len(punted)
        # A refill in the middle of the burst lets more through; try again.
        if len(punted) == 11:
            break
    assert punted == [port_word(1) + bytes(frame)] * 11
    assert router.counters_until(1, lambda c: c[4] == dropped)[4] == dropped
    # ARP is punted whatever the budget.
    arp = Ether(dst="ff:ff:ff:ff:ff:ff", src=PEER) / ARP(pdst="10.1.0.1")
    for _ in range(30):
        router.inject(1, arp)
    assert len(router.collect(CPU)) == 30
