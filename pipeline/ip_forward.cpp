// Routing an IP packet in a VRF: header checks, the inbound steps in their
// order, the destination lookup, and the hops into another VRF that local
// segment-routing end points ask for.
#include "pipeline/ip_forward.h"

namespace vexel {

namespace {

// Where a route of kind 6 or 7 sends the inner packet.
struct Hop {
    int family = 0; // 0: none
    int vrf = 0;
    int H = 0;
};

// The inbound steps in their order, for a packet whose port or VRF has any
// of them on. `vrf` may change (policy routing to another VRF).
template <class F>
__attribute__((noinline)) Verdict inboundSteps(Packet &pk, IpPacket<F> &ip, vrf2rib_entry *&vrf) {
    unsigned char *d = pk.ctx->data;
    port2vrf_entry &prt = *pk.prt;
    int32_t mtu = prt.*F::pmtudIn;
    if (mtu > 0 && mtu < ip.ipLen) return puntLimited(pk);

    pk.ctx->hash ^= ipHash(ip);
    if (int32_t mss = prt.*F::tcpmssIn; mss > 0) clampMss(d, ip, mss);

    Verdict v;
    if (prt.*F::verify > 0 && (v = sourceCheck(pk, ip, vrf))) return v;
    if (listPresent(prt.*F::inacl) && (v = inboundAcl(pk, ip))) return v;
    if (listPresent(prt.*F::inqos) && (v = inboundQos(pk, ip))) return v;
    if (prt.*F::flowdis <= 0 && listPresent(vrf->flowspec) && (v = flowspec(pk, ip, vrf))) return v;
    if (listPresent(vrf->natAcl) && !ip.frag && (v = translate(pk, ip, vrf))) return v;
    if ((v = handleTtl(pk, ip))) return v;
    if (int32_t rate = vrf->sampler; rate > 0 && relaxedLoad(vrf->packets) % rate == 0)
        if ((v = sample(pk, ip))) return v;
    if (listPresent(vrf->pbrAcl) && (v = policyRoute(pk, ip, vrf))) return v;
    return {};
}

template <class F>
__attribute__((flatten)) Next routeOnce(Packet &pk, int32_t vrfId, int H, Hop &hop) {
    unsigned char *d = pk.ctx->data;

    vrf2rib_entry *vrf = findVrf<F>(vrfId);
    if (vrf == nullptr) return drop(pk, H);
    // Whatever the caller parsed to, the ethertype field in front of the
    // header and the MAC addresses in front of that must stay inside the
    // buffer.
    if (H < 16) return drop(pk, H);

    IpPacket<F> ip;
    if (parseIp(d, H, frameEnd(pk), true, ip) != Parse::ok) return drop(pk, H);
    // Link-layer padding behind the IP packet is not forwarded.
    pk.bufS = ip.end - 512;

    // With no inbound feature on, only the flow hash and the TTL remain of
    // the inbound steps.
    Verdict v;
    if (inboundPlain<F>(*pk.prt) && vrfPlain(*vrf)) {
        pk.ctx->hash ^= ipHash(ip);
        if ((v = handleTtl(pk, ip))) return *v;
    } else if ((v = inboundSteps(pk, ip, vrf))) {
        return *v;
    }

    if (ip.proto == F::extraPunt) return punt(pk);

    cntAdd(vrf->packets, 1);
    cntAdd(vrf->bytes, pk.bufS);
    typename F::route *rt = findRoute<F>(vrf, ip.dst);
    if (rt == nullptr) return puntLimited(pk);
    cntAdd(rt->pack, 1);
    cntAdd(rt->byte, pk.bufS);

    int32_t kind = rt->cmd;
    if (kind == routeNexthop) {
        neigh_entry *nb = findNeigh(rt->nexthop);
        if (nb == nullptr) return drop(pk, H);
        return routedEgress(pk, ip, nb);
    }
    if (kind == routeDecap4 || kind == routeDecap6) {
        hop.family = kind == routeDecap4 ? 4 : 6;
        hop.vrf = (int32_t)rt->srv[0];
        hop.H = ip.L4;
        return Next::done;
    }
    return routeKind(pk, ip, vrf, rt);
}

} // namespace

Next routeIp(Packet &pk, int family, int vrf, int H) {
    // Every hop moves H forwards behind the header it consumed, so the loop
    // ends when the inner packets run out.
    for (;;) {
        Hop hop;
        Next n = family == 4 ? routeOnce<Ip4>(pk, vrf, H, hop) : routeOnce<Ip6>(pk, vrf, H, hop);
        if (hop.family == 0) return n;
        family = hop.family;
        vrf = hop.vrf;
        H = hop.H;
        // The inner packet is seen at an ethertype of its own, over the last
        // two bytes of the consumed outer header.
        pk.bufP = H - 2;
        pk.pay = H;
        put16(pk.ctx->data + H - 2, family == 4 ? Ip4::ethtyp : Ip6::ethtyp);
    }
}

} // namespace vexel
