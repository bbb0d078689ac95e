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

// A command: its name, its handler, and what the command reference
// (docs/commands.md, made by tools/vexel_commands.cpp) and vexelctl's
// checks say of it: what it does, its words, and an example line.
//
// `words` describes words 1 onwards, one item each, separated by ';'. An
// item is a word type, then what the word means: "ip prefix address". A '?'
// after the type marks a word the line may leave out (a missing word reads
// as an empty one); "TYPE*N meaning" stands for N words of that type ("#K"
// in the meaning numbers them from K); the
// item "@rule" for the 18 words of an access-list rule. The types, their
// ranges and what the handlers make of a malformed word are listed in
// tools/vexel_commands.cpp; "ip" and "len" are the address and prefix
// length of the command's family (the last digit of its name).
struct CommandSpec {
    const char *name;
    CommandFn fn;
    const char *summary = nullptr;
    const char *words = nullptr;
    const char *example = nullptr;
};

using CommandList = std::span<const CommandSpec>;

// A family: the heading the command reference gives it, and its commands.
// The dispatcher's names are the families' names, in this order.
struct CommandFamily {
    const char *title;
    CommandList commands;
};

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
