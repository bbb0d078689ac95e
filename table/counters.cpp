// Gathered counter increments of packet threads (store.h).
#include <new>

#include "table/store.h"

namespace vexel {

constinit thread_local CounterCache *counterCache __attribute__((tls_model("initial-exec"))) =
    nullptr;

} // namespace vexel

extern "C" VEXEL_EXPORT void flushCounters(void) {
    vexel::CounterCache *c = vexel::counterCache;
    if (c == nullptr || c->used == 0) return;
    for (vexel::CounterCache::Slot &s : c->slot) {
        if (s.at == nullptr) continue;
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
