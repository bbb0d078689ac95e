// The in-process host the fuzz targets run the engine against: heap
// buffers whose edges AddressSanitizer knows, a sendPack that checks every
// frame lies inside the buffer it names, and bounded stats answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vexel.h"

namespace fuzzhost {

constexpr int kPorts = 16;

// Fresh tables, kPorts data ports, port 0 the CPU port; idempotent.
void startEngine();
// The command thread's context and one packet thread's context.
packet_context *commandContext();
packet_context *packetContext();
// Runs one control line (at most VEXEL_LINE_SIZE - 1 bytes are used) in a
// buffer of exactly VEXEL_LINE_SIZE bytes, then sweeps the free queue.
int runLine(const char *text, size_t len);
// Loads a command file, one line per command; # starts a comment line.
void loadFile(const char *path);
// Loads the rich configuration: $VEXEL_FUZZ_CONFIG, else rich.cmds beside
// the fuzz sources.
void loadRichConfig();
// Hands `len` bytes to processDataPacket as received on `port`. The bytes
// behind the frame are poisoned while the pipeline runs, so reading past the
// frame's end is reported.
void receiveFrame(const uint8_t *frame, size_t len, int port);
// One reporting tick, written to /dev/null.
void reportTick();
// Whether sendPack takes the buffer (as a host with a transmit ring would)
// or leaves it with the context (as vexel-host does).
void setTakeBuffers(bool take);
// Every frame sent from here on is appended to `log` as well, with its port
// (null: no longer).
void logSends(std::string *log);

} // namespace fuzzhost
