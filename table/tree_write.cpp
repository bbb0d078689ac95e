// The route tree's writer: adds and removes prefixes by building new blocks
// and publishing each in the place of the one it replaces, keeps the flat
// table of a large tree, and releases what it replaced after the grace
// period. Only the command thread runs this.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

#include "table/fatal.h"
#include "table/reclaim.h"
#include "table/test_hooks.h"
#include "table/tree_alloc.h"
#include "table/tree_blocks.h"

namespace vexel::rib {

unsigned char *blockBase = nullptr;

namespace {

BlockArena &arena() {
    // Lives as long as the process: readers may be in its blocks until the
    // very end.
    static BlockArena *a = [] {
        BlockArena *made = new BlockArena;
        made->take(BlockArena::unit); // unit 0 names no block
        blockBase = made->base();
        return made;
    }();
    return *a;
}

size_t flatBytes = 0;    // in flat and direct tables in use
size_t flatMapped = 0;   // allocated for them and not yet freed
int flatAfter = 16384;   // prefixes at which a tree gets its flat table
int directAfter = 65536; // and its direct table

// What the writer keeps for a tree, in its root's `zero` (never freed: a
// grace period's release may still come to it).
struct State {
    int prefixes = 0; // stored, the zero-length one included
    // Blocks at depth 16 are made bare from a grace period after the
    // direct table is published until it goes: by then every reader that
    // found no flat table, and walks down from the top block with steps
    // that know no bare block, has left. `bareDue`: the blocks there are to
    // be remade bare at the next update; `directMade` counts the tables
    // made, so that a table's grace period opens only its own.
    bool bare = false, bareDue = false;
    uint32_t directMade = 0;
};

State &stateOf(tree_head *tree) {
    State *s = (State *)tree->root.zero;
    if (s == nullptr) {
        s = new State;
        tree->root.zero = (tree_node *)s;
    }
    return *s;
}

RecordPool *poolOf(tree_head *tree) {
    return poolFor((size_t)tree->recordSize);
}

// Longest prefix stored: 128 bits, and no more than a record of this size
// carries after its length word.
inline int maxBits(const tree_head *tree) {
    int words = tree->recordSize / 4 - 1;
    if (words <= 0) return 0;
    return words >= 4 ? 128 : words * 32;
}

// The prefix length of a key, 0 for a negative one, -1 when the tree cannot
// hold it.
inline int prefixLength(const tree_head *tree, const int32_t *key) {
    int n = key[0];
    if (n < 0) n = 0;
    if (n > maxBits(tree)) return -1;
    return n;
}

// A prefix's place in the block at `depth`: its length there (1 to 8) and
// its bits, as one number that orders a block's own prefixes.
inline unsigned ownKey(int n, const uint32_t *addr, int depth) {
    int r = n - depth;
    return (unsigned)r << 8 | byteOf(addr, depth) >> (8 - r);
}

// Index of `key` among the block's own prefixes, or the complement of where
// it would go.
int findOwn(Block *blk, unsigned key) {
    const uint16_t *keys = blk->ownKey();
    int lo = 0, hi = blk->nOwn() - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        unsigned k = keys[mid];
        if (k == key) return mid;
        if (k < key)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return ~lo;
}

inline Block *kidAt(Block *blk, unsigned b) {
    Ref *kid = blk->kidRef(b);
    return kid != nullptr ? blockAt(*kid) : nullptr;
}

// The parts of a block being made: its own prefixes in order and its blocks
// below in slot order.
struct Parts {
    int depth;
    int nOwn = 0;
    RecRef own[510];
    uint16_t key[510];
    uint64_t kids[4] = {0, 0, 0, 0};
    int nKids = 0;
    Ref kid[256];
    // Empty, at this depth (the arrays are left as they are: only their
    // first nOwn and nKids entries count).
    void clear(int atDepth) {
        depth = atDepth;
        nOwn = nKids = 0;
        memset(kids, 0, sizeof kids);
    }
    // fn(slot, index) for each block below, in slot order.
    template <class Fn> void eachKid(Fn fn) const {
        int i = 0;
        for (unsigned w = 0; w < 4; w++)
            for (uint64_t m = kids[w]; m != 0; m &= m - 1)
                fn(w * 64 + (unsigned)__builtin_ctzll(m), i++);
    }
};

// The command thread's room for the blocks being made.
Parts scratch[2];

void partsOf(Block *blk, Parts &p) {
    p.depth = blk->depth();
    p.nOwn = blk->nOwn();
    memcpy(p.own, blk->own(), sizeof(RecRef) * (size_t)p.nOwn);
    memcpy(p.key, blk->ownKey(), sizeof(uint16_t) * (size_t)p.nOwn);
    if (blk->bare()) {
        memcpy(p.kids, blk->bareKids(), sizeof p.kids);
    } else if (blk->compact()) {
        memset(p.kids, 0, sizeof p.kids);
        blk->eachKid([&](unsigned b, int) { p.kids[b >> 6] |= (uint64_t)1 << (b & 63); });
    } else {
        memcpy(p.kids, blk->kids, sizeof p.kids);
    }
    p.nKids = blk->nKids();
    memcpy(p.kid, blk->kidArray(), sizeof(Ref) * (size_t)p.nKids);
}

void setKid(Parts &p, unsigned b, Block *kidBlock) {
    Ref kid = kidBlock != nullptr ? refOf(kidBlock) : 0;
    unsigned w = b >> 6;
    uint64_t m = (uint64_t)1 << (b & 63);
    int at = (int)countTo(p.kids, w, m - 1);
    if (kid == 0) {
        if ((p.kids[w] & m) == 0) return;
        p.kids[w] &= ~m;
        memmove(p.kid + at, p.kid + at + 1, sizeof(Ref) * (size_t)(p.nKids - at - 1));
        p.nKids--;
        return;
    }
    if ((p.kids[w] & m) != 0) {
        p.kid[at] = kid;
        return;
    }
    p.kids[w] |= m;
    memmove(p.kid + at + 1, p.kid + at, sizeof(Ref) * (size_t)(p.nKids - at));
    p.kid[at] = kid;
    p.nKids++;
}

// A block's runs of leaves: bit b of `starts` set where a run starts,
// leaf[i] the record of run i (0 for none).
struct Runs {
    uint64_t starts[4];
    RecRef leaf[256];
    int n;
};

// The slots of an own prefix's place in its block: the first, and the one
// after the last.
inline unsigned ownFirst(unsigned key) {
    unsigned r = key >> 8;
    return (key & 0xffu) << (8 - r);
}
inline unsigned ownEnd(unsigned key) {
    return ownFirst(key) + (1u << (8 - (key >> 8)));
}

// Each slot an own prefix covers given that prefix's record, shortest
// first (their order), so that a slot ends with its longest.
void paintOwn(const Parts &p, RecRef *slot) {
    for (int i = 0; i < p.nOwn; i++)
        for (unsigned x = ownFirst(p.key[i]), end = ownEnd(p.key[i]); x < end; x++)
            slot[x] = p.own[i];
}

// The runs the own prefixes make. A run can start only at slot 0 or where
// a prefix starts or ends, so those slots alone are cleared and read: the
// prefixes are painted over them shortest first (their order), and a run
// starts at such a slot where its leaf differs from the one before.
void runsOf(const Parts &p, Runs &out) {
    uint64_t *starts = out.starts;
    RecRef *leaf = out.leaf;
    uint64_t edge[4] = {1, 0, 0, 0};
    for (int i = 0; i < p.nOwn; i++) {
        unsigned lo = ownFirst(p.key[i]), hi = ownEnd(p.key[i]);
        edge[lo >> 6] |= (uint64_t)1 << (lo & 63);
        if (hi < 256) edge[hi >> 6] |= (uint64_t)1 << (hi & 63);
    }
    RecRef slot[256];
    for (unsigned w = 0; w < 4; w++)
        for (uint64_t m = edge[w]; m != 0; m &= m - 1)
            slot[w * 64 + (unsigned)__builtin_ctzll(m)] = 0;
    paintOwn(p, slot);
    int runs = 0;
    RecRef current = ~(RecRef)0;
    for (unsigned w = 0; w < 4; w++) {
        uint64_t at = 0;
        for (uint64_t m = edge[w]; m != 0; m &= m - 1) {
            unsigned b = (unsigned)__builtin_ctzll(m);
            RecRef now = slot[w * 64 + b];
            if (now == current) continue;
            at |= (uint64_t)1 << b;
            leaf[runs++] = now;
            current = now;
        }
        starts[w] = at;
    }
    out.n = runs;
}

// The runs of a block whose own prefixes change within slots lo .. hi - 1
// only: its runs as they are outside those slots, and inside them each
// run's leaf as `leafNow` maps it, cut at lo and hi and joined where two
// runs next to each other come to hold the same leaf. A block's blocks
// below do not bear on its runs: a block that only gains or loses one has
// the runs it had (lo == hi).
template <class Map>
void runsPatched(Block *blk, unsigned lo, unsigned hi, Map leafNow, Runs &out) {
    unsigned start[257];
    int n = 0;
    blk->eachRun([&](unsigned b, int) { start[n++] = b; });
    start[n] = 256;
    const RecRef *leaf = blk->leaves();
    memset(out.starts, 0, sizeof out.starts);
    int runs = 0;
    auto put = [&](unsigned at, RecRef v) {
        if (runs > 0 && out.leaf[runs - 1] == v) return;
        out.starts[at >> 6] |= (uint64_t)1 << (at & 63);
        out.leaf[runs++] = v;
    };
    for (int i = 0; i < n; i++) {
        unsigned a = start[i], b = start[i + 1];
        RecRef v = leaf[i];
        if (b <= lo || a >= hi) {
            put(a, v);
            continue;
        }
        if (a < lo) put(a, v);
        put(std::max(a, lo), leafNow(v));
        if (b > hi) put(hi, v);
    }
    out.n = runs;
}

// The runs of `blk` with own prefix `key` (record `rec`) added: it becomes
// the leaf of its slots but where a longer prefix inside it is.
void runsAdded(Block *blk, unsigned key, RecRef rec, Runs &out) {
    unsigned lo = ownFirst(key), hi = ownEnd(key), r = key >> 8;
    RecRef inner[255];
    int nInner = 0;
    const RecRef *own = blk->own();
    const uint16_t *keys = blk->ownKey();
    for (int i = 0, nOwn = blk->nOwn(); i < nOwn; i++) {
        unsigned first = ownFirst(keys[i]);
        if ((unsigned)(keys[i] >> 8) > r && first >= lo && first < hi) inner[nInner++] = own[i];
    }
    runsPatched(
        blk, lo, hi,
        [&](RecRef v) {
            for (int i = 0; i < nInner; i++)
                if (inner[i] == v) return v;
            return rec;
        },
        out);
}

// The runs of `blk` with own prefix `key` (record `rec`) removed: its
// slots go to the longest of the block's prefixes around it, or to none.
void runsRemoved(Block *blk, unsigned key, RecRef rec, Runs &out) {
    unsigned lo = ownFirst(key), hi = ownEnd(key), r = key >> 8;
    RecRef outer = 0;
    unsigned outerLen = 0;
    const RecRef *own = blk->own();
    const uint16_t *keys = blk->ownKey();
    for (int i = 0, nOwn = blk->nOwn(); i < nOwn; i++) {
        unsigned k = keys[i], kr = k >> 8;
        if (kr < r && kr > outerLen && ownFirst(k) <= lo && ownEnd(k) >= hi) {
            outer = own[i];
            outerLen = kr;
        }
    }
    runsPatched(
        blk, lo, hi, [&](RecRef v) { return v == rec ? outer : v; }, out);
}

// The runs of `blk` as they are.
void runsKept(Block *blk, Runs &out) {
    runsPatched(
        blk, 0, 0, [](RecRef v) { return v; }, out);
}

// A new block of these parts and runs, or null when it would hold nothing;
// made in `into` (the writer's own room, for a compact block of 32 bytes)
// where that is given, else in the arena.
Block *make(const Parts &p, const Runs &r, Block *into = nullptr) {
    if (p.nOwn == 0 && p.nKids == 0) return nullptr;
    const uint64_t *runs = r.starts;
    const RecRef *runLeaf = r.leaf;
    int nRuns = r.n;
    Block *blk;
    if (Block::compactBytes(nRuns, p.nKids, p.nOwn) <= 64) {
        size_t size = Block::compactSize(nRuns, p.nKids, p.nOwn);
        blk = into != nullptr ? into : (Block *)arena().take(size);
        memset((void *)blk, 0, size);
        uint8_t *c = blk->raw();
        c[1] = (uint8_t)nRuns;
        c[2] = (uint8_t)p.nKids;
        c[3] = (uint8_t)p.nOwn;
        c[4] = (uint8_t)p.depth;
        uint8_t *slots = c + Block::compactHead;
        for (unsigned w = 0; w < 4; w++)
            for (uint64_t m = runs[w] & ~(uint64_t)(w == 0); m != 0; m &= m - 1)
                *slots++ = (uint8_t)(w * 64 + (unsigned)__builtin_ctzll(m));
        p.eachKid([&](unsigned b, int) { *slots++ = (uint8_t)b; });
    } else {
        blk = (Block *)arena().take(Block::denseBytes(nRuns, p.nKids, p.nOwn));
        memcpy(blk->runs, runs, sizeof blk->runs);
        memcpy(blk->kids, p.kids, sizeof blk->kids);
        Block::DenseIndex &at = blk->denseIndex();
        for (int w = 0, runsBefore = 0, kidsBefore = 0; w < 4; w++) {
            // Slot 0 starts a run: the leaf of slot b is never before the first.
            at.leafAt[w] = (uint16_t)(Block::indexWords + p.nKids + runsBefore - 1);
            at.kidAt[w] = (uint8_t)(Block::indexWords + kidsBefore);
            runsBefore += __builtin_popcountll(runs[w]);
            kidsBefore += __builtin_popcountll(p.kids[w]);
        }
        Block::Tail &t = blk->denseTail();
        t.nRuns = (uint16_t)nRuns;
        t.nKids = (uint16_t)p.nKids;
        t.nOwn = (uint16_t)p.nOwn;
        t.depth = (uint8_t)p.depth;
        t.spare = 0;
    }
    memcpy(blk->leaves(), runLeaf, sizeof(RecRef) * (size_t)nRuns);
    memcpy(blk->kidArray(), p.kid, sizeof(Ref) * (size_t)p.nKids);
    memcpy(blk->own(), p.own, sizeof(RecRef) * (size_t)p.nOwn);
    memcpy(blk->ownKey(), p.key, sizeof(uint16_t) * (size_t)p.nOwn);
    return blk;
}

// The leaves of the slots of these parts with a block below, in slot
// order: each slot's longest own prefix, found by testing the own prefixes
// longest first, or, where that would take longer, from all the slots
// painted shortest first.
void kidLeavesOf(const Parts &p, RecRef *out) {
    if (p.nKids * p.nOwn <= 256) {
        p.eachKid([&](unsigned b, int i) {
            int j = longestOwn(p.key, p.nOwn, b);
            out[i] = j >= 0 ? p.own[j] : 0;
        });
        return;
    }
    RecRef slot[256] = {};
    paintOwn(p, slot);
    p.eachKid([&](unsigned b, int i) { out[i] = slot[b]; });
}

// A new bare block of these parts.
Block *makeBare(const Parts &p) {
    Block *blk = (Block *)arena().take(Block::bareBytes(p.nKids, p.nOwn));
    uint8_t *c = blk->raw();
    memset(c, 0, Block::bareHead);
    c[2] = (uint8_t)p.depth;
    uint16_t counts[2] = {(uint16_t)p.nOwn, (uint16_t)p.nKids};
    memcpy(c + 4, counts, sizeof counts);
    memcpy(c + 8, p.kids, sizeof p.kids);
    memcpy(blk->kidArray(), p.kid, sizeof(Ref) * (size_t)p.nKids);
    kidLeavesOf(p, blk->kidLeaves());
    memcpy(blk->own(), p.own, sizeof(RecRef) * (size_t)p.nOwn);
    memcpy(blk->ownKey(), p.key, sizeof(uint16_t) * (size_t)p.nOwn);
    return blk;
}

// Whether a block of these parts in this tree is made bare: at depth 16 of
// a tree with a direct table, which holds its leaves, when it would take
// more than a line.
bool wantBare(tree_head *tree, const Parts &p) {
    const State *s = (const State *)tree->root.zero;
    return p.depth == 16 && s != nullptr && s->bare && Block::bareBytes(p.nKids, p.nOwn) > 64;
}

// A new block of these parts, its runs (when it has them) made from its
// own prefixes.
Block *make(tree_head *tree, const Parts &p) {
    if (p.nOwn == 0 && p.nKids == 0) return nullptr;
    if (wantBare(tree, p)) return makeBare(p);
    Runs r;
    runsOf(p, r);
    return make(p, r);
}

// A new block of these parts in the place of `old`: its runs, when it has
// them, are old's as `patch` changes them, or made afresh where old has
// none.
template <class Patch> Block *remake(tree_head *tree, Block *old, const Parts &p, Patch patch) {
    if (old->bare() || wantBare(tree, p)) return make(tree, p);
    Runs r;
    patch(r);
    return make(p, r);
}

// A new block in the place of `blk` with `kid` below slot b (null: no
// block there), or null when it would hold nothing; its runs stay.
Block *withKid(tree_head *tree, Block *blk, unsigned b, Block *kid) {
    Parts &p = scratch[0];
    partsOf(blk, p);
    setKid(p, b, kid);
    return remake(tree, blk, p, [&](Runs &r) { runsKept(blk, r); });
}

// Its size rides in the queue's owner word: the block itself has gone cold
// by the time it comes back.
void putBlock(void *bytes, void *blk) {
    arena().put(blk, (size_t)(uintptr_t)bytes);
}

// The writer's view of the levels of an update's path that a chain skips:
// blocks that hold one block below and nothing else, as the chain stands
// for them, made in the writer's own memory and never published.
alignas(64) Block standIns[17];
bool isStandIn(const Block *b) {
    return b >= standIns && b < standIns + 17;
}

// A block readers may still be in: released after the grace period; a
// chain's block with its chain.
void retire(Block *blk) {
    if (blk == nullptr || isStandIn(blk)) return;
    if (blk->chained()) {
        deferRelease(chainOf(blk), graceRecordUs, putBlock, (void *)(uintptr_t)chainBytes);
        return;
    }
    deferRelease(blk, graceRecordUs, putBlock, (void *)(uintptr_t)blk->bytes());
}

// A block at path level `level` with the block `kid` below slot b and
// nothing else (a stand-in's kid is 0 until it is wanted), made in `into`
// where that is given.
Block *trivial(int level, unsigned b, Ref kid, Block *into = nullptr) {
    Parts &q = scratch[1];
    q.clear(8 * level);
    q.kids[b >> 6] = (uint64_t)1 << (b & 63);
    q.kid[0] = kid;
    q.nKids = 1;
    Runs r;
    runsOf(q, r);
    return make(q, r, into);
}
bool isTrivial(Block *blk) {
    return blk->compact() && !blk->bare() && blk->nOwn() == 0 && blk->nKids() == 1;
}
// A block that can be a chain's: compact, of 32 bytes.
bool fits(Block *blk) {
    return blk->compact() && !blk->bare() && !blk->chained() && blk->bytes() == 32;
}
// A copy of a chain's block (or of a block of 32 bytes) of its own.
Block *copyOut(Block *blk) {
    Block *made = (Block *)arena().take(32);
    memcpy((void *)made, blk, 32);
    made->raw()[4] &= 0x7f;
    return made;
}

// The chain of the j levels from `from` (address bytes s) in front of
// `made` (of 32 bytes, not yet published, which it takes the place of).
Block *fuse(Block *made, const uint8_t *s, int j, int from) {
    Chain *c = (Chain *)arena().take(chainBytes);
    memset((void *)c, 0, sizeof(Chain));
    int depth = 8 * from, w = chainWord(depth, j);
    c->mark = chainMark;
    c->len = (uint8_t)j;
    c->word = (uint8_t)w;
    c->depth = (uint8_t)depth;
    for (int x = 0; x < j; x++) {
        int shift = 56 - (depth + 8 * x - 32 * w);
        c->mask |= (uint64_t)0xff << shift;
        c->want |= (uint64_t)s[x] << shift;
        c->bytes[x] = s[x];
    }
    Block *blk = c->block();
    memcpy((void *)blk, made, 32);
    blk->raw()[4] |= 0x80;
    arena().put(made, 32);
    return blk;
}

// `made` (not yet published, at `level`) behind the k levels above it
// whose address bytes are s, each of which holds nothing but the one
// block below on the path: the block for the first of those levels, as
// chains and, where a chain can take no more levels or `made` none, blocks
// of their own.
Block *wrap(Block *made, const uint8_t *s, int k, int level) {
    while (made != nullptr && k > 0) {
        if (fits(made)) {
            int j = std::min(k, 8);
            while (chainWord(8 * (level - j), j) < 0)
                j--;
            made = fuse(made, s + k - j, j, level - j);
            level -= j;
            k -= j;
            if (k == 0) break;
        }
        made = trivial(level - 1, s[k - 1], refOf(made));
        level--;
        k--;
    }
    return made;
}

void releaseRecord(tree_head *tree, void *rec) {
    deferRelease(rec, graceRecordUs, RecordPool::put, poolOf(tree));
}

// The blocks on an address's path, from the top block down to the block at
// depth 8 * (levels - 1); at[i] is null from where the path ends. A level
// a chain skips has a stand-in; chain[i] is, for the levels a chain stands
// for (those it skips and its block's), the chain's block, and from[i] the
// chain's first level.
struct Path {
    Block *at[17];
    Block *chain[17];
    int from[17];
    int levels;
};

void follow(tree_head *tree, const uint32_t *addr, int levels, Path &p) {
    p.levels = levels;
    std::fill(p.at, p.at + levels, nullptr);
    std::fill(p.chain, p.chain + levels, nullptr);
    Block *blk = (Block *)tree->root.cache;
    for (int i = 0; blk != nullptr && i < levels; i++) {
        if (isChain(blk)) {
            Chain *c = (Chain *)blk;
            int from = i;
            for (int j = 0; j < c->len && i < levels; j++, i++) {
                trivial(i, c->bytes[j], 0, &standIns[i]);
                p.at[i] = &standIns[i];
                p.chain[i] = c->block();
                p.from[i] = from;
                // Where the path leaves the chain, it ends.
                if (byteOf(addr, 8 * i) != c->bytes[j]) return;
            }
            if (i == levels) return;
            blk = c->block();
            p.chain[i] = blk;
            p.from[i] = from;
        }
        p.at[i] = blk;
        blk = i + 1 < levels ? kidAt(blk, byteOf(addr, 8 * i)) : nullptr;
    }
}

// The stand-in of path level i gets, as its block below, the chain's levels
// after it and its block: a block of their own (a chain again where levels
// are left), so that a block made from the stand-in keeps them.
void splitOff(Path &p, int i) {
    Chain *c = chainOf(p.chain[i]);
    int j = i - p.from[i];
    Block *rest = wrap(copyOut(c->block()), c->bytes + j + 1, c->len - j - 1, p.from[i] + c->len);
    p.at[i]->kidArray()[0] = refOf(rest);
}

// The first path level a chain may stand for: depth 24, below the direct
// table, where no block is bare.
constexpr int chainLevel = 3;

// `made` (not yet published) for path level `level`, behind the k
// address bytes s of the levels above it that a chain skipped: the block
// to publish in the place of the first of those levels. A block left with
// one block below and nothing else becomes a level of the chain of that
// block (or of a chain with that block) where it can; the published block
// that this replaces is `dropped`, else null.
Block *encode(Block *made, const uint8_t *s, int k, int level, Block *&dropped) {
    uint8_t all[8 + 1 + 8]; // a chain's levels, this one, and those of the chain below it
    memcpy(all, s, (size_t)k);
    dropped = nullptr;
    if (made != nullptr && level >= chainLevel && isTrivial(made)) {
        Block *kid = blockAt(made->kidArray()[0]);
        all[k] = made->kidSlots()[0];
        Block *body = nullptr;
        if (isChain(kid)) {
            Chain *c = (Chain *)kid;
            memcpy(all + k + 1, c->bytes, c->len);
            body = copyOut(c->block());
            dropped = c->block();
            k += 1 + c->len;
            level += 1 + c->len;
        } else if (fits(kid)) {
            body = copyOut(kid);
            dropped = kid;
            k++;
            level++;
        }
        if (body != nullptr) {
            arena().put(made, 32);
            made = body;
        }
    }
    return wrap(made, all, k, level);
}

// Releases, after their grace period, the blocks of path levels from .. to
// - 1 (a chain once).
void retireFrom(const Path &p, int from, int to) {
    for (int i = from; i < to; i++) {
        if (p.chain[i] != nullptr && i > from && p.chain[i] == p.chain[i - 1]) continue;
        retire(p.chain[i] != nullptr ? p.chain[i] : p.at[i]);
    }
}

// Where a prefix of length n >= 1 goes: the blocks on its path, the block
// at its own depth (null where the path ends above it), its place there and
// its index among that block's own prefixes (or the complement of where it
// would go; -1 without the block).
struct Place {
    const uint32_t *addr;
    int levels, depth;
    unsigned key;
    Path path;
    Block *last;
    int at;
};

void locate(tree_head *tree, const int32_t *key, int n, Place &pl) {
    pl.addr = (const uint32_t *)key + 1;
    pl.levels = (n - 1) / 8 + 1;
    pl.depth = 8 * (pl.levels - 1);
    follow(tree, pl.addr, pl.levels, pl.path);
    pl.last = pl.path.at[pl.levels - 1];
    pl.key = ownKey(n, pl.addr, pl.depth);
    pl.at = pl.last != nullptr ? findOwn(pl.last, pl.key) : -1;
}

// Puts `blk` where path level i is: the top, or its parent's slot (the
// parent stays: only the reference is replaced). The parent is never a
// stand-in: a chain's levels are published whole, in its place.
void publishAt(tree_head *tree, const Path &p, const uint32_t *addr, int i, Block *blk) {
    if (i == 0) {
        releaseStore(tree->root.cache, (tree_node **)blk);
        return;
    }
    Block *parent = p.at[i - 1];
    releaseStore(*parent->kidRef(byteOf(addr, 8 * (i - 1))), blk != nullptr ? refOf(blk) : (Ref)0);
}

// Flat table entry h from the top block and the block at depth 8 below it.
void refreshEntry(tree_head *tree, FlatEntry *flat, unsigned h) {
    RecRef best = 0;
    Ref kid = 0;
    Block *top = (Block *)tree->root.cache;
    if (top != nullptr) {
        Ref mid = step(top, h >> 8, best);
        if (mid != 0) kid = step(blockAt(mid), h & 0xffu, best);
    }
    FlatEntry e = flatEntry(best, kid);
    if (flat[h] != e) releaseStore(flat[h], e);
}

void refreshFlat(tree_head *tree, unsigned from, unsigned to) {
    FlatEntry *flat = (FlatEntry *)tree->root.one;
    if (flat == nullptr) return;
    for (unsigned h = from; h < to; h++)
        refreshEntry(tree, flat, h);
}

void refreshDirect(tree_head *tree, unsigned from, unsigned to);

// The flat and direct entries an update at path level `level` may have
// changed: a prefix of length n (own = true) or a block below slot b of
// that level; `made` the block published at that level. The flat entries
// come first: the direct entries are made from them.
void refreshAfter(tree_head *tree, const uint32_t *addr, int level, int n, bool own, Block *made) {
    FlatEntry *flat = (FlatEntry *)tree->root.one;
    if (flat == nullptr) return;
    unsigned top16 = addr[0] >> 16;
    if (level == 2) {
        // The block at depth 16 replaced: its entry's prefixes of 16 bits
        // or fewer are as they were.
        FlatEntry e = flat[top16], now = flatEntry((RecRef)e, made != nullptr ? refOf(made) : 0);
        if (now != e) releaseStore(flat[top16], now);
    } else if (level < 2) {
        // Bits of the first 16 the change covers: a prefix its length, a
        // block below the slot all bits of the level.
        int fixed = own ? n : 8 * (level + 1);
        if (fixed > 16) fixed = 16;
        unsigned span = 1u << (16 - fixed);
        unsigned from = top16 & ~(span - 1);
        refreshFlat(tree, from, from + span);
    }
    // The direct entries under the prefix, or the one above its block (a
    // block at depth 24 replaced in place of the one an entry names, or
    // one above it). An update below depth 24 changes no entry.
    if (level <= 3) {
        int fixed = std::min(n, 24);
        unsigned span = 1u << (24 - fixed), x = (addr[0] >> 8) & ~(span - 1);
        refreshDirect(tree, x, x + span);
    }
}

// Publishes `made`, the block made for path level `level` in an update of
// a prefix of length n (`own`: at its own level), and the flat and direct
// entries it changes; returns the level it went in at. At a level that a
// chain stands for, the chain goes: the blocks made take its place.
int publish(tree_head *tree, const Path &p, const uint32_t *addr, int level, Block *made, int n,
            bool own) {
    int at = level;
    uint8_t s[16];
    if (p.chain[level] != nullptr) {
        at = p.from[level];
        for (int i = at; i < level; i++)
            s[i - at] = (uint8_t)byteOf(addr, 8 * i);
    }
    Block *dropped;
    made = encode(made, s, level - at, level, dropped);
    publishAt(tree, p, addr, at, made);
    refreshAfter(tree, addr, at, n, own && at == level, made);
    retire(dropped);
    return at;
}

// A zeroed table of `bytes` (a multiple of 2 MiB or not) on huge pages
// where the kernel has them: a lookup reads one entry of it at random, and a
// TLB miss on every read would cost as much as the read.
void *bigTable(size_t bytes) {
    void *m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) fatal("error allocating memory");
    madvise(m, bytes, MADV_HUGEPAGE);
    return m;
}

// The leaves of slots lo .. hi - 1 of a block that has them, a run at a
// time, as directSlots takes them.
void leafSlots(Block *blk, RecRef inherited, unsigned lo, unsigned hi, uint32_t *entry) {
    const RecRef *leaf = blk->leaves();
    // The run slot lo lies in, and where each run after it starts.
    int run;
    auto nextStart = [&](unsigned x) -> unsigned { // the first run start after x
        if (blk->compact()) {
            const uint8_t *starts = blk->runStarts();
            return run < blk->raw()[1] - 1 ? starts[run] : 256u;
        }
        for (unsigned w = (x + 1) >> 6; x < 255 && w < 4; w++) {
            uint64_t m = blk->runs[w];
            if (w == (x + 1) >> 6) m &= ~(uint64_t)0 << ((x + 1) & 63);
            if (m != 0) return w * 64 + (unsigned)__builtin_ctzll(m);
        }
        return 256u;
    };
    if (blk->compact()) {
        const uint8_t *starts = blk->runStarts();
        run = 0;
        for (int n = blk->raw()[1]; run < n - 1 && starts[run] <= lo;)
            run++;
    } else {
        run = (int)countTo(blk->runs, lo >> 6, ((uint64_t)2 << (lo & 63)) - 1) - 1;
    }
    for (unsigned x = lo; x < hi; run++) {
        unsigned end = std::min(nextStart(x), hi);
        RecRef r = acquireLoad(leaf[run]);
        uint32_t e = (r != 0 ? r : inherited) << 1;
        for (; x < end; x++)
            entry[x - lo] = e;
    }
}

// The direct entries of slots lo .. hi - 1 of a block at depth 16:
// entry[x - lo] names the block below slot x where there is one, else is
// x's leaf (or the `inherited` record above) << 1. A block's runs are
// taken whole, not slot by slot; a bare block's own prefixes are painted.
void directSlots(Block *blk, RecRef inherited, unsigned lo, unsigned hi, uint32_t *entry) {
    if (blk->bare()) {
        // Shortest first, so that the longest covering a slot stays.
        for (unsigned x = lo; x < hi; x++)
            entry[x - lo] = inherited << 1;
        const uint16_t *keys = blk->ownKey();
        RecRef *own = blk->own();
        for (int i = 0, n = blk->nOwn(); i < n; i++) {
            unsigned a = std::max(ownFirst(keys[i]), lo), b = std::min(ownEnd(keys[i]), hi);
            if (a >= b) continue;
            uint32_t e = acquireLoad(own[i]) << 1;
            for (unsigned x = a; x < b; x++)
                entry[x - lo] = e;
        }
    } else {
        leafSlots(blk, inherited, lo, hi, entry);
    }
    const Ref *kids = blk->kidArray();
    if (blk->compact() && !blk->bare()) {
        blk->eachKid([&](unsigned b, int i) {
            if (b >= lo && b < hi) entry[b - lo] = directBlock(acquireLoad(kids[i]));
        });
        return;
    }
    // The bitmap's bits of lo .. hi - 1 alone.
    const uint64_t *bits = blk->bare() ? blk->bareKids() : blk->kids;
    int i = (int)countTo(bits, lo >> 6, ((uint64_t)1 << (lo & 63)) - 1);
    for (unsigned w = lo >> 6; w < 4 && w * 64 < hi; w++) {
        uint64_t m = bits[w];
        if (w == lo >> 6) m &= ~(uint64_t)0 << (lo & 63);
        for (; m != 0; m &= m - 1, i++) {
            unsigned b = w * 64 + (unsigned)__builtin_ctzll(m);
            if (b >= hi) return;
            entry[b - lo] = directBlock(acquireLoad(kids[i]));
        }
    }
}

// Direct table entries from .. to - 1 (24-bit indexes) from the flat
// entries and the blocks at depth 16 below them.
// A table just made (`fresh`) is all zeros: entries that stay 0 are not
// read either, so that the pages of address space without routes (most of
// an IPv6 tree's table) are never touched.
void fillDirect(tree_head *tree, uint32_t *direct, unsigned from, unsigned to, bool fresh = false) {
    auto put = [&](unsigned x, uint32_t e) {
        if (fresh ? e != 0 : direct[x] != e) releaseStore(direct[x], e);
    };
    const FlatEntry *flat = (const FlatEntry *)tree->root.one;
    for (unsigned h = from >> 8; h <= (to - 1) >> 8; h++) {
        FlatEntry e = flat[h];
        RecRef above = (RecRef)e;
        Ref kid = (Ref)(e >> 32);
        unsigned lo = std::max(from, h << 8), hi = std::min(to, (h + 1) << 8);
        if (fresh && e == 0) continue;
        if (kid == 0) {
            for (unsigned x = lo; x < hi; x++)
                put(x, above << 1);
            continue;
        }
        uint32_t entry[256];
        directSlots(blockAt(kid), above, lo & 0xffu, ((hi - 1) & 0xffu) + 1, entry);
        for (unsigned x = lo; x < hi; x++)
            put(x, entry[x - lo]);
    }
}

void refreshDirect(tree_head *tree, unsigned from, unsigned to) {
    FlatEntry *flat = (FlatEntry *)tree->root.one;
    if (flat == nullptr || headOf(flat)->direct == nullptr || from >= to) return;
    fillDirect(tree, headOf(flat)->direct, from, to);
}

// The blocks at depth 16 made bare, or given their leaves again, as the
// tree's direct table comes or goes. Lookups find the same in either, and
// no direct entry names a block at depth 16.
void reshape16(tree_head *tree) {
    FlatEntry *flat = (FlatEntry *)tree->root.one;
    Block *top = (Block *)tree->root.cache;
    if (flat == nullptr || top == nullptr) return;
    Parts &p = scratch[1];
    for (unsigned h = 0; h < (unsigned)flatEntries; h++) {
        FlatEntry e = flat[h];
        Ref kid = (Ref)(e >> 32);
        if (kid == 0) continue;
        Block *blk = blockAt(kid);
        partsOf(blk, p);
        if (wantBare(tree, p) == blk->bare()) continue;
        Block *made = make(tree, p);
        releaseStore(*blockAt(below(top, h >> 8))->kidRef(h & 0xffu), refOf(made));
        releaseStore(flat[h], flatEntry((RecRef)e, refOf(made)));
        retire(blk);
    }
}

// A direct table's grace period over (`made`: which table).
void bareFrom(void *made, void *state) {
    State *s = (State *)state;
    if (s->directMade != (uint32_t)(uintptr_t)made || s->bare) return;
    s->bare = s->bareDue = true;
}

// Called at the start of every update.
void reshapeIfDue(tree_head *tree, State &s) {
    if (!s.bareDue) return;
    s.bareDue = false;
    reshape16(tree);
}

void freeDirect(void *, void *direct) {
    munmap(direct, sizeof(uint32_t) * directEntries);
    flatMapped -= sizeof(uint32_t) * directEntries;
}

void makeDirect(tree_head *tree) {
    size_t bytes = sizeof(uint32_t) * directEntries;
    uint32_t *direct = (uint32_t *)bigTable(bytes);
    FlatHead *h = headOf((FlatEntry *)tree->root.one);
    // Filled before readers can see it (it comes zeroed: only entries
    // that are not 0 are written).
    fillDirect(tree, direct, 0, directEntries, true);
    releaseStore(h->direct, direct);
    flatBytes += bytes;
    flatMapped += bytes;
    State &s = stateOf(tree);
    deferRelease(&s, graceRecordUs, bareFrom, (void *)(uintptr_t)++s.directMade);
}

void dropDirect(tree_head *tree) {
    State &s = stateOf(tree);
    s.bare = s.bareDue = false;
    s.directMade++;
    reshape16(tree);
    FlatHead *h = headOf((FlatEntry *)tree->root.one);
    uint32_t *direct = h->direct;
    releaseStore(h->direct, (uint32_t *)nullptr);
    flatBytes -= sizeof(uint32_t) * directEntries;
    deferRelease(direct, graceRecordUs, freeDirect, nullptr);
}

void makeFlat(tree_head *tree) {
    size_t bytes = sizeof(FlatHead) + sizeof(FlatEntry) * flatEntries;
    FlatHead *head = (FlatHead *)aligned_alloc(64, bytes);
    if (head == nullptr) fatal("error allocating memory");
    memset((void *)head, 0, bytes);
    FlatEntry *flat = (FlatEntry *)(head + 1);
    // Filled before readers can see it.
    for (unsigned h = 0; h < (unsigned)flatEntries; h++)
        refreshEntry(tree, flat, h);
    releaseStore(tree->root.one, (tree_node *)flat);
    flatBytes += bytes;
    flatMapped += bytes;
}

void freeFlat(void *, void *head) {
    free(head);
    flatMapped -= sizeof(FlatHead) + sizeof(FlatEntry) * flatEntries;
}

void dropFlat(tree_head *tree) {
    FlatEntry *flat = (FlatEntry *)tree->root.one;
    if (headOf(flat)->direct != nullptr) dropDirect(tree);
    releaseStore(tree->root.one, (tree_node *)nullptr);
    flatBytes -= sizeof(FlatHead) + sizeof(FlatEntry) * flatEntries;
    deferRelease(headOf(flat), graceRecordUs, freeFlat, nullptr);
}

void sizeChanged(tree_head *tree, State &s) {
    if (tree->root.one == nullptr) {
        if (s.prefixes >= flatAfter) makeFlat(tree);
    } else if (s.prefixes < flatAfter / 4) {
        dropFlat(tree);
    }
    FlatEntry *flat = (FlatEntry *)tree->root.one;
    if (flat == nullptr) return;
    bool direct = headOf(flat)->direct != nullptr;
    if (!direct && s.prefixes >= directAfter) makeDirect(tree);
    if (direct && s.prefixes < directAfter / 4) dropDirect(tree);
}

void *storedCopy(tree_head *tree, const void *record) {
    size_t size = (size_t)tree->recordSize;
    void *stored = poolOf(tree)->take();
    memcpy(stored, record, size);
    return stored;
}

// Rebuilds the blocks below `blk` and `blk` itself; returns the new block.
// A chain's block stands for its chain: what takes its place is a chain
// again.
Block *rebuildBlock(tree_head *tree, Block *blk) {
    Parts *p = new Parts;
    partsOf(blk, *p);
    for (int i = 0; i < p->nKids; i++)
        p->kid[i] = refOf(rebuildBlock(tree, entered(blockAt(p->kid[i]))));
    Block *made = make(tree, *p);
    if (blk->chained()) {
        Chain *c = chainOf(blk);
        made = wrap(made, c->bytes, c->len, blk->depth() / 8);
    }
    delete p;
    retire(blk);
    return made;
}

// The same prefix again: a new record takes the old one's place in the
// block's own prefixes and leaves, one reference at a time, and in the flat
// and direct entries; a reader finds the old record or the new one, whole,
// and the old one goes back after its grace period. The counters readers
// add to the old record in between are lost (the new one starts from the
// line's own).
void replace(tree_head *tree, const Place &pl, int n, const void *record) {
    Block *blk = pl.last;
    RecRef was = blk->own()[pl.at];
    RecRef fresh = poolOf(tree)->unitOf(storedCopy(tree, record));
    RecRef *leaf = blk->bare() ? blk->kidLeaves() : blk->leaves();
    for (int i = 0, leaves = blk->bare() ? blk->nKids() : blk->nRuns(); i < leaves; i++)
        if (leaf[i] == was) releaseStore(leaf[i], fresh);
    releaseStore(blk->own()[pl.at], fresh);
    refreshAfter(tree, pl.addr, pl.levels - 1, n, true, blk);
    releaseRecord(tree, recordAt(tree, was));
}

} // namespace

