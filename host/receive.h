// The workers of vexel-host: the packet threads, each pinned to its core,
// each with a packet context of its own, serving receive queues of the
// ports (receive.cpp).
#pragma once

#include "vexel.h"

namespace host {

// Body of worker `worker`'s thread: it serves queue q of every port with
// several queues when q is its number (modulo the workers), and every port
// with one queue whose number is its number modulo the workers; frames from
// its queues into processDataPacket, for ever. A worker with a busy
// driver's queue polls; one without waits in poll until a queue has work.
[[noreturn]] void runWorker(int worker);

// Runs the engine on the frame at offset 512 of the context's data buffer,
// received on `port`, and gives the context a fresh buffer should the engine
// have let the host take it.
void deliverFrame(packet_context &ctx, int port, int len);

// The `scar` of the command thread's context (commandScar).
void *commandThreadScar();

} // namespace host
