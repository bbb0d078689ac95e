// Frames into processDataPacket against the rich configuration. The first
// byte picks the receiving port (low four bits) and whether the host takes
// the buffers it is handed (bit 4); the rest is the frame.
// A reporting tick runs before every frame.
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
    if (size < 1) return 0;
    // The reporting thread's tick before every frame: policers are full and
    // the punt budget is back at 10, as they are most of the time.
    fuzzhost::reportTick();
    fuzzhost::setTakeBuffers((data[0] & 0x10) != 0);
    fuzzhost::receiveFrame(data + 1, size - 1, data[0] % fuzzhost::kPorts);
    return 0;
}
