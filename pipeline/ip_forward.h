// IP forwarding, shared by IPv4 and IPv6: one template per step over the
// family trait of inet.h, instantiated for Ip4 and Ip6 in the file that
// defines it.
//
//   ip_forward.h    one hop: header checks, the inbound steps (those of a
//                   port and VRF without features inline), the destination
//                   lookup, the plain routed egress
//   ip_forward.cpp  the inbound steps in their order, the VRF hops
//   policy.cpp      the policy stages: source check, inbound ACL with session
//                   inspection, QoS, flowspec, NAT, TTL, sampling, policy
//                   routing, the outbound ACL and QoS, the MSS clamp
//   routes.cpp      the route kinds and the routed-egress step
#pragma once

#include <cstring>
#include <optional>

#include "base/lookup.h"
#include "pipeline/route_memo.h"
#include "pipeline/stages.h"
#include "table/counters.h"
#include "table/store.h"

namespace vexel {

// A policy stage either lets the packet go on (no value) or has finished it.
using Verdict = std::optional<Next>;

// A list is present once a command created it, even while it holds no rule.
inline bool listPresent(table_head &list) {
    return acquireLoad(list.storage) != nullptr;
}

template <class F> inline vrf2rib_entry *findVrf(int32_t vrf) {
    return denseLookup<vrf2rib_entry, true>(&F::vrfTable(), vrf);
}

// The longest-prefix route for an address in a VRF, or null. Inlined as the
// lookup is: an IPv4 lookup is a handful of instructions. An IPv6 lookup
// takes the burst hints' walk for the address where it still holds.
template <class F>
__attribute__((always_inline)) inline typename F::route *findRoute(vrf2rib_entry *vrf,
                                                                   const uint32_t *addr) {
    tree_head *tree = &vrf->routes;
    rib::FlatEntry *flat = rib::flatOf(tree);
    if constexpr (F::hostBits == 128) {
        rib::RecRef best;
        if (memoGet(flat, memoKey(addr), best))
            return (typename F::route *)rib::recordOr(tree, best);
    }
    return (typename F::route *)rib::lookupIn(tree, flat, addr, F::hostBits / 8);
}

// The TTL byte of a label or PolKA header pushed onto an IP packet: the new
// TTL, or 255 when the receiving port says so.
template <class F> inline int pushedTtl(const Packet &pk, const IpPacket<F> &ip) {
    return (ip.ttl | relaxedLoad(pk.prt->*F::mplsttl)) & 0xFF;
}

// Lowers the MSS option of a TCP SYN to `mss` when the whole TCP header
// lies inside the packet; a fragment other than the first carries no TCP
// header and is left alone.
template <class F> void clampMss(unsigned char *d, const IpPacket<F> &ip, int32_t mss);

// Inbound steps between the header extraction and the destination lookup.
// `vrf` may change (policy routing to another VRF).
template <class F> Verdict sourceCheck(Packet &pk, IpPacket<F> &ip, vrf2rib_entry *vrf);
template <class F> Verdict inboundAcl(Packet &pk, IpPacket<F> &ip);
template <class F> Verdict inboundQos(Packet &pk, IpPacket<F> &ip);
template <class F> Verdict flowspec(Packet &pk, IpPacket<F> &ip, vrf2rib_entry *vrf);
template <class F> Verdict translate(Packet &pk, IpPacket<F> &ip, vrf2rib_entry *vrf);

// The dispatch's count of a frame of family F on the receiving port.
template <class F> inline void countFamily(iface_counters *st, int bufS) {
    cntAddHot(st->*F::rxBytes, bufS);
    cntAddHot(st->*F::rxPackets, 1);
}

// A TTL below 3: the control plane answers the packet.
inline bool ttlForControl(int ttl) {
    return ttl < 3;
}

// The new TTL of a routed packet: the receiving port's value, else one less.
template <class F> inline int routedTtl(int ttl, port2vrf_entry &prt) {
    int32_t set = relaxedLoad(prt.*F::ttlsetIn);
    return set > 0 ? set & 0xFF : ttl - 1;
}

// Writes the new TTL `nt` into the header at H and, for IPv4, follows it in
// the header checksum incrementally (the TTL is the high byte of its 16-bit
// word): `less` is the old TTL minus the new one.
template <class F>
__attribute__((always_inline)) inline void writeTtl(unsigned char *d, int H, int nt, int less) {
    d[H + F::ttlAt] = (unsigned char)nt;
    if constexpr (F::family == 4) {
        unsigned char *c = d + H + 10;
        if (__builtin_expect(less >= 0, 1)) {
            // One's-complement sums do not depend on the byte order, and an
            // addition of a positive amount never yields 0x0000: adding
            // less * 256 to the field is adding `less` to it as it lies in
            // memory, low byte first, with the same result bits.
            uint16_t raw;
            memcpy(&raw, c, 2);
            uint32_t v = (uint32_t)raw + (uint32_t)less;
            v = (v & 0xFFFF) + (v >> 16);
            raw = (uint16_t)v;
            memcpy(c, &raw, 2);
        } else {
            put16(c, csumAdd(get16(c), less * 256));
        }
    }
}

// TTL: below 3 the control plane answers; otherwise decremented, or set to
// the port's value. IPv4 repairs its header checksum incrementally.
template <class F> inline Verdict handleTtl(Packet &pk, IpPacket<F> &ip) {
    if (ttlForControl(ip.ttl)) return puntLimited(pk);
    int nt = routedTtl<F>(ip.ttl, *pk.prt);
    writeTtl<F>(pk.ctx->data, ip.H, nt, ip.ttl - nt);
    ip.ttl = nt;
    return {};
}

template <class F> Verdict sample(Packet &pk, IpPacket<F> &ip);
template <class F> Verdict policyRoute(Packet &pk, IpPacket<F> &ip, vrf2rib_entry *&vrf);

// Outbound steps of the routed-egress step on the egress port `eg`.
template <class F> Verdict outboundAcl(Packet &pk, IpPacket<F> &ip, port2vrf_entry &eg);
template <class F> Verdict outboundQos(Packet &pk, IpPacket<F> &ip, port2vrf_entry &eg);

// What the destination route's kind does with the packet.
template <class F>
Next routeKind(Packet &pk, IpPacket<F> &ip, vrf2rib_entry *vrf, typename F::route *rt);

// Feature summaries: one read per field that turns a feature on. No feature
// of the group is on when they hold zero (a list is on once created); a
// value that is not zero takes the packet through the steps of the group,
// each of which tests its own field exactly. Reads only: the steps read the
// lists again themselves.
inline uintptr_t listWord(table_head &list) {
    return (uintptr_t)relaxedLoad(list.storage);
}

// The receiving port's inbound IP steps: the MTU check, MSS clamp, source
// check, ACL and QoS.
template <class F> inline bool inboundPlain(port2vrf_entry &prt) {
    return ((uint32_t)(relaxedLoad(prt.*F::pmtudIn) | relaxedLoad(prt.*F::tcpmssIn) |
                       relaxedLoad(prt.*F::verify)) |
            listWord(prt.*F::inacl) | listWord(prt.*F::inqos)) == 0;
}

// The VRF's steps: flowspec, NAT, sampling, policy routing.
inline bool vrfPlain(vrf2rib_entry &vrf) {
    return ((uint32_t)relaxedLoad(vrf.sampler) | listWord(vrf.flowspec) | listWord(vrf.natAcl) |
            listWord(vrf.pbrAcl)) == 0;
}

// The egress port's outbound steps: the MTU check, ACL, MSS clamp, TTL and
// QoS.
template <class F> inline bool outboundPlain(port2vrf_entry &eg) {
    return ((uint32_t)(relaxedLoad(eg.*F::pmtudOut) | relaxedLoad(eg.*F::tcpmssOut) |
                       relaxedLoad(eg.*F::ttlsetOut)) |
            listWord(eg.*F::outacl) | listWord(eg.*F::outqos)) == 0;
}

// The routed-egress step on the egress port `eg`, with its outbound
// features.
template <class F>
Next routedEgressFeatures(Packet &pk, IpPacket<F> &ip, neigh_entry *nb, port2vrf_entry *eg);

// The routed-egress step: the outbound features of the neighbour's aclport,
// then send2neigh.
template <class F> inline Next routedEgress(Packet &pk, IpPacket<F> &ip, neigh_entry *nb) {
    port2vrf_entry *eg = findPort(nb->aclport);
    if (eg == nullptr) return drop(pk, ip.H);
    if (!outboundPlain<F>(*eg)) return routedEgressFeatures(pk, ip, nb, eg);
    put16(pk.ctx->data + ip.H - 2, F::ethtyp);
    send2neighFound(pk.ctx, nb, eg, ip.H - 2, pk.bufS, F::ethtyp);
    return Next::done;
}

// Where a route of kind 6 or 7 sends the inner packet.
struct Hop {
    int family = 0; // 0: none
    int vrf = 0;
    int H = 0;
};

// The inner packet of a hop is seen at an ethertype of its own, over the
// last two bytes of the consumed outer header.
inline void enterHop(Packet &pk, const Hop &hop) {
    pk.bufP = hop.H - 2;
    pk.pay = hop.H;
    put16(pk.ctx->data + hop.H - 2, hop.family == 4 ? Ip4::ethtyp : Ip6::ethtyp);
}

// The inbound steps in their order, for a packet whose port or VRF has any
// of them on. `vrf` may change (policy routing to another VRF).
template <class F> Verdict inboundSteps(Packet &pk, IpPacket<F> &ip, vrf2rib_entry *&vrf);

// The hops after the first: the inner packet of `hop` routed on.
Next routeHops(Packet &pk, const Hop &hop);

// What a hop does once the destination route `rt` is found and counted: its
// kind. A route of kind 6 or 7 fills `hop`.
template <class F>
__attribute__((always_inline)) inline Next
routeFound(Packet &pk, IpPacket<F> &ip, vrf2rib_entry *vrf, typename F::route *rt, Hop &hop) {
    int32_t kind = rt->cmd;
    if (kind == routeNexthop) {
        neigh_entry *nb = findNeigh(rt->nexthop);
        if (nb == nullptr) return drop(pk, ip.H);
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

// routeFound and the hops behind it, out of line.
template <class F>
Next routeFrom(Packet &pk, IpPacket<F> &ip, vrf2rib_entry *vrf, typename F::route *rt);

// One hop of IP routing in VRF `vrfId` for the header at H: header checks,
// the inbound steps, the destination lookup and the route kind. A route of
// kind 6 or 7 fills `hop` and ends the hop.
template <class F>
__attribute__((always_inline)) inline Next routeHop(Packet &pk, int32_t vrfId, int H, Hop &hop) {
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
    pk.bufS = ip.end - VEXEL_HEADER_SIZE;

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

    cntAddHot(vrf->packets, 1);
    cntAddHot(vrf->bytes, pk.bufS);
    typename F::route *rt = findRoute<F>(vrf, ip.dst);
    if (rt == nullptr) return puntLimited(pk);
    cntAddHot(rt->pack, 1);
    cntAddHot(rt->byte, pk.bufS);

    return routeFound(pk, ip, vrf, rt, hop);
}

} // namespace vexel
