// The word readers every command uses. A word that does not parse stores
// zeros (or leaves the bytes it did not reach zero); a missing word is an
// empty text and reads the same way.
#pragma once

#include <cstdint>

namespace vexel {

// Base-10 number with optional sign, stopping at the first non-digit; the
// low 32 bits of the result, as a signed value. Empty or non-numeric: 0.
int32_t readNumText(const char *word);
// The same; the empty word and one or two digits (most numbers on a line)
// are read in place.
inline int32_t readNum(const char *word) {
    const unsigned char *p = (const unsigned char *)word;
    uint32_t v = (uint32_t)p[0] - '0';
    if (v <= 9) {
        uint32_t d = (uint32_t)p[1] - '0';
        if (d > 9) {
            if (p[1] == 0) return (int32_t)v;
        } else if (p[2] == 0) {
            return (int32_t)(v * 10 + d);
        }
    } else if (p[0] == 0) {
        return 0;
    }
    return readNumText(word);
}

// Dotted IPv4 text as a host-order word; 0 when it does not parse.
uint32_t readAddr4(const char *word);

// IPv6 text as four host-order words, most significant first; all zero when
// it does not parse.
void readAddr6(const char *word, uint32_t out[4]);

// "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx" into six bytes; bytes that are not matched
// keep their previous value (zero in a fresh record).
void readMac(const char *word, unsigned char mac[6]);

// Two hex digits per byte from the start of the word, a final single digit
// as one byte, at most `room` bytes written. Returns the bytes written. A
// pair that is not hex leaves its byte 0 (a digit followed by a non-digit
// gives the value of that digit).
int readHex(const char *word, unsigned char *out, int room);

// Bytes per 100 ms tick from a byte word and a millisecond word:
// bytes * 100 / ms in double precision, rounded to single precision, then
// truncated toward zero. A quotient that is not finite or does not fit
// yields the most negative 64-bit value.
int64_t readRateWords(const char *bytes, const char *ms);

} // namespace vexel
