// The plain routed path: an IP packet received on a routed port and routed
// in a VRF that have no feature on, to a kind-1 route whose neighbour is a
// plain one on a data port without features. The first pass of a frame
// (and any later one on such a port) takes it inline, with everything it
// needs in registers.
//
// It does what the general steps (ingress dispatch, routeHop, routedEgress,
// neighbour and port output) do for such a packet, in the same order as far
// as anything can tell. It looks before it writes: up to the TTL it only
// reads, and hands anything it is not made for back untouched (the general
// steps then start from the beginning). From the TTL on it writes what the
// hop writes, up to the route's counters; from there a packet that turns out
// not to be plain continues in the general steps (routeFrom) exactly where
// the hop would.
#pragma once

#include "pipeline/ip_forward.h"
#include "table/counters.h"

namespace vexel {

// A routed port without rate limit, tag header, tag or mirror: its
// features do nothing.
inline bool plainRouted(port2vrf_entry &rec) {
    return (relaxedLoad(rec.ratein) | relaxedLoad(rec.sgttag)) == 0 &&
           (relaxedLoad(rec.sgtset) & relaxedLoad(rec.monitorPort)) < 0 &&
           acquireLoad(rec.command) == portRouted;
}

// forwardPlain did not take the packet: nothing was done.
constexpr int plainNotTaken = -1;

// What the plain path reads of an IP header.
template <class F> struct PlainHeader {
    int end;   // one past the last byte of the IP packet
    int ttl;   // TTL / hop limit
    int proto; // transport protocol
    uint32_t dst[F::addrWords];
};

// The header at H of a frame that ends at `frameEnd`, for a packet that
// parseIp accepts and whose transport header holds what readPorts reads;
// false for everything else (IPv4 options are fine, an IPv6 fragment header
// is not), which the general steps then take from the start.
inline bool parsePlain(const unsigned char *d, int H, int frameEnd, PlainHeader<Ip4> &ip) {
    IpBounds b;
    if (!ipBounds4(d, H, frameEnd, true, b)) return false;
    const unsigned char *h = d + H;
    ip.end = b.end;
    ip.ttl = h[8];
    int proto = h[9];
    ip.proto = proto;
    uint32_t dst;
    memcpy(&dst, h + 16, 4);
    ip.dst[0] = __builtin_bswap32(dst);
    return b.L4 + portBytes(proto) <= b.end;
}

inline bool parsePlain(const unsigned char *d, int H, int frameEnd, PlainHeader<Ip6> &ip) {
    IpBounds b;
    if (!ipBounds6(d, H, frameEnd, true, b)) return false;
    const unsigned char *h = d + H;
    ip.end = b.end;
    ip.ttl = h[7];
    int proto = h[6];
    if (proto == ipFragment6) return false;
    ip.proto = proto;
    for (int i = 0; i < 4; i++)
        ip.dst[i] = get32(h + 24 + 4 * i);
    return b.L4 + portBytes(proto) <= b.end;
}

// The general steps from the destination route on, for a packet whose hop
// writes up to the VRF's counters the plain path has made: the route's
// counters and kind, with the header as the hop leaves it (parsed again:
// the TTL is the new one, every other field as parsed before), the packet
// state of the hop in `out`.
template <class F>
__attribute__((noinline)) int plainFromRoute(Packet &out, packet_context *ctx, int frameLen,
                                             int port, port2vrf_entry &prt, int H, int passes,
                                             vrf2rib_entry *vrf, typename F::route *rt) {
    out.ctx = ctx;
    out.bufS = frameLen;
    out.port = port;
    out.bufP = H - 2;
    out.pay = H;
    out.ethtyp = F::ethtyp;
    out.prt = &prt;
    out.havePort = true;
    out.passes = passes;
    IpPacket<F> general{};
    parseIp(ctx->data, H, VEXEL_HEADER_SIZE + frameLen, true, general);
    // The hop's flow hash, which only the general steps read (bundles,
    // tunnels): the plain path leaves it to here.
    ctx->hash ^= ipHash(general);
    if (rt == nullptr) return (int)puntLimited(out);
    cntAddHot(rt->pack, 1);
    cntAddHot(rt->byte, frameLen);
    return (int)routeFrom<F>(out, general, vrf, rt);
}

// The packet is of family F, its ethertype field at H - 2 holding the
// family's ethertype and its header at H, received on `port` whose record
// `prt` is a routed port without rate limit, tag header, tag or mirror; the
// frame ends at 512 + bufS inside the packet buffer. `passes` is the
// port-record steps so far, this one included. Returns plainNotTaken, or
// the Next of the packet: Next::reenter when the general steps it handed
// the packet to terminated it, with the packet state in `out` (which is
// written only when the general steps take the packet over).
//
// Up to the header checks it only reads, and hands what it is not made for
// back untouched. Then it makes the hop's writes up to the VRF's counters
// and looks the route up. A kind-1 route to a plain neighbour whose logical
// interface is a data port without outbound features, egress hook,
// sub-interface or bundle of its number takes what routedEgress and
// send2neigh do for it, in one go: the ethertype field in front of the
// header already holds the family's ethertype, and the frame fits in front
// of the header, so the MAC addresses go in front of that field. Any other
// route (or none) goes on in the general steps where the hop would.
template <class F>
__attribute__((always_inline)) inline int forwardPlain(Packet &out, packet_context *ctx, int bufS,
                                                       int port, port2vrf_entry &prt, int H,
                                                       int passes) {
    unsigned char *d = ctx->data;
    if (__builtin_expect(!inboundPlain<F>(prt) || H < 16 || relaxedLoad(plainPathOff) != 0, 0))
        return plainNotTaken;
    vrf2rib_entry *vrf = findVrf<F>(prt.vrf);
    if (__builtin_expect(vrf == nullptr || !vrfPlain(*vrf), 0)) return plainNotTaken;
    PlainHeader<F> ip;
    if (__builtin_expect(!parsePlain(d, H, VEXEL_HEADER_SIZE + bufS, ip), 0)) return plainNotTaken;
    if (__builtin_expect(ttlForControl(ip.ttl) || ip.proto == F::extraPunt, 0))
        return plainNotTaken;

    // The hop's writes: the dispatch's count of the frame, the TTL, the
    // VRF's counters (the flow hash only where the general steps go on).
    countFamily<F>(ctx->stat, bufS);
    const int nt = routedTtl<F>(ip.ttl, prt);
    writeTtl<F>(d, H, nt, ip.ttl - nt);
    const int frameLen = ip.end - VEXEL_HEADER_SIZE;
    cntAddHot(vrf->packets, 1);
    cntAddHot(vrf->bytes, frameLen);

    // routeFound and routedEgress up to neighOutPlain, for a kind-1 route
    // to a neighbour whose port has no outbound feature. A received frame's
    // tag is never negative: the egress hook applies.
    typename F::route *rt = findRoute<F>(vrf, ip.dst);
    neigh_entry *nb;
    port2vrf_entry *eg;
    if (__builtin_expect(rt == nullptr || rt->cmd != routeNexthop ||
                             (nb = findNeigh(rt->nexthop)) == nullptr || !plainNeighbour(nb) ||
                             (eg = findPort(nb->port)) == nullptr || !outboundPlain<F>(*eg) ||
                             !noEgressHook(eg) || !noLogicalPorts(nb->port),
                         0))
        return plainFromRoute<F>(out, ctx, frameLen, port, prt, H, passes, vrf, rt);

    // The route's, then the neighbour's and the port's.
    cntAddHot(rt->pack, 1);
    cntAddHot(rt->byte, frameLen);
    neighSendDirect(ctx, nb, H - 2, frameLen);
    return (int)Next::done;
}

} // namespace vexel
