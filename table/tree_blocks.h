// The route tree's lookup blocks, as readers see them.
//
// A tree is a trie of blocks of 8 address bits each. The block at depth d on
// some path holds the prefixes whose lengths are d + 1 .. d + 8 on that path
// and leads to the blocks at depth d + 8 below it. For readers a block is
// 256 slots, one per value of the address byte at depth d; each slot has a
// leaf, the record of the longest of the block's prefixes covering it (or
// none), and may have a block below. Leaves come in runs of equal slots, so
// a block keeps one leaf per run: a bitmap marks the slots where a run
// starts, another the slots with a block below, and a slot's leaf and block
// are found by counting the bits below it. A block's shape never changes
// once readers can see it: an update that adds or removes a prefix or a
// block below builds a new block and publishes it in the place of the old
// one, which is released after its grace period. Only single references
// change in place, each replaced whole: those of the blocks below, and
// those of a prefix's record when a new record replaces it.
//
// Where a path's blocks from depth 24 on would hold nothing but the one
// block below, a chain takes their place (see Chain).
//
// References take four bytes: a block is named by its 32-byte unit in the
// one arena all blocks come from, a record by its 16-byte unit in the pool of
// its size (tree_alloc.h); 0 names none. A dense block's reference also
// carries `denseTag`, so that a lookup fetches the lines its step reads
// after the bitmaps together with them, instead of waiting for the bitmaps
// first.
//
// The tree's root is the `tree_node` embedded in its head: `value` the
// zero-length prefix, `cache` the block at depth 0, `one` the flat table of
// a large tree, `best` the base of the tree's record pool, `zero` the
// writer's own state.
//
// A large tree also has a flat table of 65 536 entries indexed by the first
// 16 address bits: the longest prefix of 1 to 16 bits covering them and the
// block at depth 16 below, so that a lookup starts at the third byte. A
// larger tree has, in the flat table's head, a direct table of 2^24 entries
// indexed by the first 24 bits: the longest prefix of at most 24 bits
// covering them, or the block at depth 24 below, so that almost every IPv4
// lookup is one read and an IPv6 lookup starts at the fourth byte. Only the
// entries of address space that holds routes are ever written, so that an
// IPv6 tree's table (its routes under 2000::/3) takes an eighth of it at
// most.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/bytes.h"
#include "table/prefetch_line.h"
#include "table/store.h"
#include "vexel.h"

namespace vexel::rib {

using Ref = uint32_t;    // a block: its unit in the block arena
using RecRef = uint32_t; // a record: its unit in its pool

constexpr size_t blockUnit = 32;
constexpr int recordShift = 4;

// The block arena's first byte; set before the first block is published.
extern unsigned char *blockBase;

// Updates of any route tree so far, counted by the command thread once each
// update is published (tree.cpp): while the count stands, every lookup
// finds what it found before.
extern uint64_t routeChanges;

// Set bits of bits[0 .. w - 1] and of bits[w] up to (below) `mask`. No
// branches: w comes from an address, and a branch on it would be guessed
// wrong in every other lookup step.
inline unsigned countTo(const uint64_t *bits, unsigned w, uint64_t mask) {
    unsigned n = (unsigned)__builtin_popcountll(bits[w] & mask);
    n += (unsigned)__builtin_popcountll(bits[0] & -(uint64_t)(w > 0));
    n += (unsigned)__builtin_popcountll(bits[1] & -(uint64_t)(w > 1));
    n += (unsigned)__builtin_popcountll(bits[2] & -(uint64_t)(w > 2));
    return n;
}

// A block comes in one of three layouts, told apart by its first two bytes.
//
// A dense block (first bit 1: slot 0 always starts a run) begins with two
// bitmaps that fill its first cache line: `runs`, the slots where a run of
// leaves starts, and `kids`, the slots with a block below. Then come a
// DenseIndex, Ref kid[kids] and RecRef leaf[runs], the references below
// first: a walk goes on by them, and with the bitmaps a lookup fetches the
// two lines after them, which hold the index and the first 29 (most dense
// blocks have fewer than 16 blocks below). The index spares a step
// counting the bits of every word before slot b's: for each bitmap word it
// has the place of the leaf of the last run that starts before the word,
// and of the word's first block below. Then, for the writer and walks, a
// Tail, RecRef own[nOwn], the records of the block's own prefixes, and
// uint16_t ownKey[nOwn], their places in the block (length below the
// block's depth << 8 | bits), both in ascending place order.
//
// A compact block (first byte 0) is one cache line, or half of one: most
// blocks of IPv6 tables and of small tables have a few runs and a few blocks
// below, and a lookup step then reads one line instead of two. Its bytes
// (32 or 64, whichever holds them): 0, nRuns,
// nKids, nOwn, depth, the slots where runs 1 .. nRuns - 1 start, the slots
// with a block below, in ascending order; then, from the next multiple of
// four, leaf[nRuns], kid[nKids], own[nOwn] and ownKey[nOwn] as above.
//
// A bare block (first two bytes 0: a compact block has one run at least)
// keeps only the leaves of its slots with a block below. A tree with a
// direct table holds all its slots' leaves there, so its blocks at depth
// 16 that would take more than a line are bare: half the size of a dense
// block, for the 65 536 blocks of a full IPv4 table. The few lookups that
// step through one are those that go on below it: they find the leaf
// beside the block below. Its bytes: 0, 0, depth, 0, uint16_t nOwn,
// uint16_t nKids, the bitmap of the slots with a block below (bytes 8 to
// 39), then kid[nKids], RecRef kidLeaf[nKids] (those slots' leaves),
// own[nOwn] and ownKey[nOwn] as above.
struct Block {
    uint64_t runs[4]; // dense: slots where a run of leaves starts
    uint64_t kids[4]; // dense: slots with a block below
    struct Tail {
        uint16_t nRuns, nKids, nOwn;
        uint8_t depth; // of its first bit
        uint8_t spare;
    };
    // Places counted in words from the index's start: the leaf of slot b
    // is at leafAt[b / 64] + the run starts of its word up to b, its block
    // below at kidAt[b / 64] + the blocks below of its word before b.
    struct DenseIndex {
        uint16_t leafAt[4];
        uint8_t kidAt[4];
    };
    static constexpr int indexWords = sizeof(DenseIndex) / sizeof(uint32_t);
    static constexpr int compactHead = 5;
    static constexpr int bareHead = 40;

