// What the stress programs share: the seconds to run, engine start-up with
// a base configuration, one control line, the reporting thread, the loop of
// a packet thread, and giving a context's buffers back.
#pragma once

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "vexel.h"

namespace stress {

// The first argument, else the environment variable, else `otherwise`.
double runSeconds(int argc, char **argv, const char *env, double otherwise);

std::string num(long v);

// Ports 0 .. ports - 1 named prefix0, prefix1, ... (port 0 the CPU port),
// the tables, and the base configuration run on a context of its own.
void startEngine(int ports, const char *prefix, const std::vector<std::string> &config);

// One control line, as the command thread runs it, then a sweep of what
// fell due.
int runLine(packet_context *ctx, const std::string &text);

// The reporting thread at ten times the real pace, so that full reports
// (every 150th tick) walk the tables many times during a run.
void reportLoop(const std::atomic<bool> &stop);

// Gives a context's buffers back (a thread that ends).
void releaseContext(packet_context *ctx);

// A packet thread: a fresh buffer for every frame, frame(ctx, rng) builds
// and processes one; half the threads (odd seeds excluded) gather their
// counters, as vexel-host's workers do, and flush them every 32 frames.
template <class Frame> void packetLoop(unsigned seed, const std::atomic<bool> &stop, Frame frame) {
    packet_context ctx{};
    if (initContext(&ctx) != 0) abort();
    bool gather = seed % 2 == 0;
    if (gather && gatherCounters(1) != 0) abort();
    std::mt19937 rng(seed);
    for (unsigned n = 1; !stop.load(std::memory_order_relaxed); n++) {
        if (ctx.data == nullptr &&
            allocPack(&ctx.dataHandle, &ctx.data, VEXEL_PACKET_SIZE, ctx.scar) != 0)
            abort();
        refillContext(&ctx);
        frame(ctx, rng);
        if (gather && n % 32 == 0) flushCounters();
    }
    if (gather) gatherCounters(0);
    releaseContext(&ctx);
}

} // namespace stress
