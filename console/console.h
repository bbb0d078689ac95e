// Internal interface of the operator console.
#pragma once

#include <cstdio>

namespace vexel {

// Acts on one word read by the console: a display or the help written to
// `out`, the unknown-command message, or the end of the process for x/X.
void consoleWord(const char *word, FILE *out);

// Writes all of `text` to a socket; false when the peer no longer takes it.
bool sendAll(int fd, const char *text, size_t len);

// The displays: a header line, then one row per record, port or route.
void showHelp(FILE *out);
void showIfaces(FILE *out);
void showPorts(FILE *out);
void showBridges(FILE *out);
void showLabels(FILE *out);
void showRoutes4(FILE *out);
void showRoutes6(FILE *out);
void showNeighs(FILE *out);
void showPolicers(FILE *out);
void showPppoe(FILE *out);
void showVlans(FILE *out);

} // namespace vexel
