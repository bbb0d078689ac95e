// The per-VRF route tree: a binary prefix tree with a 256-slot array on every
// stride root (every eighth level), so that a lookup takes one step per
// address byte.
//
// Beside the node array of every stride root lies a second array of 256
// "fast slots" mirroring it: slot b holds the `best` of the node in cache
// slot b and the fast array of that node's own cache. A lookup reads one
// fast slot per byte and never touches a node. Both arrays are written by the
// cache builds alone, so they always agree.
//
// A third array, for the writer alone, holds the stride's inner nodes by
// position (depth r below the stride root and the r path bits), so that an
// update finds any node of a path with a few array reads per stride instead
// of a pointer chase per bit.
//
// Nodes and stride arrays come from large zeroed slabs and are never freed.
// Updates rebuild only the slot ranges whose content changed, deepest stride
// first, so that a parent slot is linked to a child array only once that
// array is complete.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <utility>
#include <vector>

#include "table/store.h"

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
#include <sanitizer/lsan_interface.h>
#endif

namespace vexel {
namespace {

struct FastSlot {
    void *best;
    FastSlot *next; // fast array of the slot's node, emptyFast when it has no cache
};

constexpr int strideSlots = 256;

// The fast array of every node without a cache: no record, and it leads to
// itself, so a lookup consumes all its bytes without a data-dependent exit
// (independent lookups then overlap their cache misses).
struct EmptyFast {
    FastSlot slot[strideSlots];
    constexpr EmptyFast() : slot{} {
        for (FastSlot &f : slot) f.next = slot;
    }
};
constinit EmptyFast emptyFast;
// A stride block: node array (the data model's `cache`), inner node array,
// fast array; 8 KiB, the fast array on a page of its own.
constexpr size_t strideBlockBytes = strideSlots * (2 * sizeof(tree_node *) + sizeof(FastSlot));
constexpr int maxStrides = 17; // strides 0, 8, ..., 128

inline FastSlot *fastOf(tree_node **cache) { return (FastSlot *)(cache + 2 * strideSlots); }
// Inner nodes of the stride: position (1 << r) + (top r bits of the byte)
// for the node r levels below the stride root, 1 <= r <= 7.
inline tree_node **innerOf(tree_node **cache) { return cache + strideSlots; }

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

// Publishes node in slot b of a live stride: the node array for readers of
// the data model, the fast slot for tree_lpm.
inline void setSlot(tree_node **cache, int b, tree_node *node) {
    FastSlot *f = fastOf(cache) + b;
    tree_node **sub = node->cache;
    releaseStore(cache[b], node);
    releaseStore(f->best, node->best);
    releaseStore(f->next, sub != nullptr ? fastOf(sub) : emptyFast.slot);
}

// The cache build's recursive fill over slots [lo, hi) of a live stride.
// Every slot is written once, with its final node; `best` of a node is set
// before any slot shows the node. Inner nodes are recorded by position.
void fillLive(tree_node **cache, tree_node *node, void *inherited, int lo, int hi) {
    tree_node **inner = innerOf(cache);
    while (node != nullptr) {
        int width = hi - lo;
        if (node->value != nullptr) inherited = node->value;
        if (width < strideSlots) releaseStore(node->best, inherited);
        if (width > 1) inner[(strideSlots + lo) / width] = node;
        tree_node *zero = node->zero, *one = node->one;
        if (width < 2 || (zero == nullptr && one == nullptr)) {
            for (int b = lo; b < hi; b++) setSlot(cache, b, node);
            return;
        }
        int mid = lo + width / 2;
        if (zero != nullptr)
            fillLive(cache, zero, inherited, lo, mid);
        else
            for (int b = lo; b < mid; b++) setSlot(cache, b, node);
        if (one == nullptr) {
            for (int b = mid; b < hi; b++) setSlot(cache, b, node);
            return;
        }
        node = one;
        lo = mid;
    }
}

// Rebuilds the whole stride under `root`, giving it its arrays if it has
// none; they are complete before they are linked. Returns true when the
// arrays are new.
bool buildStride(tree_node *root) {
    tree_node **cache = root->cache;
    if (cache != nullptr) {
        fillLive(cache, root, nullptr, 0, strideSlots);
        return false;
    }
    cache = (tree_node **)strideSlab.take(strideBlockBytes);
    fillLive(cache, root, nullptr, 0, strideSlots);
    releaseStore(root->cache, cache);
    return true;
}

// The deepest node at most 8 levels below stride root s on the path of
// byte b, and its depth below s, read from the node array alone: a node r
// levels down fills an aligned run of 256 >> r slots.
inline tree_node *deepest(tree_node *s, unsigned b, int &r) {
    tree_node **cache = s->cache;
    if (cache == nullptr) {
        r = 0;
        return s;
    }
    tree_node *d = cache[b];
    int run = 0;
    while (run < 8 && cache[b ^ (1u << run)] == d) run++;
    r = 8 - run;
    // The tree root lives in the record that holds the tree, and that record
    // moves when its table grows or shifts; the arrays still name the root
    // by the address it had at the last full build (inner slot 1). Such a
    // slot means the root itself, wherever it is now.
    if (d == innerOf(cache)[1]) d = s;
    return d;
}

// What one update changes: per stride, the shallowest changed node on the
// key's path (r levels below the stride root; 0 rebuilds the whole stride).
struct Dirty {
    struct Mark {
        int r = INT_MAX;
        tree_node *node = nullptr;
    } mark[maxStrides];
    tree_node *root[maxStrides] = {}; // stride roots on the path

