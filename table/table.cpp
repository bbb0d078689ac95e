// Sorted record tables: leaves of records in ascending key order, one leaf
// named by the table itself or several under a small root, searched by
// lock-free readers while the command thread changes them (store.h
// describes what a reader sees).
//
// The writer never changes a published leaf or the separators of a
// published root. A change of one record copies its leaf (at most leafCap
// records, within 4 KiB) and publishes the copy with one pointer store,
// into the root or into the table's `storage`; a split, a merge or a leaf
// that falls empty builds a new root (or, down to one leaf, names that leaf)
// and publishes it in `storage`. Whatever was replaced is retired through
// deferRelease and released after the storage grace period, once every
// reader that could hold it has left; the writer never sleeps.
//
// `capacity` keeps the numbers of the tables' resize policy (a nominal
// block of count + 256 records, grown when full and shrunk past 512 spare
// ones), which callers and reports see; the records themselves live in the
// leaves.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "table/fatal.h"
#include "table/reclaim.h"
#include "table/store.h"

namespace vexel {

void tableCopyRecord(void *dst, const void *src, size_t bytes) {
#ifdef VEXEL_COUNTERS_AS_ATOMICS
    // Readers add to counters in published records (atomically in these
    // builds): the copy reads every word as a relaxed atomic.
    uint32_t *d = (uint32_t *)dst;
    const uint32_t *s = (const uint32_t *)src;
    for (size_t i = 0; i < bytes / 4; i++)
        d[i] = std::atomic_ref<const uint32_t>(s[i]).load(std::memory_order_relaxed);
    if (bytes % 4 != 0)
        memcpy((char *)dst + bytes / 4 * 4, (const char *)src + bytes / 4 * 4, bytes % 4);
#else
    memcpy(dst, src, bytes);
#endif
}

uint64_t tableLeavesRetired = 0;

namespace {

constexpr size_t leafBytes = 4096;
constexpr size_t singleLeafBytes = 32768;
constexpr int singleLeafRecords = 64;

// As many records as fit a leaf block of leafBytes with their keys: a
// change copies no more than that.
int leafCapFor(int32_t recordSize, int keyWords) {
    size_t per = (size_t)(recordSize > 0 ? recordSize : 0) + 4 * (size_t)keyWords;
    int cap = (int)((leafBytes - sizeof(TableLeaf) - 16) / per);
    if (cap < 8) cap = 8;
    if (cap > 256) cap = 256;
    return cap;
}

// A table's one leaf holds up to 64 records, or 32 KiB of them, before it
// splits, however large its records: the small tables every frame looks
// into (ports, VRFs, sub-interfaces, bundles) stay one leaf, found with no
// root in between, and their changes are rare.
int singleCapFor(int32_t recordSize, int keyWords, int cap) {
    size_t per = (size_t)(recordSize > 0 ? recordSize : 0) + 4 * (size_t)keyWords;
    int single = (int)((singleLeafBytes - sizeof(TableLeaf) - 16) / per);
    if (single > singleLeafRecords) single = singleLeafRecords;
    return single > cap ? single : cap;
}

// Leaf blocks come from pools of power-of-two sizes (the command thread's
// own, no lock) and go back to them after their grace period: a change
// costs no trip through malloc's bins. A pool keeps at most poolKeep bytes
// of free blocks; beyond that they go back to the heap.
constexpr int poolClasses = 24; // up to 8 MiB blocks
constexpr size_t poolKeep = (size_t)64 << 20;
struct Pool {
    void *free = nullptr;
    size_t bytes = 0;
};
Pool pools[poolClasses];

int classOf(size_t bytes) {
    int c = 6; // 64 bytes at least
    while (((size_t)1 << c) < bytes)
        c++;
    return c;
}

void poolPut(void *owner, void *block) {
    int c = (int)(intptr_t)owner;
    Pool &p = pools[c];
    if (p.bytes >= poolKeep) {
        free(block);
        return;
    }
    *(void **)block = p.free;
    p.free = block;
    p.bytes += (size_t)1 << c;
}

// What every leaf of a table shares.
struct Shape {
    int32_t recordSize;
    int keyWords;
    int leafCap;
};

// A leaf of exactly `count` records (leaves are never added to in place):
// header, records, keys; the keys are filled by sealLeaf once the records
// are in.
TableLeaf *newLeaf(int count, const Shape &sh) {
    size_t recBytes = (size_t)count * (size_t)(sh.recordSize > 0 ? sh.recordSize : 0);
    size_t keysOff = (sizeof(TableLeaf) + recBytes + 3) & ~(size_t)3;
    size_t bytes = keysOff + (size_t)count * (size_t)sh.keyWords * 4;
    int c = classOf(bytes);
    void *block;
    if (c < poolClasses && pools[c].free != nullptr) {
        Pool &p = pools[c];
        block = p.free;
        p.free = *(void **)block;
        p.bytes -= (size_t)1 << c;
    } else {
        block = malloc(c < poolClasses ? (size_t)1 << c : bytes);
        if (block == nullptr) fatal("error allocating memory");
    }
    // Buckets name a leaf by its address and count in one word.
    if ((uintptr_t)block >> leafWordShift != 0) fatal("error allocating memory");
    TableLeaf *l = (TableLeaf *)block;
    l->count = count;
    l->keysOff = (int32_t)keysOff;
    l->recordSize = sh.recordSize;
    l->keyWords = sh.keyWords;
    l->sizeClass = c;
    l->first = l->last = 0;
    l->pad_ = 0;
    return l;
}

void sealLeaf(TableLeaf *l) {
    int32_t *keys = l->keys();
    const unsigned char *rec = l->records();
    const int kw = l->keyWords;
    if (l->count > 0) {
        memcpy(&l->first, rec, 4);
        memcpy(&l->last, rec + (size_t)(l->count - 1) * (size_t)l->recordSize, 4);
    }
    if (kw == 1) {
        for (int i = 0; i < l->count; i++, rec += l->recordSize)
            memcpy(keys + i, rec, 4);
        return;
    }
    for (int i = 0; i < l->count; i++, rec += l->recordSize)
        memcpy(keys + (size_t)i * kw, rec, (size_t)kw * 4);
}

void retireLeaf(TableLeaf *l) {
    if (l == nullptr) return;
    tableLeavesRetired++;
    int c = l->sizeClass;
    if (c < poolClasses)
        deferRelease(l, graceStorageUs, poolPut, (void *)(intptr_t)c);
    else
        deferFree(l, graceStorageUs);
}

// Buckets a leaf of a root of n leaves with keys of one word: eight while
// the buckets stay small enough to sit in the cache (a bucket that straddles
// two leaves sends some keys the long way), two beyond.
int bucketsPerLeaf(int leaves) {
    return leaves <= 256 ? 8 : 2;
}

// Buckets of such a root: at most that many a leaf, and one.
int maxBuckets(int leaves, int keyWords) {
    return keyWords == 1 ? bucketsPerLeaf(leaves) * leaves + 1 : 0;
}

TableRoot *newRoot(int leaves, const Shape &sh) {
    // The root's line, its buckets, then the leaf pointers, bounds and ranks.
    size_t bytes = sizeof(TableRoot) +
                   (size_t)maxBuckets(leaves, sh.keyWords) * sizeof(TableBucket) +
                   (size_t)leaves * sizeof(TableLeaf *) + (size_t)leaves * (size_t)sh.keyWords * 4 +
                   (size_t)(leaves + 1) * 4;
    TableRoot *r = (TableRoot *)aligned_alloc(alignof(TableRoot), (bytes + 63) & ~(size_t)63);
    if (r == nullptr) fatal("error allocating memory");
    r->recordSize = sh.recordSize;
    r->keyWords = sh.keyWords;
    r->leaves = leaves;
    r->leafCap = sh.leafCap;
    r->leaf = (TableLeaf **)(r->bucket() + maxBuckets(leaves, sh.keyWords));
    r->sep = (int32_t *)(r->leaf + leaves);
    r->rank = r->sep + (size_t)leaves * (size_t)sh.keyWords;
    r->base = 0;
    r->shift = 0;
    r->buckets = 1;
    return r;
}

// The first key of leaf i of a root being made (its bound when it is empty).
int32_t firstKey(const TableRoot *r, int i) {
    const TableLeaf *l = r->leaf[i];
    return l->count > 0 ? l->keys()[0] : r->sep[i];
}

// The buckets of a root whose leaves and bounds are in place: the range
// from the first key (or the second leaf's bound, for an empty first leaf)
// to the last leaf's bound, in buckets of a power of two keys.
void fillBuckets(TableRoot *r) {
    if (r->keyWords != 1) return;
    const int n = r->leaves;
    const TableLeaf *first = r->leaf[0];
    int64_t lo = first->count > 0 ? first->keys()[0] : (int64_t)r->sep[1] - 1;
    if (lo >= r->sep[1]) lo = (int64_t)r->sep[1] - 1;
    int64_t span = (int64_t)r->sep[n - 1] - lo;
    int shift = 0;
    while ((span >> shift) >= (int64_t)bucketsPerLeaf(n) * n)
        shift++;
    int buckets = (int)(span >> shift) + 1;
    r->base = lo;
    r->shift = shift;
    r->buckets = buckets;
    int leaf = 0;
    for (int b = 0; b < buckets; b++) {
        int64_t k = lo + ((int64_t)b << shift);
        while (leaf + 1 < n && r->sep[leaf + 1] <= k)
            leaf++;
        TableBucket &bk = r->bucket()[b];
        bk.index = leaf;
        bk.leaf = leafWord(r->leaf[leaf]);
        bk.first = firstKey(r, leaf);
        bk.next = leaf + 1 < n ? leafWord(r->leaf[leaf + 1]) : 0;
        bk.nextFirst = leaf + 1 < n ? firstKey(r, leaf + 1) : 0;
        bk.pad_ = 0;
    }
}

// Leaf li of a published root replaced in its buckets too, and in the
// buckets of the leaf before as their next leaf (one run of buckets, from
// the one that holds that leaf's bound), each with the leaf's first key.
void swapBuckets(TableRoot *r, int li, TableLeaf *fresh) {
    if (r->keyWords != 1) return;
    int32_t first = fresh->count > 0 ? fresh->keys()[0] : r->sep[li];
    // From the buckets of the leaf before, which name it as their next.
    int64_t b = li <= 1 ? 0 : bucketOf(r, r->sep[li - 1]);
    for (TableBucket *bk = r->bucket(); b < r->buckets && bk[b].index <= li; b++) {
        if (bk[b].index == li) {
            relaxedStore(bk[b].first, first);
            releaseStore(bk[b].leaf, leafWord(fresh));
        } else if (bk[b].index == li - 1) {
            relaxedStore(bk[b].nextFirst, first);
            releaseStore(bk[b].next, leafWord(fresh));
        }
    }
}

void retire(void *block) {
    if (block != nullptr) deferFree(block, graceStorageUs);
}

// The table as its writer sees it: its root, or its one leaf.
struct Tree {
    TableRoot *root;
    TableLeaf *only;
    int leaves() const { return root != nullptr ? root->leaves : 1; }
    TableLeaf *leaf(int i) const { return root != nullptr ? root->leaf[i] : only; }
};

Tree treeOf(unsigned char *storage) {
    if (storageIsLeaf(storage)) return {nullptr, (TableLeaf *)storageLeaf(storage)};
    return {(TableRoot *)storage, nullptr};
}

// The shape every leaf of a table was made with.
Shape shapeOf(int32_t recordSize, int keyWords) {
    int kw = keyWords < 1 ? 1 : keyWords;
    return {recordSize, kw, leafCapFor(recordSize, kw)};
}
Shape shapeOf(const Tree &t) {
    return shapeOf(t.leaf(0)->recordSize, t.leaf(0)->keyWords);
}

// Leaf `li` published in place: the new leaf goes in with one release
// store, the old one is retired.
void swapLeaf(table_head *tab, const Tree &t, int li, TableLeaf *fresh) {
    sealLeaf(fresh);
    TableLeaf *old = t.leaf(li);
    if (t.root != nullptr) {
        releaseStore(t.root->leaf[li], fresh);
        swapBuckets(t.root, li, fresh);
    } else
        releaseStore(tab->storage, leafStorage(fresh));
    retireLeaf(old);
}

// Ranks after a change of `delta` records in leaf li.
void shiftRanks(const Tree &t, int li, int delta) {
    if (t.root == nullptr) return;
    TableRoot *r = t.root;
    for (int i = li + 1; i <= r->leaves; i += i & -i)
        relaxedStore(r->rank[i], r->rank[i] + delta);
}

// The `span` leaves from `li` on replaced by the `k` leaves `with` (k = 0
// drops one, the leaf in front of it taking its range; k = 2 splits one,
// the second leaf's lower bound being `withSep`; k = 1 with span 2 merges
// two into the range of the first), published: a new root, or the one leaf
// left; the replaced leaves and the old root are retired.
void replaceLeaves(table_head *tab, const Tree &t, int li, int span, TableLeaf *const *with, int k,
                   const int32_t *withSep) {
    const Shape sh = shapeOf(t);
    const int kw = sh.keyWords;
    const size_t sepBytes = (size_t)kw * 4;
    for (int j = 0; j < k; j++)
        sealLeaf(with[j]);
    int n = t.leaves() - span + k;
    if (n == 1) {
        TableLeaf *one = k == 1 ? with[0] : t.leaf(li == 0 ? 1 : 0);
        releaseStore(tab->storage, leafStorage(one));
    } else {
        TableRoot *r = newRoot(n, sh);
        // In front: unchanged.
        for (int i = 0; i < li; i++)
            r->leaf[i] = t.leaf(i);
        if (t.root != nullptr) memcpy(r->sep, t.root->sep, (size_t)li * sepBytes);
        // The new leaves: the first keeps the replaced range's bound (the
        // one leaf of a table has none: all keys are its).
        for (int j = 0; j < k; j++) {
            r->leaf[li + j] = with[j];
            int32_t *to = r->sep + (size_t)(li + j) * kw;
            if (j > 0)
                memcpy(to, withSep + (size_t)(j - 1) * kw, sepBytes);
            else if (t.root != nullptr)
                memcpy(to, t.root->sep + (size_t)li * kw, sepBytes);
            else
                memset(to, 0, sepBytes);
        }
        // Behind: unchanged, moved by k - span (only a root has leaves
        // behind the replaced ones).
        int rest = t.leaves() - li - span;
        if (rest > 0) {
            memcpy(r->leaf + li + k, t.root->leaf + li + span, (size_t)rest * sizeof(TableLeaf *));
            memcpy(r->sep + (size_t)(li + k) * kw, t.root->sep + (size_t)(li + span) * kw,
                   (size_t)rest * sepBytes);
        }
        // A dropped leaf 0 leaves its range (all keys below) to the next one.
        if (k == 0 && li == 0) memcpy(r->sep, t.root->sep, sepBytes);
        // Ranks: the Fenwick tree of the leaf counts, built in place.
        r->rank[0] = 0;
        for (int i = 0; i < n; i++)
            r->rank[i + 1] = r->leaf[i]->count;
        for (int i = 1; i <= n; i++) {
            int up = i + (i & -i);
            if (up <= n) r->rank[up] += r->rank[i];
        }
        fillBuckets(r);
        releaseStore(tab->storage, (unsigned char *)r);
    }
    for (int i = li; i < li + span; i++)
        retireLeaf(t.leaf(i));
    retire(t.root);
}

struct Place {
    int leaf; // leaf index
    int at;   // position in the leaf, or the complement of the insertion point
};

Place locate(const Tree &t, int keyWords, const void *key) {
    int li = t.root != nullptr ? leafFor(t.root, (const int32_t *)key) : 0;
    return {li, leafSearch(t.leaf(li), keyWords, (const int32_t *)key)};
}

// Nominal capacity of the resize policy.
void resizePolicy(table_head *tab, int n) {
    if (n < tab->count) n = tab->count;
    int32_t cap = tab->capacity;
    if (!(n > cap || n + 512 < cap)) return;
    relaxedStore(tab->capacity, n + 256);
}

} // namespace
} // namespace vexel

