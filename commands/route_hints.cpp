// Lookahead hints for a batch of route lines. A full table arrives as a
// stream of "route4"/"route6" lines, and each insertion or removal waits on
// a few cache misses in its VRF's tree, one after the other. A reader that
// has the next lines in hand names each line treeHintDepth lines before it
// runs; the hints fetch, over those lines, what that line's update reads,
// one block further down its path with each line, so that its misses
// overlap the updates before it. Hints only read:
// a line they misjudge costs a wasted fetch, never a different result.
#include <cstring>

#include "commands/family.h"
#include "commands/words.h"
#include "control/line_bytes.h"
#include "table/store.h"
#include "table/tree_hints.h"

namespace vexel {
namespace {

// What a hint needs of one route line: its key, and where its VRF's tree
// was found (valid while the VRF table keeps that leaf, which is never
// changed once published).
struct Pending {
    tree_head *tree = nullptr;
    TableSpot spot{}; // the VRF record and its leaf, when the tree was found
    uint64_t retired = 0; // tableLeavesRetired then
    int32_t vrf = 0;
    int family = 0;
    int32_t key[5] = {};
};

// Lines named so far, the last one at `named`; the command thread's own.
constexpr unsigned ring = 8; // a power of two above treeHintDepth
Pending pending[ring];
unsigned named = 0;

// Where words 0 to 6 of a line start and end, cut as the splitter cuts
// them; a missing word is empty. The line is classed 16 bytes at a time,
// the last block overlapping the one before it.
struct Cuts {
    int from[7] = {}, to[7] = {};
    int w = 0;
    void finish(int i) {
        to[w] = i;
        for (w++; w < 7; w++)
            from[w] = to[w] = i;
    }
    // The separators and terminators of a block at `base`: true once the
    // cuts are done.
    bool block(unsigned sep, unsigned term, int base) {
        if (term != 0) sep &= (term & -term) - 1; // in front of the line's end
        for (; sep != 0; sep &= sep - 1) {
            int at = base + __builtin_ctz(sep);
            to[w] = at;
            if (++w == 7) return true;
            from[w] = at + 1;
        }
        if (term == 0) return false;
        finish(base + __builtin_ctz(term));
        return true;
    }
    Cuts(const unsigned char *line, int len) {
        if (len >= 16) {
            for (int off = 0; off < len; off += 16) {
                size_t at;
                BlockBits k = blockFrom(line, (size_t)off, (size_t)len, at);
                if (block(k.sep, k.term, (int)at)) return;
            }
        } else {
            unsigned sep = 0, term = 0;
            for (int j = 0; j < len; j++) {
                unsigned kind = byteKinds.kind[line[j]];
                sep |= (unsigned)(kind == separator) << j;
                term |= (unsigned)(kind == terminator) << j;
            }
            if (block(sep, term, 0)) return;
        }
        finish(len);
    }
};

// Word w as a terminated text; one too long for any address reads empty.
struct Word {
    char text[48];
    Word(const unsigned char *line, const Cuts &c, int w) {
        int n = c.to[w] - c.from[w];
        if (n >= (int)sizeof(text)) n = 0;
        memcpy(text, line + c.from[w], (size_t)n);
        text[n] = 0;
    }
};

template <class F> tree_head *treeOf(Pending &p) {
    p.retired = tableLeavesRetired;
    p.spot = tableLocate(&F::vrfTable(), &p.vrf);
    if (p.spot.record == nullptr) return nullptr;
    return &((vrf2rib_entry *)p.spot.record)->routes;
}

// A decimal word read in place, for a hint only: digits up to the word's
// end, anything else ends it (the command's own reader decides what the
// line means).
inline uint32_t hintNumber(const unsigned char *line, const Cuts &c, int w) {
    uint32_t v = 0;
    for (int i = c.from[w]; i < c.to[w]; i++) {
        uint32_t d = (uint32_t)line[i] - '0';
        if (d > 9) break;
        v = v * 10 + d;
    }
    return v;
}

// The first three bytes of dotted IPv4 text read in place, for a hint only
// (it looks at no more of an address).
inline uint32_t hintAddr4(const unsigned char *line, const Cuts &c, int w) {
    uint32_t a = 0, octet = 0;
    int dots = 0;
    for (int i = c.from[w]; i < c.to[w]; i++) {
        uint32_t d = (uint32_t)line[i] - '0';
        if (d <= 9) {
            octet = octet * 10 + d;
            continue;
        }
        a = a << 8 | (octet & 255);
        octet = 0;
        if (++dots == 3) return a << 8;
    }
    return (a << 8 | (octet & 255)) << 8 * (3 - dots);
}

template <class F> void readPending(Pending &p, const unsigned char *line, int len) {
    Cuts c(line, len);
    int32_t mask = (int32_t)hintNumber(line, c, 3);
    if (mask < 0 || mask > F::hostBits) return;
    p.key[0] = mask;
    if constexpr (F::family == 4) {
        p.key[1] = (int32_t)hintAddr4(line, c, 2);
    } else {
        typename F::route r{};
        readAddr<F>(Word(line, c, 2).text, addrWords(r.addr));
        memcpy(&p.key[1], addrWords(r.addr), F::hostBits / 8);
    }
    p.family = F::family;
    p.vrf = (int32_t)hintNumber(line, c, 6);
    p.tree = treeOf<F>(p);
}

// The line's tree, found again if its VRF record's leaf may have been
// replaced since.
template <class F> inline const tree_head *treeNow(Pending &p) {
    if (p.retired == tableLeavesRetired) return p.tree;
    if (tableStillAt(&F::vrfTable(), p.spot, p.vrf) == nullptr) p.tree = treeOf<F>(p);
    p.retired = tableLeavesRetired;
    return p.tree;
}

inline const tree_head *treeNow(Pending &p) {
    if (p.family == 4) return treeNow<Inet4>(p);
    if (p.family == 6) return treeNow<Inet6>(p);
    return nullptr;
}

} // namespace
} // namespace vexel

extern "C" VEXEL_EXPORT void prefetchCommandLine(const unsigned char *line, int len) {
    using namespace vexel;
    Pending p;
    if (line != nullptr && len >= 7 && memcmp(line, "route", 5) == 0 &&
        (line[5] == '4' || line[5] == '6') && byteKinds.kind[line[6]] == separator) {
        if (line[5] == '4')
            readPending<Inet4>(p, line, len);
        else
            readPending<Inet6>(p, line, len);
    }
    named++;
    pending[named & (ring - 1)] = p;
    const tree_head *trees[treeHintDepth];
    const int32_t *keys[treeHintDepth];
    for (unsigned i = 0; i < (unsigned)treeHintDepth; i++) {
        Pending &q = pending[(named - i) & (ring - 1)];
        trees[i] = treeNow(q);
        keys[i] = q.key;
    }
    treeHints(trees, keys);
}