    void set(int stride, int r, tree_node *node) {
        Mark &m = mark[stride >> 3];
        if (r < m.r) m = {r, node};
    }
    // A record stored or removed at node x, depth n >= 1, changes the
    // stride above it and, when x is a stride root with arrays, the whole
    // stride below it.
    void value(tree_node *x, int n) {
        int s = (n - 1) & ~7;
        set(s, n - s, x);
        if ((n & 7) == 0 && x->cache != nullptr) {
            root[n >> 3] = x;
            set(n, 0, x);
        }
    }
    void rebuild(const int32_t *key, int n);
};

// The record inherited by the node r levels below stride root s on byte
// b's path from the nodes above it: the root's own record one level down,
// else the parent's `best`.
inline void *inheritedAbove(tree_node *s, unsigned b, int r) {
    if (r <= 1) return s->value;
    tree_node *parent = innerOf(s->cache)[(1u << (r - 1)) + (b >> (9 - r))];
    return parent->best;
}

void Dirty::rebuild(const int32_t *key, int n) {
    for (int s = (n >> 3) << 3; s >= 0; s -= 8) {
        Mark &m = mark[s >> 3];
        if (m.r == INT_MAX) continue;
        tree_node *sr = root[s >> 3];
        unsigned b = keyByte(key, s);
        if (m.r == 0) {
            bool fresh = buildStride(sr);
            // A stride root below the tree root that just got its arrays
            // sits alone in one slot of the stride above: link it there.
            if (fresh && s > 0) {
                tree_node **up = root[(s >> 3) - 1]->cache;
                if (up != nullptr) setSlot(up, (int)keyByte(key, s - 8), sr);
            }
            continue;
        }
        int width = strideSlots >> m.r;
        int lo = (int)(b >> (8 - m.r)) << (8 - m.r);
        fillLive(sr->cache, m.node, inheritedAbove(sr, b, m.r), lo, lo + width);
    }
}

// Finds the stride root of the stride holding depth n (n >= 1) on the
// key's path, jumping one stride per step through the node arrays; stops
// early where the path ends. Returns its depth.
inline int strideFor(tree_head *tree, const int32_t *key, int n, Dirty &d) {
    int t = (n - 1) & ~7;
    tree_node *s = &tree->root;
    int depth = 0;
    d.root[0] = s;
    while (depth < t) {
        tree_node **cache = s->cache;
        if (cache == nullptr) break;
        unsigned b = keyByte(key, depth);
        tree_node *c = cache[b];
        if (c == cache[b ^ 1u]) break; // the path ends inside this stride
        s = c;
        depth += 8;
        d.root[depth >> 3] = s;
    }
    return depth;
}

inline int prefixLength(const tree_head *tree, const int32_t *key) {
    int n = key[0];
    if (n < 0) n = 0;
    if (n > maxBits(tree)) return -1;
    return n;
}

// One byte of a lookup: the byte's fast slot gives the record so far and
// the array for the next byte. No data-dependent branch.
inline void lookupStep(FastSlot *&f, uint32_t byte, void *&result) {
    FastSlot *s = f + byte;
    void *best = acquireLoad(s->best);
    f = acquireLoad(s->next);
    result = best != nullptr ? best : result;
}

// Whole address words, unrolled: 32 and 128 bit lookups.
template <int Words> inline void *lookupWords(FastSlot *f, const uint32_t *addr, void *result) {
    for (int w = 0; w < Words; w++) {
        uint32_t a = addr[w];
        lookupStep(f, a >> 24, result);
        lookupStep(f, (a >> 16) & 0xffu, result);
        lookupStep(f, (a >> 8) & 0xffu, result);
        lookupStep(f, a & 0xffu, result);
    }
    return result;
}

} // namespace

// Benchmarks only: forgets every node and stride array of every tree at once.
// The records are the caller's to free first (tree_walk).
void treeReleaseAllNodes() {
    nodeSlab.releaseAll();
    strideSlab.releaseAll();
}

size_t treeMappedBytes() { return nodeSlab.mappedBytes() + strideSlab.mappedBytes(); }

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
    const int32_t *key = (const int32_t *)record;
    int n = prefixLength(tree, key);
    if (n < 0) return;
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
    } else {
        int s = strideFor(tree, key, n, dirty);
        tree_node *sr = dirty.root[s >> 3];
        unsigned b = keyByte(key, s);
        int r;
        tree_node *d = deepest(sr, b, r);
        if (s + r >= n) {
            // The node exists: r levels down at most, found by position.
            int rx = n - s;
            x = rx == r ? d : innerOf(sr->cache)[(1u << rx) + (b >> (8 - rx))];
            if (x->value != nullptr) {
                // Same prefix: updated in place, no pointer changes.
                memcpy(x->value, record, size);
                return;
            }
        } else {
            // Build the rest of the path below d, every new node zeroed and
            // complete before it is linked.
            dirty.set(s, r, d);
            tree_node *node = d;
            for (int i = s + r; i < n; i++) {
                if ((i & 7) == 0) {
                    dirty.root[i >> 3] = node;
                    dirty.set(i, 0, node);
                }
                if (node->zero == nullptr || node->one == nullptr) {
                    tree_node *pair = (tree_node *)nodeSlab.take(2 * sizeof(tree_node));
                    if (node->zero == nullptr) releaseStore(node->zero, &pair[0]);
                    if (node->one == nullptr) releaseStore(node->one, &pair[1]);
                }
                node = child(node, keyBit(key, i));
            }
            x = node;
        }
    }
    void *stored = malloc(size > 0 ? size : 1);
    if (stored == nullptr) fatal("error allocating memory");
    memcpy(stored, record, size);
    releaseStore(x->value, stored);
    if (n == 0)
        releaseStore(root->best, stored);
    else
        dirty.value(x, n);
    dirty.rebuild(key, n);
}

