// The per-VRF route tree: a binary prefix tree with a 256-slot array on every
// stride root (every eighth level), so that a lookup takes one step per
// address byte.
//
// A stride root's arrays live in one block: a small header, the node array
// (the data model's `cache`), an inner node array and a depth byte per slot
// for the writer, and 256 "fast slots" for readers. Fast slot b holds the
// `best` of the node in cache slot b and the fast array of that node's own
// cache, so a lookup reads one fast slot per byte and never touches a node.
//
// Large trees also get a flat table of 65 536 fast slots indexed by the
// first 16 address bits: the fast arrays of the strides at depth 8 become
// its 256-slot sections, their slots carrying the record of the root's slot
// above where they have none of their own, and every first byte without
// such a stride gets a section that only repeats the root's slot. A lookup
// then starts at the third byte's stride with a single read.
//
// The inner node array holds the stride's inner nodes by position (depth r
// below the stride root and the r path bits), and the depth bytes tell how
// deep each slot's node lies, so that an update finds any node of a path
// with a few array reads per stride instead of a pointer chase per bit.
//
// Nodes and stride blocks come from large zeroed slabs and are never freed.
// Updates rebuild only the slot ranges whose content changed, deepest stride
// first, so that a parent slot is linked to a child array only once that
// array is complete; a change of records alone skips every subtree that a
// deeper record shadows.
#include <climits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <utility>
#include <vector>

#include "table/store.h"
#include "table/tree_layout.h"

// Under LeakSanitizer the slabs are scanned like the heap: the route records
// that only tree nodes point to are not leaks.
#if defined(__SANITIZE_ADDRESS__)
#define VEXEL_LSAN_ROOTS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEXEL_LSAN_ROOTS 1
#endif
#endif
#ifdef VEXEL_LSAN_ROOTS
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
// A pooled record waiting for reuse is poisoned, so that a reader that
// still uses it is caught as it would be on freed heap memory.
#define VEXEL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define VEXEL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define VEXEL_POISON(p, n) ((void)(p), (void)(n))
#define VEXEL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace vexel {
namespace {

// The fast array of every node without a cache: no record, and it leads to
// itself, so a lookup may consume all its bytes without a data-dependent
// exit.
struct EmptyFast {
    FastSlot slot[strideSlots];
    constexpr EmptyFast() : slot{} {
        for (FastSlot &f : slot) f.next = slot;
    }
};
constinit EmptyFast emptyFast;

constexpr size_t strideBlockBytes = sizeof(StrideHeader) + 2 * strideSlots * sizeof(tree_node *) +
                                    strideSlots * sizeof(FastSlot) + strideSlots;
constexpr int maxStrides = 17; // strides 0, 8, ..., 128
constexpr int flatSections = 256;
constexpr int flatAfter = 32; // depth-8 strides that make a tree large
// An IPv6 tree gets its direct table (128 MiB) only once its strides at
// depth 24 take a good part of that themselves: 4 096 of them hold 35 MB.
intptr_t directAfterDeep = 4096;

// Inner nodes of the stride: position (1 << r) + (top r bits of the byte)
// for the node r levels below the stride root, 1 <= r <= 7.
inline tree_node **innerOf(tree_node **cache) { return cache + strideSlots; }
inline FastSlot *ownFastOf(tree_node **cache) { return (FastSlot *)(cache + 2 * strideSlots); }
inline uint8_t *depthOf(tree_node **cache) { return (uint8_t *)(ownFastOf(cache) + strideSlots); }
// The node array of a block, from its own fast slots.
inline tree_node **cacheOfOwnFast(FastSlot *f) { return (tree_node **)f - 2 * strideSlots; }
// Direct table entries: a record, or (low bit set) the fast slots of the
// depth-24 stride below.
constexpr size_t directEntries = 1u << 24;
inline void *tagged(FastSlot *f) { return (void *)((uintptr_t)f | 1u); }

// Zeroed memory that is never returned: nodes and stride arrays.
class Slab {
  public:
    void *take(size_t size) {
        if ((size_t)(end_ - cur_) < size) refill(size);
        void *p = cur_;
        cur_ += size;
        return p;
    }
    size_t mappedBytes() const { return mapped_; }
    void releaseAll() {
        for (auto &c : chunks_) {
#ifdef VEXEL_LSAN_ROOTS
            __lsan_unregister_root_region(c.first, c.second);
#endif
            VEXEL_UNPOISON(c.first, c.second);
            munmap(c.first, c.second);
        }
        chunks_.clear();
        cur_ = end_ = nullptr;
        mapped_ = 0;
    }

  private:
    static constexpr size_t chunkBytes = 8u << 20;
    static constexpr size_t hugeBytes = 2u << 20;
    void refill(size_t size) {
        size_t want = size > chunkBytes ? size : chunkBytes;
        want = (want + hugeBytes - 1) & ~(hugeBytes - 1);
        size_t mapped = want + hugeBytes;
        void *m = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) fatal("error allocating memory");
        uintptr_t base = (uintptr_t)m;
        uintptr_t aligned = (base + hugeBytes - 1) & ~(uintptr_t)(hugeBytes - 1);
        if (aligned > base) munmap(m, aligned - base);
        uintptr_t tail = aligned + want;
        if (base + mapped > tail) munmap((void *)tail, base + mapped - tail);
        madvise((void *)aligned, want, MADV_HUGEPAGE);
#ifdef VEXEL_LSAN_ROOTS
        __lsan_register_root_region((void *)aligned, want);
#endif
        chunks_.push_back({(void *)aligned, want});
        mapped_ += want;
        cur_ = (unsigned char *)aligned;
        end_ = cur_ + want;
    }
    unsigned char *cur_ = nullptr;
    unsigned char *end_ = nullptr;
    size_t mapped_ = 0;
    std::vector<std::pair<void *, size_t>> chunks_;
};

Slab nodeSlab;
Slab strideSlab;

// Route records of one size, carved from huge-page slabs: a lookup that
// reads the record of its route misses the TLB far less often than on
// records spread over the heap. A removed record comes back here only
// after its grace period (through the deferred queue) and is handed out
// again by the next add; the list of free records is kept apart from the
// records, so that neither step touches a cold record.
class RecordPool {
  public:
    explicit RecordPool(size_t size) : size_(size) {}
    size_t size() const { return size_; }
    void *take() {
        if (free_.empty()) return slab_.take(size_);
        void *p = free_.back();
        free_.pop_back();
        VEXEL_UNPOISON(p, size_);
        return p;
    }
    static void put(void *pool, void *record) {
        RecordPool *self = (RecordPool *)pool;
        VEXEL_POISON(record, self->size_);
        self->free_.push_back(record);
    }
    size_t freeCount() const { return free_.size(); }
    void releaseAll() {
        free_.clear();
        free_.shrink_to_fit();
        slab_.releaseAll();
    }

  private:
    size_t size_;
    std::vector<void *> free_;
    Slab slab_;
};

// One pool per record size (a process has two or three), in a list that
// lives as long as the process: its records may be in use until the very
// end, and nothing at exit may free what leads to them. The last one used
// is found first.
struct PoolLink {
    RecordPool pool;
    PoolLink *next;
};
PoolLink *recordPools;
RecordPool *lastPool;