    // Compact or bare: not dense.
    bool compact() const { return (runs[0] & 1) == 0; }
    bool bare() const { return (runs[0] & 0xffff) == 0; }
    const uint8_t *raw() const { return (const uint8_t *)this; }
    uint8_t *raw() { return (uint8_t *)this; }
    const uint16_t *bareCounts() const { return (const uint16_t *)this + 2; } // nOwn, nKids
    const uint64_t *bareKids() const { return (const uint64_t *)this + 1; }
    static int popcount4(const uint64_t *m) {
        return __builtin_popcountll(m[0]) + __builtin_popcountll(m[1]) +
               __builtin_popcountll(m[2]) + __builtin_popcountll(m[3]);
    }
    // A bare block has none.
    int nRuns() const {
        if (compact()) return raw()[1];
        return popcount4(runs);
    }
    int nKids() const {
        if (bare()) return bareCounts()[1];
        if (compact()) return raw()[2];
        return popcount4(kids);
    }
    // Compact: the run starts after slot 0 and the slots with blocks below.
    const uint8_t *runStarts() const { return raw() + compactHead; }
    const uint8_t *kidSlots() const { return runStarts() + raw()[1] - 1; }
    static size_t compactArrays(int runs, int kids) {
        return ((size_t)compactHead + (size_t)(runs - 1 + kids) + 3) & ~(size_t)3;
    }
    // Not of a bare block.
    RecRef *leaves() {
        if (compact()) return (RecRef *)(raw() + compactArrays(raw()[1], raw()[2]));
        return (RecRef *)(this + 1) + indexWords + popcount4(kids);
    }
    Ref *kidArray() {
        if (bare()) return (Ref *)(raw() + bareHead);
        if (compact()) return (Ref *)(leaves() + raw()[1]);
        return (Ref *)(this + 1) + indexWords;
    }
    DenseIndex &denseIndex() { return *(DenseIndex *)(this + 1); }
    const DenseIndex &denseIndex() const { return *(const DenseIndex *)(this + 1); }
    Tail &denseTail() { return *(Tail *)(leaves() + popcount4(runs)); }
    int nOwn() {
        if (bare()) return bareCounts()[0];
        return compact() ? raw()[3] : denseTail().nOwn;
    }
    int depth() {
        if (bare()) return raw()[2];
        return compact() ? raw()[4] & 0x7f : denseTail().depth;
    }
    // A compact block that is a chain's (its depth byte's top bit).
    bool chained() const { return compact() && !bare() && (raw()[4] & 0x80) != 0; }
    RecRef *own() {
        if (bare()) return (RecRef *)(kidArray() + 2 * bareCounts()[1]);
        if (compact()) return (RecRef *)(kidArray() + raw()[2]);
        return (RecRef *)(&denseTail() + 1);
    }
    uint16_t *ownKey() { return (uint16_t *)(own() + nOwn()); }

