#!/usr/bin/python3
"""Seed corpora for the fuzz targets, written to fuzz/corpus/<target>/.

fuzz_command: every control line of the rich configuration, the deletes of
them, and lines of the shapes a hostile control plane sends. fuzz_frame: one
file per frame kind the rich configuration handles, led by the port byte.
fuzz_mixed: frames interleaved with configuration changes and reporting
ticks. Run with Debian's /usr/bin/python3 (scapy).

The committed corpora are these seeds merged (libFuzzer -merge=1) with what
long fuzzing runs found, plus the regress-* inputs of faults found and fixed;
after a change here, merge again rather than replace them.
"""

import hashlib
import os
import struct
import sys

from scapy.contrib.mpls import MPLS
from scapy.contrib.gtp import GTP_U_Header
from scapy.layers.inet import ICMP, IP, TCP, UDP
from scapy.layers.inet6 import ICMPv6ND_NS, IPv6, IPv6ExtHdrFragment, IPv6ExtHdrHopByHop, IPv6ExtHdrRouting
from scapy.layers.l2 import ARP, GRE, Dot1Q, Ether
from scapy.layers.ppp import PPP, PPPoE
from scapy.layers.vxlan import VXLAN
from scapy.packet import Raw

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")
ROUTER, SENDER = "02:00:00:00:00:aa", "02:00:00:00:00:bb"


def write(target, data):
    d = os.path.join(OUT, target)
    os.makedirs(d, exist_ok=True)
    name = hashlib.sha1(data).hexdigest()[:16]
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def config_lines():
    with open(os.path.join(HERE, "rich.cmds")) as f:
        return [l.strip() for l in f if l.strip() and not l.startswith("#")]


def u4(dst="198.51.100.9", src="192.0.2.7", dport=53, sport=1234, ttl=64, **kw):
    return IP(src=src, dst=dst, ttl=ttl, **kw) / UDP(sport=sport, dport=dport) / Raw(b"vexel-fuzz")


def u6(dst="2001:db8:2::9", src="2001:db8:1::7", dport=53, sport=1234):
    return IPv6(src=src, dst=dst) / UDP(sport=sport, dport=dport) / Raw(b"vexel-fuzz")


def eth(payload, dst=ROUTER, src=SENDER):
    return Ether(dst=dst, src=src) / payload


def inner_eth():
    return Ether(dst="02:00:00:00:aa:01", src="02:00:00:00:bb:01") / u4()


def tunnel4(proto, transport, index):
    return eth(IP(src=f"10.1.{index}.2", dst="10.1.0.1", proto=proto) / transport)


def tunnel6(nh, transport, index):
    return eth(IPv6(src=f"2001:db8:{index}::2", dst="2001:db8::1", nh=nh) / transport)


