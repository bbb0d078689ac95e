// Local delivery of packets addressed to the router: tunnel termination,
// multicast replication and control-plane policing, in that order.
//
// A tunnel decoder never copies: it checks that the headers it reads lie
// inside the packet, writes the inner packet's ethertype over the last two
// bytes in front of it and hands the offset of that ethertype back, so the
// inner packet re-enters the pipeline in the same buffer.
#include "base/acls.h"
#include "base/protocols.h"
#include "pipeline/ip_forward.h"
#include "pipeline/ppp.h"

namespace vexel {

namespace {

// What a decoder returns besides an ethertype offset.
constexpr int decodeDrop = pppDrop; // malformed or unsupported: drop
constexpr int decodePunt = pppPunt; // tunnel control traffic: to the control plane

// An inner packet of `type` starting at `inner`; its ethertype goes in the
// two bytes in front.
inline int innerAt(unsigned char *d, int inner, int end, int type) {
    if (inner > end) return decodeDrop;
    put16(d + inner - 2, (uint32_t)type);
    return inner - 2;
}

// The IP version of the packet at `at` as its ethertype; -1 for others.
inline int ipVersionType(const unsigned char *d, int at) {
    switch (d[at] >> 4) {
    case 4:
        return ethIp4;
    case 6:
        return ethIp6;
    default:
        return -1;
    }
}

// The payload at X of a packet that ends at `end`, decoded by tunnel kind;
// `proto` is the outer IP protocol. Returns the offset of the inner packet's
// ethertype, or decodeDrop / decodePunt. Kinds with a length field of their
// own lower `end` to it.
int decodeTunnel(unsigned char *d, int kind, int proto, int X, int &end) {
    switch (kind) {
    case tunGre:
        // The protocol type is already an ethertype; flags are not looked at.
        if (X + 4 > end) return decodeDrop;
        return X + 2;

    case tunL2tp:
        // UDP, then the L2TPv2 header: the T bit marks a control message.
        if (X + 9 > end) return decodeDrop;
        if (d[X + 8] & 0x80) return decodePunt;
        return pppPayload(d, X + 18, end);

    case tunVxlan:
        // UDP, the 8-byte VXLAN header, the Ethernet frame.
        if (X + 16 > end) return decodeDrop;
        return innerAt(d, X + 16, end, ethBridged);

    case tunIpip: {
        int type = ethertypeOf(ipPayloads, proto);
        if (type < 0) return decodeDrop;
        return innerAt(d, X, end, type);
    }

    case tunEtherip:
        // The 2-byte EtherIP header, the Ethernet frame.
        if (X + 2 > end) return decodeDrop;
        return innerAt(d, X + 2, end, ethBridged);

    case tunPckoudp:
        if (X + 8 > end) return decodeDrop;
        return innerAt(d, X + 8, end, ethBridged);

    case tunAmt: {
        // UDP, message type (6: multicast data), a reserved byte, the
        // IP packet.
        if (X + 9 > end) return decodeDrop;
        if (d[X + 8] != 6) return decodePunt;
        if (X + 11 > end) return decodeDrop;
        int type = ipVersionType(d, X + 10);
        if (type < 0) return decodeDrop;
        return innerAt(d, X + 10, end, type);
    }

    case tunGtp: {
        // UDP, the 8-byte GTP-U header, the IP packet.
        if (X + 17 > end) return decodeDrop;
        int type = ipVersionType(d, X + 16);
        if (type < 0) return decodeDrop;
        return innerAt(d, X + 16, end, type);
    }

    case tunL3tp:
        // The 4-byte session id, the PPP protocol.
        return pppPayload(d, X + 4, end);

    case tunTmux: {
        // Length (header included), protocol, check byte.
        if (X + 4 > end) return decodeDrop;
        int len = (int)get16(d + X);
        if (len < 4 || len > end - X) return decodeDrop;
        int type = ethertypeOf(ipPayloads, d[X + 2]);
        if (type < 0) return decodeDrop;
        end = X + len;
        return innerAt(d, X + 4, end, type);
    }

    case tunEoip: {
        // GRE with protocol 0x6400, the length of the Ethernet frame, the
        // tunnel id.
        if (X + 8 > end) return decodeDrop;
        if (get16(d + X + 2) != 0x6400) return decodeDrop;
        int len = (int)get16(d + X + 4);
        if (len > end - (X + 8)) return decodeDrop;
        end = X + 8 + len;
        return innerAt(d, X + 8, end, ethBridged);
    }

    case tunSreth:
        return innerAt(d, X, end, ethBridged);

    default:
        return decodeDrop;
    }
}

// A locally addressed packet that belongs to tunnel `t`: decapsulated and
// handed back to the loop as received on the tunnel's logical port.
template <class F> Next terminate(Packet &pk, IpPacket<F> &ip, typename F::tunnel *t) {
    if (ip.frag) return puntLimited(pk);
    cntAdd(t->pack, 1);
    cntAdd(t->byte, pk.bufS);
    int end = frameEnd(pk);
    int at = decodeTunnel(pk.ctx->data, t->kind, t->proto, ip.L4, end);
    if (at == decodePunt) return punt(pk);
    if (at < 0) return drop(pk, ip.H);
    pk.bufS = end - VEXEL_HEADER_SIZE;
    pk.bufP = at;
    pk.port = t->aclport;
    return Next::reenter;
}

// A packet of multicast route `mr`: accepted from the route's ingress port
// only, replicated to its flood list, and also sent to the control plane
// when the route says so.
template <class F> Next replicate(Packet &pk, IpPacket<F> &ip, typename F::mroute *mr) {
    if (relaxedLoad(mr->ingress) != pk.port) return drop(pk, ip.H);
    cntAdd(mr->pack, 1);
    cntAdd(mr->byte, pk.bufS);
    // The copies' label control word: bottom of stack, the packet's TTL.
    doFlood(pk.ctx, &mr->flood, ip.H, pk.bufS, F::ethtyp, 0x100 | pushedTtl(pk, ip));
    if (relaxedLoad(mr->local) != 0) return punt(pk);
    return Next::done;
}

// Control-plane policing: without a list everything addressed to the router
// goes to the control plane; with one, only what a permit rule matches.
template <class F> Next policeControl(Packet &pk, IpPacket<F> &ip, vrf2rib_entry *vrf) {
    table_head &list = vrf->coppAcl;
    if (!listPresent(list)) return punt(pk);
    if (ip.frag) return puntLimited(pk);
    typename F::acl key = aclKey(ip, pk.ctx->sgt);
    typename F::acl *e = aclSearch(&list, key, ip.ipLen);
    if (e != nullptr && relaxedLoad(e->act) == aclPermit) return punt(pk);
    return drop(pk, ip.H);
}

// The tunnel endpoint of a packet: the record of its exact 5-tuple, or for
// UDP, when that misses, the record that names the standard port (the
// packet's own destination port) as the peer's. Peers of VXLAN, GTP-U and
// the like pick their source port per flow, so a tunnel configured with the
// standard port on both ends takes them all, while a record naming an exact
// peer port still matches that port alone.
template <class F> typename F::tunnel *tunnelOf(const IpPacket<F> &ip, vrf2rib_entry *vrf) {
    TupleKey<F> tk = tupleKey(ip);
    if (auto *t = tableLookup<typename F::tunnel>(&vrf->tunnels, tk.w)) return t;
    if (ip.proto != ipUdp || tk.w[0] == tk.w[1]) return nullptr;
    tk.w[0] = tk.w[1];
    return tableLookup<typename F::tunnel>(&vrf->tunnels, tk.w);
}

template <class F> Next deliverLocal(Packet &pk, IpPacket<F> &ip, vrf2rib_entry *vrf) {
    if (auto *t = tunnelOf(ip, vrf)) return terminate(pk, ip, t);

    int32_t mk[2 * F::addrWords];
    for (int i = 0; i < F::addrWords; i++) {
        mk[i] = (int32_t)ip.dst[i];
        mk[F::addrWords + i] = (int32_t)ip.src[i];
    }
    if (auto *mr = tableLookup<typename F::mroute>(&vrf->mroutes, mk)) return replicate(pk, ip, mr);

    return policeControl(pk, ip, vrf);
}

} // namespace

Next doLocal4(Packet &pk, IpPacket<Ip4> &ip, vrf2rib_entry *vrf) {
    return deliverLocal(pk, ip, vrf);
}

Next doLocal6(Packet &pk, IpPacket<Ip6> &ip, vrf2rib_entry *vrf) {
    return deliverLocal(pk, ip, vrf);
}

} // namespace vexel
