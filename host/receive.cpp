// Receive threads: one per port, each with a packet context of its own.
#include <cerrno>
#include <err.h>

#include "port.h"
#include "receive.h"

namespace host {

namespace {

// What a context's `scar` points at: which thread's context it is. The
// pools do not need it; it tells contexts apart in a debugger.
struct ContextOwner {
    int port; // -1: the command thread
};

ContextOwner owners[VEXEL_MAX_PORTS];
ContextOwner commandOwner{-1};

} // namespace

void *commandThreadScar() {
    return &commandOwner;
}

void deliverFrame(packet_context &ctx, int port, int len) {
    ctx.stat = ifaceStat[port];
    processDataPacket(&ctx, len, port);
    // sendPack in this host never takes a buffer, but should the context
    // come back without one, it gets a fresh one before the next frame.
    if (ctx.data == nullptr &&
        allocPack(&ctx.dataHandle, &ctx.data, VEXEL_PACKET_SIZE, ctx.scar) != 0) {
        errno = ENOMEM;
        err(1, "error allocating memory");
    }
    // Spares a clone sent away are replaced; one that cannot be replaced
    // now only means that clones are skipped until it can.
    refillContext(&ctx);
}

void receiveLoop(int port) {
    Port &p = ports[port];
    owners[port].port = port;
    packet_context ctx{};
    ctx.scar = &owners[port];
    if (initContext(&ctx) != 0) {
        errno = ENOMEM;
        err(1, "error initializing context");
    }
    // Frames this thread sends out of raw ports are queued and go to the
    // kernel together after each batch of received frames.
    useSendQueue(port);
    if (p.config.kind == PortKind::raw) receiveRawLoop(p, port, ctx);
    for (;;) {
        int len = receiveUdp(p, ctx.data + VEXEL_HEADER_SIZE);
        if (len < 0) continue;
        deliverFrame(ctx, port, len);
        // A UDP port receives one frame at a time: what it made the engine
        // send leaves before the thread waits for the next.
        flushRawSends();
    }
}

} // namespace host
