// Memory of the route trees: zeroed slabs of huge-page-aligned chunks, the
// pools route records come from, and the pools of variable-size lookup
// blocks. Only the command thread allocates and releases; what readers may
// still hold comes back through the grace periods (store.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vexel {

// Zeroed memory handed out in order and never returned one piece at a
// time: a slab gives all of it back at once (releaseAll, tests and
// benchmarks only).
class Slab {
  public:
    void *take(size_t size) {
        if ((size_t)(end_ - cur_) < size) refill(size);
        void *p = cur_;
        cur_ += size;
        return p;
    }
    size_t mappedBytes() const { return mapped_; }
    void releaseAll();

  private:
    void refill(size_t size);
    unsigned char *cur_ = nullptr;
    unsigned char *end_ = nullptr;
    size_t mapped_ = 0;
    std::vector<std::pair<void *, size_t>> chunks_;
};

// Route records of one size, carved from a slab: a lookup that reads the
// record of its route misses the TLB far less often than on records spread
// over the heap. A removed record comes back here only after its grace
// period (through the deferred queue) and is handed out again by the next
// add; the list of free records is kept apart from the records, so that
// neither step touches a cold record.
class RecordPool {
  public:
    explicit RecordPool(size_t size) : size_(size) {}
    size_t size() const { return size_; }
    void *take();
    static void put(void *pool, void *record);
    size_t freeCount() const { return free_.size(); }
    size_t mappedBytes() const { return slab_.mappedBytes(); }
    void releaseAll();

  private:
    size_t size_;
    std::vector<void *> free_;
    Slab slab_;
};

// The pool for records of this size (rounded up to the heap's alignment).
RecordPool *poolFor(size_t recordSize);
// Benchmarks only: every record of every pool given back at once.
void releaseAllRecordPools();

// Blocks of sizes in steps of a cache line, each aligned to one, each size
// with its free list; a released block is poisoned under AddressSanitizer
// until it is handed out again.
class BlockPool {
  public:
    static constexpr size_t step = 64;
    static constexpr size_t largest = 16384;
    // A block of at least `size` bytes, not zeroed.
    void *take(size_t size);
    // Back to its list: `size` as it was taken.
    void put(void *block, size_t size);
    // Bytes in blocks handed out and not returned.
    size_t usedBytes() const { return used_; }
    size_t mappedBytes() const { return slab_.mappedBytes(); }
    void releaseAll();

  private:
    static size_t classOf(size_t size) { return (size + step - 1) / step; }
    std::vector<void *> free_[largest / step + 1];
    Slab slab_;
    size_t used_ = 0;
};

} // namespace vexel