using namespace vexel;

extern "C" {

void table_init(table_head *tab, int recordSize, int keyWords) {
    reclaimSweep();
    relaxedStore(tab->recordSize, (int32_t)recordSize);
    relaxedStore(tab->keyWords, (int32_t)keyWords);
    relaxedStore(tab->count, 0);
    TableLeaf *l = newLeaf(0, shapeOf(recordSize, keyWords));
    releaseStore(tab->storage, leafStorage(l));
    relaxedStore(tab->capacity, 1);
}

int table_find(table_head *tab, void *key) {
    TableView v = tableView(tab);
    if (v.leaves() == 0) return -1;
    const int32_t *k = (const int32_t *)key;
    int li = v.root != nullptr ? leafFor(v.root, k) : 0;
    int at = leafSearch(v.leaf(li), v.keyWords, k);
    int32_t base = v.root != nullptr ? leafRank(v.root, li) : 0;
    return at >= 0 ? base + at : ~(base + ~at);
}

void table_resize(table_head *tab, int n) {
    reclaimSweep();
    resizePolicy(tab, n);
}

void *table_add(table_head *tab, void *record) {
    reclaimSweep();
    if (tab->storage == nullptr) return nullptr;
    const Tree t = treeOf(tab->storage);
    const Shape sh = shapeOf(t);
    const int32_t size = sh.recordSize;
    const int kw = sh.keyWords;
    Place p = locate(t, kw, record);
    TableLeaf *old = t.leaf(p.leaf);
    if (p.at >= 0) {
        // Replace: the leaf copied with the new record in the old one's slot.
        TableLeaf *l = newLeaf(old->count, sh);
        tableCopyRecord(l->records(), old->records(), (size_t)old->count * (size_t)size);
        memcpy(l->record(p.at), record, (size_t)size);
        swapLeaf(tab, t, p.leaf, l);
        return l->record(p.at);
    }
    int at = ~p.at;
    int32_t count = tab->count;
    resizePolicy(tab, count + 1);
    // A leaf splits once full (a table's one leaf at its own, larger limit).
    int limit =
        t.root != nullptr ? sh.leafCap : singleCapFor(sh.recordSize, sh.keyWords, sh.leafCap);
    if (old->count < limit) {
        TableLeaf *l = newLeaf(old->count + 1, sh);
        tableCopyRecord(l->records(), old->records(), (size_t)at * (size_t)size);
        memcpy(l->record(at), record, (size_t)size);
        tableCopyRecord(l->record(at + 1), old->record(at),
                        (size_t)(old->count - at) * (size_t)size);
        swapLeaf(tab, t, p.leaf, l);
        shiftRanks(t, p.leaf, 1);
        relaxedStore(tab->count, count + 1);
        return l->record(at);
    }
    // A full leaf splits. A record past its end (ascending loads) starts a
    // leaf of its own after it, one in front of the table's first record
    // (descending loads) one before it; anything else halves the leaf.
    TableLeaf *parts[2];
    unsigned char *stored;
    if (at == old->count) {
        TableLeaf *a = newLeaf(old->count, sh);
        tableCopyRecord(a->records(), old->records(), (size_t)old->count * (size_t)size);
        TableLeaf *b = newLeaf(1, sh);
        memcpy(b->records(), record, (size_t)size);
        parts[0] = a;
        parts[1] = b;
        stored = b->records();
    } else if (at == 0 && p.leaf == 0) {
        TableLeaf *a = newLeaf(1, sh);
        memcpy(a->records(), record, (size_t)size);
        TableLeaf *b = newLeaf(old->count, sh);
        tableCopyRecord(b->records(), old->records(), (size_t)old->count * (size_t)size);
        parts[0] = a;
        parts[1] = b;
        stored = a->records();
    } else {
        int total = old->count + 1;
        int left = total / 2;
        TableLeaf *a = newLeaf(left, sh);
        TableLeaf *b = newLeaf(total - left, sh);
        // The records of old with the new one at `at`, straight into the
        // halves.
        for (int i = 0, s = 0; i < total; i++) {
            unsigned char *dst = i < left ? a->record(i) : b->record(i - left);
            if (i == at)
                memcpy(dst, record, (size_t)size);
            else
                tableCopyRecord(dst, old->record(s++), (size_t)size);
        }
        parts[0] = a;
        parts[1] = b;
        stored = at < left ? a->record(at) : b->record(at - left);
    }
    int32_t sep2[16];
    int32_t *sepb = kw <= 16 ? sep2 : (int32_t *)malloc((size_t)kw * 4);
    if (sepb == nullptr) fatal("error allocating memory");
    memcpy(sepb, parts[1]->records(), (size_t)kw * 4);
    replaceLeaves(tab, t, p.leaf, 1, parts, 2, sepb);
    if (sepb != sep2) free(sepb);
    relaxedStore(tab->count, count + 1);
    return stored;
}

void table_del(table_head *tab, void *key) {
    reclaimSweep();
    if (tab->storage == nullptr) return;
    const Tree t = treeOf(tab->storage);
    const Shape sh = shapeOf(t);
    const int32_t size = sh.recordSize;
    const int cap = sh.leafCap;
    Place p = locate(t, sh.keyWords, key);
    if (p.at < 0) return;
    TableLeaf *old = t.leaf(p.leaf);
    int32_t count = tab->count;
    int left = old->count - 1;
    if (left == 0 && t.leaves() > 1) {
        // The leaf falls empty: it goes, its range to a neighbour.
        replaceLeaves(tab, t, p.leaf, 1, nullptr, 0, nullptr);
    } else {
        // A small leaf and a neighbour that both fit in half a leaf merge.
        int li = p.leaf;
        int other = -1;
        if (left < cap / 4 && t.leaves() > 1) {
            if (li + 1 < t.leaves() && left + t.leaf(li + 1)->count <= cap / 2)
                other = li + 1;
            else if (li > 0 && left + t.leaf(li - 1)->count <= cap / 2)
                other = li - 1;
        }
        int total = left + (other >= 0 ? t.leaf(other)->count : 0);
        TableLeaf *l = newLeaf(total, sh);
        int o = 0;
        // The records of src in two runs, around `skip` (-1: none).
        auto take = [&](TableLeaf *src, int skip) {
            int head = skip < 0 ? src->count : skip;
            tableCopyRecord(l->record(o), src->records(), (size_t)head * (size_t)size);
            o += head;
            if (skip < 0) return;
            int tail = src->count - skip - 1;
            tableCopyRecord(l->record(o), src->record(skip + 1), (size_t)tail * (size_t)size);
            o += tail;
        };
        if (other >= 0 && other == li - 1) take(t.leaf(other), -1);
        take(old, p.at);
        if (other >= 0 && other == li + 1) take(t.leaf(other), -1);
        if (other < 0) {
            swapLeaf(tab, t, li, l);
            shiftRanks(t, li, -1);
        } else {
            int first = other < li ? other : li;
            replaceLeaves(tab, t, first, 2, &l, 1, nullptr);
        }
    }
    relaxedStore(tab->count, count - 1);
    resizePolicy(tab, count - 1);
}

void table_walk(table_head *tab, table_walker walker, int arg) {
    tableEach(tableView(tab), [&](unsigned char *rec) { walker(rec, arg); });
}

void table_deinit(table_head *tab) {
    reclaimSweep();
    unsigned char *s = tab->storage;
    relaxedStore(tab->count, 0);
    releaseStore(tab->storage, (unsigned char *)nullptr);
    relaxedStore(tab->recordSize, 0);
    relaxedStore(tab->keyWords, 0);
    if (s == nullptr) return;
    const Tree t = treeOf(s);
    for (int i = 0; i < t.leaves(); i++)
        retireLeaf(t.leaf(i));
    retire(t.root);
}

void hasht_init(table_head *tab, int recordSize, int keyWords) {
    table_init(tab, recordSize, keyWords);
}

void *hasht_find(table_head *tab, void *key) {
    return tableLookup<void>(tab, key);
}

void *hasht_add(table_head *tab, void *record) {
    return table_add(tab, record);
}

void hasht_del(table_head *tab, void *key) {
    table_del(tab, key);
}

void hasht_walk(table_head *tab, table_walker walker, int arg) {
    table_walk(tab, walker, arg);
}

void hasht_deinit(table_head *tab) {
    table_deinit(tab);
}

void *hasht_addinited(table_head *tab, void *record, table_head *inner, int innerRecordSize,
                      int innerKeyWords) {
    void *found = hasht_find(tab, record);
    if (found != nullptr) return found;
    table_init(inner, innerRecordSize, innerKeyWords);
    return table_add(tab, record);
}

} // extern "C"