    static size_t denseBytes(int runs, int kids, int own) {
        return 64 + sizeof(DenseIndex) + sizeof(uint32_t) * (size_t)(runs + kids + own) +
               sizeof(Tail) + sizeof(uint16_t) * (size_t)own;
    }
    // Bare: the leaves of the slots with a block below, in slot order.
    RecRef *kidLeaves() { return (RecRef *)(kidArray() + bareCounts()[1]); }
    static size_t bareBytes(int kids, int own) {
        return bareHead + sizeof(uint32_t) * (size_t)(2 * kids + own) +
               sizeof(uint16_t) * (size_t)own;
    }
    static size_t compactBytes(int runs, int kids, int own) {
        return compactArrays(runs, kids) + sizeof(uint32_t) * (size_t)(runs + kids + own) +
               sizeof(uint16_t) * (size_t)own;
    }
    // 32 or 64 for a compact block, a multiple of 64 for a dense one: every
    // block of 64 bytes or more starts a cache line.
    static size_t compactSize(int runs, int kids, int own) {
        return compactBytes(runs, kids, own) <= 32 ? 32 : 64;
    }
    size_t bytes() {
        if (bare()) return bareBytes(bareCounts()[1], bareCounts()[0]);
        if (compact()) return compactSize(raw()[1], raw()[2], raw()[3]);
        return denseBytes(nRuns(), nKids(), denseTail().nOwn);
    }

    // The reference to the block below slot b, null where there is none.
    Ref *kidRef(unsigned b) {
        if (!compact() || bare()) {
            const uint64_t *m = bare() ? bareKids() : kids;
            if ((m[b >> 6] >> (b & 63) & 1) == 0) return nullptr;
            return kidArray() + countTo(m, b >> 6, ((uint64_t)1 << (b & 63)) - 1);
        }
        const uint8_t *k = kidSlots();
        for (int i = 0, n = raw()[2]; i < n; i++)
            if (k[i] == b) return kidArray() + i;
        return nullptr;
    }
    // fn(start slot, index) for each run (a bare block has none), fn(slot,
    // index) for each block below, in slot order.
    template <class Fn> void eachRun(Fn fn) const {
        if (bare()) return;
        if (compact()) {
            fn(0u, 0);
            for (int i = 1, n = raw()[1]; i < n; i++)
                fn((unsigned)runStarts()[i - 1], i);
            return;
        }
        int i = 0;
        for (unsigned w = 0; w < 4; w++)
            for (uint64_t m = runs[w]; m != 0; m &= m - 1)
                fn(w * 64 + (unsigned)__builtin_ctzll(m), i++);
    }
    template <class Fn> void eachKid(Fn fn) const {
        if (compact() && !bare()) {
            for (int i = 0, n = raw()[2]; i < n; i++)
                fn((unsigned)kidSlots()[i], i);
            return;
        }
        const uint64_t *bits = bare() ? bareKids() : kids;
        int i = 0;
        for (unsigned w = 0; w < 4; w++)
            for (uint64_t m = bits[w]; m != 0; m &= m - 1)
                fn(w * 64 + (unsigned)__builtin_ctzll(m), i++);
    }
};
static_assert(sizeof(Block) == 64);

// A chain stands for the levels of a path where each block would hold
// nothing but one block below, and for the block after them: in a table of
// random IPv6 routes most /24s hold a single route, whose path below the
// direct table would be two such blocks and then the route's own, three
// lines one after the other; a chain is one line. Its first 32 bytes are a
// Chain, which holds the address bytes of the levels it skips; its block,
// a compact one of 32 bytes (`chained`), follows in the same line. A chain
// is only ever in the place of a block at depth 24 or deeper, where no
// block is bare, so that its first two bytes 0 tell it from the others
// there. A lookup whose address bytes are not the chain's ends at it: the
// levels skipped hold no prefixes.
struct Chain {
    uint8_t zero[2]; // 0, 0
    uint8_t mark;    // chainMark
    uint8_t len;     // levels skipped
    uint8_t word;    // the skipped bytes lie in address words word, word + 1
    uint8_t depth;   // of the first level skipped
    uint8_t spare[2];
    uint64_t mask, want; // of those two words as one, most significant first
    uint8_t bytes[8];    // the skipped address bytes, for the writer

