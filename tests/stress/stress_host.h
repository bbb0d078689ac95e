#pragma once

#include <atomic>

#include "vexel.h"

// Frames the engine handed to sendPack, all threads together.
extern std::atomic<long> stressSent;

// Gives a context's buffers back (a thread that ends).
void releaseContext(packet_context *ctx);