RecordPool *poolFor(size_t recordSize) {
    size_t size = (recordSize + 15) & ~(size_t)15; // the heap's alignment
    if (size == 0) size = 16;
    if (lastPool != nullptr && lastPool->size() == size) return lastPool;
    for (PoolLink *l = recordPools; l != nullptr; l = l->next)
        if (l->pool.size() == size) return lastPool = &l->pool;
    recordPools = new PoolLink{RecordPool(size), recordPools};
    return lastPool = &recordPools->pool;
}

inline int keyBit(const int32_t *key, int i) {
    return (int)(((uint32_t)key[1 + (i >> 5)] >> (31 - (i & 31))) & 1u);
}

inline unsigned keyByte(const int32_t *key, int off) {
    return ((uint32_t)key[1 + (off >> 5)] >> (24 - (off & 31))) & 0xffu;
}

// Longest prefix stored: 128 bits, and no more than a record of this size
// carries after its length word.
inline int maxBits(const tree_head *tree) {
    int words = tree->recordSize / 4 - 1;
    if (words <= 0) return 0;
    return words >= 4 ? 128 : words * 32;
}

inline tree_node *child(tree_node *node, int bit) { return bit ? node->one : node->zero; }

inline FastSlot *fastFor(tree_node *node) {
    tree_node **sub = node->cache;
    return sub != nullptr ? headerOf(sub)->fast : emptyFast.slot;
}

// Direct entries e[from] .. e[to - 1] set to rec, each written only when
// it differs (readers load them concurrently: every write is a release
// store of a whole entry). Most runs are unchanged, so the comparison goes
// two entries at a time.
inline void setEntries(void **e, unsigned from, unsigned to, void *rec) {
    unsigned c = from;
#if defined(__SSE2__)
    __m128i want = _mm_set1_epi64x((long long)(uintptr_t)rec);
    for (; c + 2 <= to; c += 2) {
        __m128i have = _mm_loadu_si128((const __m128i *)(e + c));
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(have, want)) == 0xffff) continue;
        if (e[c] != rec) releaseStore(e[c], rec);
        if (e[c + 1] != rec) releaseStore(e[c + 1], rec);
    }
#endif
    for (; c < to; c++)
        if (e[c] != rec) releaseStore(e[c], rec);
}

// The node array and depth bytes of slots lo .. hi - 1. Only the writer
// reads node arrays and depth bytes (lookups go through the fast slots), so
// they take plain stores, two slots per store where the run allows.
inline void setNodes(tree_node **cache, uint8_t *depth, unsigned lo, unsigned hi, tree_node *node,
                     int r) {
    unsigned b = lo;
#if defined(__SSE2__)
    __m128i both = _mm_set1_epi64x((long long)(uintptr_t)node);
    for (; b + 2 <= hi; b += 2) _mm_storeu_si128((__m128i *)(cache + b), both);
#endif
    for (; b < hi; b++) cache[b] = node;
    if (hi - lo >= 16)
        memset(depth + lo, r, hi - lo);
    else
        for (b = lo; b < hi; b++) depth[b] = (uint8_t)r;
}

// Direct table entry c of a depth-16 stride: the record of all three bytes
// (the stride's own, else the flat table's), or its depth-24 stride, which
// then carries that record in its header. An entry is written only when it
// changes.
void refreshEntry(StrideHeader *h, unsigned c) {
    FastSlot *own = h->fast + c;
    void *rec = own->best != nullptr ? own->best : h->above->best;
    FastSlot *next = own->next;
    if (next == emptyFast.slot) {
        if (h->direct[c] != rec) releaseStore(h->direct[c], rec);
        return;
    }
    releaseStore(headerOf(cacheOfOwnFast(next))->inherited, rec);
    if (h->direct[c] != tagged(next)) releaseStore(h->direct[c], tagged(next));
}

// Entries lo .. hi - 1 of a depth-16 stride, a run of slots at a time (a
// node r levels down fills an aligned run of 256 >> r slots).
void refreshRange(StrideHeader *h, unsigned lo, unsigned hi) {
    tree_node **cache = (tree_node **)(h + 1);
    uint8_t *depth = depthOf(cache);
    void **e = h->direct;
    for (unsigned c = lo; c < hi;) {
        unsigned width = (unsigned)strideSlots >> depth[c];
        unsigned end = (c & ~(width - 1)) + width;
        if (end > hi) end = hi;
        FastSlot *own = h->fast + c;
        if (own->next != emptyFast.slot) {
            for (; c < end; c++) refreshEntry(h, c);
            continue;
        }
        void *rec = own->best != nullptr ? own->best : h->above->best;
        setEntries(e, c, end, rec);
        c = end;
    }
}

// The 256 direct entries under flat table slot f (whose entries start at
// e): those of its depth-16 stride, or the slot's record.
void refreshBlock(FastSlot *f, void **e) {
    FastSlot *next = f->next;
    if (next != emptyFast.slot) {
        StrideHeader *sub = headerOf(cacheOfOwnFast(next));
        if (sub->direct != nullptr) {
            refreshRange(sub, 0, strideSlots);
            return;
        }
    }
    setEntries(e, 0, strideSlots, f->best);
}

// Section a of the flat table after slot a of the tree root changed: the
// root's slot record wherever the depth-8 stride below (if any) has none.
void refreshSection(tree_node **cache, StrideHeader *h, unsigned a) {
    FastSlot *section = h->flat + (a << 8);
    FastSlot *up = h->fast + a;
    void *above = up->best;
    if (up->next == section) {
        tree_node **sub = cache[a]->cache;
        for (int b = 0; b < strideSlots; b++) {
            void *own = sub[b]->best;
            releaseStore(section[b].best, own != nullptr ? own : above);
        }
    } else {
        for (int b = 0; b < strideSlots; b++) {
            releaseStore(section[b].best, above);
            releaseStore(section[b].next, emptyFast.slot);
        }
    }
    if (h->direct != nullptr)
        for (unsigned b = 0; b < strideSlots; b++)
            refreshBlock(section + b, h->direct + ((a << 16) | (b << 8)));
}

// The first of fast slots lo .. hi - 1 that does not hold {best, next},
// or hi. Only the writer stores fast slots, so its plain reads see them as
// they are.
inline unsigned firstDiffering(const FastSlot *fast, unsigned lo, unsigned hi, void *best,
                               FastSlot *next) {
#if defined(__SSE2__)
    __m128i want = _mm_set_epi64x((long long)(uintptr_t)next, (long long)(uintptr_t)best);
    unsigned b = lo;
    for (; b + 2 <= hi; b += 2) {
        __m128i s0 = _mm_loadu_si128((const __m128i *)(fast + b));
        __m128i s1 = _mm_loadu_si128((const __m128i *)(fast + b + 1));
        __m128i eq = _mm_and_si128(_mm_cmpeq_epi32(s0, want), _mm_cmpeq_epi32(s1, want));
        if (_mm_movemask_epi8(eq) != 0xffff) break;
    }
    for (; b < hi; b++)
        if (fast[b].best != best || fast[b].next != next) return b;
    return b;
#else
    unsigned b = lo;
    while (b < hi && fast[b].best == best && fast[b].next == next) b++;
    return b;
#endif
}