    Block *block() { return (Block *)((unsigned char *)this + sizeof(Chain)); }
    const Block *block() const {
        return (const Block *)((const unsigned char *)this + sizeof(Chain));
    }
    bool matches(uint32_t hi, uint32_t lo) const {
        return (((uint64_t)hi << 32 | lo) & mask) == want;
    }
};
static_assert(sizeof(Chain) == 32);
constexpr uint8_t chainMark = 0xff;
constexpr int chainBytes = 64;

inline bool isChain(const Block *b) {
    return b->raw()[0] == 0 && b->raw()[1] == 0 && b->raw()[2] == chainMark;
}
// Where the writer and the walks go on from a block's reference: a chain's
// own block, or the block itself.
inline Block *entered(Block *b) {
    return isChain(b) ? ((Chain *)b)->block() : b;
}
inline Chain *chainOf(Block *chained) {
    return (Chain *)((unsigned char *)chained - sizeof(Chain));
}
// The first address word of the two a chain of `len` levels from `depth`
// compares, or -1 when its bytes lie in more than two: the word before the
// one of the last byte, so that a lookup that reaches the chain's block
// reads only words it has.
inline int chainWord(int depth, int len) {
    int last = (depth + 8 * len - 1) >> 5;
    int w = last > 0 ? last - 1 : 0;
    return depth >= 32 * w ? w : -1;
}

// Above every unit of the arena (16 GiB of 32-byte units), so that a
// tagged reference still fits the direct table's 31 bits.
constexpr Ref denseTag = (Ref)1 << 29;
inline Block *blockAt(unsigned char *base, Ref r) {
    return (Block *)(base + (size_t)(r & (denseTag - 1)) * blockUnit);
}
inline Block *blockAt(Ref r) {
    return blockAt(blockBase, r);
}
// A block's layout never changes once made, so its reference is the same
// wherever it is reckoned.
inline Ref refOf(const Block *b) {
    Ref unit = (Ref)(((const unsigned char *)b - blockBase) / blockUnit);
    if (b->chained()) return unit - 1; // its chain's
    return b->compact() ? unit : unit | denseTag;
}

// A flat table entry: the longest prefix of 1 to 16 bits covering the
// entry's addresses (low half) and the block at depth 16 below (high half),
// one word, so that a reader sees both of one moment.
using FlatEntry = uint64_t;
constexpr int flatEntries = 1 << 16;
inline FlatEntry flatEntry(RecRef best, Ref kid) {
    return (uint64_t)kid << 32 | best;
}

// In front of the flat table's entries, on a line of its own.
struct alignas(64) FlatHead {
    // Entries: 0 none, record unit << 1, or the block at depth 24 below
    // << 1 | 1 (a block's reference fits in 31 bits: the arena is 16 GiB).
    uint32_t *direct;
};
constexpr int directEntries = 1 << 24;
inline uint32_t directBlock(Ref kid) {
    return kid << 1 | 1;
}

inline Block *topOf(tree_head *tree) {
    return (Block *)acquireLoad(tree->root.cache);
}
inline FlatEntry *flatOf(tree_head *tree) {
    return (FlatEntry *)acquireLoad(tree->root.one);
}
inline FlatHead *headOf(FlatEntry *flat) {
    return (FlatHead *)flat - 1;
}
inline uint32_t *directOf(tree_head *tree) {
    FlatEntry *flat = flatOf(tree);
    return flat != nullptr ? acquireLoad(headOf(flat)->direct) : nullptr;
}
inline void *recordAt(tree_head *tree, RecRef r) {
    return (unsigned char *)tree->root.best + ((size_t)r << recordShift);
}

// The block below slot b, or 0.
inline Ref below(Block *blk, unsigned b) {
    Ref *kid = blk->kidRef(b);
    return kid != nullptr ? acquireLoad(*kid) : 0;
}

// Of a block's n own places (in order of length, then bits), the longest
// covering slot b, or -1.
inline int longestOwn(const uint16_t *keys, int n, unsigned b) {
    for (int i = n - 1; i >= 0; i--)
        if (b >> (8 - (keys[i] >> 8)) == (keys[i] & 0xffu)) return i;
    return -1;
}

// A step down a bare block: a slot with a block below has its leaf beside
// it; any other slot's is found among the own prefixes.
__attribute__((noinline)) inline Ref stepBare(Block *blk, unsigned b, RecRef &result) {
    RecRef leaf = 0;
    Ref kid = 0;
    if (Ref *k = blk->kidRef(b); k != nullptr) {
        kid = acquireLoad(*k);
        leaf = acquireLoad(blk->kidLeaves()[k - blk->kidArray()]);
    } else if (int i = longestOwn(blk->ownKey(), blk->nOwn(), b); i >= 0) {
        leaf = acquireLoad(blk->own()[i]);
    }
    if (leaf != 0) result = leaf;
    return kid;
}

#if defined(__SSE2__)
// Of a compact block of r runs and k blocks below, at [r << 4 | k]: the
// bytes of its head that are run starts (low half) and slots of blocks
// below (high half), as bits of a 16-byte compare's mask.
struct CompactMasks {
    uint32_t at[256];
    constexpr CompactMasks() : at() {
        for (unsigned r = 1; r < 16; r++)
            for (unsigned k = 0; k < 16; k++) {
                unsigned first = Block::compactHead, kidsAt = first + r - 1;
                if (kidsAt + k > 16) continue;
                unsigned runs = ((1u << (r - 1)) - 1) << first;
                unsigned kids = ((1u << k) - 1) << kidsAt;
                at[r << 4 | k] = runs | kids << 16;
            }
    }
};
inline constexpr CompactMasks compactMasks;
#endif

// One step down a block for address byte b: the leaf of b's slot, if any,
// becomes the result; returns the block below, or 0. Whether a slot has a
// leaf is as good as random from one step to the next: the result is
// chosen without a branch.
inline Ref step(Block *blk, unsigned b, RecRef &result) {
    if (blk->compact()) {
        const uint8_t *c = blk->raw();
        int runs = c[1], kids = c[2];
        uint32_t *arrays = (uint32_t *)(blk->raw() + Block::compactArrays(runs, kids));
#if defined(__SSE2__)
        // The run starts and the slots of the blocks below against b at
        // once. They and the header are the block's first 8, 12 or 16 bytes
        // (a compact block holds at most 12 runs and blocks below), which
        // never change. Bytes 8 to 15 are read as one word whatever they
        // hold, with no branch on the header's size: past the header they
        // are leaves or references, which the writer may be storing, and
        // the masks below leave them out.
        uint64_t lo, hi = relaxedLoad(*(const uint64_t *)(c + 8));
        memcpy(&lo, c, 8);
        __m128i v = _mm_set_epi64x((long long)hi, (long long)lo);
        __m128i bb = _mm_set1_epi8((char)b);
        unsigned le = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, bb), bb));
        unsigned eq = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, bb));
        uint32_t masks = compactMasks.at[(unsigned)runs << 4 | (unsigned)kids];
        unsigned run = (unsigned)__builtin_popcount(le & masks);
        RecRef leaf = acquireLoad(arrays[run]);
        RecRef was = result;
        result = leaf != 0 ? leaf : was;
        unsigned kid = eq & masks >> 16;
        if (kid == 0) return 0;
        // The slot at byte j of the head is block below j - head - runs + 1,
        // after the runs' leaves.
        return acquireLoad(arrays[__builtin_ctz(kid) - (Block::compactHead - 1)]);
