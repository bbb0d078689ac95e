// Internal view of the table store shared by every part of the engine:
// lock-free publication of table storage, relaxed shared counters, delayed
// release of storage that readers may still hold, and the fatal stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "vexel.h"

namespace vexel {

// Ends the process: program name, message and the system error text (where
// a system call left one: errno not 0) on stderr, failure exit status.
[[noreturn]] void fatal(const char *message);

// Counters shared by threads: relaxed load and store, an occasional lost
// increment accepted. On x86-64 the pair is one unlocked add to memory: an
// aligned load and an aligned store, each indivisible, with no ordering
// and no lock, which is what the two relaxed accesses are (compilers keep
// them as three instructions). Sanitizer builds keep the atomics, which
// they can see.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define VEXEL_COUNTERS_AS_ATOMICS 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || !defined(__x86_64__)
#define VEXEL_COUNTERS_AS_ATOMICS 1
#endif
#ifdef VEXEL_COUNTERS_AS_ATOMICS
inline void cntAdd(int64_t &counter, int64_t v) {
    std::atomic_ref<int64_t> a(counter);
    a.store(a.load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
}
inline void cntAdd(int32_t &counter, int32_t v) {
    std::atomic_ref<int32_t> a(counter);
    a.store(a.load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
}
#else
inline void cntAdd(int64_t &counter, int64_t v) {
    asm("addq %1, %0" : "+m"(counter) : "er"(v));
}
inline void cntAdd(int32_t &counter, int32_t v) {
    asm("addl %1, %0" : "+m"(counter) : "er"(v));
}
#endif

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

// A packet thread's gathered increments (gatherCounters). Every frame
// raises the counters of the port it came in on, of its VRF, of the route,
// label or bridge entry it took, of its neighbour and of the port it leaves
// by; all packet threads share them, and a busy next hop or default route
// is every frame's. Written at once, their cache lines would move between
// the threads' cores frame by frame. Those counters (cntAddHot) gather here
// instead, in a small set-associative cache keyed by the counter's address,
// and reach the shared counters at flushCounters, or when a set is full and
// its least recently taken counter gives way; the counters of rules
// (cntAdd) go straight through. A hit in a later way moves the counter one
// way up, so the counters every frame raises settle in the first ways and
// the route or neighbour counters that change frame by frame give way to
// each other, not to them. The host flushes whenever a worker runs out of
// frames and every few bursts, tens of microseconds after the increments;
// until then the thread stays inside its last frame (ReaderPass), so no
// record its increments point into is released before they reach it.
struct CounterCache {
    static constexpr int ways = 4;
    static constexpr int sets = 64;
    struct Slot {
        int64_t *at;
        int64_t add;
    };
    Slot slot[sets * ways];
    uint16_t taken[sets * ways]; // slots taken since the last flush, in order
    int used;
};

extern constinit thread_local CounterCache *counterCache __attribute__((tls_model("initial-exec")));

// The counter's set. Records lie at strides of powers of two: higher
// address bits are folded in, so that counters of records a stride apart
// get sets of their own; the packets and bytes counters of one record, a
// word apart, fall in neighbouring sets.
inline CounterCache::Slot *setOf(CounterCache &c, const int64_t &counter) {
    uintptr_t at = (uintptr_t)&counter >> 3;
    return &c.slot[((at ^ (at >> 6) ^ (at >> 12)) & (CounterCache::sets - 1)) * CounterCache::ways];
}

// A gathered counter as the calling thread sees it: the shared value and
// what this thread gathered for it and has not flushed yet.
inline int64_t hotCount(int64_t &counter) {
    int64_t v = relaxedLoad(counter);
    if (CounterCache *c = counterCache; __builtin_expect(c != nullptr, 0)) {
        CounterCache::Slot *set = setOf(*c, counter);
        for (int w = 0; w < CounterCache::ways; w++)
            if (set[w].at == &counter) v += set[w].add;
    }
    return v;
}

void cntAddMissed(CounterCache &c, CounterCache::Slot *set, int64_t &counter, int64_t v);

inline void cntAddHot(int64_t &counter, int64_t v) {
    CounterCache *c = counterCache;
    if (__builtin_expect(c == nullptr, 1)) {
        cntAdd(counter, v);
        return;
    }
    CounterCache::Slot *set = setOf(*c, counter);
    if (__builtin_expect(set[0].at == &counter, 1)) {
        set[0].add += v;
        return;
    }
    cntAddMissed(*c, set, counter, v);
}

// A hint that the line holding p will be read soon. Spelled as an
// instruction: GCC takes a function whose only effect is its builtin hint
// for one without effects, and drops calls of it (a lambda handed to a
// loop, an inlined update path) with the hint.
inline void prefetchLine(const void *p) {
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("prefetcht0 %0" : : "m"(*(const char *)p));
#else
    __builtin_prefetch(p);
#endif
}
// The same for a line that will be written.
inline void prefetchWrite(const void *p) {
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("prefetchw %0" : : "m"(*(const char *)p));
#else
    __builtin_prefetch(p, 1);
#endif
}

// Grace periods: a block that a lock-free reader may still hold is queued
// and freed once its grace period has passed, never slept on.
// Sanitizer builds run readers many times slower and lengthen both periods
// by VEXEL_GRACE_SCALE; production builds leave it at 1.
#ifndef VEXEL_GRACE_SCALE
#define VEXEL_GRACE_SCALE 1
#endif
constexpr int graceStorageUs = 10000 * VEXEL_GRACE_SCALE; // replaced table storage, released lists
constexpr int graceRecordUs = 1000 * VEXEL_GRACE_SCALE;   // removed route records
void deferFree(void *block, int graceUs);
// The same for a block that goes back to its owner (a pool) in place of
// free(): fn(owner, block) once the grace period has passed.
using BlockRelease = void (*)(void *owner, void *block);
void deferRelease(void *block, int graceUs, BlockRelease fn, void *owner);
// Frees every queued block whose grace period has passed. Called by the
// command thread on later table operations and between commands.
void reclaimSweep();
// A thread that walks whole tables (the reports, the console) can hold a
// record far longer than a grace period. While a walk is open, no block
// queued after it began is freed, whatever its grace period says.
struct WalkGuard {
    WalkGuard();
    ~WalkGuard();
    WalkGuard(const WalkGuard &) = delete;
    WalkGuard &operator=(const WalkGuard &) = delete;
    int slot;
};
// Packet threads mark every frame they handle: a thread's pass count is odd
// while it is inside a frame. A queued block is released only once its
// grace period has passed and every thread that was inside a frame when it
// was queued has since left that frame, so a packet thread descheduled in
// the middle of a frame never finds what it holds released under it.
struct alignas(64) ReaderSlot {
    std::atomic<uint64_t> passes{0};
};
// The calling thread's slot, null until its first frame.
extern constinit thread_local ReaderSlot *readerSelf __attribute__((tls_model("initial-exec")));
// A slot for the calling thread; while all are taken, one that no sweep
// waits for (the grace periods alone then cover the thread).
ReaderSlot *readerClaim();

// Marks one frame (passes do not nest: a frame fed back into the pipeline
// runs inside the pass of the frame that sent it).
class ReaderPass {
  public:
    ReaderPass() {
        ReaderSlot *s = readerSelf;
        if (__builtin_expect(s == nullptr, 0)) s = readerSelf = readerClaim();
        slot_ = s;
        // No fence: the mark leaves the store buffer within microseconds,
        // and nothing is released sooner than a grace period after it was
        // unlinked. A thread still inside since its gathered counters
        // (below) stays inside.
        uint64_t p = s->passes.load(std::memory_order_relaxed);
        if ((p & 1) == 0) s->passes.store(p + 1, std::memory_order_relaxed);
    }
    ~ReaderPass() {
        // Gathered counters point into records: the thread leaves the frame
        // only once they are flushed (flushCounters), so that no record is
        // released while an increment for it waits.
        if (CounterCache *c = counterCache; __builtin_expect(c != nullptr, 0) && c->used > 0)
            return;
        slot_->passes.store(slot_->passes.load(std::memory_order_relaxed) + 1,
                            std::memory_order_release);
    }
    ReaderPass(const ReaderPass &) = delete;
    ReaderPass &operator=(const ReaderPass &) = delete;

  private:
    ReaderSlot *slot_;
};

// Blocks still waiting (for tests).
int reclaimPending();
// Frees everything at once, ignoring the grace periods (tests only).
void reclaimDrainForTests();

// A hint from the command thread for an insertion or removal of `key`
// (a record or a key: length word, address words) `ahead` updates after
// the current one, 1 to treeHintDepth: it fetches the lines of that
// update's path, one block deeper the nearer the update is, and at 1 the
// whole block it changes.
constexpr int treeHintDepth = 6;
void treeHint(const tree_head *tree, const void *key, int ahead);
// The hints for treeHintDepth updates at once: trees[i] with keys[i]
// treeHintDepth - i updates ahead; a null tree is skipped.
void treeHints(const tree_head *const trees[treeHintDepth],
               const int32_t *const keys[treeHintDepth]);

// Route trees (tests only): 2 when a tree has its direct table of the first
// 24 address bits, 1 its flat table of the first 16 alone, 0 neither.
int treeWholeTableArrays(tree_head *tree);
// Route trees (tests only): the prefixes at which a tree gets its flat
// table, and an IPv4 tree its direct table; return the numbers they replace.
int treeFlatAfterForTests(int prefixes);
int treeDirectAfterForTests(int prefixes);
// Route trees (tests only): removed records of this size back in their pool,
// ready for reuse.
int treePooledRecords(int recordSize);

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

// Binary search over a view: index of the match or the complement of the
// insertion point. One-word keys (most tables) take a loop of their own.
inline int tableSearch(const TableView &v, const int32_t *key) {
    int lo = 0, hi = v.count - 1;
    const unsigned char *base = v.records;
    const size_t size = (size_t)v.recordSize;
    if (v.keyWords < 2) {
        const int32_t k = key[0];
        while (lo <= hi) {
            int mid = (lo + hi) >> 1;
            int32_t r;
            memcpy(&r, base + (size_t)mid * size, 4);
            if (r < k)
                lo = mid + 1;
            else if (r > k)
                hi = mid - 1;
            else
                return mid;
        }
        return ~lo;
    }
    const int words = v.keyWords;
    while (lo <= hi) {
        int mid = (lo + hi) >> 1;
        const int32_t *rec = (const int32_t *)(base + (size_t)mid * size);
        int cmp = 0;
        for (int i = 0; i < words; i++) {
            if (rec[i] != key[i]) {
                cmp = rec[i] < key[i] ? -1 : 1;
                break;
            }
        }
        if (cmp < 0)
            lo = mid + 1;
        else if (cmp > 0)
            hi = mid - 1;
        else
            return mid;
    }
    return ~lo;
}

// Lock-free lookup of a record by key; null when absent.
template <class T> inline T *tableLookup(table_head *tab, const void *key) {
    TableView v = tableView(tab);
    int i = tableSearch(v, (const int32_t *)key);
    if (i < 0) return nullptr;
    return (T *)(v.records + (size_t)i * v.recordSize);
}

} // namespace vexel
