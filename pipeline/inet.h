// The packet side of the two IP families: where each header field lies, which
// port and VRF fields belong to the family, and the parsed view of one IP
// packet that the routing, policy and delivery stages share.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/family.h"
#include "base/protocols.h"
#include "vexel.h"

namespace vexel {

struct Ip4 : Inet4 {
    static constexpr int ethtyp = ethIp4;
    static constexpr int headerBytes = 20; // the fixed header
    static constexpr int ttlAt = 8;        // TTL byte
    static constexpr int flowspecDir = dirFlowspec4;
    static constexpr int sameFamilyDecap = routeDecap4;
    static constexpr int otherFamilyDecap = routeDecap6;
    static constexpr int extraPunt = ipRsvp; // RSVP goes to the control plane
    static constexpr int innerProto = ipIp4; // next header of an SRv6 outer header
    // The receiving port's counters of the family's frames.
    static constexpr int64_t iface_counters::*rxBytes = &iface_counters::ipv4Bytes;
    static constexpr int64_t iface_counters::*rxPackets = &iface_counters::ipv4Packets;
    static constexpr int32_t port2vrf_entry::*tcpmssIn = &port2vrf_entry::tcpmss4in;
    static constexpr int32_t port2vrf_entry::*tcpmssOut = &port2vrf_entry::tcpmss4out;
    static constexpr int32_t port2vrf_entry::*verify = &port2vrf_entry::verify4;
    static constexpr int32_t port2vrf_entry::*pmtudIn = &port2vrf_entry::pmtud4in;
    static constexpr int32_t port2vrf_entry::*pmtudOut = &port2vrf_entry::pmtud4out;
    static constexpr int32_t port2vrf_entry::*flowdis = &port2vrf_entry::flowdis4;
    static constexpr int32_t port2vrf_entry::*mplsttl = &port2vrf_entry::mplsttl4;
    static constexpr int32_t port2vrf_entry::*ttlsetIn = &port2vrf_entry::ttlset4in;
    static constexpr int32_t port2vrf_entry::*ttlsetOut = &port2vrf_entry::ttlset4out;
    static constexpr table_head port2vrf_entry::*inspectList = &port2vrf_entry::inspect4;
    static constexpr table_head port2vrf_entry::*inacl = &port2vrf_entry::inacl4;
    static constexpr table_head port2vrf_entry::*outacl = &port2vrf_entry::outacl4;
    static constexpr table_head port2vrf_entry::*inqos = &port2vrf_entry::inqos4;
    static constexpr table_head port2vrf_entry::*outqos = &port2vrf_entry::outqos4;
};

struct Ip6 : Inet6 {
    static constexpr int ethtyp = ethIp6;
    static constexpr int headerBytes = 40;
    static constexpr int ttlAt = 7; // hop limit
    static constexpr int flowspecDir = dirFlowspec6;
    static constexpr int sameFamilyDecap = routeDecap6;
    static constexpr int otherFamilyDecap = routeDecap4;
    static constexpr int extraPunt = ipHopByHop; // hop-by-hop options go to the control plane
    static constexpr int innerProto = ipIp6;
    static constexpr int64_t iface_counters::*rxBytes = &iface_counters::ipv6Bytes;
    static constexpr int64_t iface_counters::*rxPackets = &iface_counters::ipv6Packets;
    static constexpr int32_t port2vrf_entry::*tcpmssIn = &port2vrf_entry::tcpmss6in;
    static constexpr int32_t port2vrf_entry::*tcpmssOut = &port2vrf_entry::tcpmss6out;
    static constexpr int32_t port2vrf_entry::*verify = &port2vrf_entry::verify6;
    static constexpr int32_t port2vrf_entry::*pmtudIn = &port2vrf_entry::pmtud6in;
    static constexpr int32_t port2vrf_entry::*pmtudOut = &port2vrf_entry::pmtud6out;
    static constexpr int32_t port2vrf_entry::*flowdis = &port2vrf_entry::flowdis6;
    static constexpr int32_t port2vrf_entry::*mplsttl = &port2vrf_entry::mplsttl6;
    static constexpr int32_t port2vrf_entry::*ttlsetIn = &port2vrf_entry::ttlset6in;
    static constexpr int32_t port2vrf_entry::*ttlsetOut = &port2vrf_entry::ttlset6out;
    static constexpr table_head port2vrf_entry::*inspectList = &port2vrf_entry::inspect6;
    static constexpr table_head port2vrf_entry::*inacl = &port2vrf_entry::inacl6;
    static constexpr table_head port2vrf_entry::*outacl = &port2vrf_entry::outacl6;
    static constexpr table_head port2vrf_entry::*inqos = &port2vrf_entry::inqos6;
    static constexpr table_head port2vrf_entry::*outqos = &port2vrf_entry::outqos6;
};

// One IP packet as parsed from its header. Offsets are into the context's
// data buffer; addresses and ports are host-order values.
template <class F> struct IpPacket {
    int H;       // first byte of the IP header
    int L4;      // first byte of the transport header
    int end;     // one past the last byte of the IP packet
    int ipLen;   // IPv4 total length, IPv6 payload length + 40
    int proto;   // transport protocol (behind an IPv6 fragment header)
    int tos;     // IPv4 TOS, IPv6 traffic class
    int flow;    // IPv4 identification, IPv6 flow label
    int ttl;     // TTL / hop limit; the new value once it has been handled
    int srcPort; // TCP/UDP ports, the echo identifier twice for ICMP, else 0
    int dstPort;
    bool frag;  // any fragment (IPv6: any fragment header)
    bool later; // a fragment other than the first: no transport header here
    uint32_t src[F::addrWords];
    uint32_t dst[F::addrWords];
};

enum class Parse { ok, drop };

// The bytes at the start of a transport header that hold a packet's ports:
// the TCP and UDP ports, the ICMP echo identifier (behind type, code and
// checksum); 0 for protocols without ports.
inline int portBytes(int proto) {
    switch (proto) {
    case ipTcp:
    case ipUdp:
        return 4;
    case ipIcmp:
    case ipIcmp6:
        return 6;
    default:
        return 0;
    }
}

// The ports of a packet from its transport header. A packet that is not a
// fragment and lacks the bytes its protocol puts the ports in is malformed;
// a fragment without them has ports 0.
template <class F> inline Parse readPorts(const unsigned char *d, IpPacket<F> &ip) {
    ip.srcPort = ip.dstPort = 0;
    int need = portBytes(ip.proto);
    if (need == 0) return Parse::ok;
    if (ip.L4 + need > ip.end) return ip.frag ? Parse::ok : Parse::drop;
    if (need == 4) {
        ip.srcPort = (int)get16(d + ip.L4);
        ip.dstPort = (int)get16(d + ip.L4 + 2);
    } else {
        ip.srcPort = ip.dstPort = (int)get16(d + ip.L4 + 4);
    }
    return Parse::ok;
}

// Where the packet of an IP header lies: its transport header (IPv6: behind
// the fixed header) and one past its last byte.
struct IpBounds {
    int L4;
    int end;
    int len; // IPv4 total length, IPv6 payload length + 40
};

// The bounds checks of an IPv4 header at H in a frame that ends at
// `frameEnd`: the fixed header inside the frame, the header length at least
// 5 words, the total length covering the header and ending inside the
// frame. `checkVersion`: the version nibble must be 4.
inline bool ipBounds4(const unsigned char *d, int H, int frameEnd, bool checkVersion, IpBounds &b) {
    if (H + 20 > frameEnd) return false;
    unsigned b0 = d[H];
    int hl = (int)(b0 & 15) * 4;
    // Version 4 with 5 to 15 words in one comparison.
    if (checkVersion ? b0 - 0x45u > 10u : hl < 20) return false;
    int total = (int)get16(d + H + 2);
    if (total < hl || H + total > frameEnd) return false;
    b.L4 = H + hl;
    b.end = H + total;
    b.len = total;
    return true;
}

// The same for IPv6: the fixed header inside the frame, version 6 when
// checked, the payload inside the frame.
inline bool ipBounds6(const unsigned char *d, int H, int frameEnd, bool checkVersion, IpBounds &b) {
    if (H + 40 > frameEnd) return false;
    if (checkVersion && (d[H] >> 4) != 6) return false;
    int len = 40 + (int)get16(d + H + 4);
    if (H + len > frameEnd) return false;
    b.L4 = H + 40;
    b.end = H + len;
    b.len = len;
    return true;
}

// Header checks (ipBounds4) and field extraction of an IPv4 packet at H in
// a frame that ends at `frameEnd`.
inline Parse parseIp(const unsigned char *d, int H, int frameEnd, bool checkVersion,
                     IpPacket<Ip4> &ip) {
    IpBounds b;
    if (!ipBounds4(d, H, frameEnd, checkVersion, b)) return Parse::drop;
    const unsigned char *h = d + H;
    ip.H = H;
    ip.L4 = b.L4;
    ip.end = b.end;
    ip.ipLen = b.len;
    ip.tos = h[1];
    ip.flow = (int)get16(h + 4);
    uint32_t ff = get16(h + 6);
    ip.frag = (ff & 0x3FFF) != 0;
    ip.later = (ff & 0x1FFF) != 0;
    ip.ttl = h[8];
    ip.proto = h[9];
    ip.src[0] = get32(h + 12);
    ip.dst[0] = get32(h + 16);
    return readPorts(d, ip);
}

// The same for IPv6 (ipBounds6); a fragment header (next header 44) must
// lie inside the packet and names the protocol.
inline Parse parseIp(const unsigned char *d, int H, int frameEnd, bool checkVersion,
                     IpPacket<Ip6> &ip) {
    IpBounds b;
    if (!ipBounds6(d, H, frameEnd, checkVersion, b)) return Parse::drop;
    const unsigned char *h = d + H;
    ip.H = H;
    ip.end = b.end;
    ip.ipLen = b.len;
    uint32_t w0 = get32(h);
    ip.tos = (int)((w0 >> 20) & 0xFF);
    ip.flow = (int)(w0 & 0xFFFFF);
    ip.ttl = h[7];
    for (int i = 0; i < 4; i++) {
        ip.src[i] = get32(h + 8 + 4 * i);
        ip.dst[i] = get32(h + 24 + 4 * i);
    }
    if (h[6] == ipFragment6) {
        if (H + 48 > ip.end) return Parse::drop;
        ip.proto = h[40];
        ip.L4 = H + 48;
        ip.frag = true;
        ip.later = (get16(h + 42) & 0xFFF8) != 0;
    } else {
        ip.proto = h[6];
        ip.L4 = b.L4;
        ip.frag = false;
        ip.later = false;
    }
    return readPorts(d, ip);
}

// The flow hash contribution of an IP packet: both addresses, then ports and
// protocol for TCP and UDP, the protocol alone for everything else.
template <class F> inline uint32_t ipHash(const IpPacket<F> &ip) {
    uint32_t h = 0;
    for (int i = 0; i < F::addrWords; i++)
        h ^= ip.src[i] ^ ip.dst[i];
    if (ip.proto == ipTcp || ip.proto == ipUdp) h ^= (uint32_t)ip.srcPort ^ (uint32_t)ip.dstPort;
    return h ^ (uint32_t)ip.proto;
}

// The access-list key of a packet.
template <class F> inline typename F::acl aclKey(const IpPacket<F> &ip, int32_t sgt) {
    typename F::acl k{};
    uint32_t *s = addrWords(k.srcAddr), *t = addrWords(k.dstAddr);
    for (int i = 0; i < F::addrWords; i++) {
        s[i] = ip.src[i];
        t[i] = ip.dst[i];
    }
    k.protoVal = ip.proto;
    k.srcPortVal = ip.srcPort;
    k.dstPortVal = ip.dstPort;
    k.tosVal = ip.tos;
    k.flowVal = ip.flow;
    k.sgtVal = sgt;
    return k;
}

// The 5-tuple key of the NAT, inspection and tunnel tables: source port,
// destination port, source address, destination address, protocol. With
// `reversed` the two ends swap (the session a sent packet belongs to).
template <class F> struct TupleKey { int32_t w[3 + 2 * F::addrWords]; };

template <class F> inline TupleKey<F> tupleKey(const IpPacket<F> &ip, bool reversed = false) {
    TupleKey<F> k;
    const uint32_t *a = reversed ? ip.dst : ip.src;
    const uint32_t *b = reversed ? ip.src : ip.dst;
    k.w[0] = reversed ? ip.dstPort : ip.srcPort;
    k.w[1] = reversed ? ip.srcPort : ip.dstPort;
    for (int i = 0; i < F::addrWords; i++) {
        k.w[2 + i] = (int32_t)a[i];
        k.w[2 + F::addrWords + i] = (int32_t)b[i];
    }
    k.w[2 + 2 * F::addrWords] = ip.proto;
    return k;
}

// The lookup key of the route tree: the number of address bits, then the
// address words.
template <class F> struct RouteKey { int32_t w[1 + F::addrWords]; };

template <class F> inline RouteKey<F> routeKey(const uint32_t *addr) {
    RouteKey<F> k;
    k.w[0] = F::hostBits;
    for (int i = 0; i < F::addrWords; i++)
        k.w[1 + i] = (int32_t)addr[i];
    return k;
}

// One's-complement arithmetic on a 16-bit checksum field: adds `delta`
// (which may be negative, |delta| < 0x10000) with the end-around carry.
// With the field at most 0xFFFF the sum lies in -0xFFFF .. 0x1FFFE, so a
// single fold of the carry (or borrow) brings it back into 0 .. 0xFFFF.
inline uint32_t csumAdd(uint32_t sum, int32_t delta) {
    int32_t v = (int32_t)(sum & 0xFFFF) + delta;
    v = (v & 0xFFFF) + (v >> 16);
    return (uint32_t)v & 0xFFFF;
}

// Takes a stored translation delta off the checksum field at `p`. Field and
// delta are 16-bit words as they lie on the wire read low byte first
// (b0 + 256 * b1), the form in which the translation records hold their
// deltas.
inline void csumLessDelta(unsigned char *p, int32_t delta) {
    uint32_t field = (uint32_t)p[0] | (uint32_t)p[1] << 8;
    uint32_t v = csumAdd(field, -(delta & 0xFFFF));
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}

} // namespace vexel