#else
        const uint8_t *starts = c + Block::compactHead;
        unsigned run = 0;
        for (int i = 0; i < runs - 1; i++)
            run += starts[i] <= b;
        RecRef leaf = acquireLoad(arrays[run]);
        if (leaf != 0) result = leaf;
        const uint8_t *slots = starts + runs - 1;
        for (int i = 0; i < kids; i++)
            if (slots[i] == b) return acquireLoad(arrays[runs + i]);
        return 0;
#endif
    }
    unsigned w = b >> 6, bit = b & 63;
    uint64_t upTo = ((uint64_t)2 << bit) - 1; // slots w*64 .. b of the word
    const uint32_t *line = (const uint32_t *)(blk + 1); // the index's places count from here
    const Block::DenseIndex &at = blk->denseIndex();
    RecRef leaf =
        acquireLoad(line[at.leafAt[w] + (unsigned)__builtin_popcountll(blk->runs[w] & upTo)]);
    RecRef was = result;
    result = leaf != 0 ? leaf : was;
    uint64_t kids = blk->kids[w];
    if (((kids >> bit) & 1) == 0) return 0;
    return acquireLoad(line[at.kidAt[w] + (unsigned)__builtin_popcountll(kids & (upTo >> 1))]);
}

// A step at depth 16, where a block may be bare.
inline Ref step16(Block *blk, unsigned b, RecRef &result) {
    if (__builtin_expect(blk->bare(), 0)) return stepBare(blk, b, result);
    return step(blk, b, result);
}

inline unsigned byteOf(const uint32_t *addr, int depth) {
    return (addr[depth >> 5] >> (24 - (depth & 31))) & 0xffu;
}

