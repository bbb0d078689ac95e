// The command families: each handler file under commands/ lists the
// commands it serves, and the dispatcher finds them by name.
#pragma once

#include <span>

#include "vexel.h"

namespace vexel {

// One command handler: the line's word slots (word 0 the name, word 1 the
// operation, every slot up to 127 a valid text) and whether word 1 is "del".
// The result ends the command loop when non-zero.
using CommandFn = int (*)(packet_context *ctx, char **words, bool del);

struct CommandSpec {
    const char *name;
    CommandFn fn;
};

using CommandList = std::span<const CommandSpec>;

// One list per family, each defined in that family's handler file.
CommandList portCommands();      // ports.cpp
CommandList routeCommands();     // routes.cpp
CommandList labelCommands();     // labels.cpp
CommandList bridgeCommands();    // bridges.cpp
CommandList polkaNshCommands();  // polka_nsh.cpp
CommandList aclCommands();       // acls.cpp
CommandList policerCommands();   // policers.cpp
CommandList natCommands();       // nat.cpp
CommandList tunnelCommands();    // tunnels.cpp
CommandList bundleCommands();    // bundles.cpp
CommandList multicastCommands(); // multicast.cpp
CommandList policyCommands();    // policy.cpp
CommandList injectCommands();    // inject.cpp

// Adds (replacing) or removes a label record. A replicating label that is
// replaced or removed releases its flood list. labels.cpp.
void storeLabel(mpls_entry &m, bool del);

} // namespace vexel