def frames():
    """(port, frame bytes) for every kind of frame the configuration handles."""
    f = []
    routed = [
        u4(), u6(), u4(dport=5353), u4(dport=100), u4(dport=200), u4(dport=300), u4(dport=400),
        u4(sport=5000), u4(src="192.0.2.200", sport=5000), u6(sport=5000), u6(dport=100), u6(dport=200), u6(dport=300), u6(dport=400),
        u4(ttl=1), u4(ttl=0), u4(dst="192.0.2.254"), u6(dst="2001:db8:1::fe"),
        IP(src="192.0.2.7", dst="198.51.100.9") / TCP(sport=4000, dport=80, flags="S",
                                                       options=[("MSS", 1460)]),
        IPv6(src="2001:db8:1::7", dst="2001:db8:2::9") / TCP(dport=80, flags="S",
                                                              options=[("MSS", 1460)]),
        IP(src="192.0.2.7", dst="198.51.100.9") / ICMP(),
        IP(src="192.0.2.7", dst="198.51.100.9", options=[b"\x94\x04\x00\x00"]) / UDP(),
        IP(src="192.0.2.7", dst="198.51.100.9", flags="MF", frag=0) / UDP() / Raw(b"x" * 40),
        IPv6(src="2001:db8:1::7", dst="2001:db8:2::9") / IPv6ExtHdrHopByHop() / UDP(),
        IPv6(src="2001:db8:1::7", dst="2001:db8:2::9") / IPv6ExtHdrFragment() / UDP(),
        IPv6(src="2001:db8:1::7", dst="2001:db8:2::9") / IPv6ExtHdrRouting() / UDP(),
        IPv6(src="2001:db8:1::7", dst="ff02::1:ff00:1") / ICMPv6ND_NS(tgt="2001:db8:1::fe"),
        IP(src="192.0.2.7", dst="192.0.2.254") / TCP(dport=179),
        IP(src="192.0.2.7", dst="232.1.1.1") / UDP(),
        IP(src="192.0.2.7", dst="232.1.1.2") / UDP(),
        IP(src="192.0.2.7", dst="232.1.1.3") / UDP(),
        IP(src="192.0.2.7", dst="232.1.1.4") / UDP(),
        IP(src="192.0.2.7", dst="232.1.1.5") / UDP(),
        IPv6(src="2001:db8:1::7", dst="ff3e::1") / UDP(),
        IPv6(src="2001:db8:1::7", dst="ff3e::3") / UDP(),
        IPv6(src="2001:db8:1::7", dst="ff3e::5") / UDP(),
    ]
    for a in range(114, 128):
        routed.append(u4(dst=f"203.0.{a}.1"))
    for net in ["10.2.0.1", "10.3.0.1", "10.4.0.1", "10.6.0.1", "10.7.0.1", "10.8.0.1"]:
        routed.append(u4(dst=net))
    for net in "abcdef":
        routed.append(u6(dst=f"2001:db8:{net}::1"))
    routed += [u6(dst="2001:db8:117::1"), u6(dst="2001:db8:120::1")]
    for p in routed:
        f.append((1, eth(p)))
    f.append((1, eth(ARP(psrc="192.0.2.7", pdst="192.0.2.254"))))
    f.append((1, eth(Raw(b"\x00" * 46), dst="01:80:c2:00:00:02") ))
    f.append((1, Ether(dst=ROUTER, src=SENDER, type=0x88CC) / Raw(b"\x02\x07" + b"\x00" * 30)))
    # Sub-interfaces, bundle, PPPoE, SGT.
    f.append((1, eth(Dot1Q(vlan=100) / u4())))
    f.append((1, eth(Dot1Q(vlan=300) / Dot1Q(vlan=10) / u4(dst="203.0.127.1"))))
    f.append((10, eth(Dot1Q(vlan=400) / u4())))
    f.append((10, eth(u4())))
    f.append((11, eth(u6())))
    f.append((4, eth(Dot1Q(vlan=200) / u4(), dst="02:00:00:00:aa:01")))
    f.append((1, eth(PPPoE(sessionid=4660) / PPP(proto=0x0021) / u4())))
    f.append((1, eth(PPPoE(sessionid=4660) / PPP(proto=0x0057) / u6())))
    f.append((1, Ether(dst=ROUTER, src=SENDER, type=0x8863) / Raw(b"\x11\x09\x00\x00\x00\x00")))
    f.append((14, Ether(dst=ROUTER, src=SENDER, type=0x8909) / Raw(b"\x01\x01\x00\x01\x00\x05\x08\x00") / u4()))
    f.append((14, eth(u4())))
    # MPLS.
    for label in [16, 17, 18, 19, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 999]:
        f.append((13, eth(MPLS(label=label, s=1, ttl=64) / u4())))
        f.append((1, eth(MPLS(label=label, s=0, ttl=64) / MPLS(label=16, s=1, ttl=2) / u6())))
    f.append((13, eth(MPLS(label=104, s=1) / inner_eth())))
    f.append((13, eth(MPLS(label=107, s=1) / inner_eth())))
    f.append((13, eth(MPLS(label=111, s=1) / Raw(b"\x50\x00\x00\x00" + b"\x00" * 36) / u4())))
    # Tunnels of every kind, on the transport port 3.
    f += [(3, tunnel4(47, GRE(proto=0x0800) / u4(), 1)), (3, tunnel6(47, GRE(proto=0x86DD) / u6(), 1)),
          (3, tunnel4(47, GRE(proto=0x6558) / inner_eth(), 1)),
          (3, tunnel4(47, GRE(proto=0x0800) / u4(), 2)), (3, tunnel6(47, GRE(proto=0x0800) / u4(), 2)),
          (3, tunnel4(4, u4(), 3)), (3, tunnel4(41, u6(), 3)), (3, tunnel6(4, u4(), 3)),
          (3, tunnel4(18, Raw(struct.pack(">HBB", 42, 4, 42 ^ 4)) / u4(), 4)),
          (3, tunnel4(115, Raw(struct.pack(">I", 0x01020304) + b"\x00\x21") / u4(), 5)),
          (3, tunnel6(115, Raw(struct.pack(">I", 0x01020304) + b"\x00\x57") / u6(), 5)),
          (3, tunnel4(17, UDP(sport=1701, dport=1701, chksum=0) / Raw(struct.pack(">HIHH", 0x0202, 0x00010002, 0, 0xFF03) + b"\x00\x21") / u4(), 6)),
          (3, tunnel6(17, UDP(sport=1701, dport=1701, chksum=0) / Raw(struct.pack(">HIHH", 0x0202, 0x00010002, 0, 0xFF03) + b"\x00\x57") / u6(), 6)),
          (3, tunnel4(17, UDP(sport=2268, dport=2268, chksum=0) / Raw(b"\x06\x00") / u4(), 7)),
          (3, tunnel6(17, UDP(sport=2268, dport=2268, chksum=0) / Raw(b"\x06\x00") / u6(), 7)),
          (3, tunnel4(17, UDP(sport=2152, dport=2152, chksum=0) / GTP_U_Header(teid=7) / u4(), 8)),
          (3, tunnel6(17, UDP(sport=2152, dport=2152, chksum=0) / GTP_U_Header(teid=7) / u6(), 8)),
          (3, tunnel4(17, UDP(sport=4789, dport=4789, chksum=0) / VXLAN(vni=100) / inner_eth(), 9)),
          (3, tunnel6(17, UDP(sport=4789, dport=4789, chksum=0) / VXLAN(vni=101) / inner_eth(), 9)),
          (3, tunnel4(97, Raw(b"\x30\x00") / inner_eth(), 10)),
          (3, tunnel6(97, Raw(b"\x30\x00") / inner_eth(), 10)),
          (3, tunnel4(47, Raw(bytes.fromhex("20016400") + struct.pack(">H", 60) + b"\x34\x12") / inner_eth(), 11)),
          (3, tunnel4(143, inner_eth(), 12)), (3, tunnel6(143, inner_eth(), 12)),
          (3, tunnel4(17, UDP(sport=30000, dport=20000, chksum=0) / inner_eth(), 13)),
          (3, tunnel6(17, UDP(sport=30000, dport=20000, chksum=0) / inner_eth(), 13)),
          (3, eth(IPv6(src="2001:db8:ff::5", dst="2001:db8:ff::1", nh=143) / inner_eth()))]
    # Bridged frames to every destination kind, and other modes.
    for i in list(range(1, 17)) + [0x15, 0x99]:
        f.append((4, Ether(dst=f"02:00:00:00:aa:{i:02x}", src="02:00:00:00:bb:01") / u4()))
    f.append((4, Ether(dst="ff:ff:ff:ff:ff:ff", src="02:00:00:00:bb:02") / ARP()))
    f.append((5, Ether(dst="02:00:00:00:aa:03", src="02:00:00:00:bb:03") / u4()))
    f.append((15, Ether(dst="02:00:00:00:bb:01", src="02:00:00:00:bb:04") / u6()))
    for port in [6, 7, 8, 9, 12, 2, 0]:
        f.append((port, eth(u4())))
    # PolKA and NSH.
    polka = Raw(b"\x00" + b"\x40" + b"\x00\x00" + b"\x00" * 16) / u4()
    f.append((1, Ether(dst=ROUTER, src=SENDER, type=0x8842) / polka))
    f.append((13, Ether(dst=ROUTER, src=SENDER, type=0x8842) / polka))
    nsh = Raw(bytes.fromhex("0fc6 0101") + struct.pack(">I", 100 << 8 | 255) + b"\x00" * 16) / u4()
    f.append((1, Ether(dst=ROUTER, src=SENDER, type=0x894F) / nsh))
    f.append((9, Ether(dst=ROUTER, src=SENDER, type=0x894F) / nsh))
    f.append((1, Ether(dst=ROUTER, src=SENDER, type=0x894F) / Raw(bytes.fromhex("0fc6 0103") + struct.pack(">I", 101 << 8 | 252) + b"\x00" * 16) / Ether() / u4()))
    # Truncated and odd frames.
    f.append((1, bytes(eth(u4()))[:20]))
    f.append((1, bytes(eth(u6()))[:40]))
    f.append((1, b"\x00" * 13))
    f.append((1, Ether(dst=ROUTER, src=SENDER, type=0x0100) / Raw(b"x" * 40)))
    return [(p, bytes(fr)) for p, fr in f]


