// Control lines, frames and reporting ticks interleaved, against the rich
// configuration. The input is a sequence of records, each led by a tag byte:
//   tag % 4 == 0: a control line, up to the next LF;
//   tag % 4 == 1: a frame: port byte, 2-byte big-endian length, the bytes;
//   tag % 4 == 2: one reporting tick;
//   tag % 4 == 3: a frame as above, with the host taking the buffers.
#include <cstdint>
#include <cstring>

#include "fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool loaded = [] {
        fuzzhost::startEngine();
        fuzzhost::loadRichConfig();
        return true;
    }();
    (void)loaded;
    size_t at = 0;
    while (at < size) {
        uint8_t tag = data[at++];
        switch (tag % 4) {
        case 0: {
            const uint8_t *end = (const uint8_t *)memchr(data + at, '\n', size - at);
            size_t n = end != nullptr ? (size_t)(end - (data + at)) : size - at;
            fuzzhost::runLine((const char *)data + at, n);
            at += n + (end != nullptr ? 1 : 0);
            break;
        }
        case 1:
        case 3: {
            if (size - at < 3) return 0;
            int port = data[at] % fuzzhost::kPorts;
            size_t n = (size_t)data[at + 1] << 8 | data[at + 2];
            at += 3;
            if (n > size - at) n = size - at;
            fuzzhost::setTakeBuffers(tag % 4 == 3);
            fuzzhost::receiveFrame(data + at, n, port);
            at += n;
            break;
        }
        default:
            fuzzhost::reportTick();
            break;
        }
    }
    return 0;
}
