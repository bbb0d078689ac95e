// Sorted record tables as lock-free readers see them: leaves of records
// under a small root, each published whole.
#pragma once

#include <cstdint>
#include <cstring>

#include "table/atomics.h"
#include "vexel.h"

namespace vexel {

// Copies records out of a published leaf on the command thread while
// packet threads may add to counters inside them: relaxed word loads in
// sanitizer builds (which see them), memcpy otherwise. `bytes` is a
// multiple of 4; both ends are 4-byte aligned.
void tableCopyRecord(void *dst, const void *src, size_t bytes);

// The records of a table lie in leaves (TableLeaf) of at most `leafCap`
// records each, in ascending key order within a leaf and from leaf to leaf.
// A table's `storage` names its one leaf directly while it has one (the
// pointer's low bit set: most tables are small), else its root (TableRoot),
// which holds the leaves' pointers and lower bounds; it never points at
// records. A published leaf is never written again: every change of a
// record builds a new leaf, and every change of the leaf set (a split, a
// merge, a leaf that falls empty) a new root; the old leaf or root is
// retired through deferFree and freed after its grace period, once every
// reader that could hold it has left. So a reader that loaded a leaf sees
// every record in it whole, as it was before or after any one change,
// never a mix, and never a record of another key in its place. Counters in
// records are the one exception: readers add to them in place (relaxed),
// and the increments made to a record's old leaf after the writer copied it
// are lost.
//
// In a root, the key words of the leaves' lower bounds (`sep`, leaf i
// holds the keys from sep[i] up to below sep[i+1]; leaf 0 everything below
// sep[1]) and the leaf count never change once published; only the leaf
// pointers do (release stores), and the ranks (`rank`, a Fenwick tree of
// the leaves' record counts, for table_find's index; relaxed).
struct TableLeaf {
    int32_t count;
    int32_t keysOff; // bytes from the leaf to its keys
    int32_t recordSize;
    int32_t keyWords;  // at least 1
    int32_t sizeClass; // the writer's: the block's pool
    int32_t first;     // the first record's first key word (0 while empty)
    int32_t last;      // the last record's (0 while empty)
    int32_t pad_;
    // The records follow at a fixed place (so that a record's address needs
    // nothing of the header), then their keys, packed (count * keyWords
    // words): a search reads the keys alone.
    unsigned char *records() { return (unsigned char *)(this + 1); }
    const unsigned char *records() const { return (const unsigned char *)(this + 1); }
    const int32_t *keys() const { return (const int32_t *)((const unsigned char *)this + keysOff); }
    int32_t *keys() { return (int32_t *)((unsigned char *)this + keysOff); }
    unsigned char *record(int i) { return records() + (size_t)i * (size_t)recordSize; }
    const unsigned char *record(int i) const { return records() + (size_t)i * (size_t)recordSize; }
};

// A leaf named together with its record count in one word, so that a
// reader gets both from one load and reckons a record's place without
// reading the leaf: the address in the low 48 bits (every leaf lies below
// 2^48), the count above.
constexpr int leafWordShift = 48;
inline uint64_t leafWord(const TableLeaf *l) {
    return l == nullptr ? 0
                        : (uint64_t)(uintptr_t)l | (uint64_t)(uint32_t)l->count << leafWordShift;
}
inline const TableLeaf *wordLeaf(uint64_t w) {
    return (const TableLeaf *)(uintptr_t)(w & (((uint64_t)1 << leafWordShift) - 1));
}
inline uint32_t wordCount(uint64_t w) {
    return (uint32_t)(w >> leafWordShift);
}

// A bucket of a root over keys of one word: the leaf that holds its first
// key (`index` in the root, and the leaf's word, replaced with it) with that
// leaf's first key as last published, and the word of the leaf after it
// with its first key (0 at the last leaf), for the keys of a bucket that
// runs on into it. Two buckets a line.
struct TableBucket {
    uint64_t leaf;
    uint64_t next;
    int32_t first;
    int32_t nextFirst;
    int32_t index;
    int32_t pad_;
};

struct alignas(64) TableRoot {
    int32_t recordSize;
    int32_t keyWords; // at least 1
    int32_t leaves;   // at least 2
    int32_t leafCap;
    TableLeaf **leaf; // `leaves` pointers, in this block
    int32_t *sep;     // leaves * keyWords words, in this block
    int32_t *rank;    // leaves + 1 words: Fenwick tree of leaf counts, in this block
    // Keys of one word: the key range from `base` on cut into `buckets`
    // buckets of 2^shift keys (2 to 8 a leaf), so that a dense key finds its
    // leaf in a step (keys below base go to bucket 0, above the last to the
    // last). The buckets follow the root's line, so that a lookup reads the
    // root's line, then its bucket's.
    int64_t base;
    int32_t shift;
    int32_t buckets;
    TableBucket *bucket() { return (TableBucket *)(this + 1); }
    const TableBucket *bucket() const { return (const TableBucket *)(this + 1); }
};
static_assert(sizeof(TableRoot) == 64 && sizeof(TableBucket) == 32);

// `storage` as a leaf (low bit set) or a root.
inline bool storageIsLeaf(const unsigned char *storage) {
    return ((uintptr_t)storage & 1) != 0;
}
inline const TableLeaf *storageLeaf(const unsigned char *storage) {
    return (const TableLeaf *)(storage - 1);
}
inline unsigned char *leafStorage(const TableLeaf *leaf) {
    return (unsigned char *)leaf + 1;
}

// Records in the leaves in front of leaf i (a reader's value is exact when
// no change is under way).
inline int32_t leafRank(const TableRoot *r, int i) {
    int32_t n = 0;
    for (; i > 0; i &= i - 1)
        n += relaxedLoad(((TableRoot *)r)->rank[i]);
    return n;
}

inline const TableLeaf *leafOf(const TableRoot *r, int i) {
    return acquireLoad(r->leaf[i]);
}

// A consistent snapshot of a table for a lock-free reader: the root it
// read, or its one leaf (both null for a table that has neither).
struct TableView {
    const TableRoot *root;
    const TableLeaf *only;
    int32_t recordSize;
    int32_t keyWords;
    int leaves() const { return root != nullptr ? root->leaves : only != nullptr ? 1 : 0; }
    const TableLeaf *leaf(int i) const { return root != nullptr ? leafOf(root, i) : only; }
};

inline TableView tableView(table_head *tab) {
    TableView v{};
    const unsigned char *s = acquireLoad(tab->storage);
    if (s == nullptr) return v;
    if (storageIsLeaf(s)) {
        v.only = storageLeaf(s);
        v.recordSize = v.only->recordSize;
        v.keyWords = v.only->keyWords;
    } else {
        v.root = (const TableRoot *)s;
        v.recordSize = v.root->recordSize;
        v.keyWords = v.root->keyWords;
    }
    return v;
}

// Key comparison of a record (or separator) against a key, word by word,
// the first word most significant, as signed words.
inline int keyCompare(const int32_t *rec, const int32_t *key, int words) {
    for (int i = 0; i < words; i++)
        if (rec[i] != key[i]) return rec[i] < key[i] ? -1 : 1;
    return 0;
}

// The bucket of a one-word key in a root.
inline int64_t bucketOf(const TableRoot *r, int32_t k) {
    int64_t d = (int64_t)k - r->base;
    int64_t b = d < 0 ? 0 : d >> r->shift;
    return b < r->buckets ? b : r->buckets - 1;
}

// A bucket for a one-word key whose lookup checks what it finds: the key's
// bucket, or the last one for a key below base (cheaper than bucketOf).
inline uint64_t bucketGuess(const TableRoot *r, int32_t k) {
    uint64_t b = (uint64_t)((int64_t)k - r->base) >> r->shift;
    uint64_t last = (uint64_t)r->buckets - 1;
    return b < last ? b : last;
}

// The leaf of a root whose range holds `key`: the last one whose lower
// bound is not above the key, leaf 0 for a key below them all.
inline int leafFor(const TableRoot *r, const int32_t *key) {
    int n = r->leaves;
    const int32_t *sep = r->sep;
    if (r->keyWords == 1) {
        const int32_t k = key[0];
        // The key's bucket names the leaf of the bucket's first key; a
        // bucket holds a fraction of a leaf's keys, so the key's leaf is
        // mostly that one or the next, told without a branch.
        int lo = r->bucket()[bucketOf(r, k)].index;
        int next = lo + 1 < n ? lo + 1 : lo;
        lo = sep[next] <= k ? next : lo;
        if (__builtin_expect(lo + 1 < n && sep[lo + 1] <= k, 0)) {
            // Further on (sparse keys): by halves from there.
            int len = n - lo;
            while (len > 1) {
                int half = len >> 1;
                lo = sep[lo + half] <= k ? lo + half : lo;
                len -= half;
            }
        }
        return lo;
    }
    const int w = r->keyWords;
    int lo = 0, hi = n - 1;
    while (lo < hi) {
        int mid = (lo + hi + 1) >> 1;
        if (keyCompare(sep + (size_t)mid * w, key, w) <= 0)
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

// The leaf of a view that holds `key` if any does (null for an empty view).
inline const TableLeaf *viewLeaf(const TableView &v, const int32_t *key) {
    if (v.root == nullptr) return v.only;
    return leafOf(v.root, leafFor(v.root, key));
}

// Binary search in one leaf's keys: position of the match or the
// complement of the insertion point.
inline int leafSearch(const TableLeaf *l, int32_t keyWords, const int32_t *key) {
    const int32_t *keys = l->keys();
    const int count = l->count;
    if (keyWords < 2) {
        // Else the first key not below k, by halves without branches (a
        // leaf holds at most 256 keys: eight steps).
        const int32_t k = key[0];
        if (count == 0) return ~0;
        // Keys in a dense run (ports, VRF numbers, ids) hold the slot of
        // their distance from the first key.
        uint32_t d = (uint32_t)k - (uint32_t)keys[0];
        if (d < (uint32_t)count && keys[d] == k) return (int)d;
        const int32_t *at = keys;
        for (int len = count; len > 1;) {
            int half = len >> 1;
            at = at[half - 1] < k ? at + half : at;
            len -= half;
        }
        int pos = (int)(at - keys) + (*at < k);
        return pos < count && keys[pos] == k ? pos : ~pos;
    }
    int lo = 0, hi = count - 1;
    while (lo <= hi) {
        int mid = (lo + hi) >> 1;
        int cmp = keyCompare(keys + (size_t)mid * keyWords, key, keyWords);
        if (cmp < 0)
            lo = mid + 1;
        else if (cmp > 0)
            hi = mid - 1;
        else
            return mid;
    }
    return ~lo;
}

// Lock-free lookup in a view: the record with the key, null when absent.
inline unsigned char *tableFindIn(const TableView &v, const void *key) {
    const int32_t *k = (const int32_t *)key;
    const TableLeaf *l = viewLeaf(v, k);
    if (l == nullptr) return nullptr;
    int at = leafSearch(l, v.keyWords, k);
    if (at < 0) return nullptr;
    return (unsigned char *)l->record(at);
}

// Lock-free lookup of a record by key; null when absent.
template <class T> inline T *tableLookup(table_head *tab, const void *key) {
    return (T *)tableFindIn(tableView(tab), key);
}

// The record of `key` in leaf l when it lies at the key's distance from
// the leaf's first key.
__attribute__((always_inline)) inline unsigned char *denseSlot(const TableLeaf *l, int32_t key,
                                                               size_t size) {
    uint32_t d = (uint32_t)key - (uint32_t)l->first;
    if (d >= (uint32_t)l->count) return nullptr;
    const unsigned char *p = l->records() + (size_t)d * size;
    int32_t k;
    memcpy(&k, p, 4);
    return k == key ? (unsigned char *)p : nullptr;
}

// The rest of tableDenseLookup, out of line: the key's leaf, found by its
// bounds, and the search in it.
__attribute__((noinline)) inline unsigned char *tableDenseLookupRest(const unsigned char *s,
                                                                     int32_t key, size_t size) {
    const TableLeaf *l;
    if (storageIsLeaf(s)) {
        // Small tables with keys that are not dense (VRF numbers): the
        // last key, and keys outside the leaf's, without a search.
        l = storageLeaf(s);
        const int32_t n = l->count;
        if (n <= 0 || key < l->first || key > l->last) return nullptr;
        if (key == l->last) return (unsigned char *)l->records() + (size_t)(n - 1) * size;
    } else {
        l = leafOf((const TableRoot *)s, leafFor((const TableRoot *)s, &key));
    }
    int at = leafSearch(l, 1, &key);
    if (at < 0) return nullptr;
    return (unsigned char *)l->records() + (size_t)at * size;
}

// Lookup in a table keyed by one word whose keys come in dense runs
// (neighbour ids, VRF and port numbers): the record at the key's distance
// from the first key of its leaf is tried first (its own key word is read:
// the record is wanted anyway), then the search by halves. `size` is the
// table's record size. A small table of few keys that need not be dense
// (VRF numbers such as 0 and 2) has its last key tried inline as well
// (FewKeys): elsewhere the test would only lengthen the packet path.
template <bool FewKeys = false>
__attribute__((always_inline)) inline unsigned char *tableDenseLookup(table_head *tab, int32_t key,
                                                                      size_t size) {
    const unsigned char *s = acquireLoad(tab->storage);
    if (__builtin_expect(storageIsLeaf(s), 1)) {
        const TableLeaf *l = storageLeaf(s);
        if (unsigned char *p = denseSlot(l, key, size); __builtin_expect(p != nullptr, 1)) return p;
        if constexpr (FewKeys) {
            if (const int32_t n = l->count; __builtin_expect(key == l->last, 1) && n > 0)
                return (unsigned char *)l->records() + (size_t)(n - 1) * size;
        }
    } else if (__builtin_expect(s != nullptr, 1)) {
        // The slot is reckoned from the bucket alone: the leaf's word holds
        // its count, and the leaf's first key is the one the root knew, so
        // the record's line is the next thing fetched.
        const TableRoot *r = (const TableRoot *)s;
        TableBucket &bk = (TableBucket &)r->bucket()[bucketGuess(r, key)];
        uint64_t w = acquireLoad(bk.leaf);
        uint32_t d = (uint32_t)key - (uint32_t)relaxedLoad(bk.first);
        if (__builtin_expect(d >= wordCount(w), 0)) {
            // A bucket across a leaf's end: the key may be in the next.
            w = acquireLoad(bk.next);
            if (w == 0) return tableDenseLookupRest(s, key, size);
            d = (uint32_t)key - (uint32_t)relaxedLoad(bk.nextFirst);
        }
        // The key read back decides: a first key that moved on since, read
        // with the leaf before it, only sends the lookup the long way (the
        // count comes with the leaf, so the slot lies inside it).
        if (__builtin_expect(d < wordCount(w), 1)) {
            const unsigned char *p = wordLeaf(w)->records() + (size_t)d * size;
            int32_t k;
            memcpy(&k, p, 4);
            if (__builtin_expect(k == key, 1)) return (unsigned char *)p;
        }
    } else {
        return nullptr;
    }
    return tableDenseLookupRest(s, key, size);
}

// Where the record of a one-word `key` lies if it is at its dense place,
// as an address to prefetch: nothing is checked, nothing there may be read
// (0 for a table without storage).
inline uintptr_t tableDenseGuess(table_head *tab, int32_t key, size_t size) {
    const unsigned char *s = acquireLoad(tab->storage);
    const TableLeaf *l;
    uint32_t d;
    if (storageIsLeaf(s)) {
        l = storageLeaf(s);
        d = (uint32_t)key - (uint32_t)l->first;
    } else {
        if (s == nullptr) return 0;
        const TableRoot *r = (const TableRoot *)s;
        TableBucket &bk = (TableBucket &)r->bucket()[bucketGuess(r, key)];
        l = wordLeaf(acquireLoad(bk.leaf));
        d = (uint32_t)key - (uint32_t)relaxedLoad(bk.first);
    }
    return (uintptr_t)l->records() + (uintptr_t)d * size;
}

// No record with a key of one word at or below `key` can be in the table,
// told from the first record alone: the table is empty or its first record
// has a greater key. False only when such a record may exist.
inline bool tableBelowFirst(table_head *tab, int32_t key) {
    const unsigned char *s = acquireLoad(tab->storage);
    if (s == nullptr) return true;
    if (storageIsLeaf(s)) {
        const TableLeaf *l = storageLeaf(s);
        return key < l->first || l->count <= 0;
    }
    const TableLeaf *l = leafOf((const TableRoot *)s, 0);
    return l->count > 0 && key < l->first;
}

// Every record of a view in key order, leaf by leaf (each leaf as it was
// when the walk reached it); fn(record) returns true to stop the walk.
// Returns the record it stopped at, or null.
template <class Fn> inline unsigned char *tableEachUntil(const TableView &v, Fn fn) {
    const size_t size = (size_t)v.recordSize;
    for (int i = 0, n = v.leaves(); i < n; i++) {
        const TableLeaf *l = v.leaf(i);
        unsigned char *rec = (unsigned char *)l->records();
        for (int32_t j = 0, c = l->count; j < c; j++, rec += size)
            if (fn(rec)) return rec;
    }
    return nullptr;
}

template <class Fn> inline void tableEach(const TableView &v, Fn fn) {
    tableEachUntil(v, [&](unsigned char *rec) {
        fn(rec);
        return false;
    });
}

// Records in a view (a snapshot of the leaves, for reports and tests).
inline int32_t tableCount(const TableView &v) {
    int32_t n = 0;
    for (int i = 0, l = v.leaves(); i < l; i++)
        n += v.leaf(i)->count;
    return n;
}

// The record of rank `i` in key order, null past the end (a walk of the
// leaves: for short lists and tests).
inline unsigned char *tableRecordAt(const TableView &v, int32_t i) {
    if (i < 0) return nullptr;
    for (int j = 0, n = v.leaves(); j < n; j++) {
        const TableLeaf *l = v.leaf(j);
        if (i < l->count) return (unsigned char *)l->record(i);
        i -= l->count;
    }
    return nullptr;
}

inline unsigned char *tableRecordAt(table_head *tab, int32_t i) {
    return tableRecordAt(tableView(tab), i);
}

// Leaves of any table retired so far (the writer's count): while it stands
// still, every leaf the writer has seen is still whole where it was.
extern uint64_t tableLeavesRetired;

// Where the writer found a record: its leaf (a hint that remembers a
// record stays good while the table holds that very leaf).
struct TableSpot {
    const TableLeaf *leaf;
    unsigned char *record;
};
inline TableSpot tableLocate(table_head *tab, const void *key) {
    TableView v = tableView(tab);
    const TableLeaf *l = viewLeaf(v, (const int32_t *)key);
    if (l == nullptr) return {nullptr, nullptr};
    int at = leafSearch(l, v.keyWords, (const int32_t *)key);
    if (at < 0) return {l, nullptr};
    return {l, (unsigned char *)l->record(at)};
}
// True while `leaf` is still the table's leaf for `key`.
inline bool tableHolds(table_head *tab, const TableLeaf *leaf, const void *key) {
    return leaf != nullptr && viewLeaf(tableView(tab), (const int32_t *)key) == leaf;
}
// The spot's record when it is still the table's record for a one-word
// `key`: its leaf is still the key's leaf, and the record lies inside that
// leaf's records and carries the key (so a new leaf at a freed leaf's
// address is no match for another record).
inline unsigned char *tableStillAt(table_head *tab, const TableSpot &spot, int32_t key) {
    if (spot.record == nullptr || !tableHolds(tab, spot.leaf, &key)) return nullptr;
    size_t size = (size_t)spot.leaf->recordSize;
    size_t off = (size_t)(spot.record - spot.leaf->records());
    if (off >= (size_t)spot.leaf->count * size || off % size != 0) return nullptr;
    int32_t k;
    memcpy(&k, spot.record, 4);
    return k == key ? spot.record : nullptr;
}

// The command thread's replacement of a published record: a copy changed by
// fn(copy), then published whole by table_add in its place. Returns the
// stored record.
template <class T, class Fn> inline T *tableReplace(table_head *tab, const T *rec, Fn fn) {
    T copy;
    tableCopyRecord(&copy, rec, sizeof(T));
    fn(copy);
    return (T *)table_add(tab, &copy);
}

} // namespace vexel
