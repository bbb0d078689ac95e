// IP forwarding, shared by IPv4 and IPv6: one template per step over the
// family trait of inet.h, instantiated for Ip4 and Ip6 in the file that
// defines it.
//
//   ip_forward.cpp  header checks, the order of the inbound steps, the
//                   destination lookup and the VRF hops
//   policy.cpp      the policy stages: source check, inbound ACL with session
//                   inspection, QoS, flowspec, NAT, TTL, sampling, policy
//                   routing, the outbound ACL and QoS, the MSS clamp
//   routes.cpp      the route kinds and the routed-egress step
#pragma once

#include <optional>

#include "pipeline/stages.h"
#include "table/store.h"

namespace vexel {

// A policy stage either lets the packet go on (no value) or has finished it.
using Verdict = std::optional<Next>;

// A list is present once a command created it, even while it holds no rule.
inline bool listPresent(table_head &list) { return acquireLoad(list.storage) != nullptr; }

inline neigh_entry *findNeigh(int32_t id) { return tableLookup<neigh_entry>(&neigh_table, &id); }

template <class F> inline vrf2rib_entry *findVrf(int32_t vrf) {
    return tableLookup<vrf2rib_entry>(&F::vrfTable(), &vrf);
}

// The longest-prefix route for an address in a VRF, or null.
template <class F> inline typename F::route *findRoute(vrf2rib_entry *vrf, const uint32_t *addr) {
    RouteKey<F> k = routeKey<F>(addr);
    return (typename F::route *)tree_lpm(&vrf->routes, k.w);
}

// The TTL byte of a label or PolKA header pushed onto an IP packet: the new
// TTL, or 255 when the receiving port says so.
template <class F> inline int pushedTtl(const Packet &pk, const IpPacket<F> &ip) {
    return (ip.ttl | pk.prt->*F::mplsttl) & 0xFF;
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
template <class F> Verdict handleTtl(Packet &pk, IpPacket<F> &ip);
template <class F> Verdict sample(Packet &pk, IpPacket<F> &ip);
template <class F> Verdict policyRoute(Packet &pk, IpPacket<F> &ip, vrf2rib_entry *&vrf);

// Outbound steps of the routed-egress step on the egress port `eg`.
template <class F> Verdict outboundAcl(Packet &pk, IpPacket<F> &ip, port2vrf_entry &eg);
template <class F> Verdict outboundQos(Packet &pk, IpPacket<F> &ip, port2vrf_entry &eg);

// What the destination route's kind does with the packet.
template <class F>
Next routeKind(Packet &pk, IpPacket<F> &ip, vrf2rib_entry *vrf, typename F::route *rt);

// The routed-egress step: the outbound features of the neighbour's aclport,
// then send2neigh.
template <class F> Next routedEgress(Packet &pk, IpPacket<F> &ip, neigh_entry *nb);

} // namespace vexel
