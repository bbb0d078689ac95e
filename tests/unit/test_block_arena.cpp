// The block arena: blocks never overlap, blocks of a line or more start one,
// released blocks join their free neighbours so that space outgrown by
// smaller blocks serves larger ones, and wholly free huge pages go back.
// The record pools: huge pages no live record lies on go back.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "table/tree_alloc.h"

using vexel::BlockArena;
using vexel::RecordPool;

namespace {

struct Live {
    unsigned char *at;
    size_t bytes;
};

// Sizes as the route tree asks for them: half lines, lines, and dense
// blocks of a few lines.
size_t randomSize(std::mt19937 &rng) {
    switch (rng() % 4) {
    case 0:
        return 32;
    case 1:
        return 64;
    default:
        return 64 * (1 + rng() % 12) - (rng() % 2) * 16;
    }
}

} // namespace

TEST(BlockArena, BlocksStayApartAlignedAndWhole) {
    BlockArena a;
    a.take(BlockArena::unit); // unit 0, as the tree's arena
    std::mt19937 rng(3);
    std::vector<Live> live;
    std::map<unsigned char *, size_t> byStart;
    for (int i = 0; i < 40000; i++) {
        if (!live.empty() && rng() % 5 < 2) {
            size_t k = rng() % live.size();
            Live l = live[k];
            // The block still holds what was written into it.
            for (size_t b = 0; b < l.bytes; b++)
                ASSERT_EQ(l.at[b], (unsigned char)((uintptr_t)l.at >> 5)) << "block " << k;
            a.put(l.at, l.bytes);
            byStart.erase(l.at);
            live[k] = live.back();
            live.pop_back();
            continue;
        }
        size_t bytes = randomSize(rng);
        auto *p = (unsigned char *)a.take(bytes);
        ASSERT_EQ((uintptr_t)(p - a.base()) % BlockArena::unit, 0u);
        if (bytes > BlockArena::unit) {
            ASSERT_EQ((uintptr_t)(p - a.base()) % 64, 0u) << bytes;
        }
        auto after = byStart.lower_bound(p);
        if (after != byStart.end()) {
            ASSERT_LE(p + bytes, after->first);
        }
        if (after != byStart.begin()) {
            auto before = std::prev(after);
            ASSERT_LE(before->first + before->second, p);
        }
        byStart[p] = bytes;
        memset(p, (int)((uintptr_t)p >> 5), bytes);
        live.push_back({p, bytes});
    }
    size_t used = 0;
    for (const Live &l : live)
        used += (l.bytes + 31) / 32 * 32;
    EXPECT_LE(used, a.usedBytes());
    EXPECT_LE(a.usedBytes(), used + live.size() * 32);
    a.releaseAll();
}

// Blocks that grow one size at a time, as a table's blocks do while it
// loads: each is taken again one line larger and the smaller one released.
// The released ones join into runs the larger blocks fit, so the arena ends
// up not much larger than what it holds; without the joining it would hold
// every size each block passed through.
TEST(BlockArena, OutgrownSpaceServesLargerBlocks) {
    BlockArena a;
    a.take(BlockArena::unit);
    std::mt19937 rng(8);
    constexpr int blocks = 20000;
    std::vector<Live> live(blocks);
    for (int i = 0; i < blocks; i++)
        live[i] = {(unsigned char *)a.take(64), 64};
    for (int round = 0; round < 5 * blocks; round++) {
        Live &l = live[rng() % blocks];
        if (l.bytes >= 640) continue;
        auto *p = (unsigned char *)a.take(l.bytes + 64);
        a.put(l.at, l.bytes);
        l = {p, l.bytes + 64};
    }
    EXPECT_LT(a.mappedBytes(), a.usedBytes() + a.usedBytes() / 4 + (4u << 20));
    // Everything released: one free run, and its huge pages back with the kernel.
    for (const Live &l : live)
        a.put(l.at, l.bytes);
    a.settle();
    EXPECT_EQ(a.usedBytes(), BlockArena::unit);
    EXPECT_GE(a.returnedBytes() + (4u << 20), a.mappedBytes());
    // And the space serves again.
    void *p = a.take(16384);
    EXPECT_LT((unsigned char *)p - a.base(), (std::ptrdiff_t)a.mappedBytes());
    a.releaseAll();
}

namespace {
// How many of the pages of [at, at + bytes) are in memory.
size_t residentPages(const unsigned char *at, size_t bytes) {
    size_t pageSize = (size_t)sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> in(bytes / pageSize);
    if (mincore((void *)at, bytes, in.data()) != 0) return SIZE_MAX;
    size_t n = 0;
    for (unsigned char v : in)
        n += v & 1;
    return n;
}
} // namespace

// A table withdrawn but for one route: the huge pages of its records go
// back to the kernel, but for the two the remaining record straddles, and
// every record put back is handed out again, once, and usable.
TEST(RecordPool, HugePagesNoLiveRecordLiesOnGoBack) {
    constexpr size_t page = 2u << 20, size = 80;
    RecordPool pool(size);
    std::vector<unsigned char *> records;
    unsigned char *kept = nullptr;
    // As many as four huge pages hold (the pool's first 16 bytes name none).
    for (size_t n = 0; n < 4 * page / size; n++) {
        auto *r = (unsigned char *)pool.take();
        memset(r, 0xab, size);
        size_t at = (size_t)(r - pool.base());
        bool straddles = at / page == 1 && (at + size - 1) / page == 2;
        if (kept == nullptr && straddles) {
            kept = r;
        } else {
            records.push_back(r);
        }
    }
    ASSERT_NE(kept, nullptr);
    ASSERT_EQ(pool.mappedBytes(), 4 * page);
    for (unsigned char *r : records)
        RecordPool::put(&pool, r);
    EXPECT_EQ(pool.returnedBytes(), 2 * page);
    EXPECT_EQ(residentPages(pool.base(), page), 0u);
    EXPECT_EQ(residentPages(pool.base() + 3 * page, page), 0u);
    EXPECT_GT(residentPages(pool.base() + page, 2 * page), 0u);
    EXPECT_EQ(kept[0], 0xab);
    std::set<unsigned char *> handed(records.begin(), records.end());
    for (size_t i = 0; i < records.size(); i++) {
        auto *r = (unsigned char *)pool.take();
        EXPECT_EQ(handed.erase(r), 1u);
        memset(r, 0xcd, size);
    }
    EXPECT_TRUE(handed.empty());
    EXPECT_EQ(pool.mappedBytes(), 4 * page);
    EXPECT_EQ(kept[0], 0xab);
    pool.releaseAll();
}
