// The plain routed path: an IP packet received on a routed port and routed
// in a VRF that have no feature on, to a kind-1 route whose neighbour is a
// plain one on a data port without features. processDataPacket takes it
// inline, with everything it needs in registers.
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

namespace vexel {

// forwardPlain did not take the packet: nothing was done.
constexpr int plainNotTaken = -1;

// The packet is of family F, received on port record `prt` (a routed port
// without rate limit, tag header, tag or mirror), its header at pk.pay.
// Returns plainNotTaken or the Next of the finished packet.
template <class F>
__attribute__((always_inline)) inline int forwardPlain(Packet &pk, port2vrf_entry &prt) {
    packet_context *ctx = pk.ctx;
    unsigned char *d = ctx->data;
    const int H = pk.pay;
    const int bufS = pk.bufS;
    if (!inboundPlain<F>(prt) || H < 16) return plainNotTaken;
    vrf2rib_entry *vrf = findVrf<F>(prt.vrf);
    if (vrf == nullptr || !vrfPlain(*vrf)) return plainNotTaken;
    IpPacket<F> ip;
    if (parseIp(d, H, 512 + bufS, true, ip) != Parse::ok) return plainNotTaken;
    if (ip.ttl < 3 || ip.proto == F::extraPunt) return plainNotTaken;

    // From here on as the general steps: the dispatch counts the frame as
    // received; the hop cuts link-layer padding, adds to the flow hash,
    // handles the TTL, counts on the VRF, looks the destination up and counts
    // on the route.
    iface_counters *st = ctx->stat;
    if constexpr (F::family == 4) {
        cntAdd(st->ipv4Bytes, bufS);
        cntAdd(st->ipv4Packets, 1);
    } else {
        cntAdd(st->ipv6Bytes, bufS);
        cntAdd(st->ipv6Packets, 1);
    }
    const int S = ip.end - 512;
    pk.bufS = S;
    ctx->hash ^= ipHash(ip);
    const int ttl = ip.ttl;
    int32_t set = relaxedLoad(prt.*F::ttlsetIn);
    const int nt = set > 0 ? set & 0xFF : ttl - 1;
    d[H + F::ttlAt] = (unsigned char)nt;
    if constexpr (F::family == 4) put16(d + H + 10, csumAdd(get16(d + H + 10), (ttl - nt) * 256));
    cntAdd(vrf->packets, 1);
    cntAdd(vrf->bytes, S);
    typename F::route *rt = findRoute<F>(vrf, ip.dst);
    if (rt == nullptr) return (int)puntLimited(pk);
    cntAdd(rt->pack, 1);
    cntAdd(rt->byte, S);

    if (rt->cmd == routeNexthop) {
        neigh_entry *nb = findNeigh(rt->nexthop);
        port2vrf_entry *eg = nb != nullptr ? findPort(nb->aclport) : nullptr;
        if (eg != nullptr && outboundPlain<F>(*eg)) {
            put16(d + H - 2, F::ethtyp);
            if (neighOutPlain(ctx, nb, eg, H - 2, S)) return (int)Next::done;
        }
    }
    // The general steps from the route on, with the header as the hop
    // leaves it (parsed again rather than kept: the TTL is the new one, every
    // other field as parsed before).
    IpPacket<F> general;
    parseIp(d, H, 512 + bufS, true, general);
    return (int)routeFrom<F>(pk, general, vrf, rt);
}

} // namespace vexel
