/*
 * Backs packet buffers with plain heap memory and aborts the process when a caller breaks the
 * rules. The handle from allocPack points to a descriptor holding the block's start and size,
 * which checkedFrame uses to validate a frame and releaseHostBuffer to free both allocations.
 * State and MTU calls return constants.
 */
#include "checked_host.h"

#include <cstdio>
#include <cstdlib>

void hostFault(const char *what, int len, int port) {
    fprintf(stderr, "%s host: %s (len %d, port %d)\n", checkedHostName, what, len, port);
    abort();
}

HostBuffer *checkedFrame(void *handle, unsigned char *start, int len, int port) {
    HostBuffer *b = (HostBuffer *)handle;
    if (b == nullptr) hostFault("sendPack without a buffer", len, port);
    if (port < 0 || port >= dataPorts)
        hostFault("sendPack to a port that does not exist", len, port);
    // Comparing len with the space left after start avoids computing start + len, which could
    // overflow. With size 100 and start at offset 60, len 40 passes and 41 aborts.
    if (len < 0 || start < b->mem || start > b->mem + b->size || len > b->mem + b->size - start)
        hostFault("sendPack of a frame outside its buffer", len, port);
    return b;
}

void releaseHostBuffer(void *handle) {
    HostBuffer *b = (HostBuffer *)handle;
    if (b == nullptr) return;
    free(b->mem);
    free(b);
}

static void answer(char *buf, char *prefix, int *len) {
    int room = VEXEL_STATS_SIZE - *len;
    if (*len < 0 || room <= 0) return;
    int n = snprintf(buf + *len, (size_t)room, "%s%s 1\r\n", prefix, checkedHostName);
    // snprintf returns the untruncated length, so with room 10 and n 25 only the 9 characters
    // stored are counted.
    if (n > 0) *len += n < room ? n : room - 1;
}

extern "C" {

int allocPack(void **handle, unsigned char **buf, int size, void *) {
    if (size <= 0) hostFault("allocPack of a non-positive size", size, -1);
    HostBuffer *b = (HostBuffer *)malloc(sizeof(HostBuffer));
    unsigned char *mem = (unsigned char *)calloc(1, (size_t)size);
    if (b == nullptr || mem == nullptr) {
        // free accepts null, so this covers either allocation failing.
        free(b);
        free(mem);
        return 1;
    }
    b->mem = mem;
    b->size = size;
    *handle = b;
    *buf = mem;
    return 0;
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

void getStats(int, char *buf, char *prefix, int *len) {
    answer(buf, prefix, len);
}
void getXcvrs(int, char *buf, char *prefix, int *len) {
    answer(buf, prefix, len);
}
}
