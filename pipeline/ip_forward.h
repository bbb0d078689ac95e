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

#include <cstring>
#include <optional>

#include "pipeline/stages.h"
#include "table/store.h"

namespace vexel {

// A policy stage either lets the packet go on (no value) or has finished it.
using Verdict = std::optional<Next>;

// A list is present once a command created it, even while it holds no rule.
inline bool listPresent(table_head &list) {
    return acquireLoad(list.storage) != nullptr;
}

// Lookup in a table keyed by one word whose keys come in dense runs, as
// neighbour ids, VRF numbers and port numbers do: the slot that the key
// would hold if the keys from the first (or up to the last) record had no
// gaps is tried first, the binary search only when it holds another key.
template <class T> inline T *denseLookup(table_head *tab, int32_t key) {
    TableView v = tableView(tab);
    if (v.count <= 0) return nullptr;
    const size_t size = (size_t)v.recordSize;
    int32_t first, last, k;
    memcpy(&first, v.records, 4);
    memcpy(&last, v.records + (size_t)(v.count - 1) * size, 4);
    // Unsigned distances: a key outside [first, last] lands beyond count.
    uint32_t at = (uint32_t)key - (uint32_t)first;
    if (at >= (uint32_t)v.count) at = (uint32_t)(v.count - 1) - ((uint32_t)last - (uint32_t)key);
    if (at < (uint32_t)v.count) {
        unsigned char *r = v.records + (size_t)at * size;
        memcpy(&k, r, 4);
        if (k == key) return (T *)r;
    }
    int i = tableSearch(v, &key);
    return i < 0 ? nullptr : (T *)(v.records + (size_t)i * size);
}

inline neigh_entry *findNeigh(int32_t id) {
    return denseLookup<neigh_entry>(&neigh_table, id);
}

template <class F> inline vrf2rib_entry *findVrf(int32_t vrf) {
    return denseLookup<vrf2rib_entry>(&F::vrfTable(), vrf);
}

inline port2vrf_entry *findPort(int32_t port) {
    return denseLookup<port2vrf_entry>(&port2vrf_table, port);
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

// TTL: below 3 the control plane answers; otherwise decremented, or set to
// the port's value. IPv4 repairs its header checksum incrementally.
template <class F> inline Verdict handleTtl(Packet &pk, IpPacket<F> &ip) {
    if (ip.ttl < 3) return puntLimited(pk);
    int32_t set = pk.prt->*F::ttlsetIn;
    int nt = set > 0 ? set & 0xFF : ip.ttl - 1;
    unsigned char *d = pk.ctx->data;
    d[ip.H + F::ttlAt] = (unsigned char)nt;
    if constexpr (F::family == 4)
        put16(d + ip.H + 10, csumAdd(get16(d + ip.H + 10), (ip.ttl - nt) * 256));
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

// The routed-egress step: the outbound features of the neighbour's aclport,
// then send2neigh.
template <class F> Next routedEgress(Packet &pk, IpPacket<F> &ip, neigh_entry *nb);

} // namespace vexel
