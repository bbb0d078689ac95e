// The stateless 8-bit frame hash a host can use to spread frames over
// receive queues before the pipeline runs. Reads at most the first 66 bytes.
#include "base/bytes.h"
#include "base/protocols.h"
#include "table/store.h"

extern "C" VEXEL_EXPORT int hashDataPacket(unsigned char *frame) {
    using namespace vexel;
    uint32_t h = get32(frame) ^ get32(frame + 4) ^ get32(frame + 8);
    int type = get16(frame + 12);
    const unsigned char *pay = frame + 14;
    if (type == ethVlan) {
        h ^= get16(frame + 14) & 0xFFF;
        type = get16(frame + 16);
        pay = frame + 18;
    }
    if (type == ethSgt) {
        type = get16(pay + 6);
        pay += 8;
    }
    switch (type) {
    case ethIp4:
        h ^= get32(pay + 12) ^ get32(pay + 16);
        break;
    case ethIp6:
        for (int i = 8; i < 40; i += 4)
            h ^= get32(pay + i);
        break;
    case ethMpls:
        h ^= get32(pay) >> 12;
        break;
    case ethPppoe:
        h ^= get16(pay + 2);
        break;
    default:
        break;
    }
    uint32_t x = (h & 0xFFFF) ^ (h >> 16);
    return (int)((x & 0xFF) ^ (x >> 8));
}
