/*
 * Starts the engine for a stress program and feeds it control lines. startEngine sets the port
 * globals and tables, then runs the base lines, all before other threads start. Afterwards one
 * thread calls runLine while reportLoop ticks until the stop flag is set.
 */
#include "harness.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "checked_host.h"
#include "control/report.h"
#include "table/store.h"
#include "table/reclaim.h"

namespace stress {

double runSeconds(int argc, char **argv, const char *env, double otherwise) {
    // atof reads text that is not a number as 0, so such an argument gives 0 seconds, not the
    // default.
    if (argc > 1) return atof(argv[1]);
    if (getenv(env) != nullptr) return atof(getenv(env));
    return otherwise;
}

std::string num(long v) {
    return std::to_string(v);
}

void startEngine(int ports, const char *prefix, const std::vector<std::string> &config) {
    dataPorts = ports;
    cpuPort = 0;
    printCmds = 0;
    char name[32];
    for (int p = 0; p < ports; p++) {
        snprintf(name, sizeof(name), "%s%d", prefix, p);
        initIface(p, name);
    }
    if (initTables() != 0) abort();
    packet_context ctx{};
    if (initContext(&ctx) != 0) abort();
    ctx.stat = ifaceStat[cpuPort];
    for (const std::string &line : config)
        runLine(&ctx, line);
    releaseContext(&ctx);
}

int runLine(packet_context *ctx, const std::string &text) {
    // One static buffer serves every call, so only one thread at a time may run lines.
    static unsigned char line[VEXEL_LINE_SIZE];
    size_t n = text.size() < sizeof(line) - 1 ? text.size() : sizeof(line) - 1;
    memcpy(line, text.data(), n);
    line[n] = 0;
    int r = doOneCommand(ctx, line);
    vexel::reclaimSweep();
    return r;
}

void reportLoop(const std::atomic<bool> &stop) {
    FILE *sink = fopen("/dev/null", "w");
    if (sink == nullptr) abort();
    // At 10 ms a tick, the 150th comes after about 1.5 seconds; shorter runs print no full report.
    for (unsigned tick = 1; !stop.load(std::memory_order_relaxed); tick++) {
        vexel::statTick(tick, sink);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fclose(sink);
}

// The handles end up null, so a second release frees nothing.
void releaseContext(packet_context *ctx) {
    for (int i = 0; i < 4; i++)
        releaseHostBuffer(ctx->spareHandle[i]);
    releaseHostBuffer(ctx->dataHandle);
    releaseHostBuffer(ctx->hdrHandle);
    *ctx = packet_context{};
}

} // namespace stress
