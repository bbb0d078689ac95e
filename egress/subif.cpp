// Sub-interface output: the last stage of every transmission. Resolves a
// logical port down to a data port (VLAN and QinQ tags, bundle members,
// hairpins), runs the egress hook of every level it passes (rate limit and
// security group tag), counts the frame and hands it to the host.
#include <cstring>

#include "base/bytes.h"
#include "base/entry.h"
#include "base/protocols.h"
#include "egress/egress.h"
#include "egress/outer.h"
#include "table/counters.h"
#include "table/store.h"

namespace vexel {

namespace {

// A tag or header of `bytes` can go in front of the ethertype at bufP and
// still leave room for the 12 MAC bytes in front of it.
inline bool tagFits(int bufP, int bytes) {
    return bufP - bytes >= 12;
}

// Lookup by the one key word for tables of logical ports. A key below the
// table's first key (a data port, numbered below every sub-interface and
// bundle) is refused after reading that key alone.
template <class T> inline T *rangedLookup(table_head *tab, int32_t key) {
    if (tableBelowFirst(tab, key)) return nullptr;
    return tableLookup<T>(tab, &key);
}

// The hook of a port by number; frames with a negative tag (from the
// control plane) are neither policed nor tagged.
inline int hookPort(packet_context *ctx, int port, int &bufP, int bufS, int &ethtyp) {
    if (ctx->sgt < 0) return 0;
    return egressHook(ctx, portRecordOf(port), bufP, bufS, ethtyp);
}

inline void pushTag(unsigned char *data, int &bufP, int32_t vlan) {
    bufP -= 4;
    put16(data + bufP, ethVlan);
    put16(data + bufP + 2, (uint32_t)vlan & 0xFFFF);
}

// A hairpin: the frame goes back into the pipeline as received on `port`,
// in a nested context that borrows the spare buffers.
int hairpin(packet_context *ctx, int port, int bufP, int bufS) {
    int start = bufP - 12;
    memcpy(ctx->data + start, ctx->hdr, 12);
    int len = bufS + VEXEL_HEADER_SIZE - start;
    // Headers pushed in front may have grown the frame beyond what fits
    // behind the headroom of the copy.
    if (VEXEL_HEADER_SIZE + len > VEXEL_PACKET_SIZE) return 1;
    if (ctx->spare[2] == nullptr) return 0;
    if (ctx->spare[3] == nullptr) {
        int r = allocPack(&ctx->spareHandle[3], &ctx->spare[3], VEXEL_PACKET_SIZE, ctx->scar);
        if (r != 0) return r;
    }
    packet_context nested;
    shiftContext(&nested, ctx);
    memcpy(nested.data + VEXEL_HEADER_SIZE, ctx->data + start, (size_t)len);
    processFrame(&nested, len, port); // inside this frame's pass
    unshiftContext(&nested, ctx);
    return 0;
}

} // namespace

// The egress rate limit, then the security group tag header.
int egressHookSlow(packet_context *ctx, port2vrf_entry *rec, int &bufP, int bufS, int &ethtyp) {
    int32_t meter = relaxedLoad(rec->rateout);
    if (meter != 0) {
        int32_t key[3] = {0, dirRateOut, meter};
        policer_entry *pol = tableLookup<policer_entry>(&policer_table, key);
        if (pol == nullptr) return 1;
        int64_t left = relaxedLoad(pol->allowance);
        if (left <= 0) return 1;
        relaxedStore(pol->allowance, left - (int64_t)(bufS + VEXEL_HEADER_SIZE - bufP));
    }
    if (relaxedLoad(rec->sgttag) != 0) {
        if (!tagFits(bufP, 8)) return 1;
        bufP -= 8;
        unsigned char *h = ctx->data + bufP;
        put16(h, ethSgt);
        h[2] = 0x01;
        h[3] = 0x01;
        put16(h + 4, 0x0001);
        put16(h + 6, (uint32_t)ctx->sgt & 0xFFFF);
        ethtyp = ethSgt;
    }
    return 0;
}

// Ports named here (bridge and flood targets, monitor ports, the CPU port's
// output port) often have no record at all: the binary search finds that
// sooner than the dense lookup.
port2vrf_entry *portRecordOf(int port) {
    int32_t key = port;
    return tableLookup<port2vrf_entry>(&port2vrf_table, &key);
}

int send2subifFound(packet_context *ctx, int port, port2vrf_entry *rec, int bufP, int bufS,
                    int ethtyp) {
    if (!frameFits(bufP, bufS)) return 1;
    return subifOut(ctx, port, rec, bufP, bufS, ethtyp);
}

int subifOut(packet_context *ctx, int port, port2vrf_entry *rec, int bufP, int bufS, int ethtyp) {
    if (ctx->sgt >= 0 && egressHook(ctx, rec, bufP, bufS, ethtyp) != 0) return 1;
    unsigned char *data = ctx->data;

    if (vlanout_entry *v = rangedLookup<vlanout_entry>(&vlanout_table, port)) {
        int32_t vlan = relaxedLoad(v->vlan), vlan2 = relaxedLoad(v->vlan2);
        int32_t outPort = relaxedLoad(v->port), port2 = relaxedLoad(v->port2);
        if (!tagFits(bufP, 4)) return 1;
        ctx->hash ^= (uint32_t)vlan;
        pushTag(data, bufP, vlan);
        ethtyp = ethVlan;
        if (vlan2 > 0) {
            if (hookPort(ctx, port2, bufP, bufS, ethtyp) != 0) return 1;
            if (!tagFits(bufP, 4)) return 1;
            ctx->hash ^= (uint32_t)vlan2;
            pushTag(data, bufP, vlan2);
            ethtyp = ethVlan;
        }
        port = outPort;
        cntAddHot(v->pack, 1);
        cntAddHot(v->byte, bufS);
        if (hookPort(ctx, port, bufP, bufS, ethtyp) != 0) return 1;
    }

    if (bundle_entry *b = rangedLookup<bundle_entry>(&bundle_table, port)) {
        uint32_t h = ctx->hash;
        uint32_t x = (h & 0xFFFF) ^ (h >> 16);
        x = (x & 0xFF) ^ (x >> 8);
        int slot = (int)((x & 0xF) ^ (x >> 4));
        port = relaxedLoad(b->members[slot]);
        cntAddHot(b->pack, 1);
        cntAddHot(b->byte, bufS);
        if (relaxedLoad(b->cmd) == bundleHairpin) return hairpin(ctx, port, bufP, bufS);
        if (hookPort(ctx, port, bufP, bufS, ethtyp) != 0) return 1;
    }

    memcpy(data + bufP - 12, ctx->hdr, 12);
    if (port < 0 || port >= dataPorts) return 0;
    return sendOnPort(ctx, port, bufP, bufS);
}

} // namespace vexel

extern "C" {

VEXEL_EXPORT int macsec_apply(struct packet_context *ctx, int port, int *bufP, int *bufS,
                              int *ethtyp) {
    using namespace vexel;
    if (ctx->sgt < 0) return 0;
    if (*bufP > VEXEL_PACKET_SIZE) return 1;
    return egressHook(ctx, portRecordOf(port), *bufP, *bufS, *ethtyp);
}

VEXEL_EXPORT int send2subif(struct packet_context *ctx, int port, int bufP, int bufS, int ethtyp) {
    using namespace vexel;
    port2vrf_entry *rec = ctx->sgt < 0 ? nullptr : portRecordOf(port);
    return send2subifFound(ctx, port, rec, bufP, bufS, ethtyp);
}
}