void init(tree_head *tree) {
    memset(&tree->root, 0, sizeof(tree->root));
    arena();
    if (tree->recordSize > 0) tree->root.best = poolOf(tree)->base();
}

void add(tree_head *tree, const void *record) {
    const int32_t *key = (const int32_t *)record;
    int n = prefixLength(tree, key);
    if (n < 0) return;
    State &s = stateOf(tree);
    reshapeIfDue(tree, s);
    if (tree->root.best == nullptr) tree->root.best = poolOf(tree)->base();
    if (n == 0) {
        void *was = tree->root.value;
        releaseStore(tree->root.value, storedCopy(tree, record));
        if (was != nullptr) {
            releaseRecord(tree, was);
            return;
        }
        s.prefixes++;
        sizeChanged(tree, s);
        return;
    }
    Place pl;
    locate(tree, key, n, pl);
    const uint32_t *addr = pl.addr;
    int levels = pl.levels, depth = pl.depth;
    Path &path = pl.path;
    Block *last = pl.last;
    unsigned k = pl.key;
    int at = pl.at;
    if (last != nullptr && at >= 0) {
        replace(tree, pl, n, record);
        return;
    }
    RecRef stored = poolOf(tree)->unitOf(storedCopy(tree, record));
    Parts *p = &scratch[0];
    int level = levels - 1;
    Block *made;
    if (last != nullptr) {
        if (isStandIn(last)) splitOff(path, level);
        partsOf(last, *p);
        at = ~at;
        memmove(p->own + at + 1, p->own + at, sizeof(RecRef) * (size_t)(p->nOwn - at));
        memmove(p->key + at + 1, p->key + at, sizeof(uint16_t) * (size_t)(p->nOwn - at));
        p->own[at] = stored;
        p->key[at] = (uint16_t)k;
        p->nOwn++;
        made = remake(tree, last, *p, [&](Runs &r) { runsAdded(last, k, stored, r); });
    } else {
        // A new block for the prefix, and above it, up to the deepest
        // block the path has, which gains the one below, the levels that
        // hold nothing else: a chain from depth 24 on, blocks of their own
        // above.
        p->clear(depth);
        p->nOwn = 1;
        p->own[0] = stored;
        p->key[0] = (uint16_t)k;
        made = make(tree, *p);
        int top = level;
        while (top > 0 && path.at[top - 1] == nullptr)
            top--;
        int from = std::max(top, chainLevel);
        if (from < level) {
            uint8_t bytes[16];
            for (int i = from; i < level; i++)
                bytes[i - from] = (uint8_t)byteOf(addr, 8 * i);
            made = wrap(made, bytes, level - from, level);
            level = from;
        }
        while (level > top) {
            level--;
            made = trivial(level, byteOf(addr, 8 * level), refOf(made));
        }
        if (level > 0) {
            level--;
            if (isStandIn(path.at[level])) splitOff(path, level);
            made = withKid(tree, path.at[level], byteOf(addr, 8 * level), made);
        }
    }
    bool own = last != nullptr && level == levels - 1;
    int went = publish(tree, path, addr, level, made, n, own);
    retireFrom(path, went, level + 1);
    s.prefixes++;
    sizeChanged(tree, s);
}

