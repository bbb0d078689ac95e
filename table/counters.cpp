// Gathered counter increments of packet threads (counters.h).
#include <new>

#include "table/counters.h"
#include "table/reclaim.h"
#include "table/store.h"

namespace vexel {

constinit thread_local CounterCache *counterCache __attribute__((tls_model("initial-exec"))) =
    nullptr;

// A counter not in its set's first way: found further down (and moved one
// way up), or taken into a free way, or into the last way, whose counter
// gives way.
void cntAddMissed(CounterCache &c, CounterCache::Slot *set, int64_t &counter, int64_t v) {
    constexpr int ways = CounterCache::ways;
    for (int w = 1; w < ways; w++) {
        if (set[w].at != &counter) continue;
        CounterCache::Slot s = set[w];
        s.add += v;
        set[w] = set[w - 1];
        set[w - 1] = s;
        return;
    }
    for (int w = 0; w < ways; w++) {
        if (set[w].at != nullptr) continue;
        set[w] = {&counter, v};
        c.taken[c.used++] = (uint16_t)(set + w - c.slot);
        return;
    }
    CounterCache::Slot &last = set[ways - 1];
    cntAdd(*last.at, last.add);
    last = {&counter, v};
}

} // namespace vexel

extern "C" VEXEL_EXPORT void flushCounters(void) {
    vexel::CounterCache *c = vexel::counterCache;
    if (c == nullptr || c->used == 0) return;
    for (int i = 0; i < c->used; i++) {
        vexel::CounterCache::Slot &s = c->slot[c->taken[i]];
        vexel::cntAdd(*s.at, s.add);
        s.at = nullptr;
    }
    c->used = 0;
    // The thread stayed inside its last frame for these: it leaves now.
    if (vexel::ReaderSlot *r = vexel::readerSelf) {
        uint64_t p = r->passes.load(std::memory_order_relaxed);
        if ((p & 1) != 0) r->passes.store(p + 1, std::memory_order_release);
    }
}

extern "C" VEXEL_EXPORT int gatherCounters(int on) {
    using vexel::counterCache;
    if (!on) {
        flushCounters();
        delete counterCache;
        counterCache = nullptr;
        return 0;
    }
    if (counterCache != nullptr) return 0;
    counterCache = new (std::nothrow) vexel::CounterCache{};
    return counterCache != nullptr ? 0 : -1;
}
