// Lookahead hints for a batch of route lines. A full table arrives as a
// stream of "route4"/"route6" lines, and each insertion or removal waits on
// a few cache misses in its VRF's tree, one after the other. A reader that
// has the next lines in hand names each line three lines before it runs;
// the hints fetch, over those three lines, what that line's update reads
// first, so that its misses overlap the updates before it. Hints only read:
// a line they misjudge costs a wasted fetch, never a different result.
#include <cstring>

#include "commands/family.h"
#include "commands/words.h"
#include "control/line_bytes.h"
#include "table/store.h"

namespace vexel {
namespace {

// What a hint needs of one route line: its key, and where its VRF's tree
// was found (valid while the VRF table keeps that storage block; a record
// shifted within it names another tree, which only wastes the fetch).
struct Pending {
    tree_head *tree = nullptr;
    unsigned char *storage = nullptr; // the VRF table's, when the tree was found
    int32_t vrf = 0;
    int family = 0;
    int32_t key[5] = {};
};

// Lines named so far, the last one at `named`; the command thread's own.
Pending pending[4];
unsigned named = 0;

// Where words 0 to 6 of a line start and end, cut as the splitter cuts
// them; a missing word is empty. Blocks of 16 bytes are classed at once
// while they lie inside the line, the rest byte by byte.
struct Cuts {
    int from[7] = {}, to[7] = {};
    int w = 0;
    // Byte i is a separator or a terminator: true once the cuts are done.
    bool cut(const unsigned char *line, int i) {
        if (byteKinds.kind[line[i]] == terminator) return finish(i);
        to[w] = i;
        if (++w == 7) return true;
        from[w] = i + 1;
        return false;
    }
    bool finish(int i) {
        to[w] = i;
        for (w++; w < 7; w++) from[w] = to[w] = i;
        return true;
    }
    Cuts(const unsigned char *line, int len) {
        int i = 0;
        for (; i + 16 <= len; i += 16) {
            BlockBits k = blockBits(line + i);
            for (unsigned m = k.sep | k.term; m != 0; m &= m - 1)
                if (cut(line, i + __builtin_ctz(m))) return;
        }
        for (; i < len; i++)
            if (byteKinds.kind[line[i]] != inWord && cut(line, i)) return;
        finish(i);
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
    TableView v = tableView(&F::vrfTable());
    int at = tableSearch(v, &p.vrf);
    p.storage = v.records;
    if (at < 0) return nullptr;
    return &((vrf2rib_entry *)(v.records + (size_t)at * (size_t)v.recordSize))->routes;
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

// Dotted IPv4 text read in place, for a hint only.
inline uint32_t hintAddr4(const unsigned char *line, const Cuts &c, int w) {
    uint32_t a = 0, octet = 0;
    for (int i = c.from[w]; i < c.to[w]; i++) {
        uint32_t d = (uint32_t)line[i] - '0';
        if (d <= 9) {
            octet = octet * 10 + d;
        } else {
            a = a << 8 | (octet & 255);
            octet = 0;
        }
    }
    return a << 8 | (octet & 255);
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
        F::readAddr(Word(line, c, 2).text, addrWords(r.addr));
        memcpy(&p.key[1], addrWords(r.addr), F::hostBits / 8);
    }
    p.family = F::family;
    p.vrf = (int32_t)hintNumber(line, c, 6);
    p.tree = treeOf<F>(p);
}

template <class F> void hintIn(Pending &p, int ahead) {
    if (acquireLoad(F::vrfTable().storage) != p.storage) p.tree = treeOf<F>(p);
    if (p.tree != nullptr) treeHint(p.tree, p.key, ahead);
}

void hint(Pending &p, int ahead) {
    if (p.family == 4) hintIn<Inet4>(p, ahead);
    if (p.family == 6) hintIn<Inet6>(p, ahead);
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
    pending[named & 3] = p;
    hint(pending[named & 3], 3);
    hint(pending[(named - 1) & 3], 2);
    hint(pending[(named - 2) & 3], 1);
}