def offload_seeds():
    """fuzz_offload: what the kernel says is left (a virtio_net header, or a
    ring status behind a 0x80 byte), the interface's MTU, a VLAN tag, and
    the frame: super-frames to cut and frames whose checksum is left."""

    def vnet(flags, gso, hdr, size, start, off):
        return struct.pack("<BBHHHH", flags, gso, hdr, size, start, off)

    def seed(head, frame, mtu=1500, tag=0):
        write("fuzz_offload", head + struct.pack("<HI", mtu, tag) + bytes(frame))

    pay = bytes(range(256)) * 16
    e = Ether(dst=ROUTER, src=SENDER)
    ts = [("NOP", None), ("NOP", None), ("Timestamp", (1, 2))]
    t4 = e / IP(src="10.0.1.2", dst="10.0.2.2", id=7, flags="DF") / TCP(
        sport=40000, dport=5201, seq=1000, ack=5, flags="PA", options=ts) / Raw(pay[:4000])
    t6 = e / IPv6(src="2001:db8:1::2", dst="2001:db8:2::2") / TCP(
        sport=40000, dport=5201, seq=0xFFFFF000, ack=5, flags="A") / Raw(pay[:3000])
    udp = e / IP(src="10.0.1.2", dst="10.0.2.2") / UDP(sport=1, dport=2) / Raw(pay[:2500])
    wrap = e / IP(src="10.0.1.2", dst="10.0.2.2", id=65535) / TCP(
        sport=1, dport=2, seq=1, flags="A") / Raw(pay[:3100])
    seed(vnet(1, 1, 66, 1448, 34, 16), t4)
    seed(vnet(1, 4, 74, 1428, 54, 16), t6)
    seed(vnet(1, 5, 42, 1200, 34, 6), udp)
    seed(vnet(1, 1, 54, 1000, 34, 16), wrap, tag=0x81000123)
    seed(vnet(1, 0, 0, 0, 34, 16), t4)
    seed(vnet(1, 0, 0, 0, 34, 6), udp)
    # TP_STATUS_CSUMNOTREADY and TP_STATUS_GSO_TCP, cut to the MTU.
    seed(bytes([0x80]) + struct.pack("<I", 1 << 3 | 1 << 8) + bytes(5), t4, mtu=1400)


