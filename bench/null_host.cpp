// A host that owns no ports, for benchmarks that drive the engine directly:
// buffers come from the heap, sent frames are dropped, every port is up.
#include <cstdlib>

#include "vexel.h"

extern "C" {

int allocPack(void **handle, unsigned char **buf, int size, void *) {
    unsigned char *b = (unsigned char *)malloc((size_t)size);
    if (b == nullptr) return 1;
    *handle = b;
    *buf = b;
    return 0;
}

int sendPack(void *handle, unsigned char *, int, int) {
    free(handle);
    return 1;
}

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
