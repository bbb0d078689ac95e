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
// are found by counting the bits below it. A block is never changed once
// readers can see it (apart from the pointers to the blocks below it, each
// replaced whole): an update builds a new block and publishes it in the
// place of the old one, which is released after its grace period.
//
// The tree's root is the `tree_node` embedded in its head: `value` (and
// `best`) the zero-length prefix, `cache` the block at depth 0, `one` the
// flat table of a large tree, `zero` the writer's own state.
//
// A large tree also has a flat table of 65 536 entries indexed by the first
// 16 address bits: the longest prefix of 1 to 16 bits covering them and the
// block at depth 16 below, so that a lookup starts at the third byte.
#pragma once

#include <cstdint>

#include "table/store.h"
#include "vexel.h"

namespace vexel::rib {

// A block's two bitmaps fill its first cache line, so that a lookup step
// reads that line and the one holding its leaf or block pointer.
struct alignas(64) Block {
    uint64_t kids[4]; // slots with a block below
    uint64_t runs[4]; // slots where a run of leaves starts (slot 0 always)
    // Followed by: void *leaf[runs], Block *kid[kids], and for the writer
    // and walks a Tail, void *own[nOwn], the records of the block's own
    // prefixes, and uint16_t ownKey[nOwn], their places in the block (length
    // below the block's depth << 8 | bits), both in ascending place order.
    struct Tail {
        uint16_t nRuns, nKids, nOwn;
        uint8_t depth; // of its first bit
        uint8_t spare;
    };
    void **leaves() { return (void **)(this + 1); }
    Block **kidArray() { return (Block **)(leaves() + nRuns()); }
    Tail &tail() { return *(Tail *)(kidArray() + nKids()); }
    void **own() { return (void **)(&tail() + 1); }
    uint16_t *ownKey() { return (uint16_t *)(own() + tail().nOwn); }
    int nRuns() const {
        return __builtin_popcountll(runs[0]) + __builtin_popcountll(runs[1]) +
               __builtin_popcountll(runs[2]) + __builtin_popcountll(runs[3]);
    }
    int nKids() const {
        return __builtin_popcountll(kids[0]) + __builtin_popcountll(kids[1]) +
               __builtin_popcountll(kids[2]) + __builtin_popcountll(kids[3]);
    }
    static size_t bytes(int runs, int kids, int own) {
        return sizeof(Block) + sizeof(void *) * (size_t)(runs + kids + own) + sizeof(Tail) +
               sizeof(uint16_t) * (size_t)own;
    }
    size_t bytes() { return bytes(nRuns(), nKids(), tail().nOwn); }
};
static_assert(sizeof(Block) == 64);

// Set bits of bits[0 .. w - 1] and of bits[w] up to (below) `mask`.
inline unsigned countTo(const uint64_t *bits, unsigned w, uint64_t mask) {
    unsigned n = (unsigned)__builtin_popcountll(bits[w] & mask);
    if (w > 0) n += (unsigned)__builtin_popcountll(bits[0]);
    if (w > 1) n += (unsigned)__builtin_popcountll(bits[1]);
    if (w > 2) n += (unsigned)__builtin_popcountll(bits[2]);
    return n;
}

struct FlatEntry {
    void *best; // the longest prefix of 1 to 16 bits covering the entry's addresses
    Block *kid; // the block at depth 16 below
};
constexpr int flatEntries = 1 << 16;

inline Block *topOf(tree_head *tree) { return (Block *)acquireLoad(tree->root.cache); }
inline FlatEntry *flatOf(tree_head *tree) { return (FlatEntry *)acquireLoad(tree->root.one); }

// One step down a block for address byte b: the leaf of b's slot, if any,
// becomes the result; returns the block below, or null.
inline Block *step(Block *blk, unsigned b, void *&result) {
    unsigned w = b >> 6, bit = b & 63;
    uint64_t upTo = ((uint64_t)2 << bit) - 1; // slots w*64 .. b of the word
    void *leaf = blk->leaves()[countTo(blk->runs, w, upTo) - 1];
    if (leaf != nullptr) result = leaf;
    if (((blk->kids[w] >> bit) & 1) == 0) return nullptr;
    return acquireLoad(blk->kidArray()[countTo(blk->kids, w, upTo >> 1)]);
}

inline unsigned byteOf(const uint32_t *addr, int depth) {
    return (addr[depth >> 5] >> (24 - (depth & 31))) & 0xffu;
}

// Longest-prefix match of an address of `bytes` bytes (addr: the address
// words, most significant byte first).
inline void *lookup(tree_head *tree, const uint32_t *addr, int bytes) {
    void *result = acquireLoad(tree->root.value);
    Block *blk;
    int depth = 0;
    FlatEntry *flat = flatOf(tree);
    if (flat != nullptr && bytes >= 2) {
        FlatEntry &e = flat[addr[0] >> 16];
        void *best = acquireLoad(e.best);
        if (best != nullptr) result = best;
        blk = acquireLoad(e.kid);
        depth = 16;
    } else {
        blk = topOf(tree);
    }
    for (; blk != nullptr && depth < 8 * bytes; depth += 8)
        blk = step(blk, byteOf(addr, depth), result);
    return result;
}

// The lines a lookup of addr reads first: the flat entry, or the top block.
inline void hintLookup(tree_head *tree, const uint32_t *addr) {
    FlatEntry *flat = flatOf(tree);
    if (flat != nullptr) __builtin_prefetch(&flat[addr[0] >> 16]);
}

// Every record below a block in walk order: a prefix after everything
// longer below it, bit 0 before bit 1. A prefix of r bits (bits v) of the
// block ends at slot ((v + 1) << (8 - r)) - 1; at equal ends the longer goes
// first, and a block below slot b before the 8-bit prefix of slot b.
template <class Fn> void eachBelow(Block *blk, Fn &fn) {
    uint32_t order[510 + 256];
    int n = 0;
    void **own = blk->own();
    const uint16_t *keys = blk->ownKey();
    for (int i = 0; i < blk->tail().nOwn; i++) {
        unsigned r = keys[i] >> 8, v = keys[i] & 0xffu;
        unsigned end = ((v + 1) << (8 - r)) - 1;
        order[n++] = end << 20 | (15 - r) << 16 | (unsigned)i;
    }
    int kidNo = 0;
    for (unsigned w = 0; w < 4; w++)
        for (uint64_t m = blk->kids[w]; m != 0; m &= m - 1) {
            unsigned b = w * 64 + (unsigned)__builtin_ctzll(m);
            order[n++] = b << 20 | (15 - 9) << 16 | 0x8000u | (unsigned)kidNo++;
        }
    // Own places come in order already and kids are few: an insertion sort.
    for (int i = 1; i < n; i++) {
        uint32_t x = order[i];
        int j = i - 1;
        for (; j >= 0 && order[j] > x; j--)
            order[j + 1] = order[j];
        order[j + 1] = x;
    }
    Block **kids = blk->kidArray();
    for (int i = 0; i < n; i++) {
        unsigned x = order[i];
        if ((x & 0x8000u) != 0) {
            Block *kid = acquireLoad(kids[x & 0x7fffu]);
            if (kid != nullptr) eachBelow(kid, fn);
        } else {
            fn(own[x & 0x7fffu]);
        }
    }
}

// Every record of the tree in walk order, the zero-length prefix last.
template <class Fn> void each(tree_head *tree, Fn fn) {
    Block *top = topOf(tree);
    if (top != nullptr) eachBelow(top, fn);
    void *zero = acquireLoad(tree->root.value);
    if (zero != nullptr) fn(zero);
}

// Writer side (tree_write.cpp).
void add(tree_head *tree, const void *record);
void del(tree_head *tree, const void *key);
void walk(tree_head *tree, table_walker walker, int arg);
void *lpm(tree_head *tree, const void *key);
// Rebuilds every block's leaves and the flat table from the prefixes.
void rebuildAll(tree_head *tree);
// Tests and benchmarks.
size_t blockBytes();   // in blocks and flat tables in use
size_t mappedBytes();  // mapped for blocks and flat tables
int prefixCount(tree_head *tree);
bool hasFlat(tree_head *tree);
void releaseAllForBenchmarks();
// The tree's size at which it gets its flat table (and a quarter of it,
// at which it gives it up); returns the one it replaces.
int flatAfterForTests(int prefixes);

} // namespace vexel::rib
