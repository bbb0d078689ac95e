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
    return (loadRelaxed(rec.ratein) | loadRelaxed(rec.sgttag)) == 0 &&
           (loadRelaxed(rec.sgtset) & loadRelaxed(rec.monitorPort)) < 0 &&
           __atomic_load_n(&rec.command, __ATOMIC_ACQUIRE) == portRouted;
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
    if (H + 20 > frameEnd) return false;
    const unsigned char *h = d + H;
    // Version 4, header length 5 to 15 words.
    unsigned b0 = h[0];
    if (b0 - 0x45u > 10u) return false;
    int hl = (int)(b0 & 15) * 4;
    int total = (int)get16(h + 2);
    if (total < hl || H + total > frameEnd) return false;
    ip.end = H + total;
    ip.ttl = h[8];
    int proto = h[9];
    ip.proto = proto;
    uint32_t dst;
    memcpy(&dst, h + 16, 4);
    ip.dst[0] = __builtin_bswap32(dst);
    int L4 = H + hl;
    if (proto == 6 || proto == 17) {
        if (L4 + 4 > ip.end) return false;
    } else if ((proto == 1 || proto == 58) && L4 + 6 > ip.end) {
        return false;
    }
    return true;
}

inline bool parsePlain(const unsigned char *d, int H, int frameEnd, PlainHeader<Ip6> &ip) {
    if (H + 40 > frameEnd) return false;
    const unsigned char *h = d + H;
    if ((h[0] >> 4) != 6) return false;
    int end = H + 40 + (int)get16(h + 4);
    if (end > frameEnd) return false;
    ip.end = end;
    ip.ttl = h[7];
    int proto = h[6];
    if (proto == 44) return false;
    ip.proto = proto;
    for (int i = 0; i < 4; i++)
        ip.dst[i] = get32(h + 24 + 4 * i);
    int L4 = H + 40;
    if (proto == 6 || proto == 17) {
        if (L4 + 4 > end) return false;
    } else if ((proto == 1 || proto == 58) && L4 + 6 > end) {
        return false;
    }
    return true;
}

// The new TTL: the port's, else one less.
template <class F> inline int plainNewTtl(int ttl, port2vrf_entry &prt) {
    int32_t set = loadRelaxed(prt.*F::ttlsetIn);
    return set > 0 ? set & 0xFF : ttl - 1;
}

// The TTL byte and, for IPv4, the checksum, which follows the TTL
// incrementally (the TTL is the high byte of its 16-bit word): `less` is
// the old TTL minus the new one.
template <class F>
__attribute__((always_inline)) inline void plainTtl(unsigned char *d, int H, int nt, int less) {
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

// The dispatch's count of the frame on the receiving port.
template <class F> inline void plainCount(iface_counters *st, int bufS) {
    if constexpr (F::family == 4) {
        cntAddHot(st->ipv4Bytes, bufS);
        cntAddHot(st->ipv4Packets, 1);
    } else {
        cntAddHot(st->ipv6Bytes, bufS);
        cntAddHot(st->ipv6Packets, 1);
    }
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
    parseIp(ctx->data, H, 512 + frameLen, true, general);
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
    if (__builtin_expect(!inboundPlain<F>(prt) || H < 16, 0)) return plainNotTaken;
    vrf2rib_entry *vrf = findVrf<F>(prt.vrf);
    if (__builtin_expect(vrf == nullptr || !vrfPlain(*vrf), 0)) return plainNotTaken;
    PlainHeader<F> ip;
    if (__builtin_expect(!parsePlain(d, H, 512 + bufS, ip), 0)) return plainNotTaken;
    if (__builtin_expect(ip.ttl < 3 || ip.proto == F::extraPunt, 0)) return plainNotTaken;

    // The hop's writes: the dispatch's count of the frame, the TTL, the
    // VRF's counters (the flow hash only where the general steps go on).
    plainCount<F>(ctx->stat, bufS);
    const int nt = plainNewTtl<F>(ip.ttl, prt);
    plainTtl<F>(d, H, nt, ip.ttl - nt);
    const int frameLen = ip.end - 512;
    cntAddHot(vrf->packets, 1);
    cntAddHot(vrf->bytes, frameLen);

    typename F::route *rt = findRoute<F>(vrf, ip.dst);
    neigh_entry *nb;
    port2vrf_entry *eg;
    int op;
    if (__builtin_expect(
            rt == nullptr || rt->cmd != routeNexthop || (nb = findNeigh(rt->nexthop)) == nullptr ||
                nb->cmd != neighPlain || nb->aclport != (op = nb->port) ||
                (unsigned)op >= (unsigned)dataPorts || (eg = findPort(op)) == nullptr ||
                !outboundPlain<F>(*eg) ||
                (loadRelaxed(eg->rateout) | loadRelaxed(eg->sgttag)) != 0 ||
                !noLogicalPort(&vlanout_table, op) || !noLogicalPort(&bundle_table, op),
            0))
        return plainFromRoute<F>(out, ctx, frameLen, port, prt, H, passes, vrf, rt);

    // The route's, the neighbour's and the port's.
    cntAddHot(rt->pack, 1);
    cntAddHot(rt->byte, frameLen);
    cntAddHot(nb->pack, 1);
    cntAddHot(nb->byte, frameLen);
    const unsigned char *macs = neighMacs(nb);
    uint64_t mac8;
    uint32_t mac4;
    memcpy(&mac8, macs, 8);
    memcpy(&mac4, macs + 8, 4);
    unsigned char *hdr = ctx->hdr;
    memcpy(hdr, &mac8, 8);
    memcpy(hdr + 8, &mac4, 4);
    memcpy(d + H - 14, &mac8, 8);
    memcpy(d + H - 6, &mac4, 4);
    sendOnPort(ctx, op, H - 2, frameLen);
    return (int)Next::done;
}

} // namespace vexel
