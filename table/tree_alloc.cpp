// Memory of the route trees.
#include "table/tree_alloc.h"

#include <cstdlib>
#include <sys/mman.h>

#include "table/store.h"

// Under LeakSanitizer the slabs are scanned like the heap: the route records
// that only tree nodes point to are not leaks.
#if defined(__SANITIZE_ADDRESS__)
#define VEXEL_LSAN_ROOTS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEXEL_LSAN_ROOTS 1
#endif
#endif
#ifdef VEXEL_LSAN_ROOTS
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
// A pooled record waiting for reuse is poisoned, so that a reader that
// still uses it is caught as it would be on freed heap memory.
#define VEXEL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define VEXEL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define VEXEL_POISON(p, n) ((void)(p), (void)(n))
#define VEXEL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace vexel {

namespace {
constexpr size_t chunkBytes = 8u << 20;
constexpr size_t hugeBytes = 2u << 20;
} // namespace

void Slab::refill(size_t size) {
    size_t want = size > chunkBytes ? size : chunkBytes;
    want = (want + hugeBytes - 1) & ~(hugeBytes - 1);
    size_t mapped = want + hugeBytes;
    void *m = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) fatal("error allocating memory");
    uintptr_t base = (uintptr_t)m;
    uintptr_t aligned = (base + hugeBytes - 1) & ~(uintptr_t)(hugeBytes - 1);
    if (aligned > base) munmap(m, aligned - base);
    uintptr_t tail = aligned + want;
    if (base + mapped > tail) munmap((void *)tail, base + mapped - tail);
    madvise((void *)aligned, want, MADV_HUGEPAGE);
#ifdef VEXEL_LSAN_ROOTS
    __lsan_register_root_region((void *)aligned, want);
#endif
    chunks_.push_back({(void *)aligned, want});
    mapped_ += want;
    cur_ = (unsigned char *)aligned;
    end_ = cur_ + want;
}

void Slab::releaseAll() {
    for (auto &c : chunks_) {
#ifdef VEXEL_LSAN_ROOTS
        __lsan_unregister_root_region(c.first, c.second);
#endif
        VEXEL_UNPOISON(c.first, c.second);
        munmap(c.first, c.second);
    }
    chunks_.clear();
    cur_ = end_ = nullptr;
    mapped_ = 0;
}

void *RecordPool::take() {
    if (free_.empty()) return slab_.take(size_);
    void *p = free_.back();
    free_.pop_back();
    VEXEL_UNPOISON(p, size_);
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
    slab_.releaseAll();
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
    size_t size = (recordSize + 15) & ~(size_t)15; // the heap's alignment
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

void *BlockPool::take(size_t size) {
    size_t c = classOf(size);
    if (c >= sizeof free_ / sizeof free_[0]) fatal("error allocating memory");
    used_ += c * step;
    std::vector<void *> &list = free_[c];
    if (list.empty()) return slab_.take(c * step);
    void *p = list.back();
    list.pop_back();
    VEXEL_UNPOISON(p, c * step);
    return p;
}

void BlockPool::put(void *block, size_t size) {
    size_t c = classOf(size);
    used_ -= c * step;
    VEXEL_POISON(block, c * step);
    free_[c].push_back(block);
}

void BlockPool::releaseAll() {
    for (auto &list : free_) {
        list.clear();
        list.shrink_to_fit();
    }
    slab_.releaseAll();
    used_ = 0;
}

} // namespace vexel
