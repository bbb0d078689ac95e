// One's-complement sums and the TCP MSS clamp.
#include <cstring>

#include "table/store.h"

namespace {

inline unsigned sum16(const unsigned char *p, int len, unsigned sum) {
    int i = 0;
    for (; i + 1 < len; i += 2) {
        uint16_t w;
        memcpy(&w, p + i, 2);
        sum += w;
    }
    if (i < len) sum += p[i];
    return sum;
}

inline unsigned fold2(unsigned s) {
    s = (s >> 16) + (s & 0xFFFF);
    s = (s >> 16) + (s & 0xFFFF);
    return s;
}

} // namespace

extern "C" {

VEXEL_EXPORT int calcIPsum(unsigned char *buf, int pos, int len, int sum) {
    if (len < 0) len = 0;
    return (int)fold2(sum16(buf + pos, len, (unsigned)sum));
}

// Lowers the MSS option of a TCP segment in place and repairs the checksum
// incrementally. Nothing outside the TCP header (data offset * 4 bytes from
// `pos`) is read or written, whatever the option lengths say.
VEXEL_EXPORT void adjustMss(unsigned char *buf, int pos, int mss) {
    unsigned char *tcp = buf + pos;
    int hlen = (tcp[12] >> 4) * 4;
    if (hlen <= 20) return;
    int at = -1;
    for (int i = 20; i < hlen;) {
        int kind = tcp[i];
        if (kind == 0) break;
        if (kind == 1) {
            i++;
            continue;
        }
        if (i + 1 >= hlen) break; // the length byte lies outside the header
        int olen = tcp[i + 1];
        if (olen < 3) olen = 2;
        if (kind == 2 && i + 4 <= hlen) at = i + 2;
        i += olen;
    }
    if (at < 0) return;
    int cur = tcp[at] << 8 | tcp[at + 1];
    if (cur <= mss) return;
    unsigned s1 = fold2(sum16(tcp, hlen, 0));
    tcp[at] = (unsigned char)(mss >> 8);
    tcp[at + 1] = (unsigned char)mss;
    unsigned s2 = fold2(sum16(tcp, hlen, 0));
    uint16_t ck;
    memcpy(&ck, tcp + 16, 2);
    int v = (int)ck + (int)s1 - (int)s2;
    v = (v & 0xFFFF) + (v >> 16);
    ck = (uint16_t)v;
    memcpy(tcp + 16, &ck, 2);
}
}
