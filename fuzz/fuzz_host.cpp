#include "fuzz_host.h"
#include "checked_host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>

#include "control/report.h"
#include "table/store.h"
#include "table/test_hooks.h"
#include "table/reclaim.h"

const char checkedHostName[] = "fuzz";

namespace {

bool takeBuffers = false;
// Where sent frames are written down as well (null: nowhere).
std::string *sendLog = nullptr;
// VEXEL_FUZZ_TRACE set: every sent frame is listed on stderr, to check what
// the configuration makes of a corpus.
bool trace = getenv("VEXEL_FUZZ_TRACE") != nullptr;

} // namespace

extern "C" int sendPack(void *handle, unsigned char *start, int len, int port) {
    checkedFrame(handle, start, len, port);
    // A frame that reaches over bytes behind the received frame (poisoned)
    // or over freed memory is a fault of its own.
    if (len > 0 && __asan_region_is_poisoned(start, (size_t)len) != nullptr)
        hostFault("sendPack of a frame over poisoned or freed bytes", len, port);
    if (trace) {
        fprintf(stderr, "sent %d bytes on port %d:", len, port);
        for (int i = 0; i < len && i < 64; i++)
            fprintf(stderr, " %02x", start[i]);
        fputc('\n', stderr);
    }
    if (sendLog != nullptr) {
        char hex[4];
        *sendLog += "port " + std::to_string(port) + ":";
        for (int i = 0; i < len; i++) {
            snprintf(hex, sizeof(hex), " %02x", start[i]);
            *sendLog += hex;
        }
        *sendLog += '\n';
    }
    if (!takeBuffers) return 0;
    releaseHostBuffer(handle);
    return 1;
}

namespace fuzzhost {

namespace {
packet_context cmdCtx, pktCtx;
bool started = false;
FILE *sink = nullptr;
unsigned tick = 0;
} // namespace

void setTakeBuffers(bool take) {
    takeBuffers = take;
}

void logSends(std::string *log) {
    sendLog = log;
}

void startEngine() {
    if (started) return;
    started = true;
    dataPorts = kPorts;
    cpuPort = 0;
    printCmds = 0;
    char name[32];
    for (int p = 0; p < kPorts; p++) {
        snprintf(name, sizeof(name), "fuzz%d", p);
        initIface(p, name);
    }
    if (initTables() != 0) abort();
    if (initContext(&cmdCtx) != 0 || initContext(&pktCtx) != 0) abort();
    cmdCtx.stat = ifaceStat[cpuPort];
    sink = fopen("/dev/null", "w");
    commandTx = sink;
    // Blocks still waiting out their grace period at exit are freed before
    // the queue itself is destroyed, so LeakSanitizer's final check does not
    // take them for leaks.
    atexit(vexel::reclaimDrainForTests);
}

packet_context *commandContext() {
    return &cmdCtx;
}
packet_context *packetContext() {
    return &pktCtx;
}

int runLine(const char *text, size_t len) {
    static unsigned char *line = (unsigned char *)malloc(VEXEL_LINE_SIZE);
    if (len > VEXEL_LINE_SIZE - 1) len = VEXEL_LINE_SIZE - 1;
    memcpy(line, text, len);
    line[len] = 0;
    // VEXEL_FUZZ_RECORD names a file that gets every line run, as records
    // of the mixed target, to replay a state that took many inputs to build.
    static FILE *record =
        getenv("VEXEL_FUZZ_RECORD") != nullptr ? fopen(getenv("VEXEL_FUZZ_RECORD"), "a") : nullptr;
    if (record != nullptr) {
        fputc(0, record);
        fwrite(line, 1, strcspn((char *)line, "\n"), record);
        fputc('\n', record);
        fflush(record);
    }
    // doOneCommand splits the line in place; the check below reads it first.
    bool marked = strcmp((char *)line, "#leakcheck") == 0;
    int r = doOneCommand(&cmdCtx, line);
    vexel::reclaimSweep();
    // VEXEL_FUZZ_LEAKCHECK set: a leak check after every line, or with the
    // value "marked" only at lines "#leakcheck".
    static const char *leakCheck = getenv("VEXEL_FUZZ_LEAKCHECK");
    bool check = leakCheck != nullptr && (strcmp(leakCheck, "marked") != 0 || marked);
    if (check && __lsan_do_recoverable_leak_check() != 0) {
        fprintf(stderr, "fuzz host: leak after line: %.*s\n", (int)len, text);
        abort();
    }
    return r;
}

void loadFile(const char *path) {
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        fprintf(stderr, "fuzz host: cannot open %s\n", path);
        abort();
    }
    char buf[VEXEL_LINE_SIZE];
    while (fgets(buf, sizeof(buf), f) != nullptr) {
        if (buf[0] == '#' || buf[0] == '\n') continue;
        runLine(buf, strlen(buf));
    }
    fclose(f);
}

void loadRichConfig() {
    const char *path = getenv("VEXEL_FUZZ_CONFIG");
    loadFile(path != nullptr ? path : VEXEL_FUZZ_DIR "/rich.cmds");
}

void receiveFrame(const uint8_t *frame, size_t len, int port) {
    constexpr size_t room = VEXEL_PACKET_SIZE - VEXEL_HEADER_SIZE;
    if (len > room) len = room;
    // As vexel-host does: a context that gave its buffer away gets a fresh
    // one before the next frame.
    if (pktCtx.data == nullptr &&
        allocPack(&pktCtx.dataHandle, &pktCtx.data, VEXEL_PACKET_SIZE, pktCtx.scar) != 0)
        abort();
    if (refillContext(&pktCtx) != 0) abort();
    unsigned char *d = pktCtx.data;
    memcpy(d + VEXEL_HEADER_SIZE, frame, len);
    unsigned char *tail = d + VEXEL_HEADER_SIZE + len;
    size_t tailLen = room - len;
    ASAN_POISON_MEMORY_REGION(tail, tailLen);
    pktCtx.stat = ifaceStat[port];
    // The host's prefetch hints for the frame come first, as on a ring.
    unsigned char *start = d + VEXEL_HEADER_SIZE;
    int frameLen = (int)len;
    for (int step = 1; step <= 3; step++)
        prefetchDataBurst(port, step, &start, &frameLen, 1);
    processDataPacket(&pktCtx, (int)len, port);
    // The pipeline may have handed this buffer to the host and taken a
    // fresh one; only unpoison what still belongs to the context.
    if (pktCtx.data == d) ASAN_UNPOISON_MEMORY_REGION(tail, tailLen);
}

void reportTick() {
    vexel::statTick(++tick, sink);
}

} // namespace fuzzhost
