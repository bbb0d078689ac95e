// Memory of the route trees.
#include "table/tree_alloc.h"

#include <sys/mman.h>

#include "table/store.h"

#if defined(__SANITIZE_ADDRESS__)
#define VEXEL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEXEL_ASAN 1
#endif
#endif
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

void *RecordPool::take() {
    if (!free_.empty()) {
        void *p = free_.back();
        free_.pop_back();
        VEXEL_UNPOISON(p, size_);
        return p;
    }
    if (next_ + size_ > space_.committed()) space_.commit(next_ + size_);
    void *p = base_ + next_;
    next_ += size_;
    return p;
}

void RecordPool::put(void *pool, void *record) {
    RecordPool *self = (RecordPool *)pool;
    VEXEL_POISON(record, self->size_);
    self->free_.push_back(record);
}

void RecordPool::releaseAll() {
    free_.clear();
    free_.shrink_to_fit();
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

void *BlockArena::take(size_t bytes) {
    size_t c = classOf(bytes);
    if (c > 1) c = (c + 1) & ~(size_t)1; // whole cache lines
    if (c >= sizeof free_ / sizeof free_[0]) fatal("error allocating memory");
    used_ += c * unit;
    std::vector<void *> &list = free_[c];
    if (!list.empty()) {
        void *p = list.back();
        list.pop_back();
        VEXEL_UNPOISON(p, c * unit);
        return p;
    }
    if (c > 1 && next_ % (2 * unit) != 0) {
        // A line's second half left over: a 32-byte block for later.
        if (next_ + unit > space_.committed()) space_.commit(next_ + unit);
        VEXEL_POISON(space_.base() + next_, unit);
        free_[1].push_back(space_.base() + next_);
        next_ += unit;
    }
    if (next_ + c * unit > space_.committed()) space_.commit(next_ + c * unit);
    void *p = space_.base() + next_;
    next_ += c * unit;
    return p;
}

void BlockArena::put(void *block, size_t bytes) {
    size_t c = classOf(bytes);
    if (c > 1) c = (c + 1) & ~(size_t)1;
    used_ -= c * unit;
    VEXEL_POISON(block, c * unit);
    free_[c].push_back(block);
}

void BlockArena::releaseAll() {
    for (auto &list : free_) {
        list.clear();
        list.shrink_to_fit();
    }
    space_.releaseAll();
    next_ = unit;
    used_ = 0;
}

} // namespace vexel
