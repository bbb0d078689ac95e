#include "commands/words.h"

#include "vexel.h"

#include <arpa/inet.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vexel {

// The common forms of numbers, addresses and MACs are read by hand; any
// other text goes to the system library, so every result is the library's.

int32_t readNumText(const char *word) {
    // Up to nine digits, optionally negative, and nothing else; the empty
    // word is 0 as well.
    const char *p = word;
    if (*p == 0) return 0;
    bool negative = *p == '-';
    p += negative;
    uint32_t v = (uint32_t)(unsigned char)p[0] - '0';
    if (v > 9) goto library;
    for (int i = 1; i < 10; i++) {
        uint32_t d = (uint32_t)(unsigned char)p[i] - '0';
        if (d > 9) {
            if (p[i] != 0) break;
            return negative ? -(int32_t)v : (int32_t)v;
        }
        if (i == 9) break; // a tenth digit: the library's overflow rules
        v = v * 10 + d;
    }
library:
    return (int32_t)(uint32_t)strtol(word, nullptr, 10);
}

uint32_t readAddr4(const char *word) {
    // Four decimal parts of 0..255 without leading zeros, and nothing else.
    // A byte is read only after a digit before it, so never past the word.
    const unsigned char *p = (const unsigned char *)word;
    uint32_t out = 0;
    for (int part = 0; part < 4; part++) {
        uint32_t v = (uint32_t)p[0] - '0';
        if (v > 9) goto library;
        uint32_t d = (uint32_t)p[1] - '0';
        if (d > 9) {
            p += 1;
        } else {
            if (v == 0) goto library; // a leading zero
            v = v * 10 + d;
            d = (uint32_t)p[2] - '0';
            if (d > 9) {
                p += 2;
            } else {
                v = v * 10 + d;
                if (v > 255 || (uint32_t)p[3] - '0' <= 9) goto library;
                p += 3;
            }
        }
        out = out << 8 | v;
        if (part < 3) {
            if (*p != '.') goto library;
            p++;
        }
    }
    if (*p == 0) return out;
library:
    in_addr a;
    if (inet_pton(AF_INET, word, &a) != 1) return 0;
    return ntohl(a.s_addr);
}

namespace {
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
} // namespace

void readAddr6(const char *word, uint32_t out[4]) {
    // Groups of one to four hex digits separated by ':', at most one "::",
    // and nothing else (no embedded IPv4 part). A byte is read only after a
    // byte before it that was not the end.
    uint16_t g[8];
    int n = 0, gap = -1;
    const char *p = word;
    if (p[0] == ':') {
        if (p[1] != ':') goto library;
        gap = 0;
        p += 2;
        if (*p == 0) goto expand;
    }
    for (;;) {
        unsigned v = 0;
        int digits = 0;
        for (int h; digits < 5 && (h = hexDigit(*p)) >= 0; digits++, p++) v = v * 16 + (unsigned)h;
        if (digits == 0 || digits > 4 || n == 8) goto library;
        g[n++] = (uint16_t)v;
        if (*p == 0) break;
        if (*p != ':') goto library;
        p++;
        if (*p == ':') {
            if (gap >= 0) goto library;
            gap = n;
            p++;
            if (*p == 0) break;
        }
    }
expand:
    // "::" stands for one zero group at least.
    if (gap < 0 ? n != 8 : n > 7) goto library;
    {
        uint16_t full[8] = {};
        int tail = gap < 0 ? 0 : n - gap;
        for (int i = 0; i < n - tail; i++) full[i] = g[i];
        for (int i = 0; i < tail; i++) full[8 - tail + i] = g[n - tail + i];
        for (int i = 0; i < 4; i++) out[i] = (uint32_t)full[2 * i] << 16 | full[2 * i + 1];
    }
    return;
library:
    unsigned char b[16];
    if (inet_pton(AF_INET6, word, b) != 1) {
        memset(out, 0, 16);
        return;
    }
    for (int i = 0; i < 4; i++)
        out[i] = (uint32_t)b[4 * i] << 24 | (uint32_t)b[4 * i + 1] << 16 |
                 (uint32_t)b[4 * i + 2] << 8 | b[4 * i + 3];
}

void readMac(const char *word, unsigned char mac[6]) {
    // Six groups of one or two hex digits separated by ':', and nothing else.
    unsigned char bytes[6];
    const char *p = word;
    for (int i = 0; i < 6; i++) {
        int hi = hexDigit(p[0]);
        if (hi < 0) goto library;
        {
            int lo = hexDigit(p[1]);
            if (lo >= 0) {
                bytes[i] = (unsigned char)(hi * 16 + lo);
                p += 2;
            } else {
                bytes[i] = (unsigned char)hi;
                p += 1;
            }
        }
        if (i < 5) {
            if (*p != ':') goto library;
            p++;
        }
    }
    if (*p == 0) {
        memcpy(mac, bytes, 6);
        return;
    }
library:
    sscanf(word, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &mac[0], &mac[1], &mac[2], &mac[3], &mac[4],
           &mac[5]);
}

int readHex(const char *word, unsigned char *out, int room) {
    int n = 0;
    for (const char *p = word; *p != 0 && n < room; n++) {
        // Same result as reading the pair with "%hhx": leading digits until
        // the first non-digit; a pair starting with a non-digit gives 0.
        int hi = hexDigit(p[0]);
        unsigned v = 0;
        if (hi >= 0) {
            v = (unsigned)hi;
            if (p[1] != 0) {
                int lo = hexDigit(p[1]);
                if (lo >= 0) v = v * 16 + (unsigned)lo;
            }
        }
        out[n] = (unsigned char)v;
        if (p[1] == 0) {
            n++;
            break;
        }
        p += 2;
    }
    return n;
}

int64_t readRateWords(const char *bytes, const char *ms) {
    double q = strtod(bytes, nullptr) * 100.0 / strtod(ms, nullptr);
    float f = (float)q;
    // Outside this range (or not a number) the conversion to a 64-bit integer
    // is undefined; such a meter drops everything charged to it.
    if (!(f > -9.2233720368547758e18f && f < 9.2233720368547758e18f)) return INT64_MIN;
    return (int64_t)f;
}

} // namespace vexel

// The exported text conversions.
extern "C" {

VEXEL_EXPORT void str2mac(unsigned char *mac, char *text) {
    vexel::readMac(text, mac);
}

VEXEL_EXPORT int mac2str(unsigned char *mac, char *out) {
    return snprintf(out, 128, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                    mac[4], mac[5]);
}

VEXEL_EXPORT int str2key(char *text, unsigned char *key, int room) {
    return vexel::readHex(text, key, room);
}
}
