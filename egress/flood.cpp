// Replication of one packet to every target of a flood list.
//
// Each copy is built in a nested context that borrows the outer context's
// spare buffers (the copy lies in the outer spare[3]); after the send the
// outer context takes the buffers back, minus any the host kept. So a list
// of any length needs the same buffers as a list of one, and when no nested
// context can be had the replication stops.
#include <cstring>

#include "base/bytes.h"
#include "base/protocols.h"
#include "egress/egress.h"
#include "table/store.h"

namespace vexel {

namespace {

// The BIER header in front of a 256-bit bit string, then the bit string.
constexpr int bierBytes = 40;

// Bytes in front of the replicated packet, from the ethertype on, by kind.
inline int headBytes(int kind) {
    switch (kind) {
    case floodPort:
    case floodNeigh:
        return 2;
    case floodLabel:
    case floodBierLabel:
        return 6;
    case floodBierEncap:
        return 6 + bierBytes;
    default: // floodBierVpn
        return 10 + bierBytes;
    }
}

void putBier(unsigned char *h, int proto, const flood_entry &f) {
    h[0] = 0x50; // BIER nibble, version 0
    h[1] = 0x30; // 256-bit bit string, entropy high bits 0
    h[2] = 0;
    h[3] = 0;
    h[4] = 0;
    h[5] = (unsigned char)proto;
    put16(h + 6, (uint32_t)f.bfir & 0xFFFF);
    for (int i = 0; i < 8; i++)
        put32(h + 8 + 4 * i, f.bits[i]);
}

// Builds and sends the copy of one entry from the nested context `in`.
// `src` points at the P replicated bytes.
void floodOne(packet_context *ctx, packet_context *in, const flood_entry &f,
              const unsigned char *src, int P, int ethtyp, int ctl) {
    int kind = f.cmd;
    if (kind == floodBierEncap && ethtyp != ethIp4 && ethtyp != ethIp6) return;
    // A transit copy masks the bit string of the BIER header it carries; a
    // packet too short to hold one has nothing to mask.
    if (kind == floodBierLabel && P < bierBytes) return;
    int head = headBytes(kind);
    int copyS = P + head;
    if (VEXEL_HEADER_SIZE + copyS > VEXEL_PACKET_SIZE) return;

    unsigned char *d = in->data;
    unsigned char *at = d + VEXEL_HEADER_SIZE;
    if (kind == floodPort || kind == floodNeigh) {
        put16(at, (uint32_t)ethtyp);
    } else {
        put16(at, ethMpls);
        putLabelEntry(at + 2, (uint32_t)f.label, ctl >> 8, ctl);
        if (kind == floodBierEncap) putBier(at + 6, ethtyp == ethIp4 ? 4 : 6, f);
        if (kind == floodBierVpn) {
            putBier(at + 6, 2, f);
            putLabelEntry(at + 6 + bierBytes, (uint32_t)f.label2, ctl >> 8, ctl);
        }
    }
    memcpy(at + head, src, (size_t)P);

    if (kind == floodPort) {
        memcpy(ctx->hdr, f.dmac, 6);
        memcpy(ctx->hdr + 6, f.smac, 6);
        send2subif(in, f.id, VEXEL_HEADER_SIZE, copyS, ethtyp);
        return;
    }
    if (kind == floodBierLabel) {
        // The bit string follows the 8-byte BIER header behind the new label.
        uint32_t any = 0;
        for (int i = 0; i < 8; i++) {
            unsigned char *w = at + 14 + 4 * i;
            uint32_t v = get32(w) & f.bits[i];
            put32(w, v);
            any |= v;
        }
        if (any == 0) return;
    }
    int32_t id = f.id;
    neigh_entry *n = tableLookup<neigh_entry>(&neigh_table, &id);
    if (n == nullptr) return;
    send2neigh(in, n, VEXEL_HEADER_SIZE, copyS, kind == floodNeigh ? ethtyp : ethMpls);
}

} // namespace

} // namespace vexel

using namespace vexel;

extern "C" VEXEL_EXPORT void doFlood(packet_context *ctx, table_head *flood, int start, int bufS,
                                     int ethtyp, int ctl) {
    if (flood == nullptr || ctx->data == nullptr) return;
    int end = VEXEL_HEADER_SIZE + bufS;
    if (start < 0 || start > end || end > VEXEL_PACKET_SIZE) return;
    int P = end - start;
    for (int i = 0;; i++) {
        // The list may change between copies: its root and leaves are
        // read again for every entry.
        TableView v = tableView(flood);
        const unsigned char *rec = tableRecordAt(v, i);
        if (rec == nullptr) return;
        flood_entry f{};
        size_t size = (size_t)v.recordSize < sizeof(f) ? (size_t)v.recordSize : sizeof(f);
        memcpy(&f, rec, size);

        packet_context in;
        if (shiftContext(&in, ctx) != 0) return;
        if (f.cmd >= floodPort && f.cmd <= floodBierVpn)
            floodOne(ctx, &in, f, ctx->data + start, P, ethtyp, ctl);
        // Without a send this gives the outer context the same buffers back.
        unshiftContext(&in, ctx);
    }
}