def main():
    lines = config_lines()
    for line in lines:
        write("fuzz_command", line.encode())
        words = line.split("_")
        if len(words) > 2:
            write("fuzz_command", "_".join([words[0], "del"] + words[2:]).encode())
    for line in ["quit", "state_1_0", "mtu_2_1400", "stats_1", "xcvrs_2", "stats_-1", "xcvrs_16",
                 "_" * 130, "route4_add_" + "_" * 140, "a" * 16383, "portvrf add 1 1\r\n"]:
        write("fuzz_command", line.encode())
    fr = frames()
    for port, frame in fr:
        write("fuzz_frame", bytes([port]) + frame)
        write("fuzz_frame", bytes([port | 0x10]) + frame)

    def framerec(port, frame, take=False):
        return bytes([3 if take else 1, port]) + struct.pack(">H", len(frame)) + frame

    for i, (port, frame) in enumerate(fr):
        line = lines[(i * 7) % len(lines)]
        words = line.split("_")
        dele = "_".join([words[0], "del"] + words[2:])
        rec = framerec(port, frame) + b"\x00" + dele.encode() + b"\n" + framerec(port, frame, True)
        rec += b"\x02" + b"\x00" + line.encode() + b"\n" + framerec(port, frame)
        write("fuzz_mixed", rec)
    offload_seeds()
    return 0


if __name__ == "__main__":
    sys.exit(main())
