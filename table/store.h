// Internal view of the table store shared by every part of the engine:
// lock-free publication of table storage, relaxed shared counters, delayed
// release of storage that readers may still hold, and the fatal stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "vexel.h"

namespace vexel {

// Ends the process: program name, message and system error text on stderr,
// failure exit status.
[[noreturn]] void fatal(const char *message);

// Counters shared by threads: relaxed load and store, an occasional lost
// increment accepted.
inline void cntAdd(int64_t &counter, int64_t v) {
    std::atomic_ref<int64_t> a(counter);
    a.store(a.load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
}
inline void cntAdd(int32_t &counter, int32_t v) {
    std::atomic_ref<int32_t> a(counter);
    a.store(a.load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
}
template <class T> inline T relaxedLoad(T &x) {
    return std::atomic_ref<T>(x).load(std::memory_order_relaxed);
}
template <class T> inline void relaxedStore(T &x, T v) {
    std::atomic_ref<T>(x).store(v, std::memory_order_relaxed);
}
template <class T> inline T acquireLoad(T &x) {
    return std::atomic_ref<T>(x).load(std::memory_order_acquire);
}
template <class T> inline void releaseStore(T &x, T v) {
    std::atomic_ref<T>(x).store(v, std::memory_order_release);
}

// Grace periods: a block that a lock-free reader may still hold is queued
// and freed once its grace period has passed, never slept on.
constexpr int graceStorageUs = 10000; // replaced table storage, released lists
constexpr int graceRecordUs = 1000;   // removed route records
void deferFree(void *block, int graceUs);
// Frees every queued block whose grace period has passed. Called by the
// command thread on later table operations and between commands.
void reclaimSweep();
// Blocks still waiting (for tests).
int reclaimPending();
// Frees everything at once, ignoring the grace periods (tests only).
void reclaimDrainForTests();

// Route trees (tests only): 2 when a tree has its table of the first 24
// address bits, 1 its table of the first 16 alone, 0 neither.
int treeWholeTableArrays(tree_head *tree);

// Table storage blocks carry their own capacity just in front of the
// records, so that a reader can bound the count it read by the block it
// read, whatever the writer did in between.
constexpr size_t blockPrefix = 16;
inline int32_t blockCapacity(const unsigned char *storage) {
    int64_t cap;
    std::memcpy(&cap, storage - blockPrefix, sizeof(cap));
    return (int32_t)cap;
}

// A consistent snapshot of a table for a lock-free reader: the storage block
// and a count that never exceeds what that block holds.
struct TableView {
    unsigned char *records;
    int32_t count;
    int32_t recordSize;
    int32_t keyWords;
};

inline TableView tableView(table_head *tab) {
    TableView v;
    v.records = acquireLoad(tab->storage);
    v.count = acquireLoad(tab->count);
    v.recordSize = relaxedLoad(tab->recordSize);
    v.keyWords = relaxedLoad(tab->keyWords);
    if (v.records == nullptr) {
        v.count = 0;
        return v;
    }
    int32_t cap = blockCapacity(v.records);
    if (v.count > cap) v.count = cap;
    if (v.count < 0) v.count = 0;
    return v;
}

// Compares the first `words` key words of a record with a key, as signed
// words, the first most significant: <0, 0 or >0.
inline int compareKey(const int32_t *rec, const int32_t *key, int words) {
    for (int i = 0; i < words; i++)
        if (rec[i] != key[i]) return rec[i] < key[i] ? -1 : 1;
    return 0;
}

// Binary search over a view: index of the match or the complement of the
// insertion point (keys are unique, so this is the same index an ordinary
// bisection stopping at the match finds). The range halves without a
// data-dependent branch and the two records the next step may read are
// fetched early, so that large tables cost memory latency, not
// mispredictions. One-word keys (most tables) take a loop of their own.
inline int tableSearch(const TableView &v, const int32_t *key) {
    if (v.count <= 0) return -1;
    const unsigned char *base = v.records;
    const size_t size = (size_t)v.recordSize;
    size_t lo = 0, len = (size_t)v.count;
    auto at = [&](size_t i) { return (const int32_t *)(base + i * size); };
    // lo becomes the last record not above the key (or 0 when all are).
    if (v.keyWords < 2) {
        const int32_t k = key[0];
        while (len > 1) {
            size_t half = len >> 1;
            size_t rest = len - half;
            __builtin_prefetch(at(lo + (rest >> 1)));
            __builtin_prefetch(at(lo + half + (rest >> 1)));
            int32_t r;
            memcpy(&r, at(lo + half), 4);
            lo = r <= k ? lo + half : lo;
            len = rest;
        }
        int32_t r;
        memcpy(&r, at(lo), 4);
        if (r == k) return (int)lo;
        return ~(int)(lo + (r < k ? 1 : 0));
    }
    const int words = v.keyWords;
    while (len > 1) {
        size_t half = len >> 1;
        size_t rest = len - half;
        __builtin_prefetch(at(lo + (rest >> 1)));
        __builtin_prefetch(at(lo + half + (rest >> 1)));
        lo = compareKey(at(lo + half), key, words) <= 0 ? lo + half : lo;
        len = rest;
    }
    int cmp = compareKey(at(lo), key, words);
    if (cmp == 0) return (int)lo;
    return ~(int)(lo + (cmp < 0 ? 1 : 0));
}

// Lock-free lookup of a record by key; null when absent.
template <class T> inline T *tableLookup(table_head *tab, const void *key) {
    TableView v = tableView(tab);
    int i = tableSearch(v, (const int32_t *)key);
    if (i < 0) return nullptr;
    return (T *)(v.records + (size_t)i * v.recordSize);
}

} // namespace vexel
