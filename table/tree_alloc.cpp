// Memory of the route trees.
#include "table/tree_alloc.h"

#include <sys/mman.h>

#include "table/reclaim.h"

#include "table/fatal.h"
#include "table/sanitizers.h"

#ifdef VEXEL_ASAN
#include <sanitizer/asan_interface.h>
// A pooled record or block waiting for reuse is poisoned, so that a reader
// that still uses it is caught as it would be on freed heap memory.
#define VEXEL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define VEXEL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define VEXEL_POISON(p, n) ((void)(p), (void)(n))
#define VEXEL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace vexel {

namespace {
constexpr size_t commitStep = 2u << 20;
// Room for 200 million IPv4 routes, and for more blocks than any table of
// those needs; units of either are named by 32 bits.
constexpr size_t recordSpace = (size_t)16 << 30;
constexpr size_t blockSpace = (size_t)16 << 30;
} // namespace

void Reservation::commit(size_t bytes) {
    if (bytes <= committed_) return;
    if (bytes > reserved_) fatal("error allocating memory");
    if (base_ == nullptr) {
        // Aligned to the commit step, so that the kernel can back it with
        // huge pages.
        size_t span = reserved_ + commitStep;
        void *m =
            mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (m == MAP_FAILED) fatal("error allocating memory");
        uintptr_t at = ((uintptr_t)m + commitStep - 1) & ~(uintptr_t)(commitStep - 1);
        if (at > (uintptr_t)m) munmap(m, at - (uintptr_t)m);
        uintptr_t end = at + reserved_;
        if ((uintptr_t)m + span > end) munmap((void *)end, (uintptr_t)m + span - end);
        base_ = (unsigned char *)at;
    }
    size_t to = (bytes + commitStep - 1) & ~(commitStep - 1);
    if (to > reserved_) to = reserved_;
    if (mprotect(base_ + committed_, to - committed_, PROT_READ | PROT_WRITE) != 0)
        fatal("error allocating memory");
    madvise(base_ + committed_, to - committed_, MADV_HUGEPAGE);
    committed_ = to;
}

void Reservation::releaseAll() {
    if (base_ == nullptr) return;
    VEXEL_UNPOISON(base_, committed_);
    // The address space stays reserved (units name places in it); its
    // pages go.
    mmap(base_, reserved_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1,
         0);
    committed_ = 0;
}

RecordPool::RecordPool(size_t size) : size_(size), space_(recordSpace) {
    space_.commit(commitStep);
    base_ = space_.base();
}

void RecordPool::count(const void *p, int by) {
    size_t at = (size_t)((const unsigned char *)p - base_);
    size_t last = (at + size_ - 1) / commitStep;
    if (last >= live_.size()) live_.resize(last + 1);
    for (size_t page = at / commitStep; page <= last; page++) {
        live_[page] += (uint32_t)by;
        if (live_[page] != 0) continue;
        madvise(base_ + page * commitStep, commitStep, MADV_DONTNEED);
        returned_ += commitStep;
    }
}

void *RecordPool::take() {
    void *p;
    if (!free_.empty()) {
        p = free_.back();
        free_.pop_back();
        VEXEL_UNPOISON(p, size_);
    } else {
        if (next_ + size_ > space_.committed()) space_.commit(next_ + size_);
        p = base_ + next_;
        next_ += size_;
    }
    count(p, 1);
    return p;
}

void RecordPool::put(void *pool, void *record) {
    RecordPool *self = (RecordPool *)pool;
    VEXEL_POISON(record, self->size_);
    self->free_.push_back(record);
    self->count(record, -1);
}

void RecordPool::releaseAll() {
    free_.clear();
    free_.shrink_to_fit();
    live_.clear();
    returned_ = 0;
    space_.releaseAll();
    space_.commit(commitStep);
    next_ = 16;
}

namespace {
// One pool per record size (a process has two or three), in a list that
// lives as long as the process: its records may be in use until the very
// end, and nothing at exit may free what leads to them. The last one used
// is found first.
struct PoolLink {
    RecordPool pool;
    PoolLink *next;
};
PoolLink *recordPools;
RecordPool *lastPool;
} // namespace

RecordPool *poolFor(size_t recordSize) {
    size_t size = (recordSize + 15) & ~(size_t)15;
    if (size == 0) size = 16;
    if (lastPool != nullptr && lastPool->size() == size) return lastPool;
    for (PoolLink *l = recordPools; l != nullptr; l = l->next)
        if (l->pool.size() == size) return lastPool = &l->pool;
    recordPools = new PoolLink{RecordPool(size), recordPools};
    return lastPool = &recordPools->pool;
}

void releaseAllRecordPools() {
    for (PoolLink *l = recordPools; l != nullptr; l = l->next)
        l->pool.releaseAll();
}

BlockArena::BlockArena() : space_(blockSpace) {}

void BlockArena::grow(size_t bytes) {
    if (bytes <= space_.committed()) return;
    space_.commit(bytes);
    size_t words = space_.committed() / unit / 64 + 2;
    starts_.resize(words, 0);
    ends_.resize(words, 0);
}

void BlockArena::link(uint32_t start, uint32_t len) {
    uint32_t l = listOf(len);
    uint32_t last = start + len - 1;
    VEXEL_POISON(space_.base() + (size_t)start * unit, (size_t)len * unit);
    VEXEL_UNPOISON(word(start, 0), unit);
    VEXEL_UNPOISON(word(last, 0), unit);
    *word(start, 0) = len;
    *word(start, 1) = 0;
    *word(start, 2) = head_[l];
    if (head_[l] != 0) *word(head_[l], 1) = start;
    head_[l] = start;
    nonEmpty_[l >> 6] |= (uint64_t)1 << (l & 63);
    *word(last, 7) = len;
    setBit(starts_, start, true);
    setBit(ends_, last, true);
}