// What an update may have changed in a run of slots.
enum class Change : uint8_t {
    all,         // nodes and records
    recordsOnly, // no node was added: the node array and depth bytes stay
    nodesOnly,   // a new node without a record or arrays took the run over
                 // from the leaf it grew from: the fast slots stay
};

// Publishes node, r levels below the stride root, in slots lo .. hi - 1 of
// a live stride: the node array for readers of the data model, the fast
// slots for tree_lpm, and whatever tables are derived from those slots.
void setSlots(tree_node **cache, unsigned lo, unsigned hi, tree_node *node, int r,
              Change change = Change::all) {
    StrideHeader *h = headerOf(cache);
    void *best = node->best;
    if (best == nullptr && h->upper != nullptr) best = h->upper->best;
    FastSlot *next = fastFor(node);
    uint8_t *depth = depthOf(cache);
    FastSlot *fast = h->fast;
    if (h->building) {
        // Arrays that no reader can reach yet, published as a whole later.
        setNodes(cache, depth, lo, hi, node, r);
        for (unsigned b = lo; b < hi; b++) fast[b] = {best, next};
        return;
    }
    // The node array and depth bytes change in every slot of the range;
    // the fast slots (and all that is derived from them) mostly do not: a
    // node that only moved deeper leaves its slots' records and arrays as
    // they were.
    if (change != Change::recordsOnly) setNodes(cache, depth, lo, hi, node, r);
    if (change == Change::nodesOnly) return;
    unsigned b = firstDiffering(fast, lo, hi, best, next);
    if (b == hi) return;
    bool derived = h->flat != nullptr || h->direct != nullptr;
    bool entries = h->flat == nullptr && h->upper == nullptr && h->direct != nullptr;
    unsigned first = b, last = b;
    for (; b < hi; b++) {
        FastSlot *f = fast + b;
        // Whatever is derived from this slot stays right when the slot
        // itself does not change.
        if (f->best == best && f->next == next) continue;
        releaseStore(f->best, best);
        releaseStore(f->next, next);
        last = b;
        if (!derived || entries) continue;
        if (h->flat != nullptr)
            refreshSection(cache, h, b);
        else
            refreshBlock(f, h->direct + (b << 8)); // a depth-8 stride
    }
    // A depth-16 stride: the direct entries of the slots that changed.
    if (entries) refreshRange(h, first, last + 1);
}

inline void setSlot(tree_node **cache, unsigned b, tree_node *node, int r) {
    setSlots(cache, b, b + 1, node, r);
}

// The cache build's recursive fill of a live stride from `node`, r levels
// below the stride root, over its slots starting at lo. Every slot is
// written once, with its final node; `best` of a node is set before any
// slot shows the node. Inner nodes are recorded by position. With `prune`
// (only records changed), a subtree below another record keeps everything
// it has, and no node array slot changes. With `grown` (the fill of new
// nodes hung below a leaf, whose slots all showed *grown), a new node that
// shows the same keeps the fast slots as they are.
void fillLive(tree_node **cache, tree_node *node, void *inherited, int lo, int r, bool prune,
              bool start = true, void *const *grown = nullptr) {
    tree_node **inner = innerOf(cache);
    Change half = prune ? Change::recordsOnly : Change::all;
    while (node != nullptr) {
        int width = strideSlots >> r;
        if (node->value != nullptr) {
            if (prune && !start) return;
            inherited = node->value;
        }
        start = false;
        if (r > 0) releaseStore(node->best, inherited);
        if (width > 1 && !prune) inner[(1 << r) + (lo >> (8 - r))] = node;
        tree_node *zero = node->zero, *one = node->one;
        if (width < 2 || (zero == nullptr && one == nullptr)) {
            Change c = half;
            if (grown != nullptr && node->value == nullptr && node->cache == nullptr &&
                inherited == *grown)
                c = Change::nodesOnly;
            setSlots(cache, (unsigned)lo, (unsigned)(lo + width), node, r, c);
            return;
        }
        int mid = lo + width / 2;
        if (zero != nullptr)
            fillLive(cache, zero, inherited, lo, r + 1, prune, false, grown);
        else
            setSlots(cache, (unsigned)lo, (unsigned)mid, node, r, half);
        if (one == nullptr) {
            setSlots(cache, (unsigned)mid, (unsigned)(lo + width), node, r, half);
            return;
        }
        node = one;
        lo = mid;
        r++;
    }
}

// Where a new stride sits: its depth and the address bits above it, and
// the tree root (null for a stride built on its own).
struct Place {
    tree_node *top = nullptr;
    int depth = 0;
    uint32_t bits = 0; // the address's first word
};

// A zeroed stride block for `root`, with its own fast slots: its node
// array.
tree_node **newBlock(tree_node *root) {
    tree_node **cache =
        (tree_node **)((unsigned char *)strideSlab.take(strideBlockBytes) + sizeof(StrideHeader));
    StrideHeader *h = headerOf(cache);
    h->owner = root;
    h->fast = ownFastOf(cache);
    return cache;
}

// A new stride at depth 16 or 24 in the tree whose root stride's header is
// `top`, `bits` the address's first word: one at depth 24 counts towards an
// IPv6 tree's direct table, one at depth 16 of a direct tree feeds its
// entries of that table (once it is linked above).
void placeDeep(StrideHeader *h, StrideHeader *top, int depth, uint32_t bits) {
    if (depth == 24) top->deep++;
    if (depth == 16 && top->direct != nullptr) {
        unsigned ab = bits >> 16;
        h->above = top->flat + ab;
        h->direct = top->direct + (ab << 8);
    }
}

// Gives a stride root its arrays, complete before they are linked. At depth
// 8 in a flat tree its fast slots are its section of the flat table; at
// depth 16 and 24 in a direct tree it feeds its entries of the table.
void newStride(tree_node *root, const Place &at) {
    tree_node **cache = newBlock(root);
    StrideHeader *h = headerOf(cache);
    if (at.top != nullptr && at.top->cache != nullptr) {
        StrideHeader *top = headerOf(at.top->cache);
        unsigned a = at.bits >> 24;
        placeDeep(h, top, at.depth, at.bits);
        if (at.depth == 8) {
            top->strides++;
            if (top->flat != nullptr) {
                h->fast = top->flat + (a << 8);
                h->upper = top->fast + a;
            }
        }
        // The direct table entries are written once the stride is linked
        // above (that slot's change refreshes them all), not slot by slot.
        h->building = h->fast == ownFastOf(cache);
        fillLive(cache, root, nullptr, 0, 0, false);
        if (at.depth == 8 && top->direct != nullptr) h->direct = top->direct + (a << 16);
    } else {
        h->building = 1;
        fillLive(cache, root, nullptr, 0, 0, false);
    }
    releaseStore(root->cache, cache);
    h->building = 0;
}

// Rebuilds the whole stride under `root`, giving it its arrays if it has
// none. Returns true when the arrays are new.
bool buildStride(tree_node *root, bool prune, const Place &at = Place()) {
    if (root->cache == nullptr) {
        newStride(root, at);
        return true;
    }
    fillLive(root->cache, root, nullptr, 0, 0, prune);
    return false;
}

