// What a destination route does with an IP packet, by its kind, and the
// routed-egress step that applies the egress port's outbound features on
// the way to a neighbour.
#include <cstring>

#include "base/protocols.h"
#include "pipeline/ip_forward.h"

namespace vexel {

// Acts on an IP packet once its destination route is known: routeKind branches on the route's
// kind, and routedEgressFeatures runs the outbound features of the egress port before handing the
// frame to the neighbour. Kinds that encapsulate write their header into the room directly in
// front of the IP header and call neighSend themselves, without a call to the feature step here.
// In that step the order matters: the size test and access list can end the packet before the MSS,
// TTL and ethertype writes, while QoS comes after them.
template <class F>
Next routedEgressFeatures(Packet &pk, IpPacket<F> &ip, neigh_entry *nb, port2vrf_entry *eg) {
    int32_t mtu = relaxedLoad(eg->*F::pmtudOut);
    if (mtu > 0 && mtu < ip.ipLen) return puntLimited(pk);
    Verdict v;
    if (listPresent(eg->*F::outacl) && (v = outboundAcl(pk, ip, *eg))) return *v;
    unsigned char *d = pk.ctx->data;
    if (int32_t mss = relaxedLoad(eg->*F::tcpmssOut); mss > 0) clampMss(d, ip, mss);
    if (int32_t set = relaxedLoad(eg->*F::ttlsetOut); set > 0) {
        int nt = set & 0xFF;
        d[ip.H + F::ttlAt] = (unsigned char)nt;
        // The TTL is the high byte of its 16-bit header word, so lowering it from 64 to 10 adds 54
        // * 256 = 13824 to the checksum. This needs the old ip.ttl, which is therefore updated
        // last. IPv6 has no header checksum.
        if constexpr (F::family == 4)
            put16(d + ip.H + 10, csumAdd(get16(d + ip.H + 10), (ip.ttl - nt) * 256));
        ip.ttl = nt;
    }
    put16(d + ip.H - 2, F::ethtyp);
    if (listPresent(eg->*F::outqos) && (v = outboundQos(pk, ip, *eg))) return *v;
    send2neighFound(pk.ctx, nb, eg, ip.H - 2, pk.bufS, F::ethtyp);
    return Next::done;
}

namespace {

// The 16-byte route id or segment address of a route, big-endian.
inline void putWords(unsigned char *p, const uint32_t *w) {
    for (int i = 0; i < 4; i++)
        put32(p + 4 * i, w[i]);
}

} // namespace

template <class F>
Next routeKind(Packet &pk, IpPacket<F> &ip, vrf2rib_entry *vrf, typename F::route *rt) {
    unsigned char *d = pk.ctx->data;
    int H = ip.H;
    switch (rt->cmd) {
    case routeNexthop: {
        neigh_entry *nb = findNeigh(rt->nexthop);
        if (nb == nullptr) return drop(pk, H);
        return routedEgress(pk, ip, nb);
    }
    case routeLocal:
        // Chosen at compile time, since each function accepts only its own family's packet type.
        if constexpr (F::family == 4)
            return doLocal4(pk, ip, vrf);
        else
            return doLocal6(pk, ip, vrf);
    case routeLabel1: {
        if (!fitsInFront(H, 4)) return drop(pk, H);
        putLabel(d + H - 4, (uint32_t)rt->label1, 0, 1, pushedTtl(pk, ip));
        neighSend(pk.ctx, H - 4, ethMpls, rt->nexthop, pk.bufS);
        return Next::done;
    }
    case routeLabel2: {
        if (!fitsInFront(H, 8)) return drop(pk, H);
        int ttl = pushedTtl(pk, ip);
        // label2 sits next to the IP header and carries the bottom-of-stack mark; label1 goes in
        // front of it as the outer label, with the same TTL.
        putLabel(d + H - 4, (uint32_t)rt->label2, 0, 1, ttl);
        putLabel(d + H - 8, (uint32_t)rt->label1, 0, 0, ttl);
        neighSend(pk.ctx, H - 8, ethMpls, rt->nexthop, pk.bufS);
        return Next::done;
    }
    case routeSrv6: {
        if (!fitsInFront(H, 40)) return drop(pk, H);
        unsigned char *h = d + H - 40;
        uint32_t srv[4];
        memcpy(srv, rt->srv, sizeof(srv));
        put32(h, 0x60000000u);
        // The outer payload length covers the whole inner packet, its IP header included.
        put16(h + 4, (uint32_t)ip.ipLen);
        h[6] = (unsigned char)F::innerProto;
        h[7] = 255;
        putWords(h + 8, srv);
        putWords(h + 24, srv);
        neighSend(pk.ctx, H - 40, ethIp6, rt->nexthop, pk.bufS);
        return Next::done;
    }
    case routeBridge: {
        // The payload is an Ethernet frame: its MAC addresses go to hdr and
        // the rest is bridged from its ethertype on.
        int X = ip.L4;
        // Both MAC addresses and the ethertype must lie within the frame: with X at 600, the frame
        // end must be at least 614.
        if (X + 14 > frameEnd(pk)) return drop(pk, H);
        memcpy(pk.ctx->hdr, d + X, 12);
        pk.bufP = X + 12;
        pk.pay = X + 14;
        pk.ethtyp = (int)get16(d + X + 12);
        return doBridge(pk, (int32_t)rt->srv[0], X + 12, F::ethtyp);
    }
    case routePolka:
    case routeMpolka: {
        if (!fitsInFront(H, 20)) return drop(pk, H);
        unsigned char *h = d + H - 20;
        uint32_t srv[4];
        memcpy(srv, rt->srv, sizeof(srv));
        h[0] = rt->cmd == routePolka ? 0 : 1;
        h[1] = (unsigned char)pushedTtl(pk, ip);
        put16(h + 2, F::ethtyp);
        putWords(h + 4, srv);
        neighSend(pk.ctx, H - 20, ethPolka, rt->nexthop, pk.bufS);
        return Next::done;
    }
    default:
        // routeDrop and every unknown kind.
        return drop(pk, H);
    }
}

// The template bodies are visible only in this source file, so callers elsewhere link against
// these instantiations.
template Next routedEgressFeatures<Ip4>(Packet &, IpPacket<Ip4> &, neigh_entry *, port2vrf_entry *);
template Next routedEgressFeatures<Ip6>(Packet &, IpPacket<Ip6> &, neigh_entry *, port2vrf_entry *);
template Next routeKind<Ip4>(Packet &, IpPacket<Ip4> &, vrf2rib_entry *, route4_entry *);
template Next routeKind<Ip6>(Packet &, IpPacket<Ip6> &, vrf2rib_entry *, route6_entry *);

} // namespace vexel
