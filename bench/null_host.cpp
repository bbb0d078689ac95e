// The port side of a host that owns no ports, for benchmarks that drive the
// engine directly: every port is up and takes any setting, and has no
// counters or transceivers to report. Each benchmark brings its own
// buffers (allocPack, sendPack).
#include "vexel.h"

extern "C" {

int getState(int) {
    return 1;
}

int setState(int, int) {
    return 0;
}

int setMtu(int, int) {
    return 0;
}

void getStats(int, char *, char *, int *) {}

void getXcvrs(int, char *, char *, int *) {}
}
