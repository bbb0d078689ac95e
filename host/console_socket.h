// The operator console on a UNIX socket (vexel-host --console unix:PATH):
// the console of the engine for one client at a time, so that a vexel-host
// without a terminal (a service) can be inspected (console_socket.cpp).
#pragma once

#include <string>
#include <sys/types.h>

namespace host {

// Binds and listens on PATH with the permission bits `mode` (0600 unless
// --console-mode says otherwise), before the ports open and root is
// dropped. A stale socket that nothing answers on is replaced; anything else
// at PATH stops the process with exit status 1. The socket file goes away
// when the process exits, where it still may remove it.
void openConsoleSocket(const std::string &path, mode_t mode);

// Body of the console socket's thread: serves each client in turn through
// the engine's serveConsole, for ever. Does nothing without a socket.
void *consoleSocketThread(void *);

} // namespace host