void tree_del(tree_head *tree, void *key) {
    reclaimSweep();
    const int32_t *k = (const int32_t *)key;
    int n = prefixLength(tree, k);
    if (n < 0) return;
    tree_node *root = &tree->root;
    Dirty dirty;
    tree_node *x;
    if (n == 0) {
        x = root;
        if (x->value == nullptr) return;
        dirty.root[0] = root;
        dirty.set(0, 0, root);
    } else {
        int s = strideFor(tree, k, n, dirty);
        if (s != ((n - 1) & ~7)) return; // path never built
        tree_node *sr = dirty.root[s >> 3];
        unsigned b = keyByte(k, s);
        int r;
        tree_node *d = deepest(sr, b, r);
        int rx = n - s;
        if (r < rx) return;
        x = rx == r ? d : innerOf(sr->cache)[(1u << rx) + (b >> (8 - rx))];
        if (x->value == nullptr) return;
        dirty.value(x, n);
    }
    void *removed = x->value;
    releaseStore(x->value, (void *)nullptr);
    if (n == 0) releaseStore(root->best, (void *)nullptr);
    if (n == 0 && root->cache == nullptr) dirty.mark[0].r = INT_MAX;
    dirty.rebuild(k, n);
    // Nothing refers to the record any more; readers that hold it have the
    // grace period to finish.
    deferFree(removed, graceRecordUs);
}

void *tree_lpm(tree_head *tree, void *key) {
    const uint32_t *k = (const uint32_t *)key;
    int32_t bits = (int32_t)k[0];
    void *result = acquireLoad(tree->root.best);
    tree_node **cache = acquireLoad(tree->root.cache);
    if (cache == nullptr) return result;
    FastSlot *f = fastOf(cache);
    if (bits == 32) return lookupWords<1>(f, k + 1, result);
    if (bits == 128) return lookupWords<4>(f, k + 1, result);
    for (int off = 0; off < bits; off += 8)
        lookupStep(f, (k[1 + (off >> 5)] >> (24 - (off & 31))) & 0xffu, result);
    return result;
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

void tree_cache(tree_node *strideRoot) { buildStride(strideRoot); }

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
