"""The packets the tunnel, label and egress tests carry: a UDP datagram of
each family from 192.0.2.1 / 2001:db8:1::1 to 198.51.100.7 / 2001:db8:2::7,
and an Ethernet frame holding the IPv4 one, each with a payload naming the
test file."""

from scapy.layers.inet import IP, UDP
from scapy.layers.inet6 import IPv6
from scapy.layers.l2 import Ether
from scapy.packet import Raw


def builders(tag):
    """inner4(ttl), inner6(hlim) and bridged() whose payloads repeat `tag`."""

    def inner4(ttl=64):
        return IP(src="192.0.2.1", dst="198.51.100.7", ttl=ttl) / UDP(sport=1234, dport=5678) / Raw(
            tag * 4
        )

    def inner6(hlim=64):
        return IPv6(src="2001:db8:1::1", dst="2001:db8:2::7", hlim=hlim) / UDP(
            sport=1234, dport=5678
        ) / Raw(tag * 4)

    def bridged():
        return Ether(dst="02:00:00:00:aa:01", src="02:00:00:00:bb:01") / inner4()

    return inner4, inner6, bridged
