// The policy stages of IP forwarding: unicast source check, inbound ACL with
// session inspection, QoS, VRF flowspec, NAT, TTL handling, VRF sampling,
// policy routing, the outbound ACL and QoS of the egress port, and the TCP
// MSS clamp.
#include <cstring>

#include "base/acls.h"
#include "base/protocols.h"
#include "pipeline/ip_forward.h"
#include "table/counters.h"

namespace vexel {

bool chargeMeter(int32_t vrf, int32_t dir, int32_t meter, int bytes) {
    int32_t key[3] = {vrf, dir, meter};
    policer_entry *pol = tableLookup<policer_entry>(&policer_table, key);
    if (pol == nullptr) return false;
    int64_t left = relaxedLoad(pol->allowance);
    if (left <= 0) return false;
    relaxedStore(pol->allowance, left - bytes);
    return true;
}

template <class F> void clampMss(unsigned char *d, const IpPacket<F> &ip, int32_t mss) {
    if (ip.proto != ipTcp || ip.later || ip.L4 + 20 > ip.end) return;
    if ((d[ip.L4 + 13] & 0x02) == 0) return;
    if (ip.L4 + (d[ip.L4 + 12] >> 4) * 4 > ip.end) return;
    adjustMss(d, ip.L4, mss);
}

// Unicast source check: a route for the source must exist; in strict mode
// (any value but 1) its neighbour must be reached through the receiving
// port.
template <class F> Verdict sourceCheck(Packet &pk, IpPacket<F> &ip, vrf2rib_entry *vrf) {
    typename F::route *rt = findRoute<F>(vrf, ip.src);
    if (rt == nullptr) return puntLimited(pk);
    cntAdd(rt->cnt3, 1);
    cntAdd(rt->cnt4, pk.bufS);
    if (rt->cmd == routeDrop) return drop(pk, ip.H);
    if (relaxedLoad(pk.prt->*F::verify) != 1) {
        neigh_entry *nb = findNeigh(rt->nexthop);
        if (nb == nullptr || nb->aclport != pk.port) return puntLimited(pk);
    }
    return {};
}

// The verdict of a filter list: permit goes on, punt punts, deny, no match
// and an empty list take the budgeted punt.
template <class F> Verdict filterVerdict(Packet &pk, IpPacket<F> &ip, table_head &list) {
    typename F::acl key = aclKey(ip, pk.ctx->sgt);
    typename F::acl *e = aclSearch(&list, key, ip.ipLen);
    if (e == nullptr) return puntLimited(pk);
    int32_t act = relaxedLoad(e->act);
    if (act == aclPermit) return {};
    if (act == aclPunt) return punt(pk);
    return puntLimited(pk);
}

// Inbound ACL: a packet of a session that the port inspects bypasses it.
template <class F> Verdict inboundAcl(Packet &pk, IpPacket<F> &ip) {
    if (ip.frag) return puntLimited(pk);
    TupleKey<F> k = tupleKey(ip);
    if (auto *s = tableLookup<typename F::inspect>(&(pk.prt->*F::inspectList), k.w)) {
        cntAdd(s->packRx, 1);
        cntAdd(s->byteRx, pk.bufS);
        return {};
    }
    return filterVerdict(pk, ip, pk.prt->*F::inacl);
}

// Inbound QoS: a permit match charges the rule's meter.
template <class F> Verdict inboundQos(Packet &pk, IpPacket<F> &ip) {
    if (ip.frag) return puntLimited(pk);
    typename F::acl key = aclKey(ip, pk.ctx->sgt);
    typename F::acl *e = aclSearch(&(pk.prt->*F::inqos), key, ip.ipLen);
    if (e != nullptr && relaxedLoad(e->act) == aclPermit &&
        !chargeMeter(0, dirInQos, e->nexthop, ip.ipLen))
        return drop(pk, ip.H);
    return {};
}

// VRF flowspec: a permit match charges the rule's own meter. Fragments are
// matched like any packet.
template <class F> Verdict flowspec(Packet &pk, IpPacket<F> &ip, vrf2rib_entry *vrf) {
    typename F::acl key = aclKey(ip, pk.ctx->sgt);
    typename F::acl *e = aclSearch(&vrf->flowspec, key, ip.ipLen);
    if (e != nullptr && relaxedLoad(e->act) == aclPermit &&
        !chargeMeter(vrf->vrf, F::flowspecDir, e->seq, ip.ipLen))
        return drop(pk, ip.H);
    return {};
}

// NAT: a translation rewrites addresses and ports and corrects the
// checksums with its stored deltas; without one, a permit of the NAT list
// sends the packet to the control plane, which installs the translation.
template <class F> Verdict translate(Packet &pk, IpPacket<F> &ip, vrf2rib_entry *vrf) {
    TupleKey<F> k = tupleKey(ip);
    typename F::nat *t = tableLookup<typename F::nat>(&vrf->natTrns, k.w);
    if (t == nullptr) {
        typename F::acl key = aclKey(ip, pk.ctx->sgt);
        typename F::acl *e = aclSearch(&vrf->natAcl, key, ip.ipLen);
        if (e != nullptr && relaxedLoad(e->act) == aclPermit) return punt(pk);
        return {};
    }
    unsigned char *d = pk.ctx->data;
    int L4 = ip.L4;
    // The transport fields the translation writes must lie in the packet.
    int need = ip.proto == ipTcp ? 18 : ip.proto == ipUdp ? 8 : 0;
    if (L4 + need > ip.end) return drop(pk, ip.H);
    cntAdd(t->pack, 1);
    cntAdd(t->byte, pk.bufS);
    const uint32_t *ns = addrWords(t->nSrcAddr), *nd = addrWords(t->nDstAddr);
    int32_t nSrcPort = t->nSrcPort, nDstPort = t->nDstPort, sum4 = t->sum4;
    int at = ip.H + (F::family == 4 ? 12 : 8);
    for (int i = 0; i < F::addrWords; i++) {
        ip.src[i] = ns[i];
        ip.dst[i] = nd[i];
        put32(d + at + 4 * i, ns[i]);
        put32(d + at + 4 * (F::addrWords + i), nd[i]);
    }
    if constexpr (F::family == 4) csumLessDelta(d + ip.H + 10, t->sum3);
    switch (ip.proto) {
    case ipTcp:
        put16(d + L4, (uint32_t)nSrcPort);
        put16(d + L4 + 2, (uint32_t)nDstPort);
        csumLessDelta(d + L4 + 16, sum4);
        ip.srcPort = nSrcPort & 0xFFFF;
        ip.dstPort = nDstPort & 0xFFFF;
        break;
    case ipUdp: {
        put16(d + L4, (uint32_t)nSrcPort);
        put16(d + L4 + 2, (uint32_t)nDstPort);
        // Checksum 0 means none and stays so; a computed zero is sent as
        // all ones.
        if (d[L4 + 6] != 0 || d[L4 + 7] != 0) {
            csumLessDelta(d + L4 + 6, sum4);
            if (d[L4 + 6] == 0 && d[L4 + 7] == 0) d[L4 + 6] = d[L4 + 7] = 0xFF;
        }
        ip.srcPort = nSrcPort & 0xFFFF;
        ip.dstPort = nDstPort & 0xFFFF;
        break;
    }
    case ipIcmp:
    case ipIcmp6:
        put16(d + L4 + 4, (uint32_t)nDstPort);
        csumLessDelta(d + L4 + 2, sum4);
        ip.srcPort = ip.dstPort = nDstPort & 0xFFFF;
        break;
    default:
        break;
    }
    return {};
}

// A sampled copy for the control plane: the punt frame with the port word's
// top bit set. It is built in the spare buffer, so the packet itself keeps
// every byte in front of its header (later punts read the MAC addresses at
// 512..523).
template <class F> Verdict sample(Packet &pk, IpPacket<F> &ip) {
    packet_context *ctx = pk.ctx;
    int cpu = cpuPort;
    if (cpu < 0 || cpu >= dataPorts) return Next::done;
    if (ctx->spare[2] == nullptr) return drop(pk, ip.H);
    if (ctx->spare[3] == nullptr &&
        allocPack(&ctx->spareHandle[3], &ctx->spare[3], VEXEL_PACKET_SIZE, ctx->scar) != 0)
        return drop(pk, ip.H);
    int at = ip.H - 18;
    if (at < 0) return drop(pk, ip.H);
    unsigned char *c = ctx->spare[3];
    const unsigned char *d = ctx->data;
    put32(c + at, 0x80000000u | (uint32_t)pk.port);
    memcpy(c + at + 4, d + VEXEL_HEADER_SIZE, 12);
    put16(c + at + 16, F::ethtyp);
    memcpy(c + ip.H, d + ip.H, (size_t)(ip.end - ip.H));
    int len = ip.end - at;
    if (iface_counters *st = ifaceStat[cpu]) {
        cntAddHot(st->txBytes, len);
        cntAddHot(st->txPackets, 1);
    }
    if (sendPack(ctx->spareHandle[3], c + at, len, cpu) != 0) {
        ctx->spare[3] = nullptr;
        ctx->spareHandle[3] = nullptr;
    }
    return {};
}

// Policy routing: a permit match routes normally, in another VRF, to a
// neighbour, or to a neighbour under a label.
template <class F> Verdict policyRoute(Packet &pk, IpPacket<F> &ip, vrf2rib_entry *&vrf) {
    if (ip.frag) return puntLimited(pk);
    typename F::acl key = aclKey(ip, pk.ctx->sgt);
    typename F::acl *e = aclSearch(&vrf->pbrAcl, key, ip.ipLen);
    if (e == nullptr || relaxedLoad(e->act) != aclPermit) return {};
    switch (e->cmd) {
    case pbrNormal:
        return {};
    case pbrVrf: {
        vrf2rib_entry *other = findVrf<F>(e->vrf);
        if (other == nullptr) return drop(pk, ip.H);
        vrf = other;
        return {};
    }
    case pbrHop: {
        neigh_entry *nb = findNeigh(e->nexthop);
        if (nb == nullptr) return drop(pk, ip.H);
        return routedEgress(pk, ip, nb);
    }
    case pbrLabel: {
        int32_t label = e->label, nexthop = e->nexthop;
        if (!fitsInFront(ip.H, 4)) return drop(pk, ip.H);
        putLabel(pk.ctx->data + ip.H - 4, (uint32_t)label, 0, 1, pushedTtl(pk, ip));
        neighSend(pk.ctx, ip.H - 4, ethMpls, nexthop, pk.bufS);
        return Next::done;
    }
    default:
        return drop(pk, ip.H);
    }
}

// Outbound ACL of the egress port: a packet of an inspected session (the
// session key with swapped ends) bypasses it.
template <class F> Verdict outboundAcl(Packet &pk, IpPacket<F> &ip, port2vrf_entry &eg) {
    if (ip.frag) return puntLimited(pk);
    TupleKey<F> k = tupleKey(ip, true);
    if (auto *s = tableLookup<typename F::inspect>(&(eg.*F::inspectList), k.w)) {
        cntAdd(s->packTx, 1);
        cntAdd(s->byteTx, pk.bufS);
        return {};
    }
    return filterVerdict(pk, ip, eg.*F::outacl);
}

// Outbound QoS, measured from the ethertype field on.
template <class F> Verdict outboundQos(Packet &pk, IpPacket<F> &ip, port2vrf_entry &eg) {
    if (ip.frag) return puntLimited(pk);
    int len = ip.ipLen + 2;
    typename F::acl key = aclKey(ip, pk.ctx->sgt);
    typename F::acl *e = aclSearch(&(eg.*F::outqos), key, len);
    if (e != nullptr && relaxedLoad(e->act) == aclPermit &&
        !chargeMeter(0, dirOutQos, e->nexthop, len))
        return drop(pk, ip.H);
    return {};
}

#define VEXEL_POLICY_FAMILY(F)                                                                     \
    template void clampMss<F>(unsigned char *, const IpPacket<F> &, int32_t);                      \
    template Verdict sourceCheck<F>(Packet &, IpPacket<F> &, vrf2rib_entry *);                     \
    template Verdict inboundAcl<F>(Packet &, IpPacket<F> &);                                       \
    template Verdict inboundQos<F>(Packet &, IpPacket<F> &);                                       \
    template Verdict flowspec<F>(Packet &, IpPacket<F> &, vrf2rib_entry *);                        \
    template Verdict translate<F>(Packet &, IpPacket<F> &, vrf2rib_entry *);                       \
    template Verdict sample<F>(Packet &, IpPacket<F> &);                                           \
    template Verdict policyRoute<F>(Packet &, IpPacket<F> &, vrf2rib_entry *&);                    \
    template Verdict outboundAcl<F>(Packet &, IpPacket<F> &, port2vrf_entry &);                    \
    template Verdict outboundQos<F>(Packet &, IpPacket<F> &, port2vrf_entry &);
VEXEL_POLICY_FAMILY(Ip4)
VEXEL_POLICY_FAMILY(Ip6)
#undef VEXEL_POLICY_FAMILY

} // namespace vexel
