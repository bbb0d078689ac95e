// Delayed release of blocks that lock-free readers may still hold.
//
// Only the command thread queues and frees, so the queues need no lock.
// Each grace period has its own FIFO, which is therefore ordered by the
// time its blocks fall due.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <err.h>

#include "table/store.h"

namespace vexel {

namespace {

struct Pending {
    void *block;
    int64_t dueNs;
    uint64_t seq; // queue order, counted over both queues
};

// Blocks queued so far; written by the command thread only.
std::atomic<uint64_t> queued{0};

// One slot per open walk: 0 when free, else 1 + the queue count seen when
// the walk began. A walk that cannot get a slot waits for one.
constexpr int walkSlots = 16;
std::atomic<uint64_t> walkSince[walkSlots];

// The oldest queue count an open walk may still see blocks from.
uint64_t oldestWalk() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    uint64_t oldest = UINT64_MAX;
    for (auto &w : walkSince) {
        uint64_t v = w.load(std::memory_order_seq_cst);
        if (v != 0 && v - 1 < oldest) oldest = v - 1;
    }
    return oldest;
}

std::deque<Pending> storageQueue; // 10 ms grace
std::deque<Pending> recordQueue;  // 1 ms grace

int64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

void sweepQueue(std::deque<Pending> &q, int64_t now) {
    if (q.empty() || q.front().dueNs > now) return;
    uint64_t oldest = oldestWalk();
    while (!q.empty() && q.front().dueNs <= now && q.front().seq < oldest) {
        free(q.front().block);
        q.pop_front();
    }
}

} // namespace

void fatal(const char *message) {
    err(1, "%s", message);
}

void deferFree(void *block, int graceUs) {
    if (block == nullptr) return;
    int64_t now = nowNs();
    auto &q = graceUs >= graceStorageUs ? storageQueue : recordQueue;
    sweepQueue(q, now);
    uint64_t seq = queued.load(std::memory_order_relaxed);
    q.push_back({block, now + (int64_t)graceUs * 1000, seq});
    queued.store(seq + 1, std::memory_order_seq_cst);
}

WalkGuard::WalkGuard() {
    for (;;) {
        // A stale (smaller) count only protects more blocks.
        uint64_t since = queued.load(std::memory_order_seq_cst) + 1;
        for (slot = 0; slot < walkSlots; slot++) {
            uint64_t free = 0;
            if (walkSince[slot].compare_exchange_strong(free, since, std::memory_order_seq_cst))
                return;
        }
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

WalkGuard::~WalkGuard() {
    walkSince[slot].store(0, std::memory_order_release);
}

void reclaimSweep() {
    if (storageQueue.empty() && recordQueue.empty()) return;
    int64_t now = nowNs();
    sweepQueue(storageQueue, now);
    sweepQueue(recordQueue, now);
}

int reclaimPending() {
    return (int)(storageQueue.size() + recordQueue.size());
}

void reclaimDrainForTests() {
    for (auto &p : storageQueue)
        free(p.block);
    for (auto &p : recordQueue)
        free(p.block);
    storageQueue.clear();
    recordQueue.clear();
}

} // namespace vexel
