// The exits every stage shares: drop, punt to the CPU port, and the punt
// under the process-wide budget.
#include "base/exits.h"

#include <cstring>

#include "base/bytes.h"
#include "table/store.h"
#include "table/counters.h"

namespace vexel {

void dropPacket(packet_context *ctx, int pos, int bufS) {
    // A frame that ends before the position it was parsed to counts no bytes.
    int bytes = VEXEL_HEADER_SIZE + bufS - pos;
    if (bytes < 0) bytes = 0;
    cntAddHot(ctx->stat->dropBytes, bytes);
    cntAddHot(ctx->stat->dropPackets, 1);
}

// The punt frame is built in place: port word, the MAC addresses held at
// offsets 512..523, then the packet from its ethertype to the frame end.
void puntPacket(packet_context *ctx, int port, int bufP, int bufS) {
    int cpu = cpuPort;
    if (cpu < 0 || cpu >= dataPorts) return;
    unsigned char *d = ctx->data;
    int end = VEXEL_HEADER_SIZE + bufS;
    // The port word and the MAC addresses must fit in front of the
    // ethertype, and the ethertype lie inside the frame.
    if (bufP < 16 || bufP + 2 > end || end > VEXEL_PACKET_SIZE) {
        dropPacket(ctx, bufP + 2, bufS);
        return;
    }
    memcpy(ctx->hdr, d + VEXEL_HEADER_SIZE, 12);
    memcpy(d + bufP - 12, ctx->hdr, 12);
    put32(d + bufP - 16, (uint32_t)port);
    int start = bufP - 16;
    int len = end - start;
    iface_counters *st = ifaceStat[cpu];
    if (st != nullptr) {
        cntAddHot(st->txBytes, len);
        cntAddHot(st->txPackets, 1);
    }
    if (sendPack(ctx->dataHandle, d + start, len, cpu) != 0) {
        ctx->data = nullptr;
        ctx->dataHandle = nullptr;
    }
}

// At most 11 budgeted punts pass per tick, process-wide: the reporting
// thread sets the budget to 10 every 100 ms and a punt passes while it is
// not negative.
void puntBudgeted(packet_context *ctx, int port, int bufP, int bufS) {
    int left = relaxedLoad(punts);
    if (left < 0) {
        dropPacket(ctx, bufP + 2, bufS);
        return;
    }
    relaxedStore(punts, left - 1);
    puntPacket(ctx, port, bufP, bufS);
}

} // namespace vexel
