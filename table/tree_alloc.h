// Memory of the route trees: the pools route records come from and the
// arena of lookup blocks. Each is one reservation of address space, committed
// as it grows, so that a four-byte unit number names anything in it. Only
// the command thread allocates and releases; what readers may still hold
// comes back through the grace periods (store.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexel {

// Address space reserved at the first use and committed in steps of 2 MiB
// as it fills; never returned while the process runs (releaseAll: tests and
// benchmarks).
class Reservation {
  public:
    explicit Reservation(size_t bytes) : reserved_(bytes) {}
    unsigned char *base() { return base_; }
    // Makes the first `bytes` usable (zeroed when new).
    void commit(size_t bytes);
    size_t committed() const { return committed_; }
    void releaseAll();

  private:
    size_t reserved_;
    unsigned char *base_ = nullptr;
    size_t committed_ = 0;
};

// Route records of one size (a multiple of 16 bytes), in one reservation: a
// lookup that reads the record of its route misses the TLB far less often
// than on records spread over the heap, and a record is named by its 16-byte
// unit (the first unit is never handed out: 0 names no record). A removed
// record comes back here only after its grace period (through the deferred
// queue) and is handed out again by the next add; the list of free records
// is kept apart from the records, so that neither step touches a cold
// record.
class RecordPool {
  public:
    explicit RecordPool(size_t size);
    size_t size() const { return size_; }
    unsigned char *base() { return space_.base(); }
    void *take();
    static void put(void *pool, void *record);
    uint32_t unitOf(const void *record) const {
        return (uint32_t)(((const unsigned char *)record - base_) >> 4);
    }
    size_t freeCount() const { return free_.size(); }
    size_t mappedBytes() const { return space_.committed(); }
    void releaseAll();

  private:
    size_t size_;
    Reservation space_;
    unsigned char *base_ = nullptr;
    size_t next_ = 16;
    std::vector<void *> free_;
};

// The pool for records of this size (rounded up to 16 bytes).
RecordPool *poolFor(size_t recordSize);
// Benchmarks only: every record of every pool given back at once.
void releaseAllRecordPools();

// Blocks of 32 bytes, or of sizes in steps of a cache line, each aligned to
// one, named by its 32-byte unit in the arena (unit 0 is never handed out),
// each size with its free list; a released block is poisoned under
// AddressSanitizer until it is handed out again.
class BlockArena {
  public:
    static constexpr size_t unit = 32;
    static constexpr size_t largest = 16384;
    BlockArena();
    unsigned char *base() { return space_.base(); }
    // A block of at least `bytes` bytes, not zeroed.
    void *take(size_t bytes);
    // Back to its list: `bytes` as it was taken.
    void put(void *block, size_t bytes);
    size_t usedBytes() const { return used_; }
    size_t mappedBytes() const { return space_.committed(); }
    void releaseAll();

  private:
    static size_t classOf(size_t bytes) { return (bytes + unit - 1) / unit; }
    Reservation space_;
    size_t next_ = unit;
    std::vector<void *> free_[largest / unit + 1];
    size_t used_ = 0;
};

} // namespace vexel