void del(tree_head *tree, const void *keyArg) {
    const int32_t *key = (const int32_t *)keyArg;
    int n = prefixLength(tree, key);
    if (n < 0) return;
    State &s = stateOf(tree);
    reshapeIfDue(tree, s);
    if (n == 0) {
        void *rec = tree->root.value;
        if (rec == nullptr) return;
        releaseStore(tree->root.value, (void *)nullptr);
        releaseRecord(tree, rec);
        s.prefixes--;
        sizeChanged(tree, s);
        return;
    }
    Place pl;
    locate(tree, key, n, pl);
    if (pl.last == nullptr || pl.at < 0) return;
    const uint32_t *addr = pl.addr;
    int levels = pl.levels;
    Path &path = pl.path;
    Block *last = pl.last;
    int at = pl.at;
    RecRef gone = last->own()[at];
    Parts *p = &scratch[0];
    partsOf(last, *p);
    memmove(p->own + at, p->own + at + 1, sizeof(RecRef) * (size_t)(p->nOwn - at - 1));
    memmove(p->key + at, p->key + at + 1, sizeof(uint16_t) * (size_t)(p->nOwn - at - 1));
    p->nOwn--;
    int level = levels - 1;
    Block *made = remake(tree, last, *p, [&](Runs &r) { runsRemoved(last, pl.key, gone, r); });
    bool own = true;
    // A block left empty goes, and its slot in the block above with it.
    while (made == nullptr && level > 0) {
        level--;
        made = withKid(tree, path.at[level], byteOf(addr, 8 * level), nullptr);
        own = false;
    }
    int went = publish(tree, path, addr, level, made, n, own);
    // The block replaced, and those below it that went empty.
    retireFrom(path, went, levels);
    releaseRecord(tree, recordAt(tree, gone));
    s.prefixes--;
    sizeChanged(tree, s);
}

