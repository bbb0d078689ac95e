// The receive threads of vexel-host.
#pragma once

#include "vexel.h"

namespace host {

// Body of port `port`'s receive thread: frames from the port into
// processDataPacket, for ever.
[[noreturn]] void receiveLoop(int port);

// Runs the engine on the frame at offset 512 of the context's data buffer,
// received on `port`, and gives the context a fresh buffer should the engine
// have let the host take it.
void deliverFrame(packet_context &ctx, int port, int len);

// The `scar` of the command thread's context (commandScar).
void *commandThreadScar();

} // namespace host