// The longest prefix of at most 24 bits covering an address whose first
// word is `first`: from its flat entry and the block at depth 16 below it.
inline RecRef upTo24(FlatEntry *flat, uint32_t first) {
    FlatEntry e = acquireLoad(flat[first >> 16]);
    RecRef best = (RecRef)e;
    Ref kid = (Ref)(e >> 32);
    if (kid != 0) step16(blockAt(kid), (first >> 8) & 0xffu, best);
    return best;
}

// Of a dense block, the two lines after its bitmaps; of any other, its one
// line again. No branch: whether a block is dense is as good as random from
// one step to the next.
inline void prefetchRest(const Block *blk, Ref r) {
    static_assert(denseTag >> 23 == 64);
    size_t line = (r & denseTag) >> 23; // 64 when tagged, else 0
    const unsigned char *p = blk->raw() + line;
    prefetchLine(p);
    prefetchLine(p + line);
}

// How walks read their addresses: as address words (most significant byte
// first), or as the bytes of a packet header, where an address byte is one
// read.
struct AddrWords {
    const uint32_t *const *addr;
    uint32_t first(int i) const { return addr[i][0]; }
    uint32_t word(int i, int w) const { return addr[i][w]; }
    unsigned byteAt(int i, int depth) const { return byteOf(addr[i], depth); }
};
struct AddrOne { // one lookup's, whatever i is
    const uint32_t *addr;
    uint32_t word(int, int w) const { return addr[w]; }
    unsigned byteAt(int, int depth) const { return byteOf(addr, depth); }
};
struct AddrBytes {
    const unsigned char *const *addr;
    uint32_t first(int i) const { return get32(addr[i]); }
    uint32_t word(int i, int w) const { return get32(addr[i] + 4 * w); }
    unsigned byteAt(int i, int depth) const { return addr[i][depth >> 3]; }
};

// The rest of address i's walk, from the block `ref` names at `depth` on,
// one block after the other.
template <class Addrs>
__attribute__((always_inline)) inline void walkOn(Addrs addr, int i, Ref ref, int depth, int bytes,
                                                  RecRef &best) {
    for (; ref != 0 && depth < 8 * bytes; depth += 8) {
        Block *blk = blockAt(ref);
        prefetchRest(blk, ref);
        if (blk->bare()) {
            // A chain (no block is bare here): its levels, then its block,
            // which an address of 4 bytes never reaches.
            const Chain *c = (const Chain *)blk;
            depth += 8 * c->len;
            if (bytes <= 4 || depth >= 8 * bytes ||
                !c->matches(addr.word(i, c->word), addr.word(i, c->word + 1)))
                return;
            blk = (Block *)c->block();
        }
        ref = step(blk, addr.byteAt(i, depth), best);
    }
}

// A lookup's answer: the record it found, or the zero-length prefix's.
inline void *recordOr(tree_head *tree, RecRef best) {
    return best != 0 ? recordAt(tree, best) : acquireLoad(tree->root.value);
}

// Longest-prefix match of an address of `bytes` bytes (addr: the address
// words, most significant byte first) in a tree whose flat table (or null)
// the caller has read. A whole IPv4 or IPv6 address in a tree with a direct
// table starts there: at its record, or (IPv6) at the block at depth 24
// below; when that block and those below it hold no prefix of the address,
// the answer is the longest one of at most 24 bits.
__attribute__((always_inline)) inline void *lookupIn(tree_head *tree, FlatEntry *flat,
                                                     const uint32_t *addr, int bytes) {
    RecRef best = 0;
    Ref ref;
    int depth = 0;
    bool below24 = false;
    if (flat != nullptr && (bytes == 4 || bytes == 16)) {
        uint32_t *direct = acquireLoad(headOf(flat)->direct);
        if (__builtin_expect(direct != nullptr, 1)) {
            uint32_t e = acquireLoad(direct[addr[0] >> 8]);
            if (__builtin_expect((e & 1) == 0, 1)) return recordOr(tree, e >> 1);
            // An IPv6 address goes on from the block the entry names; the
            // rare IPv4 one the long way, from the flat table, which keeps
            // the inlined IPv4 lookup small.
            if (bytes == 16) {
                below24 = true;
                ref = e >> 1;
                depth = 24;
            }
        }
    }
    if (!below24 && flat != nullptr && bytes >= 2) {
        FlatEntry e = acquireLoad(flat[addr[0] >> 16]);
        best = (RecRef)e;
        ref = (Ref)(e >> 32);
        depth = 16;
        if (ref != 0 && bytes > 2) {
            ref = step16(blockAt(ref), byteOf(addr, 16), best);
            depth = 24;
        }
    } else if (!below24) {
        Block *top = topOf(tree);
        ref = top != nullptr ? refOf(top) : 0;
    }
    walkOn(AddrOne{addr}, 0, ref, depth, bytes, best);
    if (below24 && best == 0) best = upTo24(flat, addr[0]);
    return recordOr(tree, best);
}

