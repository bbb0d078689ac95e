/*
 * Plays the host for the unit tests: the callbacks the engine calls take their scripted answers
 * from the one global fakeHost and append what they were given to its lists. freshEngine puts that
 * global back to its defaults before it sets up ports and tables, so a test scripts its answers
 * after that call. A buffer comes from calloc and doubles as its own handle, which is why sendPack
 * can free the handle and the TestContext destructor the buffer.
 */
#include "fake_host.h"

#include <cstdlib>
#include <cstring>

#include "table/store.h"
#include "table/test_hooks.h"

FakeHost fakeHost;

extern "C" {

int allocPack(void **handle, unsigned char **buf, int size, void *) {
    fakeHost.allocCalls++;
    // The call was counted just above, so failAllocAfter = 2 lets two calls through and fails the
    // third, leaving *buf and *handle as they were.
    if (fakeHost.failAllocAfter >= 0 && fakeHost.allocCalls > fakeHost.failAllocAfter) return 1;
    unsigned char *b = (unsigned char *)calloc(1, (size_t)size);
    *buf = b;
    *handle = b;
    return 0;
}

int sendPack(void *handle, unsigned char *start, int len, int port) {
    fakeHost.sent.push_back({port, std::vector<unsigned char>(start, start + len)});
    if (!fakeHost.takeBuffers) return 0;
    // The frame was copied into sent first, as its bytes may lie in the buffer released here.
    free(handle);
    return 1;
}

int getState(int) { return fakeHost.stateAnswer; }

int setState(int port, int state) {
    fakeHost.stateCalls.push_back({port, state});
    return 0;
}

int setMtu(int port, int mtu) {
    fakeHost.mtuCalls.push_back({port, mtu});
    return 0;
}

static void appendText(int port, char *buf, char *prefix, int *len) {
    for (int i = 0; i < fakeHost.statsRepeat; i++) {
        std::string line = std::string(prefix) + fakeHost.statsText;
        // Deliberately careless, like a host that does not know the buffer's
        // end: it writes as far as the buffer goes.
        int room = VEXEL_STATS_SIZE - *len - 1;
        if (room <= 0) return;
        int n = (int)line.size() < room ? (int)line.size() : room;
        memcpy(buf + *len, line.data(), (size_t)n);
        *len += n;
        buf[*len] = 0;
    }
    (void)port;
}

void getStats(int port, char *buf, char *prefix, int *len) {
    fakeHost.statsCalls.push_back(port);
    appendText(port, buf, prefix, len);
}

void getXcvrs(int port, char *buf, char *prefix, int *len) {
    fakeHost.xcvrsCalls.push_back(port);
    appendText(port, buf, prefix, len);
}
}

TestContext::TestContext() { initContext(&ctx); }

TestContext::~TestContext() {
    for (int i = 0; i < 4; i++) free(ctx.spare[i]);
    free(ctx.data);
    free(ctx.hdr);
}

void freshEngine(int ports) {
    fakeHost.reset();
    vexel::reclaimDrainForTests();
    dataPorts = ports;
    cpuPort = 0;
    char name[32];
    for (int p = 0; p < ports; p++) {
        snprintf(name, sizeof(name), "port%d", p);
        initIface(p, name);
    }
    initTables();
}