// The direct table of a large tree, indexed by the first 24 address
// bits: every entry filled, then the strides at depth 8 and 16 told where
// their entries are, then the table published.
void makeDirect(tree_node *root) {
    tree_node **cache = root->cache;
    StrideHeader *h = headerOf(cache);
    void **direct = (void **)strideSlab.take(directEntries * sizeof(void *));
    for (unsigned a = 0; a < flatSections; a++) {
        FastSlot *up = h->fast + a;
        if (up->next != emptyFast.slot) {
            StrideHeader *s8 = headerOf(cache[a]->cache);
            s8->direct = direct + (a << 16);
        }
        for (unsigned b = 0; b < strideSlots; b++) {
            unsigned ab = (a << 8) | b;
            FastSlot *f = h->flat + ab;
            if (f->next != emptyFast.slot) {
                StrideHeader *s16 = headerOf(cacheOfOwnFast(f->next));
                s16->above = f;
                s16->direct = direct + (ab << 8);
            }
            refreshBlock(f, direct + (ab << 8));
        }
    }
    releaseStore(h->direct, direct);
}

// The flat table of a tree that became large: every section filled, then
// the depth-8 strides moved onto their sections, then the table published.
void makeFlat(tree_node *root) {
    tree_node **cache = root->cache;
    StrideHeader *h = headerOf(cache);
    FastSlot *flat = (FastSlot *)strideSlab.take(flatSections * strideSlots * sizeof(FastSlot));
    for (unsigned a = 0; a < flatSections; a++) {
        FastSlot *up = h->fast + a;
        FastSlot *section = flat + (a << 8);
        if (up->next != emptyFast.slot) {
            FastSlot *own = headerOf(cache[a]->cache)->fast;
            for (int b = 0; b < strideSlots; b++) {
                section[b].best = own[b].best != nullptr ? own[b].best : up->best;
                section[b].next = own[b].next;
            }
        } else {
            for (int b = 0; b < strideSlots; b++) section[b] = {up->best, emptyFast.slot};
        }
    }
    for (unsigned a = 0; a < flatSections; a++) {
        FastSlot *up = h->fast + a;
        if (up->next == emptyFast.slot) continue;
        StrideHeader *sub = headerOf(cache[a]->cache);
        sub->upper = up;
        releaseStore(sub->fast, flat + (a << 8));
        releaseStore(up->next, flat + (a << 8));
    }
    releaseStore(h->flat, flat);
}

// What one update changes: per stride, the shallowest changed node on the
// key's path (r levels below the stride root; 0 rebuilds the whole stride).
// Only what an update marks is ever read, so nothing here is cleared.
struct Dirty {
    struct Mark {
        int r;
        tree_node *node;
    } mark[maxStrides];
    uint32_t marked = 0;          // strides with a mark
    tree_node *root[maxStrides];  // stride roots on the path (null: ask the header)
    tree_node **cache[maxStrides]; // and the node arrays of those found
    bool prune = false;            // only records changed, no node
    // New nodes hung below a leaf, r levels below the root of the stride at
    // leafStride: that stride's fill starts at them, and the leaf itself,
    // which does not change, is not read.
    int leafStride = -1;
    tree_node *leafPair = nullptr;
    void *leafBest = nullptr;

    Dirty() {}
    bool has(int stride) const { return (marked >> (stride >> 3)) & 1u; }
    void set(int stride, int r, tree_node *node) {
        Mark &m = mark[stride >> 3];
        if (!has(stride)) {
            marked |= 1u << (stride >> 3);
            m = {r, node};
        } else if (r < m.r) {
            m = {r, node};
        }
    }
    tree_node *rootOf(int stride) {
        tree_node *&r = root[stride >> 3];
        if (r == nullptr) r = headerOf(cache[stride >> 3])->owner;
        return r;
    }
    // A record stored or removed at node x, depth n >= 1, changes the
    // stride above it and, when x is a stride root with arrays, the whole
    // stride below it.
    void value(tree_node *x, int n) {
        int s = (n - 1) & ~7;
        set(s, n - s, x);
        if ((n & 7) == 0 && x->cache != nullptr) {
            root[n >> 3] = x;
            cache[n >> 3] = x->cache;
            set(n, 0, x);
        }
    }
    void rebuild(const int32_t *key, int n);
};

// The record inherited by the node r levels below stride root s on byte
// b's path from the nodes above it: the root's own record one level down,
// else the parent's `best`.
inline void *inheritedAbove(tree_node *s, tree_node **cache, unsigned b, int r) {
    if (r <= 1) return s->value;
    tree_node *parent = innerOf(cache)[(1u << (r - 1)) + (b >> (9 - r))];
    return parent->best;
}

void Dirty::rebuild(const int32_t *key, int n) {
    for (int s = (n >> 3) << 3; s >= 0; s -= 8) {
        if (!has(s)) continue;
        Mark &m = mark[s >> 3];
        unsigned b = keyByte(key, s);
        if (m.r == 0) {
            tree_node *sr = rootOf(s);
            Place at{root[0], s, (uint32_t)key[1]};
            bool fresh = buildStride(sr, prune, at);
            // A stride root below the tree root that just got its arrays
            // sits alone in one slot of the stride above: link it there.
            if (fresh && s > 0) {
                tree_node **above = rootOf(s - 8)->cache;
                if (above != nullptr) setSlot(above, keyByte(key, s - 8), sr, 8);
            }
            continue;
        }
        tree_node **c = cache[s >> 3];
        int lo = (int)(b >> (8 - m.r)) << (8 - m.r);
        if (s == leafStride) {
            // The leaf's `best`, which its new children inherit.
            void *inherited = leafBest;
            int mid = lo + ((strideSlots >> m.r) >> 1);
            fillLive(c, &leafPair[0], inherited, lo, m.r + 1, false, false, &leafBest);
            fillLive(c, &leafPair[1], inherited, mid, m.r + 1, false, false, &leafBest);
            continue;
        }
        // Nodes added below a leaf: the leaf's `best` is what it inherits.
        void *inherited = prune ? inheritedAbove(rootOf(s), c, b, m.r) : m.node->best;
        fillLive(c, m.node, inherited, lo, m.r, prune);
    }
}

// Fast slots lo .. hi - 1 of arrays that no reader sees yet: `best` and no
// array below.
inline void fillFast(FastSlot *fast, unsigned lo, unsigned hi, void *best) {
#if defined(__SSE2__)
    __m128i both = _mm_set_epi64x((long long)(uintptr_t)emptyFast.slot, (long long)(uintptr_t)best);
    for (unsigned c = lo; c < hi; c++)
        _mm_storeu_si128((__m128i *)(fast + c), both);
#else
    for (unsigned c = lo; c < hi; c++)
        fast[c] = {best, emptyFast.slot};
#endif
}