// The same, the tree's flat table read here.
__attribute__((always_inline)) inline void *lookup(tree_head *tree, const uint32_t *addr,
                                                   int bytes) {
    return lookupIn(tree, flatOf(tree), addr, bytes);
}

// The lines a lookup step reads of a block: all of a compact block (most
// of the blocks deep in a table); a dense block's bitmaps, and the two
// lines after them, which hold its index and its first 29 references below
// and leaves (most dense blocks have fewer).
inline void prefetchBlock(const Block *blk, Ref r) {
    prefetchLine(blk);
    prefetchRest(blk, r);
}
inline void prefetchBlock(Ref r) {
    prefetchBlock(blockAt(r), r);
}

// The walks of up to `burstMax` addresses of `bytes` bytes side by side, for
// hints: each round takes every walk one block down and fetches the block
// it goes to next, so that the cache misses of all the walks overlap
// instead of following one another. best[i]: address i's longest prefix's
// record, 0 for none (the zero-length prefix is not looked at). A tree with
// a direct table starts whole IPv4 and IPv6 addresses there, as lookup()
// does.
constexpr int burstMax = 32;
template <class Addrs>
inline void walkSideBySide(tree_head *tree, Addrs addr, int count, int bytes, RecRef *best) {
    if (count > burstMax) count = burstMax;
    // The walks still going, in a list kept without branches on their
    // outcomes (each would be guessed wrong as often as not); a walk that
    // has ended fetches the arena's first line, harmlessly. The arena does
    // not move once it has blocks, and each walk's next block is reckoned
    // once, when it is fetched (its base is read after the reference that
    // leads into it).
    unsigned char *base;
    int going[burstMax], n = 0;
    Block *blk[burstMax];
    // Of a tree with a direct table: the walks that went on below 24 bits,
    // whose answer, where the blocks below hold none, is the longest prefix
    // of at most 24 bits.
    int below24[burstMax], deep = 0;
    int depth = 0;
    FlatEntry *flat = flatOf(tree);
    uint32_t *direct =
        flat != nullptr && (bytes == 4 || bytes == 16) ? acquireLoad(headOf(flat)->direct) : nullptr;
    if (direct != nullptr) {
        for (int i = 0; i < count; i++)
            prefetchLine(&direct[addr.first(i) >> 8]);
        base = blockBase;
        for (int i = 0; i < count; i++) {
            uint32_t e = acquireLoad(direct[addr.first(i) >> 8]);
            bool on = (e & 1) != 0;
            best[i] = on ? 0 : e >> 1;
            Ref r = on ? e >> 1 : 0;
            blk[i] = blockAt(base, r);
            if (r != 0) prefetchBlock(blk[i], r);
            going[n] = i;
            below24[n] = i;
            n += on;
        }
        deep = n;
        depth = 24;
    } else {
        Ref ref[burstMax];
        if (flat != nullptr && bytes >= 2) {
            base = blockBase;
            for (int i = 0; i < count; i++) {
                FlatEntry e = acquireLoad(flat[addr.first(i) >> 16]);
                best[i] = (RecRef)e;
                ref[i] = (Ref)(e >> 32);
                if (ref[i] != 0) prefetchBlock(ref[i]);
            }
            depth = 16;
            // The blocks at depth 16, which may be bare, in a round of their own.
            if (bytes > 2) {
                for (int i = 0; i < count; i++) {
                    if (ref[i] == 0) continue;
                    ref[i] = step16(blockAt(base, ref[i]), addr.byteAt(i, 16), best[i]);
                    if (ref[i] != 0 && bytes > 3) prefetchBlock(ref[i]);
                }
                depth = 24;
            }
        } else {
            Block *top = topOf(tree);
            base = blockBase;
            for (int i = 0; i < count; i++) {
                best[i] = 0;
                ref[i] = top != nullptr ? refOf(top) : 0;
            }
        }
        for (int i = 0; i < count; i++) {
            blk[i] = blockAt(base, ref[i]);
            going[n] = i;
            n += ref[i] != 0;
        }
    }
    for (; n > 0 && depth < 8 * bytes; depth += 8) {
        int still = 0;
        for (int k = 0; k < n; k++) {
            int i = going[k];
            Ref r = 0;
            if (__builtin_expect(!blk[i]->bare(), 1)) {
                r = step(blk[i], addr.byteAt(i, depth), best[i]);
            } else {
                // A chain (no block is bare here), whose line holds its
                // block: the walk goes on from it alone, as it seldom
                // goes on below. Its reference is its unit, reckoned from
                // the base at hand (refOf, which reads the base again and
                // looks at the layout, costs the burst's walks 7
                // instructions a frame).
                walkOn(addr, i, (Ref)(((unsigned char *)blk[i] - base) / blockUnit), depth, bytes,
                       best[i]);
            }
            blk[i] = blockAt(base, r);
            prefetchBlock(blk[i], r);
            going[still] = i;
            still += r != 0;
        }
        n = still;
    }
    for (int k = 0; k < deep; k++) {
        int i = below24[k];
        if (best[i] == 0) best[i] = upTo24(flat, addr.first(i));
    }
}
inline void walkSideBySide(tree_head *tree, const uint32_t *const *addr, int count, int bytes,
                           RecRef *best) {
    walkSideBySide(tree, AddrWords{addr}, count, bytes, best);
}

