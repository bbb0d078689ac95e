// Neighbour output: counts the packet on the neighbour, loads its MAC
// addresses, runs the egress hook of its logical interface, rewrites the
// packet in place into the neighbour's encapsulation and hands it to
// sub-interface output.
//
// Every header is written into the headroom in front of the payload. The
// rewrites work on `start` offsets (the first byte of what the next header
// encloses); each push checks that its header fits and still leaves room for
// the ethertype and MAC addresses in front, and a packet whose headers do
// not fit is dropped.
#include <cstring>

#include "base/bytes.h"
#include "base/exits.h"
#include "base/lookup.h"
#include "base/protocols.h"
#include "egress/egress.h"
#include "egress/outer.h"
#include "table/counters.h"
#include "table/store.h"

namespace vexel {

namespace {

// The ethertype in front of the outermost header; returns the new bufP.
inline int finish(unsigned char *data, int start, int ethtyp) {
    put16(data + start - 2, (uint32_t)ethtyp);
    return start - 2;
}

// The PPP protocol field in place of the ethertype at bufP; an Ethernet
// payload gets the bridged-frame header 0x00 0x01 behind the protocol.
// Returns the offset of the protocol field, -1 to drop.
int pushPpp(unsigned char *data, int bufP, int ethtyp) {
    int proto = protocolOf(pppPayloads, ethtyp);
    if (proto < 0) return -1;
    int at = bufP;
    if (ethtyp == ethBridged) {
        if (!fitsInFront(bufP, 2)) return -1;
        put16(data + bufP, 0x0001);
        at -= 2;
    }
    put16(data + at, (uint32_t)proto);
    return at;
}

// PPPoE session frame in front of the payload; returns the bufP of its
// ethertype 0x8864, -1 to drop.
int pushPppoe(unsigned char *data, int bufP, int end, int ethtyp, int32_t session) {
    int s = pushPpp(data, bufP, ethtyp);
    if (s < 0 || !fitsInFront(s, 6)) return -1;
    unsigned char *h = data + s - 6;
    h[0] = 0x11;
    h[1] = 0x00;
    put16(h + 2, (uint32_t)session & 0xFFFF);
    put16(h + 4, (uint32_t)(end - s));
    return finish(data, s - 6, ethPppoe);
}

// Ethernet pseudowire head end: the MAC addresses held in hdr become the
// inner frame's, under the two labels, and the outer MAC addresses replace
// them in hdr. Returns the bufP of the ethertype 0x8847, -1 to drop.
int pushPwhe(packet_context *ctx, int bufP, const neigh_entry *n) {
    if (!fitsInFront(bufP, 20)) return -1;
    unsigned char *data = ctx->data;
    int s = bufP - 12;
    memcpy(data + s, ctx->hdr, 12);
    putLabel(data + s - 4, (uint32_t)n->trgport, 0, 1, 255);
    putLabel(data + s - 8, (uint32_t)n->srcport, 0, 0, 255);
    memcpy(ctx->hdr, n->dmac2, 6);
    memcpy(ctx->hdr + 6, n->smac2, 6);
    return finish(data, s - 8, ethMpls);
}

// The outer IP header of the neighbour's family in front of `start`, and the
// ethertype in front of it. Returns the new bufP, -1 to drop.
int pushTunnel(unsigned char *data, int start, int end, int proto, const neigh_entry *n,
               int &ethtyp) {
    if (start < 0) return -1;
    int s = pushOuter(data, start, end, n->ipver, proto, n->srcaddr, n->trgaddr, ethtyp);
    if (s < 0) return -1;
    return finish(data, s, ethtyp);
}

inline int pushUdpTunnel(unsigned char *data, int start, int end, const neigh_entry *n,
                         int &ethtyp) {
    if (start < 0) return -1;
    return pushTunnel(data, pushUdp(data, start, end, n->srcport, n->trgport), end, ipUdp, n,
                      ethtyp);
}

// The rewrite of one neighbour kind. Returns the new bufP and sets ethtyp
// to the ethertype for sub-interface output; -1 drops the packet.
__attribute__((noinline)) int encapsulate(packet_context *ctx, const neigh_entry *n, int kind,
                                          int bufP, int bufS, int &ethtyp) {
    unsigned char *data = ctx->data;
    int end = VEXEL_HEADER_SIZE + bufS;
    switch (kind) {
    case neighPlain:
        return bufP;

    case neighPppoe: {
        int p = pushPppoe(data, bufP, end, ethtyp, n->session);
        ethtyp = ethPppoe;
        return p;
    }

    case neighGre:
        // Flags and version 0; the ethertype at bufP stays as the protocol.
        if (!fitsInFront(bufP, 2)) return -1;
        put16(data + bufP - 2, 0);
        return pushTunnel(data, bufP - 2, end, ipGre, n, ethtyp);

    case neighL2tp: {
        int s = pushPpp(data, bufP, ethtyp);
        if (s < 0 || !fitsInFront(s, 10)) return -1;
        unsigned char *h = data + s - 10;
        put16(h, 0x0202); // offset bit, version 2
        put32(h + 2, (uint32_t)n->session);
        put16(h + 6, 0);      // offset size
        put16(h + 8, 0xFF03); // PPP address and control
        return pushUdpTunnel(data, s - 10, end, n, ethtyp);
    }

    case neighIpip: {
        int proto = protocolOf(ipPayloads, ethtyp);
        if (proto < 0) return -1;
        return pushTunnel(data, bufP + 2, end, proto, n, ethtyp);
    }

    case neighAmt:
        put16(data + bufP, 0x0600); // multicast data
        return pushUdpTunnel(data, bufP, end, n, ethtyp);

    case neighGtp: {
        if (!fitsInFront(bufP + 2, 8)) return -1;
        unsigned char *h = data + bufP - 6;
        h[0] = 0x30; // version 1, GTP
        h[1] = 0xFF; // G-PDU
        put16(h + 2, (uint32_t)(end - (bufP + 2)));
        put32(h + 4, (uint32_t)n->session);
        return pushUdpTunnel(data, bufP - 6, end, n, ethtyp);
    }

    case neighL3tp: {
        int s = pushPpp(data, bufP, ethtyp);
        if (s < 0 || !fitsInFront(s, 4)) return -1;
        put32(data + s - 4, (uint32_t)n->session);
        return pushTunnel(data, s - 4, end, ipL2tp3, n, ethtyp);
    }

    case neighTmux: {
        int proto = protocolOf(ipPayloads, ethtyp);
        if (proto < 0 || !fitsInFront(bufP + 2, 4)) return -1;
        int s = bufP - 2;
        uint32_t len = (uint32_t)(end - s) & 0xFFFF;
        unsigned char *h = data + s;
        put16(h, len);
        h[2] = (unsigned char)proto;
        h[3] = (unsigned char)((len >> 8) ^ (len & 0xFF) ^ (uint32_t)proto);
        return pushTunnel(data, s, end, ipTmux, n, ethtyp);
    }

    case neighPwhe:
        ethtyp = ethMpls;
        return pushPwhe(ctx, bufP, n);

    case neighLabels: {
        int count = n->session;
        if (count < 1) return bufP;
        if (count > 10) count = 10;
        const uint32_t labels[10] = {
            (uint32_t)n->trgport, (uint32_t)n->srcport, n->srcaddr[0], n->srcaddr[1], n->srcaddr[2],
            n->srcaddr[3],        n->trgaddr[0],        n->trgaddr[1], n->trgaddr[2], n->trgaddr[3],
        };
        int s = bufP + 2;
        if (!fitsInFront(s, 4 * count)) return -1;
        bool bottom = ethtyp != ethMpls;
        for (int i = 0; i < count; i++) {
            s -= 4;
            putLabel(data + s, labels[i], 0, bottom && i == 0, 255);
        }
        ethtyp = ethMpls;
        return finish(data, s, ethMpls);
    }

    case neighPppwhe: {
        int p = pushPppoe(data, bufP, end, ethtyp, n->session);
        ethtyp = ethMpls;
        if (p < 0) return -1;
        return pushPwhe(ctx, p, n);
    }

    default:
        return -1;
    }
}

// Neighbour output. `aclRec` is the port record of the neighbour's aclport
// when `aclKnown`; otherwise the records are looked up here.
__attribute__((always_inline)) inline void neighOut(packet_context *ctx, neigh_entry *n,
                                                    port2vrf_entry *aclRec, bool aclKnown, int bufP,
                                                    int bufS, int ethtyp) {
    cntAddHot(n->pack, 1);
    cntAddHot(n->byte, bufS);
    memcpy(ctx->hdr, n->dmac, 6);
    memcpy(ctx->hdr + 6, n->smac, 6);
    // The ethertype lies inside the frame and the frame inside the buffer;
    // every push below only moves bufP down, each checking its room.
    int end = VEXEL_HEADER_SIZE + bufS;
    if (bufP < 12 || bufP + 2 > end || end > VEXEL_PACKET_SIZE) return;
    int port = n->port;
    int aclport = n->aclport;
    bool tagged = ctx->sgt >= 0;
    if (aclport != port && tagged) {
        port2vrf_entry *rec = aclKnown ? aclRec : portRecordOf(aclport);
        if (egressHook(ctx, rec, bufP, bufS, ethtyp) != 0) return;
    }
    int kind = n->cmd;
    if (kind != neighPlain) {
        bufP = encapsulate(ctx, n, kind, bufP, bufS, ethtyp);
        if (bufP < 0) return;
    }
    port2vrf_entry *rec = nullptr;
    if (tagged) rec = aclKnown && aclport == port ? aclRec : portRecordOf(port);
    subifOut(ctx, port, rec, bufP, bufS, ethtyp);
}

} // namespace

void send2neighAny(packet_context *ctx, neigh_entry *neigh, port2vrf_entry *aclRec, int bufP,
                   int bufS, int ethtyp) {
    neighOut(ctx, neigh, aclRec, true, bufP, bufS, ethtyp);
}

// Neighbour output without the port record at hand: the common case inline,
// with the record of the neighbour's port (only a tagged frame consults
// its hook).
inline void neighOutAny(packet_context *ctx, neigh_entry *n, int bufP, int bufS, int ethtyp) {
    int port = n->port;
    if (n->cmd == neighPlain && n->aclport == port) {
        port2vrf_entry *rec = ctx->sgt >= 0 ? findPort(port) : nullptr;
        if (neighOutPlain(ctx, n, rec, bufP, bufS)) return;
    }
    neighOut(ctx, n, nullptr, false, bufP, bufS, ethtyp);
}

void neighSend(packet_context *ctx, int start, int ethtyp, int nexthop, int bufS) {
    int end = VEXEL_HEADER_SIZE + bufS;
    if (start < frameHeadRoom || start > end || end > VEXEL_PACKET_SIZE) {
        dropPacket(ctx, start < end ? start : end, bufS);
        return;
    }
    put16(ctx->data + start - 2, (uint32_t)ethtyp);
    neigh_entry *n = findNeigh(nexthop);
    if (n == nullptr) {
        dropPacket(ctx, start, bufS);
        return;
    }
    neighOutAny(ctx, n, start - 2, bufS, ethtyp);
}

} // namespace vexel

extern "C" VEXEL_EXPORT void send2neigh(struct packet_context *ctx, struct neigh_entry *neigh,
                                        int bufP, int bufS, int ethtyp) {
    vexel::neighOutAny(ctx, neigh, bufP, bufS, ethtyp);
}
