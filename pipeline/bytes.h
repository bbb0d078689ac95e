// Big-endian field access for the packet path.
#pragma once

#include <cstdint>
#include <cstring>

namespace vexel {

inline uint32_t get16(const unsigned char *p) { return (uint32_t)p[0] << 8 | p[1]; }
inline uint32_t get32(const unsigned char *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}
inline void put16(unsigned char *p, uint32_t v) {
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}
inline void put32(unsigned char *p, uint32_t v) {
    v = __builtin_bswap32(v);
    memcpy(p, &v, 4);
}

} // namespace vexel
