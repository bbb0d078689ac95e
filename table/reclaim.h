// Release of what lock-free readers may still hold: grace periods, the
// frames packet threads mark, and the walks that hold records for longer.
#pragma once

#include <atomic>
#include <cstdint>

#include "table/counters.h"

namespace vexel {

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

} // namespace vexel