// Hangs the path of the key's bits i .. end - 1 below `node`, a leaf
// i - s levels below the root of the stride of `cache` (depth s), whose
// run of slots starts at lo. Each new node off the path takes its half of
// what is left of the run in the node array and depth bytes (and, when
// `building`, shows `inherited` in the fast slots); lo ends as the first
// slot of the last node on the path, which is returned. Every new node has
// its `best` before it is linked: `inherited`, or the record for the last
// one when `stored` is set, which becomes its `value` too.
tree_node *pathBelow(tree_node **cache, tree_node *node, unsigned &lo, const int32_t *key, int s,
                     int i, int end, void *inherited, void *stored, bool building) {
    tree_node **inner = innerOf(cache);
    uint8_t *depth = depthOf(cache);
    for (; i < end; i++) {
        int rr = i - s + 1; // the children's level
        unsigned w = (unsigned)strideSlots >> rr;
        tree_node *pair = (tree_node *)nodeSlab.take(2 * sizeof(tree_node));
        int bit = keyBit(key, i);
        tree_node *on = &pair[bit], *off = &pair[bit ^ 1];
        off->best = inherited;
        on->best = inherited;
        if (i + 1 == end && stored != nullptr) on->best = on->value = stored;
        releaseStore(node->zero, &pair[0]);
        releaseStore(node->one, &pair[1]);
        unsigned offLo = bit ? lo : lo + w;
        if (bit) lo += w;
        if (w > 1) {
            inner[(1u << rr) + (offLo >> (8 - rr))] = off;
            inner[(1u << rr) + (lo >> (8 - rr))] = on;
        }
        setNodes(cache, depth, offLo, offLo + w, off, rr);
        if (building) fillFast(headerOf(cache)->fast, offLo, offLo + w, inherited);
        node = on;
    }
    return node;
}

// The commonest insertion: prefix n ends inside the live stride of depth s
// (not a flat table section, not the root of a flat tree) whose slot b
// shows a leaf r levels below the stride root, 0 < r < n - s. The leaf's
// slots all show it, with its `best` and no array; the path below it is
// built level by level, and only the slots of the new prefix's own node
// change what a lookup sees. The record is complete before any slot
// shows it.
void growLeaf(tree_node **cache, unsigned b, int r, const int32_t *key, int s, int n,
              void *stored) {
    StrideHeader *h = headerOf(cache);
    unsigned lo = b & ~((strideSlots >> r) - 1u);
    tree_node *x = pathBelow(cache, cache[b], lo, key, s, s + r, n, h->fast[b].best, stored, false);
    unsigned hi = lo + ((unsigned)strideSlots >> (n - s));
    setNodes(cache, depthOf(cache), lo, hi, x, n - s);
    for (unsigned c = lo; c < hi; c++)
        releaseStore(h->fast[c].best, stored);
    // A depth-16 stride of a direct tree: its entries of the table.
    if (h->direct != nullptr) setEntries(h->direct, lo, hi, stored);
}

// The arrays of a new stride at depth t (16 or more) under sr, a node
// without children until now, holding the path down to the prefix of
// length n (t < n <= t + 8), whose record is `stored`: complete, with the
// header's place in the whole-table arrays, but not yet linked anywhere.
// Returns the new prefix's first slot in lo, its run ending at hi.
tree_node **pathStride(tree_head *tree, tree_node *sr, const int32_t *key, int t, int n,
                       void *stored, unsigned &lo, unsigned &hi) {
    tree_node **cache = newBlock(sr);
    StrideHeader *h = headerOf(cache);
    placeDeep(h, headerOf(tree->root.cache), t, (uint32_t)key[1]);
    // The records of the nodes below a stride root count its own.
    void *inherited = sr->value;
    lo = 0;
    tree_node *x = pathBelow(cache, sr, lo, key, t, t, n, inherited, stored, true);
    hi = lo + ((unsigned)strideSlots >> (n - t));
    setNodes(cache, depthOf(cache), lo, hi, x, n - t);
    fillFast(h->fast, lo, hi, stored);
    return cache;
}

// A prefix that ends in a new stride below stride s (depth 8 or more, its
// own fast slots or a flat table section), n - s in 9 .. 16: slot b shows a
// leaf r levels below the stride root, 0 < r <= 8. The path is built down
// to the new stride's root at level 8 (the leaf itself when r is 8), the
// new stride is built below it and linked at slot b, whose record stays
// as it was. Only the new prefix's own run changes what a lookup sees.
void growStride(tree_head *tree, tree_node **cache, unsigned b, int r, const int32_t *key, int s,
                int n, void *stored) {
    StrideHeader *h = headerOf(cache);
    tree_node *sr = cache[b];
    if (r < 8) {
        unsigned lo = b & ~((strideSlots >> r) - 1u);
        sr = pathBelow(cache, sr, lo, key, s, s + r, s + 8, sr->best, nullptr, false);
        setNodes(cache, depthOf(cache), b, b + 1, sr, 8);
    }
    unsigned lo, hi;
    tree_node **sub = pathStride(tree, sr, key, s + 8, n, stored, lo, hi);
    releaseStore(sr->cache, sub);
    releaseStore(h->fast[b].next, headerOf(sub)->fast);
    if (h->direct == nullptr) return;
    if (h->upper == nullptr) {
        // A depth-16 stride of a direct tree: the new depth-24 stride's
        // record above it first, then its entry.
        refreshEntry(h, b);
        return;
    }
    // A flat table section of a direct tree: its entries under slot b all
    // showed the slot's record, as the new stride's slots do but the new
    // prefix's.
    setEntries(h->direct + (b << 8), lo, hi, stored);
}

// The nodes below `node` (r levels below its stride root) down to the
// stride's last level that no record of their own shadows: their `best`
// becomes `now`.
void passBest(tree_node *node, int r, void *now) {
    for (; r < 8; r++) {
        tree_node *zero = node->zero, *one = node->one;
        if (zero == nullptr || one == nullptr) return;
        if (zero->value == nullptr) {
            releaseStore(zero->best, now);
            passBest(zero, r + 1, now);
        }
        if (one->value != nullptr) return;
        releaseStore(one->best, now);
        node = one;
    }
}

// The 256 direct entries under a flat table slot whose record changed from
// `was` to `now`: those that showed `was` through it, directly or as the
// record above a depth-24 stride, show `now`. The others show deeper
// records, which are distinct.
void replaceEntries(void **e, void *was, void *now) {
    for (unsigned c = 0; c < strideSlots; c++) {
        void *v = e[c];
        if (v == was) {
            releaseStore(e[c], now);
        } else if ((uintptr_t)v & 1u) {
            StrideHeader *sub = headerOf(cacheOfOwnFast((FastSlot *)((uintptr_t)v - 1u)));
            if (sub->inherited == was) releaseStore(sub->inherited, now);
        }
    }
}

