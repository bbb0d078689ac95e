// MPLS label switching: label lookup, pop, swap, push, pseudowire ends,
// replication and local delivery of the payload.
//
// The stack is walked entry by entry from L: every label looked up adds to
// the flow hash, and a label that is popped while more follow moves the
// packet on to the next entry, which is then seen at an MPLS ethertype of
// its own (written over the consumed entry) so that a punt from there
// carries the rest of the stack. Labels are swapped and pushed in place.
#include <cstring>

#include "base/protocols.h"
#include "pipeline/stages.h"
#include "table/counters.h"
#include "table/store.h"

namespace vexel {

namespace {

constexpr int entryBytes = 4;
// BIER behind its label: the 8-byte header, then the 256-bit bit string.
constexpr int bierHeader = 8;
constexpr int bierBytes = bierHeader + 32;

struct Entry {
    uint32_t label;
    int ctl; // TC and S, the low control bits
    int ttl;
    bool bottom() const { return (ctl & 1) != 0; }
    int tc() const { return ctl >> 1; }
};

inline Entry readEntry(const unsigned char *p) {
    uint32_t e = get32(p);
    return {e >> 12, (int)((e >> 8) & 0xF), (int)(e & 0xFF)};
}

// The packet continues with the entry at L: seen at an MPLS ethertype in
// front of it.
inline void moveTo(Packet &pk, int L) {
    put16(pk.ctx->data + L - 2, ethMpls);
    pk.bufP = L - 2;
    pk.pay = L;
    pk.ethtyp = ethMpls;
}

// The IP payload at H routed in `vrf`, seen at its family's ethertype.
Next routePayload(Packet &pk, int family, int32_t vrf, int H) {
    put16(pk.ctx->data + H - 2, family == 4 ? ethIp4 : ethIp6);
    pk.bufP = H - 2;
    pk.pay = H;
    pk.ethtyp = family == 4 ? ethIp4 : ethIp6;
    return routeIp(pk, family, vrf, H);
}

// The Ethernet frame carried behind the label at L, its MAC addresses
// loaded into hdr; false when the frame ends before its ethertype does.
inline bool innerFrame(Packet &pk, int L) {
    int E = L + entryBytes;
    if (E + 14 > frameEnd(pk)) return false;
    memcpy(pk.ctx->hdr, pk.ctx->data + E, 12);
    pk.bufP = E + 12;
    pk.pay = E + 14;
    pk.ethtyp = (int)get16(pk.ctx->data + E + 12);
    return true;
}

} // namespace

Next doMpls(Packet &pk, int L) {
    packet_context *ctx = pk.ctx;
    unsigned char *d = ctx->data;
    for (;;) {
        if (L < 0 || L + entryBytes > frameEnd(pk)) return drop(pk, L);
        Entry e = readEntry(d + L);
        if (e.ttl < 3) return puntLimited(pk);
        ctx->hash ^= e.label;
        int32_t key = (int32_t)e.label;
        mpls_entry *m = tableLookup<mpls_entry>(&mpls_table, &key);
        if (m == nullptr) return drop(pk, L);
        cntAddHot(m->pack, 1);
        cntAddHot(m->byte, pk.bufS);

        int32_t kind = relaxedLoad(m->cmd);
        const int next = L + entryBytes;
        const int ttl1 = e.ttl - 1;
        // TC and S of this entry over the decremented TTL, for the copies.
        const int ctl = e.ctl << 8 | ttl1;

        if (kind == labelDuplicate) {
            doFlood(ctx, &m->flood, next, pk.bufS, ethMpls, ctl);
            if (relaxedLoad(m->swap) == 0) return Next::done;
            kind = labelPop;
        }

        switch (kind) {
        case labelPop:
            if (e.bottom()) {
                int32_t ver = m->ver;
                if (ver != 4 && ver != 6) return drop(pk, L);
                return routePayload(pk, ver, m->vrf, next);
            }
            // The next entry inherits this TTL as it is.
            if (next + entryBytes > frameEnd(pk)) return drop(pk, L);
            d[next + 3] = (unsigned char)e.ttl;
            moveTo(pk, next);
            L = next;
            continue;

        case labelPopForward:
            if (e.bottom()) {
                int32_t ver = m->ver;
                if (ver != 4 && ver != 6) return drop(pk, L);
                neighSend(ctx, next, ver == 4 ? ethIp4 : ethIp6, m->nexthop, pk.bufS);
                return Next::done;
            }
            if (next + entryBytes > frameEnd(pk)) return drop(pk, L);
            d[next + 3] = (unsigned char)ttl1;
            neighSend(ctx, next, ethMpls, m->nexthop, pk.bufS);
            return Next::done;

        case labelSwap:
            putLabelEntry(d + L, (uint32_t)m->swap, e.ctl, ttl1);
            neighSend(ctx, L, ethMpls, m->nexthop, pk.bufS);
            return Next::done;

        case labelSwapPush: {
            // The pushed entry goes in front, with the room the output
            // still needs in front of it.
            if (!fitsInFront(L, entryBytes)) return drop(pk, L);
            putLabelEntry(d + L, (uint32_t)m->swap2, e.ctl, ttl1);
            putLabelEntry(d + L - entryBytes, (uint32_t)m->swap, e.tc() << 1, ttl1);
            neighSend(ctx, L - entryBytes, ethMpls, m->nexthop, pk.bufS);
            return Next::done;
        }

        case labelXconnect: {
            if (!innerFrame(pk, L)) return drop(pk, L);
            send2subif(ctx, m->port, pk.bufP, pk.bufS, ethMpls);
            return Next::done;
        }

        case labelVpls:
            if (!innerFrame(pk, L)) return drop(pk, L);
            return doBridge(pk, m->port, pk.bufP, ethMpls);

        case labelPunt:
            return punt(pk);

        case labelBier: {
            if (!e.bottom()) return drop(pk, L);
            if (next + bierBytes > frameEnd(pk) || d[next] != 0x50) return drop(pk, L);
            doFlood(ctx, &m->flood, next, pk.bufS, ethMpls, ctl);
            // Local receivers: the bits of this router that are set.
            uint32_t any = 0;
            for (int i = 0; i < 8; i++) {
                unsigned char *w = d + next + bierHeader + 4 * i;
                uint32_t v = get32(w) & relaxedLoad(m->bierLocal[i]);
                put32(w, v);
                any |= v;
            }
            if (any == 0) return Next::done;
            int payload = next + bierBytes;
            switch (d[next + 5] & 0x3F) {
            case 1:
            case 2:
                moveTo(pk, payload);
                L = payload;
                continue;
            case 4:
                return routePayload(pk, 4, m->vrf, payload);
            case 6:
                return routePayload(pk, 6, m->vrf, payload);
            default:
                return drop(pk, payload);
            }
        }

        case labelPwhe: {
            // The inner frame is received anew on the head-end port; a punt
            // from there shows its own MAC addresses.
            if (!innerFrame(pk, L)) return drop(pk, L);
            memmove(d + VEXEL_HEADER_SIZE, d + next, 12);
            pk.port = m->port;
            return Next::reenter;
        }

        default:
            return drop(pk, L);
        }
    }
}

} // namespace vexel
