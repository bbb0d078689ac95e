// Big-endian field access for the packet path.
#pragma once

#include <cstdint>
#include <cstring>

namespace vexel {

inline uint32_t get16(const unsigned char *p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return __builtin_bswap16(v);
}
inline uint32_t get32(const unsigned char *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}
inline void put16(unsigned char *p, uint32_t v) {
    uint16_t w = __builtin_bswap16((uint16_t)v);
    memcpy(p, &w, 2);
}
inline void put32(unsigned char *p, uint32_t v) {
    v = __builtin_bswap32(v);
    memcpy(p, &v, 4);
}

// One label stack entry: the label, the four control bits (the traffic
// class, then the bottom-of-stack bit S) and the TTL.
inline void putLabelEntry(unsigned char *p, uint32_t label, int ctl, int ttl) {
    put32(p, (label & 0xFFFFF) << 12 | (uint32_t)(ctl & 0xF) << 8 | (uint32_t)(ttl & 0xFF));
}

// The same by traffic class and S.
inline void putLabel(unsigned char *p, uint32_t label, int tc, int s, int ttl) {
    putLabelEntry(p, label, (tc & 7) << 1 | (s & 1), ttl);
}

} // namespace vexel