// Node x, rx levels below the root of a live stride (0: the root itself,
// whose own `best` belongs to the stride above), now passes `now` down
// where it passed `was`: a record was stored at x or removed from it.
// Every slot of x's run that showed `was` through x shows `now`, and so do
// the nodes on the way; the node array and depth bytes stay as they are. A
// slot that shows a deeper record keeps it, as records are distinct. The
// slots of a flat table section show the root's slot record where their
// node has none, and the direct entries under each of them that changes
// follow; those of a depth-16 stride of a direct tree have their entry (or
// the header of the depth-24 stride it leads to) follow, except at rx 0,
// where the section slot above does it for them.
void recordChanged(tree_node **cache, tree_node *x, unsigned b, int rx, void *was, void *now) {
    StrideHeader *h = headerOf(cache);
    if (rx > 0) releaseStore(x->best, now);
    passBest(x, rx, now);
    unsigned lo = b & ~((strideSlots >> rx) - 1u);
    unsigned hi = lo + ((unsigned)strideSlots >> rx);
    if (h->upper != nullptr) {
        void *above = h->upper->best;
        if (was == nullptr) was = above;
        if (now == nullptr) now = above;
    }
    bool section = h->upper != nullptr && h->direct != nullptr;
    bool entries = h->upper == nullptr && h->direct != nullptr && rx > 0;
    void *rec = now != nullptr || !entries ? now : h->above->best;
    for (unsigned c = lo; c < hi; c++) {
        FastSlot *f = h->fast + c;
        if (f->best != was) continue;
        releaseStore(f->best, now);
        if (section) replaceEntries(h->direct + (c << 8), was, now);
        if (!entries) continue;
        if (f->next == emptyFast.slot) {
            if (h->direct[c] != rec) releaseStore(h->direct[c], rec);
        } else {
            releaseStore(headerOf(cacheOfOwnFast(f->next))->inherited, rec);
        }
    }
}

// Whether a record stored at or removed from a node of the live stride of
// `cache` can take recordChanged: anywhere but in the root stride of a
// flat tree (whose slots lead to whole flat table sections). No stride
// below the others is a flat table section.
inline bool recordOnlyChange(tree_node **cache) {
    return headerOf(cache)->flat == nullptr;
}

// The record of node x changed from `was` to `now` (null when none),
// under recordOnlyChange: first the stride below x, if x is a stride
// root with arrays, then x's own stride.
void storeChanged(tree_node **cache, tree_node *x, unsigned b, int s, int n, void *was, void *now,
                  void *oldBest, void *newBest) {
    if (n - s == 8 && x->cache != nullptr) recordChanged(x->cache, x, 0, 0, was, now);
    recordChanged(cache, x, b, n - s, oldBest, newBest);
}

// Finds the stride root of the stride holding depth n (n >= 1) on the
// key's path, one stride per step, and its node array (null for a tree root
// without one); stops early where the path ends. Below depth 8 a step goes
// through the fast slot, whose array lies in the child's own block, so the
// child's root node is not read. Returns its depth.
inline int strideFor(tree_head *tree, const int32_t *key, int n, Dirty &d) {
    int t = (n - 1) & ~7;
    tree_node *s = &tree->root;
    tree_node **cache = s->cache;
    int depth = 0;
    d.root[0] = s;
    d.cache[0] = cache;
    while (depth < t && cache != nullptr) {
        unsigned b = keyByte(key, depth);
        tree_node **sub;
        if (depth == 0) {
            // The root's slots may lead to flat table sections.
            if (depthOf(cache)[b] != 8) break;
            s = cache[b];
            sub = s->cache;
            if (sub == nullptr) break;
        } else {
            FastSlot *next = headerOf(cache)->fast[b].next;
            if (next == emptyFast.slot) break;
            sub = cacheOfOwnFast(next);
            s = nullptr; // read from the header only if needed
        }
        depth += 8;
        cache = sub;
        d.root[depth >> 3] = s;
        d.cache[depth >> 3] = cache;
    }
    return depth;
}

// Large trees: an update of a prefix longer than 16 bits touches the
// depth-16 stride of its first two bytes, whose arrays are rarely cached.
// Their lines are fetched all at once here, before the walk needs them one
// after the other: the depth byte, node array slot, inner nodes and fast
// slots of the key's third byte, and its direct table entries.
inline void prefetchFor(const tree_head *tree, const int32_t *key, int n) {
    tree_node **top = tree->root.cache;
    if (n <= 16 || top == nullptr) return;
    StrideHeader *th = headerOf(top);
    if (th->flat == nullptr) return;
    uint32_t a = (uint32_t)key[1];
    if (th->direct != nullptr) prefetchLine(th->direct + (a >> 8));
    FastSlot *next = th->flat[a >> 16].next;
    if (next == emptyFast.slot) return;
    tree_node **cache = cacheOfOwnFast(next);
    unsigned b = (a >> 8) & 0xffu;
    prefetchLine(headerOf(cache));
    prefetchLine(depthOf(cache) + b);
    prefetchLine(cache + b);
    prefetchLine(next + b);
    tree_node **inner = innerOf(cache);
    for (int r = 4; r < 8; r++) prefetchLine(inner + (1u << r) + (b >> (8 - r)));
    prefetchLine(inner + 8);
}

// A hint for the insertion or removal of key `ahead` updates after the
// current one (1 to 3), from the command thread: the lines that update will
// read first, each hint reading only what an earlier one fetched. Three
// ahead, the flat table slot and direct entry; two ahead, the depth-16
// stride's lines (prefetchFor); one ahead, the node the update starts from.
inline void hintUpdate(const tree_head *tree, const int32_t *key, int ahead) {
    int n = key[0];
    tree_node **top = tree->root.cache;
    if (n <= 16 || top == nullptr) return;
    StrideHeader *th = headerOf(top);
    if (th->flat == nullptr) return;
    uint32_t a = (uint32_t)key[1];
    if (ahead >= 3) {
        prefetchLine(th->flat + (a >> 16));
        return;
    }
    if (ahead == 2) {
        prefetchFor(tree, key, n);
        return;
    }
    FastSlot *next = th->flat[a >> 16].next;
    if (next == emptyFast.slot) return;
    tree_node **cache = cacheOfOwnFast(next);
    prefetchLine(cache[(a >> 8) & 0xffu]);
}

inline int prefixLength(const tree_head *tree, const int32_t *key) {
    int n = key[0];
    if (n < 0) n = 0;
    if (n > maxBits(tree)) return -1;
    return n;
}

// The node at depth s + rx (1 <= rx <= 8) on byte b's path of the stride
// found at depth s, or null when the path ends above it.
inline tree_node *nodeAt(tree_node **cache, unsigned b, int rx) {
    if (cache == nullptr) return nullptr;
    int r = depthOf(cache)[b];
    if (r < rx) return nullptr;
    return rx == r ? cache[b] : innerOf(cache)[(1u << rx) + (b >> (8 - rx))];
}

// One byte of a lookup: the byte's fast slot gives the record so far and
// the array for the next byte.
inline void lookupStep(FastSlot *&f, uint32_t byte, void *&result) {
    FastSlot *s = f + byte;
    void *best = acquireLoad(s->best);
    f = acquireLoad(s->next);
    result = best != nullptr ? best : result;
}

template <int I> inline uint32_t byteAt(const uint32_t *addr) {
    return (addr[I >> 2] >> (24 - 8 * (I & 3))) & 0xffu;
}

// Bytes From .. From + count - 1 of an address, unrolled.
template <int From, int... I>
inline void stepsAt(FastSlot *&f, const uint32_t *addr, void *&result,
                    std::integer_sequence<int, I...>) {
    (lookupStep(f, byteAt<From + I>(addr), result), ...);
}
template <int From, int To>
inline void steps(FastSlot *&f, const uint32_t *addr, void *&result) {
    stepsAt<From>(f, addr, result, std::make_integer_sequence<int, To - From>());
}

