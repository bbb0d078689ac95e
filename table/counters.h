#pragma once

#include <cstdint>

#include "table/atomics.h"

namespace vexel {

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

} // namespace vexel
