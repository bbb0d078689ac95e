// The host of the stress test: thread-safe, heap buffers, a sendPack that
// checks each frame lies inside its buffer and counts it.
#include "stress_host.h"

#include <cstdio>
#include <cstdlib>

namespace {

struct Buffer {
    unsigned char *mem;
    int size;
};

[[noreturn]] void hostFault(const char *what, int len, int port) {
    fprintf(stderr, "stress host: %s (len %d, port %d)\n", what, len, port);
    abort();
}

} // namespace

std::atomic<long> stressSent{0};

static void releaseBuffer(void *handle) {
    Buffer *b = (Buffer *)handle;
    if (b == nullptr) return;
    free(b->mem);
    free(b);
}

void releaseContext(packet_context *ctx) {
    for (int i = 0; i < 4; i++)
        releaseBuffer(ctx->spareHandle[i]);
    releaseBuffer(ctx->dataHandle);
    releaseBuffer(ctx->hdrHandle);
    *ctx = packet_context{};
}

extern "C" {

int allocPack(void **handle, unsigned char **buf, int size, void *) {
    if (size <= 0) hostFault("allocPack of a non-positive size", size, -1);
    Buffer *b = (Buffer *)malloc(sizeof(Buffer));
    unsigned char *mem = (unsigned char *)calloc(1, (size_t)size);
    if (b == nullptr || mem == nullptr) return 1;
    b->mem = mem;
    b->size = size;
    *handle = b;
    *buf = mem;
    return 0;
}

int sendPack(void *handle, unsigned char *start, int len, int port) {
    Buffer *b = (Buffer *)handle;
    if (b == nullptr) hostFault("sendPack without a buffer", len, port);
    if (port < 0 || port >= dataPorts)
        hostFault("sendPack to a port that does not exist", len, port);
    if (len < 0 || start < b->mem || start > b->mem + b->size || len > b->mem + b->size - start)
        hostFault("sendPack of a frame outside its buffer", len, port);
    stressSent.fetch_add(1, std::memory_order_relaxed);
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

static void answer(char *buf, char *prefix, int *len) {
    int room = VEXEL_STATS_SIZE - *len;
    if (*len < 0 || room <= 0) return;
    int n = snprintf(buf + *len, (size_t)room, "%sstress 1\r\n", prefix);
    if (n > 0) *len += n < room ? n : room - 1;
}

void getStats(int, char *buf, char *prefix, int *len) {
    answer(buf, prefix, len);
}
void getXcvrs(int, char *buf, char *prefix, int *len) {
    answer(buf, prefix, len);
}
}