// Bytes From .. 15 of an IPv6 address. Nearly every lookup leaves the real
// arrays by the seventh byte (prefixes of /48 and shorter), so the walk
// stops there when it reached the empty array, a branch that is rarely
// mispredicted; the rest runs unrolled.
template <int From> inline void *lookup6(FastSlot *f, const uint32_t *addr, void *result) {
    steps<From, 6>(f, addr, result);
    if (f == emptyFast.slot) return result;
    steps<6, 8>(f, addr, result);
    if (f == emptyFast.slot) return result;
    steps<8, 16>(f, addr, result);
    return result;
}

} // namespace

void treeHint(const tree_head *tree, const void *key, int ahead) {
    hintUpdate(tree, (const int32_t *)key, ahead);
}

void treeHints(const tree_head *const trees[3], const int32_t *const keys[3]) {
    for (int i = 0; i < 3; i++)
        if (trees[i] != nullptr) hintUpdate(trees[i], keys[i], 3 - i);
}

// Benchmarks only: forgets every node, stride array and record of every tree
// at once (blocks still waiting for their grace period included).
void treeReleaseAllNodes() {
    reclaimDrainForTests();
    nodeSlab.releaseAll();
    strideSlab.releaseAll();
    for (PoolLink *l = recordPools; l != nullptr; l = l->next) l->pool.releaseAll();
}

// Nodes and stride arrays (records not included).
size_t treeMappedBytes() { return nodeSlab.mappedBytes() + strideSlab.mappedBytes(); }

// Tests only: removed records of this size waiting in their pool for reuse.
int treePooledRecords(int recordSize) { return (int)poolFor((size_t)recordSize)->freeCount(); }

intptr_t treeDirectAfterForTests(intptr_t deepStrides) {
    return std::exchange(directAfterDeep, deepStrides);
}

// Tests only: 2 when the tree has its direct table, 1 its flat table alone.
int treeWholeTableArrays(tree_head *tree) {
    tree_node **cache = tree->root.cache;
    if (cache == nullptr) return 0;
    StrideHeader *h = headerOf(cache);
    return h->direct != nullptr ? 2 : h->flat != nullptr ? 1 : 0;
}

// The tree root lives in the record that holds the tree (a VRF), and that
// record moves when its table grows or shifts. Lookups reach the root only
// through the descriptor, but the root stride's own arrays name it: before
// an update they are pointed at the root where it is now.
static void followRoot(tree_head *tree) {
    tree_node *root = &tree->root;
    tree_node **cache = root->cache;
    if (cache == nullptr) return;
    StrideHeader *h = headerOf(cache);
    tree_node *old = h->owner;
    if (old == root) return;
    h->owner = root;
    tree_node **inner = innerOf(cache);
    for (int i = 0; i < strideSlots; i++) {
        if (cache[i] == old) releaseStore(cache[i], root);
        if (inner[i] == old) inner[i] = root;
    }
}

// The tree's copy of a record being added.
static void *storedCopy(tree_head *tree, const void *record) {
    size_t size = (size_t)tree->recordSize;
    void *stored = poolFor(size)->take();
    memcpy(stored, record, size);
    return stored;
}

// A record no longer linked anywhere: readers that hold it have the grace
// period to finish.
static void releaseRecord(tree_head *tree, void *removed) {
    deferRelease(removed, graceRecordUs, RecordPool::put, poolFor((size_t)tree->recordSize));
}

// After a prefix of length n was added. An IPv4 tree that is large gets
// both whole-table arrays at once; an IPv6 tree (a prefix longer than an
// IPv4 address) gets its direct table only when it is deep as well.
static void grown(tree_head *tree, int n) {
    tree_node *root = &tree->root;
    tree_node **top = root->cache;
    if (top == nullptr) return;
    StrideHeader *th = headerOf(top);
    if (n > 32) th->wide = 1;
    bool large = th->strides >= flatAfter || (th->wide != 0 && th->deep >= directAfterDeep);
    if (th->flat == nullptr && large) makeFlat(root);
    if (th->direct == nullptr && th->flat != nullptr &&
        (th->wide == 0 || th->deep >= directAfterDeep))
        makeDirect(root);
}

} // namespace vexel

using namespace vexel;

extern "C" {

void tree_init(tree_head *tree, int recordSize) {
    tree->recordSize = recordSize;
    memset(&tree->root, 0, sizeof(tree->root));
}

void tree_deinit(tree_head *tree) { tree->recordSize = 0; }

void tree_add(tree_head *tree, void *record) {
    reclaimSweep();
    followRoot(tree);
    const int32_t *key = (const int32_t *)record;
    int n = prefixLength(tree, key);
    if (n < 0) return;
    prefetchFor(tree, key, n);
    size_t size = (size_t)tree->recordSize;
    tree_node *root = &tree->root;
    if (n == 0) {
        if (root->value != nullptr) {
            memcpy(root->value, record, size);
            return;
        }
    }
    Dirty dirty;
    tree_node *x;
    if (n == 0) {
        x = root;
        dirty.root[0] = root;
        dirty.set(0, 0, root);
        dirty.prune = true;
    } else {
        int s = strideFor(tree, key, n, dirty);
        tree_node *sr = dirty.root[s >> 3];
        tree_node **cache = dirty.cache[s >> 3];
        unsigned b = keyByte(key, s);
        int r = cache != nullptr ? depthOf(cache)[b] : 0;
        if (r > 0 && s + r < n && n - s <= 8 && headerOf(cache)->upper == nullptr &&
            headerOf(cache)->flat == nullptr) {
            void *stored = storedCopy(tree, record);
            growLeaf(cache, b, r, key, s, n, stored);
            grown(tree, n);
            return;
        }
        if (r > 0 && s > 0 && n - s > 8 && n - s <= 16) {
            void *stored = storedCopy(tree, record);
            growStride(tree, cache, b, r, key, s, n, stored);
            grown(tree, n);
            return;
        }
        if (s + r >= n) {
            // The node exists: r levels down at most, found by position.
            x = nodeAt(cache, b, n - s);
            if (x->value != nullptr) {
                // Same prefix: updated in place, no pointer changes.
                memcpy(x->value, record, size);
                return;
            }
            if (recordOnlyChange(cache)) {
                void *stored = storedCopy(tree, record);
                void *was = x->best;
                releaseStore(x->value, stored);
                storeChanged(cache, x, b, s, n, nullptr, stored, was, stored);
                grown(tree, n);
                return;
            }
            dirty.prune = true;
        } else {
            // Build the rest of the path below the deepest node d, a leaf:
            // every new node zeroed and complete before it is linked.
            tree_node *d = cache != nullptr ? cache[b] : sr;
            dirty.set(s, r, d);
            tree_node *node = d;
            for (int i = s + r; i < n; i++) {
                if ((i & 7) == 0) {
                    dirty.root[i >> 3] = node;
                    dirty.set(i, 0, node);
                }
                if (node == d && r > 0 && r < 8 && headerOf(cache)->upper == nullptr) {
                    // A leaf inside its stride: it has no children.
                    tree_node *pair = (tree_node *)nodeSlab.take(2 * sizeof(tree_node));
                    releaseStore(node->zero, &pair[0]);
                    releaseStore(node->one, &pair[1]);
                    dirty.leafStride = s;
                    dirty.leafPair = pair;
                    // What the leaf's slots showed: its `best` (the slots
                    // of a flat table section would show more).
                    dirty.leafBest = headerOf(cache)->fast[b].best;
                } else if (node->zero == nullptr || node->one == nullptr) {
                    tree_node *pair = (tree_node *)nodeSlab.take(2 * sizeof(tree_node));
                    if (node->zero == nullptr) releaseStore(node->zero, &pair[0]);
                    if (node->one == nullptr) releaseStore(node->one, &pair[1]);
                }
                node = child(node, keyBit(key, i));
            }
            x = node;
        }
    }
    void *stored = storedCopy(tree, record);
    releaseStore(x->value, stored);
    if (n == 0)
        releaseStore(root->best, stored);
    else
        dirty.value(x, n);
    dirty.rebuild(key, n);
    grown(tree, n);
}

void tree_del(tree_head *tree, void *key) {
    // The queue of removed records is swept as this record joins it.
    followRoot(tree);
    const int32_t *k = (const int32_t *)key;
    int n = prefixLength(tree, k);
    if (n < 0) return;
    prefetchFor(tree, k, n);
    tree_node *root = &tree->root;
    Dirty dirty;
    dirty.prune = true;
    tree_node *x;
    if (n == 0) {
        x = root;
        if (x->value == nullptr) return;
        dirty.root[0] = root;
        dirty.set(0, 0, root);
    } else {
        int s = strideFor(tree, k, n, dirty);
        if (s != ((n - 1) & ~7)) return; // path never built
        tree_node **cache = dirty.cache[s >> 3];
        unsigned b = keyByte(k, s);
        x = nodeAt(cache, b, n - s);
        if (x == nullptr || x->value == nullptr) return;
        if (recordOnlyChange(cache)) {
            void *removed = x->value;
            void *now = inheritedAbove(dirty.rootOf(s), cache, b, n - s);
            releaseStore(x->value, (void *)nullptr);
            storeChanged(cache, x, b, s, n, removed, nullptr, removed, now);
            releaseRecord(tree, removed);
            return;
        }
        dirty.value(x, n);
    }
    void *removed = x->value;
    releaseStore(x->value, (void *)nullptr);
    if (n == 0) releaseStore(root->best, (void *)nullptr);
    if (n == 0 && root->cache == nullptr) dirty.mark[0].r = INT_MAX;
    dirty.rebuild(k, n);
    releaseRecord(tree, removed);
}

} // extern "C"

