// What the splitter makes of a line's bytes: ' ', '/' and '_' end a word,
// NUL, LF and CR end the line. One place for the command reader and for
// whatever else reads lines the way it cuts them.
#pragma once

#include <cstddef>
#include <emmintrin.h>

namespace vexel {

enum : unsigned char { inWord, separator, terminator };
struct ByteKinds {
    unsigned char kind[256] = {};
    constexpr ByteKinds() {
        kind[(unsigned char)' '] = kind[(unsigned char)'/'] = kind[(unsigned char)'_'] = separator;
        kind[0] = kind[(unsigned char)'\n'] = kind[(unsigned char)'\r'] = terminator;
    }
};
inline constexpr ByteKinds byteKinds;

// The separators and terminators among the 16 bytes at p, one bit a byte.
struct BlockBits {
    unsigned sep, term;
};
inline BlockBits blockBits(const void *p) {
    BlockBits k;
    __m128i b = _mm_loadu_si128((const __m128i *)p);
    __m128i s = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8(' ')),
                                          _mm_cmpeq_epi8(b, _mm_set1_epi8('/'))),
                             _mm_cmpeq_epi8(b, _mm_set1_epi8('_')));
    __m128i t = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, _mm_setzero_si128()),
                                          _mm_cmpeq_epi8(b, _mm_set1_epi8('\n'))),
                             _mm_cmpeq_epi8(b, _mm_set1_epi8('\r')));
    k.sep = (unsigned)_mm_movemask_epi8(s);
    k.term = (unsigned)_mm_movemask_epi8(t);
    return k;
}

// The separators and terminators of the 16 bytes from `off` of a text of
// `len` bytes (len >= 16, off < len). Where fewer than 16 are left, the
// block is the one that ends at `len`, with the bytes in front of `off`
// masked off. `at` is where the block starts.
inline BlockBits blockFrom(const void *text, size_t off, size_t len, size_t &at) {
    at = off + 16 <= len ? off : len - 16;
    BlockBits k = blockBits((const unsigned char *)text + at);
    unsigned skip = (unsigned)(off - at);
    k.sep = k.sep >> skip << skip;
    k.term = k.term >> skip << skip;
    return k;
}

} // namespace vexel
