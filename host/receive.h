// The receive threads of vexel-host.
#pragma once

namespace host {

// Body of port `port`'s receive thread: frames from the port into
// processDataPacket, for ever.
[[noreturn]] void receiveLoop(int port);

// The `scar` of the command thread's context (commandScar).
void *commandThreadScar();

} // namespace host
