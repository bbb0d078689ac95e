// Delayed release of blocks that lock-free readers may still hold.
//
// Only the command thread queues and frees, so the queues need no lock.
// Each grace period has its own FIFO, which is therefore ordered by the
// time its blocks fall due.
#include <cerrno>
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
};

std::deque<Pending> storageQueue; // 10 ms grace
std::deque<Pending> recordQueue;  // 1 ms grace

int64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

void sweepQueue(std::deque<Pending> &q, int64_t now) {
    while (!q.empty() && q.front().dueNs <= now) {
        free(q.front().block);
        q.pop_front();
    }
}

} // namespace

void fatal(const char *message) { err(1, "%s", message); }

void deferFree(void *block, int graceUs) {
    if (block == nullptr) return;
    int64_t now = nowNs();
    auto &q = graceUs >= graceStorageUs ? storageQueue : recordQueue;
    sweepQueue(q, now);
    q.push_back({block, now + (int64_t)graceUs * 1000});
}

void reclaimSweep() {
    if (storageQueue.empty() && recordQueue.empty()) return;
    int64_t now = nowNs();
    sweepQueue(storageQueue, now);
    sweepQueue(recordQueue, now);
}

int reclaimPending() { return (int)(storageQueue.size() + recordQueue.size()); }

void reclaimDrainForTests() {
    for (auto &p : storageQueue) free(p.block);
    for (auto &p : recordQueue) free(p.block);
    storageQueue.clear();
    recordQueue.clear();
}

} // namespace vexel
