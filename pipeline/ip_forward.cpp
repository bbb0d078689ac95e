// Routing an IP packet in a VRF: header checks, the inbound steps in their
// order, the destination lookup, and the hops into another VRF that local
// segment-routing end points ask for.
#include "pipeline/ip_forward.h"
#include "table/counters.h"

namespace vexel {

// The inbound steps in their order, for a packet whose port or VRF has any
// of them on. `vrf` may change (policy routing to another VRF).
template <class F> Verdict inboundSteps(Packet &pk, IpPacket<F> &ip, vrf2rib_entry *&vrf) {
    unsigned char *d = pk.ctx->data;
    port2vrf_entry &prt = *pk.prt;
    int32_t mtu = relaxedLoad(prt.*F::pmtudIn);
    if (mtu > 0 && mtu < ip.ipLen) return puntLimited(pk);

    pk.ctx->hash ^= ipHash(ip);
    if (int32_t mss = relaxedLoad(prt.*F::tcpmssIn); mss > 0) clampMss(d, ip, mss);

    Verdict v;
    if (relaxedLoad(prt.*F::verify) > 0 && (v = sourceCheck(pk, ip, vrf))) return v;
    if (listPresent(prt.*F::inacl) && (v = inboundAcl(pk, ip))) return v;
    if (listPresent(prt.*F::inqos) && (v = inboundQos(pk, ip))) return v;
    if (relaxedLoad(prt.*F::flowdis) <= 0 && listPresent(vrf->flowspec) &&
        (v = flowspec(pk, ip, vrf)))
        return v;
    if (listPresent(vrf->natAcl) && !ip.frag && (v = translate(pk, ip, vrf))) return v;
    if ((v = handleTtl(pk, ip))) return v;
    if (int32_t rate = relaxedLoad(vrf->sampler); rate > 0 && hotCount(vrf->packets) % rate == 0)
        if ((v = sample(pk, ip))) return v;
    if (listPresent(vrf->pbrAcl) && (v = policyRoute(pk, ip, vrf))) return v;
    return {};
}

Next routeIp(Packet &pk, int family, int vrf, int H) {
    // Every hop moves H forwards behind the header it consumed, so the loop
    // ends when the inner packets run out.
    for (;;) {
        Hop hop;
        Next n = family == 4 ? routeHop<Ip4>(pk, vrf, H, hop) : routeHop<Ip6>(pk, vrf, H, hop);
        if (hop.family == 0) return n;
        family = hop.family;
        vrf = hop.vrf;
        H = hop.H;
        enterHop(pk, hop);
    }
}

Next routeHops(Packet &pk, const Hop &hop) {
    enterHop(pk, hop);
    return routeIp(pk, hop.family, hop.vrf, hop.H);
}

template <class F>
Next routeFrom(Packet &pk, IpPacket<F> &ip, vrf2rib_entry *vrf, typename F::route *rt) {
    Hop hop;
    Next n = routeFound(pk, ip, vrf, rt, hop);
    if (hop.family == 0) return n;
    return routeHops(pk, hop);
}

template Next routeFrom<Ip4>(Packet &, IpPacket<Ip4> &, vrf2rib_entry *, route4_entry *);
template Next routeFrom<Ip6>(Packet &, IpPacket<Ip6> &, vrf2rib_entry *, route6_entry *);
template Verdict inboundSteps<Ip4>(Packet &, IpPacket<Ip4> &, vrf2rib_entry *&);
template Verdict inboundSteps<Ip6>(Packet &, IpPacket<Ip6> &, vrf2rib_entry *&);

} // namespace vexel
