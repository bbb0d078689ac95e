// The text forms of addresses and MAC addresses, for the reports and the
// console.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>

#include "vexel.h"

namespace vexel {

// Address texts: host-order words back to network order, then the usual
// text form (dotted decimal, compressed IPv6).
struct AddrText {
    char text[INET6_ADDRSTRLEN];
};
inline const char *addrText(const uint32_t &a, AddrText &out) {
    uint32_t n = htonl(a);
    if (inet_ntop(AF_INET, &n, out.text, sizeof(out.text)) == nullptr) out.text[0] = 0;
    return out.text;
}
inline const char *addrText(const uint32_t (&a)[4], AddrText &out) {
    uint32_t n[4] = {htonl(a[0]), htonl(a[1]), htonl(a[2]), htonl(a[3])};
    if (inet_ntop(AF_INET6, n, out.text, sizeof(out.text)) == nullptr) out.text[0] = 0;
    return out.text;
}

// MAC texts: six bytes, or a bridge entry's two key words (the low 16 bits
// of `machi`, then the four bytes of `mac`, most significant first).
struct MacText {
    char text[18];
};
inline const char *macText(const unsigned char *m, MacText &out) {
    snprintf(out.text, sizeof(out.text), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3],
             m[4], m[5]);
    return out.text;
}
inline const char *bridgeMacText(const bridge_entry &b, MacText &out) {
    unsigned char m[6] = {(unsigned char)(b.machi >> 8), (unsigned char)b.machi,
                          (unsigned char)(b.mac >> 24),  (unsigned char)(b.mac >> 16),
                          (unsigned char)(b.mac >> 8),   (unsigned char)b.mac};
    return macText(m, out);
}

} // namespace vexel
