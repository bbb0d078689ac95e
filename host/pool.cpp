// Packet buffer pools and allocPack.
#include "pool.h"

#include <cerrno>
#include <err.h>
#include <sys/mman.h>

#include "vexel.h"

namespace host {

// Hands out fixed-size buffers from two lock-free free lists, each over one mapped block.
// createPools must run before allocPack, which picks a pool by size and calls take; give puts a
// buffer back. A link is a buffer's index plus one, and 0 ends the list. The head keeps a link in
// its low 32 bits and a change count in its high 32, so a stale compare-and-swap fails even when
// the same buffer is on top again.
BufferPool packetPool;
BufferPool headerPool;

void BufferPool::create(size_t size, uint32_t count) {
    size_ = size;
    count_ = count;
    // Pages are committed as buffers are first touched; a pool sized for many
    // contexts costs address space, not memory.
    void *m = mmap(nullptr, size * count, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) err(1, "error allocating memory");
    base_ = (unsigned char *)m;
    next_ = new std::atomic<uint32_t>[count];
    // Entry i links to buffer i + 1, whose link is i + 2: three buffers give 2, 3, 0.
    for (uint32_t i = 0; i < count; i++)
        next_[i].store(i + 2 <= count ? i + 2 : 0);
    head_.store(count > 0 ? 1 : 0);
}

bool BufferPool::take(void **handle, unsigned char **buf) {
    uint64_t h = head_.load(std::memory_order_acquire);
    for (;;) {
        uint32_t first = (uint32_t)h;
        if (first == 0) return false;
        // Another thread may have taken this buffer meanwhile, making the link stale; the count
        // has then changed and the exchange below fails and reloads h.
        uint32_t after = next_[first - 1].load(std::memory_order_relaxed);
        uint64_t nh = (((h >> 32) + 1) << 32) | after;
        if (head_.compare_exchange_weak(h, nh, std::memory_order_acquire,
                                        std::memory_order_acquire)) {
            *buf = base_ + (size_t)(first - 1) * size_;
            *handle = *buf;
            return true;
        }
    }
}

// Must be called once per take: a second call would put the buffer on the list twice.
void BufferPool::give(void *handle) {
    unsigned char *b = (unsigned char *)handle;
    if (b < base_ || b >= base_ + size_ * count_) return;
    uint32_t index = (uint32_t)((size_t)(b - base_) / size_);
    uint64_t h = head_.load(std::memory_order_relaxed);
    for (;;) {
        // The link is stored before the head is released, so a take that acquires the new head
        // sees it.
        next_[index].store((uint32_t)h, std::memory_order_relaxed);
        uint64_t nh = (((h >> 32) + 1) << 32) | (index + 1);
        if (head_.compare_exchange_weak(h, nh, std::memory_order_release,
                                        std::memory_order_relaxed))
            return;
    }
}

void createPools(int contexts) {
    packetPool.create(VEXEL_PACKET_SIZE,
                      (uint32_t)(contexts * (5 + spareBuffersPerContext) + spareBuffersOverall));
    headerPool.create(VEXEL_HEADER_SIZE, (uint32_t)(contexts * 2 + spareBuffersOverall));
}

} // namespace host

// The engine's buffers. `scar` is not needed to pick a pool: every context
// draws from the same two, by size.
extern "C" int allocPack(void **handle, unsigned char **buf, int size, void *scar) {
    (void)scar;
    if (size <= 0 || size > VEXEL_PACKET_SIZE) return 1;
    // There is no fallback: a small request fails when headerPool is empty, even if packetPool has
    // buffers left.
    host::BufferPool &pool = size <= VEXEL_HEADER_SIZE ? host::headerPool : host::packetPool;
    return pool.take(handle, buf) ? 0 : 1;
}
