// The host of the stress test: thread-safe, heap buffers, a sendPack that
// checks each frame lies inside its buffer and counts it.
#include "stress_host.h"

#include "checked_host.h"

const char checkedHostName[] = "stress";

std::atomic<long> stressSent{0};

extern "C" int sendPack(void *handle, unsigned char *start, int len, int port) {
    checkedFrame(handle, start, len, port);
    stressSent.fetch_add(1, std::memory_order_relaxed);
    return 0;
}