void *lpm(tree_head *tree, const void *keyArg) {
    const int32_t *key = (const int32_t *)keyArg;
    int k = key[0];
    if (k <= 0) return acquireLoad(tree->root.value);
    int bits = std::min(k, maxBits(tree));
    return lookup(tree, (const uint32_t *)key + 1, (bits + 7) / 8);
}

void walk(tree_head *tree, table_walker walker, int arg) {
    each(tree, [&](void *rec) { walker(rec, arg); });
}

void rebuildAll(tree_head *tree) {
    Block *top = (Block *)tree->root.cache;
    if (top != nullptr) releaseStore(tree->root.cache, (tree_node **)rebuildBlock(tree, top));
    refreshFlat(tree, 0, flatEntries);
    refreshDirect(tree, 0, directEntries);
}

size_t blockBytes() {
    return arena().usedBytes() + flatBytes;
}
size_t mappedBytes() {
    return arena().mappedBytes() + flatMapped;
}
int prefixCount(tree_head *tree) {
    State *s = (State *)tree->root.zero;
    return s != nullptr ? s->prefixes : 0;
}
bool hasFlat(tree_head *tree) {
    return tree->root.one != nullptr;
}
bool hasDirect(tree_head *tree) {
    return directOf(tree) != nullptr;
}
int bareShape(tree_head *tree) {
    const State *s = (const State *)tree->root.zero;
    return s == nullptr || !s->bare ? 0 : s->bareDue ? 1 : 2;
}
void releaseAllForBenchmarks() {
    reclaimDrainForTests();
    arena().releaseAll();
    arena().take(BlockArena::unit);
}
int flatAfterForTests(int prefixes) {
    int was = flatAfter;
    flatAfter = prefixes;
    return was;
}
int directAfterForTests(int prefixes) {
    int was = directAfter;
    directAfter = prefixes;
    return was;
}

} // namespace vexel::rib
