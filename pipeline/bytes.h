// Big-endian field access for the packet path.
#pragma once

#include <cstdint>
#include <cstring>

namespace vexel {

// Loads and stores network-order fields at any offset: memcpy avoids alignment and aliasing
// trouble, the byte swap assumes a little-endian host, and put16 keeps only the low 16 bits.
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

} // namespace vexel