void BlockArena::unlink(uint32_t start, uint32_t len) {
    uint32_t l = listOf(len);
    uint32_t prev = *word(start, 1), next = *word(start, 2);
    if (prev != 0)
        *word(prev, 2) = next;
    else
        head_[l] = next;
    if (next != 0) *word(next, 1) = prev;
    if (head_[l] == 0) nonEmpty_[l >> 6] &= ~((uint64_t)1 << (l & 63));
    setBit(starts_, start, false);
    setBit(ends_, start + len - 1, false);
}

// The first unit of a free run that holds `len` units (starting on a line
// when `aligned`), 0 for none: a run of that very length, else the
// shortest longer one. Only the first few runs of a list are tried, so a
// list of runs on the wrong half-line costs no search.
uint32_t BlockArena::findRun(uint32_t len, bool aligned) {
    constexpr int tries = 8;
    for (uint32_t l = listOf(len); l < lists;) {
        uint64_t m = nonEmpty_[l >> 6] >> (l & 63);
        if (m == 0) {
            l = (l | 63) + 1;
            continue;
        }
        l += (uint32_t)__builtin_ctzll(m);
        if (l >= lists) break;
        uint32_t at = head_[l];
        for (int t = 0; t < tries && at != 0; t++, at = *word(at, 2)) {
            uint32_t need = len + (aligned && (at & 1) != 0 ? 1 : 0);
            if (*word(at, 0) >= need) return at;
        }
        l++;
    }
    return 0;
}

void *BlockArena::take(size_t bytes) {
    size_t c = classOf(bytes);
    if (c > 1) c = (c + 1) & ~(size_t)1; // whole cache lines
    if (c >= lists) fatal("error allocating memory");
    const bool aligned = c > 1;
    used_ += c * unit;
    if (std::vector<uint32_t> &w = waiting_[c]; !w.empty()) {
        uint32_t at = w.back();
        w.pop_back();
        waitingUnits_ -= c;
        VEXEL_UNPOISON(space_.base() + (size_t)at * unit, c * unit);
        return space_.base() + (size_t)at * unit;
    }
    uint32_t r = findRun((uint32_t)c, aligned);
    if (r == 0 && waitingUnits_ != 0) {
        settle();
        r = findRun((uint32_t)c, aligned);
    }
    if (r != 0) {
        uint32_t len = *word(r, 0);
        unlink(r, len);
        uint32_t at = r + (aligned && (r & 1) != 0 ? 1 : 0);
        uint32_t front = at - r, back = len - front - (uint32_t)c;
        if (front != 0) link(r, front);
        if (back != 0) link(at + (uint32_t)c, back);
        VEXEL_UNPOISON(space_.base() + (size_t)at * unit, c * unit);
        return space_.base() + (size_t)at * unit;
    }
    if (aligned && (next_ & 1) != 0) {
        // A line's second half left over: free space for a 32-byte block.
        uint32_t u = next_++;
        grow((size_t)next_ * unit);
        release(u, 1);
    }
    uint32_t at = next_;
    next_ += (uint32_t)c;
    grow((size_t)next_ * unit);
    return space_.base() + (size_t)at * unit;
}

// Huge pages of [from, to) that lie wholly inside the free run
// [runStart, runEnd) but for its first and last unit (which hold its
// links) go back to the kernel; they come back zeroed when next used.
void BlockArena::giveBack(uint32_t from, uint32_t to, uint32_t runStart, uint32_t runEnd) {
    constexpr size_t page = commitStep / unit; // units a huge page
    size_t lo = ((size_t)runStart + 1 + page - 1) / page * page;
    size_t hi = ((size_t)runEnd - 1) / page * page;
    size_t a = (size_t)from / page * page, b = ((size_t)to + page - 1) / page * page;
    if (a < lo) a = lo;
    if (b > hi) b = hi;
    if (a >= b) return;
    madvise(space_.base() + a * unit, (b - a) * unit, MADV_DONTNEED);
    returned_ += (b - a) * unit;
}

void BlockArena::put(void *block, size_t bytes) {
    size_t c = classOf(bytes);
    if (c > 1) c = (c + 1) & ~(size_t)1;
    used_ -= c * unit;
    VEXEL_POISON(block, c * unit);
    waiting_[c].push_back((uint32_t)(((unsigned char *)block - space_.base()) / unit));
    waitingUnits_ += c;
    if (waitingUnits_ > waitingMax) settle();
}

void BlockArena::settle() {
    for (uint32_t c = 1; c < lists; c++) {
        for (uint32_t u : waiting_[c])
            release(u, c);
        waiting_[c].clear();
    }
    waitingUnits_ = 0;
}

// Units u .. u + c - 1 joined to the free runs beside them.
void BlockArena::release(uint32_t u, uint32_t c) {
    uint32_t start = u, len = c;
    if (start > 0 && bit(ends_, start - 1)) {
        uint32_t before = *word(start - 1, 7);
        start -= before;
        unlink(start, before);
        len += before;
    }
    if (u + c < next_ && bit(starts_, u + c)) {
        uint32_t after = *word(u + c, 0);
        unlink(u + c, after);
        len += after;
    }
    link(start, len);
    giveBack(u, u + c, start, start + len);
}

void BlockArena::releaseAll() {
    space_.releaseAll();
    starts_.clear();
    ends_.clear();
    for (uint32_t &h : head_)
        h = 0;
    for (uint64_t &m : nonEmpty_)
        m = 0;
    for (auto &w : waiting_) {
        w.clear();
        w.shrink_to_fit();
    }
    waitingUnits_ = 0;
    next_ = 0;
    used_ = 0;
    returned_ = 0;
}

} // namespace vexel