// Longest-prefix matches of `count` addresses of `bytes` bytes at once,
// their walks side by side; out[i] is address i's record, as lookup()
// finds it.
inline void lookupSideBySide(tree_head *tree, const uint32_t *const *addr, int count, int bytes,
                             void **out) {
    if (count > burstMax) count = burstMax;
    RecRef best[burstMax];
    walkSideBySide(tree, addr, count, bytes, best);
    for (int i = 0; i < count; i++)
        out[i] = recordOr(tree, best[i]);
}

// Every record below a block in walk order: a prefix after everything
// longer below it, bit 0 before bit 1. A prefix of r bits (bits v) of the
// block ends at slot ((v + 1) << (8 - r)) - 1; at equal ends the longer goes
// first, and a block below slot b before the 8-bit prefix of slot b.
template <class Fn> void eachBelow(tree_head *tree, Block *blk, Fn &fn) {
    uint32_t order[510 + 256];
    int n = 0;
    RecRef *own = blk->own();
    const uint16_t *keys = blk->ownKey();
    for (int i = 0, nOwn = blk->nOwn(); i < nOwn; i++) {
        unsigned r = keys[i] >> 8, v = keys[i] & 0xffu;
        unsigned end = ((v + 1) << (8 - r)) - 1;
        order[n++] = end << 20 | (15 - r) << 16 | (unsigned)i;
    }
    blk->eachKid([&](unsigned b, int kidNo) {
        order[n++] = b << 20 | (15 - 9) << 16 | 0x8000u | (unsigned)kidNo;
    });
    // Own places come in order already and kids are few: an insertion sort.
    for (int i = 1; i < n; i++) {
        uint32_t x = order[i];
        int j = i - 1;
        for (; j >= 0 && order[j] > x; j--)
            order[j + 1] = order[j];
        order[j + 1] = x;
    }
    Ref *kids = blk->kidArray();
    for (int i = 0; i < n; i++) {
        unsigned x = order[i];
        if ((x & 0x8000u) != 0) {
            Ref kid = acquireLoad(kids[x & 0x7fffu]);
            if (kid != 0) eachBelow(tree, entered(blockAt(kid)), fn);
        } else {
            fn(recordAt(tree, acquireLoad(own[x & 0x7fffu])));
        }
    }
}

// Every record of the tree in walk order, the zero-length prefix last.
template <class Fn> void each(tree_head *tree, Fn fn) {
    Block *top = topOf(tree);
    if (top != nullptr) eachBelow(tree, top, fn);
    void *zero = acquireLoad(tree->root.value);
    if (zero != nullptr) fn(zero);
}

// Writer side (tree_write.cpp).
void init(tree_head *tree);
void add(tree_head *tree, const void *record);
void del(tree_head *tree, const void *key);
void walk(tree_head *tree, table_walker walker, int arg);
void *lpm(tree_head *tree, const void *key);
// Rebuilds every block's leaves and the flat table from the prefixes.
void rebuildAll(tree_head *tree);
// Tests and benchmarks.
size_t blockBytes();  // in blocks and flat tables in use
size_t mappedBytes(); // committed for blocks and flat tables
int prefixCount(tree_head *tree);
bool hasFlat(tree_head *tree);
bool hasDirect(tree_head *tree);
// The tree's blocks at depth 16: 0 none bare, 1 made bare from now on, 2
// bare wherever they take more than a line.
int bareShape(tree_head *tree);
void releaseAllForBenchmarks();
// The tree's size at which it gets its flat table, and its direct table
// (each given up below a quarter of it); return the ones they replace.
int flatAfterForTests(int prefixes);
int directAfterForTests(int prefixes);

} // namespace vexel::rib
