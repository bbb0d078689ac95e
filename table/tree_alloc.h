// Memory of the route trees: the pools route records come from and the
// arena of lookup blocks. Each is one reservation of address space, committed
// as it grows, so that a four-byte unit number names anything in it. Only
// the command thread allocates and releases; what readers may still hold
// comes back through the grace periods (reclaim.h).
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
// record. A huge page that no live record touches any more goes back to the
// kernel (its free records stay on the list, and come back zeroed when next
// handed out), so that a table withdrawn gives back the memory of its
// records as it does that of its blocks.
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
    // Bytes given back to the kernel since the pool was made (tests).
    size_t returnedBytes() const { return returned_; }
    void releaseAll();

  private:
    // Each huge page the record at p lies on gains `by` live records; one
    // left with none goes back.
    void count(const void *p, int by);
    size_t size_;
    Reservation space_;
    unsigned char *base_ = nullptr;
    size_t next_ = 16;
    std::vector<void *> free_;
    std::vector<uint32_t> live_; // live records on each huge page
    size_t returned_ = 0;
};

// The pool for records of this size (rounded up to 16 bytes).
RecordPool *poolFor(size_t recordSize);
// Benchmarks only: every record of every pool given back at once.
void releaseAllRecordPools();

// Blocks of 32 bytes, or of sizes in steps of a cache line, each aligned to
// one, named by its 32-byte unit in the arena (unit 0 is never handed out).
// Free space is kept as maximal runs of units: a released block joins the
// free runs on either side of it, and a request takes the smallest run that
// holds it (a run of its own size first), cut to size, so that the space a
// table's blocks outgrew as they grew serves the next larger blocks. Each
// run is on the list of its length (runs longer than `largest` on one
// list), linked through its first unit, its length also in its last unit;
// two bitmaps mark the units that start and end a free run. A huge page
// that a release leaves wholly free goes back to the kernel. A free run is
// poisoned under AddressSanitizer but for its first and last unit's words.
// Released blocks wait first, untouched, on a list of their size, from
// which a request of that size takes the last one (as a route table's
// churn mostly asks for the sizes it gives back); they join the free runs
// when a request finds neither, or when more than 2 MiB wait.
class BlockArena {
  public:
    static constexpr size_t unit = 32;
    static constexpr size_t largest = 16384;
    BlockArena();
    unsigned char *base() { return space_.base(); }
    // A block of at least `bytes` bytes, not zeroed.
    void *take(size_t bytes);
    // Back to the free space: `bytes` as it was taken.
    void put(void *block, size_t bytes);
    size_t usedBytes() const { return used_; }
    size_t mappedBytes() const { return space_.committed(); }
    // The released blocks that wait joined to the free runs.
    void settle();
    // Bytes given back to the kernel since the arena was made (tests).
    size_t returnedBytes() const { return returned_; }
    void releaseAll();

  private:
    static constexpr uint32_t lists = largest / unit + 1; // the last: longer runs
    static size_t classOf(size_t bytes) { return (bytes + unit - 1) / unit; }
    uint32_t *word(uint32_t u, int i) { return (uint32_t *)(space_.base() + (size_t)u * unit) + i; }
    static uint32_t listOf(uint32_t len) { return len < lists ? len : lists - 1; }
    bool bit(const std::vector<uint64_t> &m, uint32_t u) const {
        return (m[u >> 6] >> (u & 63) & 1) != 0;
    }
    static void setBit(std::vector<uint64_t> &m, uint32_t u, bool on) {
        if (on)
            m[u >> 6] |= (uint64_t)1 << (u & 63);
        else
            m[u >> 6] &= ~((uint64_t)1 << (u & 63));
    }
    void grow(size_t bytes);
    void link(uint32_t start, uint32_t len);
    void unlink(uint32_t start, uint32_t len);
    uint32_t findRun(uint32_t len, bool aligned);
    void giveBack(uint32_t from, uint32_t to, uint32_t runStart, uint32_t runEnd);
    void release(uint32_t u, uint32_t len);
    Reservation space_;
    uint32_t next_ = 0; // the owner takes unit 0 first, to name no block
    std::vector<uint64_t> starts_, ends_;
    uint32_t head_[lists] = {};
    uint64_t nonEmpty_[(lists + 63) / 64] = {};
    static constexpr size_t waitingMax = (2u << 20) / unit;
    std::vector<uint32_t> waiting_[lists];
    size_t waitingUnits_ = 0;
    size_t used_ = 0, returned_ = 0;
};

} // namespace vexel