namespace vexel {
namespace {

// Every lookup that the direct table does not answer by itself.
__attribute__((noinline)) void *lpmRest(tree_head *tree, const uint32_t *k) {
    int32_t bits = (int32_t)k[0];
    tree_node **cache = acquireLoad(tree->root.cache);
    if (cache == nullptr) return acquireLoad(tree->root.best);
    // Where the root has arrays, its own record is in every slot's `best`
    // already, so the fast paths below do not start from it.
    StrideHeader *h = headerOf(cache);
    void **direct = acquireLoad(h->direct);
    if ((bits == 32 || bits == 128) && direct != nullptr) {
        // Read again: the entry may have changed since tree_lpm read it.
        void *e = acquireLoad(direct[k[1] >> 8]);
        if (((uintptr_t)e & 1u) == 0) return e;
        // The record of the three bytes, in the stride's header, is read
        // only when the stride below has none (a line less to fetch).
        FastSlot *f = (FastSlot *)((uintptr_t)e - 1u);
        tree_node **below = cacheOfOwnFast(f);
        void *best = bits == 128 ? lookup6<3>(f, k + 1, nullptr) : acquireLoad(f[k[1] & 0xffu].best);
        return best != nullptr ? best : acquireLoad(headerOf(below)->inherited);
    }
    void *result = acquireLoad(tree->root.best);
    FastSlot *flat = acquireLoad(h->flat);
    if (flat != nullptr) {
        // The first two bytes in one read.
        if (bits == 32) {
            uint32_t a = k[1];
            FastSlot *f = flat;
            lookupStep(f, a >> 16, result);
            lookupStep(f, (a >> 8) & 0xffu, result);
            if (f == emptyFast.slot) return result;
            lookupStep(f, a & 0xffu, result);
            return result;
        }
        if (bits == 128) {
            FastSlot *f = flat;
            lookupStep(f, k[1] >> 16, result);
            return lookup6<2>(f, k + 1, result);
        }
    }
    FastSlot *f = acquireLoad(h->fast);
    if (bits == 32) {
        uint32_t a = k[1];
        lookupStep(f, a >> 24, result);
        lookupStep(f, (a >> 16) & 0xffu, result);
        lookupStep(f, (a >> 8) & 0xffu, result);
        lookupStep(f, a & 0xffu, result);
        return result;
    }
    if (bits == 128) return lookup6<0>(f, k + 1, result);
    for (int off = 0; off < bits; off += 8)
        lookupStep(f, (k[1 + (off >> 5)] >> (24 - (off & 31))) & 0xffu, result);
    return result;
}

} // namespace
} // namespace vexel

extern "C" {

// The direct table answers almost every IPv4 lookup of a large tree with
// one read: that case first, in as few instructions as it takes.
void *tree_lpm(tree_head *tree, void *key) {
    const uint32_t *k = (const uint32_t *)key;
    tree_node **cache = acquireLoad(tree->root.cache);
    if (__builtin_expect(k[0] == 32 && cache != nullptr, 1)) {
        void **direct = acquireLoad(headerOf(cache)->direct);
        if (__builtin_expect(direct != nullptr, 1)) {
            void *e = acquireLoad(direct[k[1] >> 8]);
            if (__builtin_expect(((uintptr_t)e & 1u) == 0, 1)) return e;
        }
    }
    return lpmRest(tree, k);
}

void tree_walkNode(tree_node *node, table_walker walker, int arg) {
    if (node == nullptr) return;
    tree_walkNode(acquireLoad(node->zero), walker, arg);
    tree_walkNode(acquireLoad(node->one), walker, arg);
    void *value = acquireLoad(node->value);
    if (value != nullptr) walker(value, arg);
}

void tree_walk(tree_head *tree, table_walker walker, int arg) {
    tree_walkNode(&tree->root, walker, arg);
}

void tree_cache(tree_node *strideRoot) { buildStride(strideRoot, false); }

void tree_cacheNode(tree_node **array, tree_node *node, void *inherited, int lo, int hi) {
    while (node != nullptr) {
        if (node->value != nullptr) inherited = node->value;
        if (hi - lo < strideSlots) releaseStore(node->best, inherited);
        for (int b = lo; b < hi; b++) array[b] = node;
        if (hi - lo < 2) return;
        int mid = lo + (hi - lo) / 2;
        tree_cacheNode(array, node->zero, inherited, lo, mid);
        node = node->one;
        lo = mid;
    }
}

} // extern "C"
