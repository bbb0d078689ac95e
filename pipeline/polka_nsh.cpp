// PolKA and NSH forwarding: source-routed and service-chained packets.
//
// PolKA: the remainder of the 128-bit route identifier modulo the receiving
// port's CRC-16 polynomial names the output (unicast) or a set of outputs
// (multicast); remainder 0, or bit 0 of the set, delivers the payload here.
// NSH: the service path and index name a rewrite towards a port or a
// neighbour, or the end of the path with the payload handed on by its next
// protocol.
#include <cstring>

#include "base/protocols.h"
#include "pipeline/stages.h"
#include "table/counters.h"
#include "table/store.h"

namespace vexel {

namespace {

// Version, TTL, payload protocol, route identifier.
constexpr int polkaHeaderBytes = 20;

// The CRC-16 remainder of a route identifier: the table-driven CRC over its
// first 14 bytes, most significant bit first, without final XOR, then the
// last 16 bits XORed in.
inline uint32_t polkaRemainder(const uint32_t *tab, const unsigned char *id) {
    uint32_t crc = 0;
    for (int i = 0; i < 14; i++)
        crc = ((crc << 8) ^ tab[(crc >> 8) ^ id[i]]) & 0xFFFF;
    return crc ^ get16(id + 14);
}

// Local delivery: the payload behind the header is dispatched by the
// header's protocol field; the depth guard of the dispatch applies. A later
// punt still starts at the PolKA ethertype.
inline Next polkaDeliver(Packet &pk, int Q) {
    pk.ethtyp = (int)get16(pk.ctx->data + Q + 2);
    pk.pay = Q + polkaHeaderBytes;
    return Next::dispatch;
}

// One copy of the packet, PolKA header on, per set bit 1..15 of the
// remainder, to the neighbour of the index record at that position (bit
// i+1: the i-th record in key order). The copies are built in spare buffers;
// when none can be had the remaining ones are skipped.
void polkaClones(Packet &pk, int Q, vrf2rib_entry *vrf, uint32_t r) {
    packet_context *ctx = pk.ctx;
    int bytes = frameEnd(pk) - Q;
    // A copy starts at offset 512 of its buffer behind a 2-byte ethertype.
    if (VEXEL_HEADER_SIZE + 2 + bytes > VEXEL_PACKET_SIZE) return;
    int i = -1;
    tableEachUntil(tableView(&vrf->polkaIdx), [&](unsigned char *rec) {
        if (++i >= 15) return true;
        if (((r >> (i + 1)) & 1) == 0) return false;
        packet_context inner;
        if (shiftContext(&inner, ctx) != 0) return true;
        polkaIdx_entry *x = (polkaIdx_entry *)rec;
        cntAdd(x->pack, 1);
        cntAdd(x->byte, pk.bufS);
        int32_t id = x->nexthop;
        neigh_entry *nb = tableLookup<neigh_entry>(&neigh_table, &id);
        if (nb != nullptr) {
            put16(inner.data + VEXEL_HEADER_SIZE, ethPolka);
            memcpy(inner.data + VEXEL_HEADER_SIZE + 2, ctx->data + Q, (size_t)bytes);
            send2neigh(&inner, nb, VEXEL_HEADER_SIZE, bytes + 2, ethPolka);
        }
        unshiftContext(&inner, ctx);
        return false;
    });
}

// An Ethernet frame that ends a service path is dispatched again on the
// receiving port at most this often. A port in NSH-connect mode whose path
// ends here with an Ethernet payload would otherwise wrap the same frame
// again and again at the same offset.
constexpr int maxNshRedispatches = 8;

// The end of a service path: the payload behind the NSH header (its length
// field in 4-byte words) by the next protocol.
Next nshTerminate(Packet &pk, int N, const nsh_entry &e) {
    unsigned char *d = pk.ctx->data;
    int words = d[N + 1] & 0x3F;
    // The header holds at least the base and service path words.
    if (words < 2) return drop(pk, N);
    int X = N + 4 * words;
    if (X > frameEnd(pk)) return drop(pk, N);
    switch (d[N + 3]) {
    case 1:
    case 2: {
        int family = d[N + 3] == 1 ? 4 : 6;
        put16(d + X - 2, family == 4 ? Ip4::ethtyp : Ip6::ethtyp);
        pk.bufP = X - 2;
        pk.pay = X;
        return routeIp(pk, family, e.vrf, X);
    }
    case 5:
        if (X + 4 > frameEnd(pk)) return drop(pk, X);
        put16(d + X - 2, ethMpls);
        pk.bufP = X - 2;
        pk.pay = X;
        return doMpls(pk, X);
    case 3:
        // An Ethernet frame: its MAC addresses become the packet's, its
        // ethertype is dispatched on the same port.
        if (X + 14 > frameEnd(pk)) return drop(pk, X);
        if (++pk.nshRedispatches > maxNshRedispatches) return drop(pk, X);
        memcpy(pk.ctx->hdr, d + X, 12);
        if (X >= VEXEL_HEADER_SIZE) memmove(d + VEXEL_HEADER_SIZE, d + X, 12);
        pk.bufP = X + 12;
        return Next::reenter;
    default:
        return Next::done;
    }
}

} // namespace

Next doPolka(Packet &pk) {
    packet_context *ctx = pk.ctx;
    iface_counters *st = ctx->stat;
    cntAddHot(st->polkaBytes, pk.bufS);
    cntAddHot(st->polkaPackets, 1);
    int Q = pk.pay;
    if (Q < 0 || Q + polkaHeaderBytes > frameEnd(pk)) return drop(pk, Q);
    unsigned char *h = ctx->data + Q;
    if (h[1] < 2) return puntLimited(pk);
    h[1]--;

    bool unicast = h[0] == 0;
    int32_t vrfId = pk.prt->vrf;
    vrf2rib_entry *vrf =
        tableLookup<vrf2rib_entry>(unicast ? &vrf2rib4_table : &vrf2rib6_table, &vrfId);
    int32_t port = pk.port;
    polkaPoly_entry *poly =
        tableLookup<polkaPoly_entry>(unicast ? &polkaPoly_table : &mpolkaPoly_table, &port);
    if (vrf == nullptr || poly == nullptr) return drop(pk, Q);
    cntAdd(poly->pack, 1);
    cntAdd(poly->byte, pk.bufS);

    uint32_t r = polkaRemainder(poly->tab, h + 4);
    if (unicast) {
        if (r == 0) return polkaDeliver(pk, Q);
        int32_t key = (int32_t)r;
        polkaIdx_entry *x = tableLookup<polkaIdx_entry>(&vrf->polkaIdx, &key);
        if (x == nullptr) return drop(pk, Q);
        cntAdd(x->pack, 1);
        cntAdd(x->byte, pk.bufS);
        neighSend(ctx, Q, ethPolka, x->nexthop, pk.bufS);
        return Next::done;
    }
    polkaClones(pk, Q, vrf, r);
    if (r & 1) return polkaDeliver(pk, Q);
    return Next::done;
}

Next doNsh(Packet &pk, int N, bool built) {
    packet_context *ctx = pk.ctx;
    unsigned char *d = ctx->data;
    if (N < 0 || N + 8 > frameEnd(pk)) return drop(pk, N);
    unsigned char *h = d + N;
    // Version 0, O and U clear.
    if (!built && h[0] > 0x1F) return drop(pk, N);
    uint32_t first = get16(h);
    // TTL (bits 6..11 of the first 16) 0 or 1.
    if ((first & 0x0F80) == 0) return puntLimited(pk);

    uint32_t path = get32(h + 4);
    ctx->hash ^= path;
    int32_t key[2] = {(int32_t)(path >> 8), (int32_t)(path & 0xFF)};
    nsh_entry *e = tableLookup<nsh_entry>(&nsh_table, key);
    if (e == nullptr) return drop(pk, N);
    cntAdd(e->pack, 1);
    cntAdd(e->byte, pk.bufS);

    switch (e->cmd) {
    case nshToIfc:
        // The ethertype and the MAC addresses go in front of the header.
        if (!fitsInFront(N, 0)) return drop(pk, N);
        put16(h, first - 0x40);
        put32(h + 4, e->trg);
        put16(d + N - 2, ethNsh);
        memcpy(ctx->hdr, e->dmac, 6);
        memcpy(ctx->hdr + 6, e->smac, 6);
        send2subif(ctx, e->port, N - 2, pk.bufS, ethNsh);
        return Next::done;
    case nshToNei:
        put16(h, first - 0x40);
        put32(h + 4, e->trg);
        neighSend(ctx, N, ethNsh, e->port, pk.bufS);
        return Next::done;
    case nshLocal:
        return nshTerminate(pk, N, *e);
    default:
        return drop(pk, N);
    }
}

} // namespace vexel
