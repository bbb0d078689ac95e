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
#include <err.h>
#include <vector>

#include "table/fatal.h"
#include "table/reclaim.h"
#include "table/store.h"
#include "table/test_hooks.h"

namespace vexel {

namespace {

struct Pending {
    void *block;
    BlockRelease release; // null: free()
    void *owner;
    int64_t dueNs;
    uint64_t seq; // queue order, counted over both queues
};

// A FIFO in one growing array: pushes at the back, pops at `head`; the
// array is compacted once the popped part is the larger half.
class Fifo {
  public:
    bool empty() const { return head_ == items_.size(); }
    size_t size() const { return items_.size() - head_; }
    const Pending &front() const { return items_[head_]; }
    void push(const Pending &p) {
        if (head_ > 0 && head_ >= items_.size() - head_ && items_.size() == items_.capacity()) {
            items_.erase(items_.begin(), items_.begin() + (ptrdiff_t)head_);
            head_ = 0;
        }
        items_.push_back(p);
    }
    void pop() {
        if (++head_ == items_.size()) {
            items_.clear();
            head_ = 0;
        }
    }

  private:
    std::vector<Pending> items_;
    size_t head_ = 0;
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

// Packet threads' pass counts. Slots are claimed on a thread's first frame
// and given back when it ends; sweeps look at the first `readerHigh`.
constexpr int readerSlots = 256;
ReaderSlot readers[readerSlots];
std::atomic<int> readerTaken[readerSlots];
std::atomic<int> readerHigh{0};
// Where a thread counts while every slot is taken: no sweep looks at it.
thread_local ReaderSlot readerSpare;

// Gives the thread's slot back when the thread ends (its count is even: it
// is outside any frame then).
struct ReaderRelease {
    int index = -1;
    ~ReaderRelease() {
        if (index >= 0) readerTaken[index].store(0, std::memory_order_release);
    }
};
thread_local ReaderRelease readerRelease;

// Every block queued before `passedSeq` has been let go by every packet
// thread. A scan notes the counts of the threads inside a frame and the
// queue count at that moment; once each of those threads has moved on, the
// blocks queued before the scan are free of packet threads.
uint64_t passedSeq = 0;
bool scanning = false;
uint64_t scanSeq = 0;
int scanHigh = 0;
uint64_t scanSnap[readerSlots];

uint64_t readersPassed() {
    if (!scanning) {
        uint64_t now = queued.load(std::memory_order_relaxed);
        if (passedSeq == now) return passedSeq;
        std::atomic_thread_fence(std::memory_order_seq_cst);
        scanSeq = now;
        scanHigh = readerHigh.load(std::memory_order_acquire);
        for (int i = 0; i < scanHigh; i++)
            scanSnap[i] = readers[i].passes.load(std::memory_order_acquire);
        scanning = true;
    }
    for (int i = 0; i < scanHigh; i++)
        if ((scanSnap[i] & 1u) != 0 &&
            readers[i].passes.load(std::memory_order_acquire) == scanSnap[i])
            return passedSeq;
    scanning = false;
    passedSeq = scanSeq;
    return passedSeq;
}

Fifo storageQueue; // 10 ms grace
Fifo recordQueue;  // 1 ms grace

int64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

inline void release(const Pending &p) {
    if (p.release != nullptr)
        p.release(p.owner, p.block);
    else
        free(p.block);
}

void sweepQueue(Fifo &q, int64_t now) {
    if (q.empty() || q.front().dueNs > now) return;
    uint64_t oldest = oldestWalk();
    uint64_t passed = readersPassed();
    if (passed < oldest) oldest = passed;
    while (!q.empty() && q.front().dueNs <= now && q.front().seq < oldest) {
        release(q.front());
        q.pop();
    }
}

} // namespace

void fatal(const char *message) {
    // The system's error text only where a system call left one.
    if (errno == 0) errx(1, "%s", message);
    err(1, "%s", message);
}

// Blocks queued since the last sweep. A sweep looks at every packet
// thread's pass count, lines those threads keep writing, so a stream of
// updates sweeps once every sweepEvery blocks rather than for each one.
namespace {
constexpr int sweepEvery = 64;
int sinceSweep = 0;
} // namespace

void deferRelease(void *block, int graceUs, BlockRelease fn, void *owner) {
    if (block == nullptr) return;
    // One clock read serves the sweep of both queues and the new block's
    // due time: it is read after the block was unlinked.
    int64_t now = nowNs();
    if (++sinceSweep >= sweepEvery) {
        sinceSweep = 0;
        sweepQueue(storageQueue, now);
        sweepQueue(recordQueue, now);
    }
    auto &q = graceUs >= graceStorageUs ? storageQueue : recordQueue;
    uint64_t seq = queued.load(std::memory_order_relaxed);
    q.push({block, fn, owner, now + (int64_t)graceUs * 1000, seq});
    queued.store(seq + 1, std::memory_order_seq_cst);
}

void deferFree(void *block, int graceUs) {
    deferRelease(block, graceUs, nullptr, nullptr);
}

constinit thread_local ReaderSlot *readerSelf __attribute__((tls_model("initial-exec"))) = nullptr;

ReaderSlot *readerClaim() {
    for (int i = 0; i < readerSlots; i++) {
        int free = 0;
        if (!readerTaken[i].compare_exchange_strong(free, 1, std::memory_order_acq_rel)) continue;
        int high = readerHigh.load(std::memory_order_relaxed);
        while (high <= i &&
               !readerHigh.compare_exchange_weak(high, i + 1, std::memory_order_release))
            ;
        readerRelease.index = i;
        return &readers[i];
    }
    return &readerSpare;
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
    for (Fifo *q : {&storageQueue, &recordQueue})
        while (!q->empty()) {
            release(q->front());
            q->pop();
        }
}

} // namespace vexel
