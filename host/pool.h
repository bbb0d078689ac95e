// Packet buffers of vexel-host: two fixed pools mapped once at start-up, one
// of 0x11000-byte packet buffers and one of 512-byte header buffers. Taking a
// buffer is a pop from a lock-free free list: no lock, no heap.
//
// Ownership: a buffer belongs to the packet context that took it for as long
// as the process runs. sendPack copies the frame to the kernel before it
// returns and answers 0, so the engine never gives a buffer back; the free
// list's push exists for a driver that hands buffers to the kernel itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace host {

class BufferPool {
  public:
    // Maps count buffers of size bytes each; ends the process on failure.
    void create(size_t size, uint32_t count);
    // A buffer and its handle, or false when the pool is exhausted.
    bool take(void **handle, unsigned char **buf);
    // Gives a buffer taken from this pool back.
    void give(void *handle);

  private:
    unsigned char *base_ = nullptr;
    size_t size_ = 0;
    uint32_t count_ = 0;
    // Head of the free list: low 32 bits the index + 1 of the first free
    // buffer (0: empty), high 32 bits a tag raised by every change, so that
    // a pop racing with a pop and a push cannot link a taken buffer back in.
    std::atomic<uint64_t> head_{0};
    // Never freed, nor is the pool destroyed at exit: workers may still
    // take and give buffers while exit runs the destructors of globals.
    std::atomic<uint32_t> *next_ = nullptr;
};

// Sizes the pools for a number of packet contexts (one per receive thread
// and the command thread's): six buffers each (four spares, the data buffer,
// the header buffer) and headroom.
void createPools(int contexts);

extern BufferPool packetPool; // VEXEL_PACKET_SIZE bytes
extern BufferPool headerPool; // VEXEL_HEADER_SIZE bytes

// Packet buffers beyond the five a context holds, per context and overall.
constexpr int spareBuffersPerContext = 3;
constexpr int spareBuffersOverall = 16;

} // namespace host
