// Sorted record tables: order, search results, the resize policy, storage
// publication and the delayed release of replaced blocks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>
#include <vector>

#include "fake_host.h"
#include "table/store.h"

namespace {

using namespace vexel;

// Spins until another thread of the test has moved `phase` to `want`.
void awaitPhase(const std::atomic<int> &phase, int want) {
    while (phase.load() != want)
        std::this_thread::yield();
}

struct Rec {
    int32_t key[3];
    int32_t payload;
};

Rec rec(int32_t a, int32_t b = 0, int32_t c = 0, int32_t payload = 0) {
    return {{a, b, c}, payload};
}

const Rec &at(table_head &t, int i) {
    return ((const Rec *)t.storage)[i];
}

struct Table : ::testing::Test {
    table_head t{};
    void SetUp() override {
        freshEngine(1);
        table_init(&t, sizeof(Rec), 1);
    }
    void add(int32_t a, int32_t payload = 0) {
        Rec r = rec(a, 0, 0, payload);
        table_add(&t, &r);
    }
    void del(int32_t a) {
        Rec r = rec(a);
        table_del(&t, &r);
    }
    int find(int32_t a) {
        Rec r = rec(a);
        return table_find(&t, &r);
    }
    void expectSorted() {
        for (int i = 1; i < t.count; i++)
            ASSERT_LT(at(t, i - 1).key[0], at(t, i).key[0]);
    }
};

TEST_F(Table, CapacityGrowsBy257AndShrinksOnlyPast512Spare) {
    EXPECT_EQ(t.count, 0);
    EXPECT_EQ(t.capacity, 1);
    // count reached -> capacity after that add
    struct Step {
        int count, capacity;
    };
    std::vector<Step> grow = {{1, 1}, {2, 258}, {258, 258}, {259, 515}, {515, 515}, {516, 772}};
    int n = 0;
    for (Step s : grow) {
        while (n < s.count) {
            add(n * 3, n);
            n++;
        }
        EXPECT_EQ(t.capacity, s.capacity) << "count " << s.count;
        EXPECT_EQ(blockCapacity(t.storage), t.capacity);
    }
    expectSorted();
    std::vector<Step> shrink = {{260, 772}, {259, 515}, {3, 515}, {2, 258}, {0, 258}};
    for (Step s : shrink) {
        while (n > s.count)
            del(--n * 3);
        EXPECT_EQ(t.capacity, s.capacity) << "count " << s.count;
        EXPECT_EQ(blockCapacity(t.storage), t.capacity);
        for (int i = 0; i < t.count; i++)
            ASSERT_EQ(at(t, i).key[0], i * 3);
    }
}

TEST_F(Table, NewBlocksAreZeroBeyondTheRecords) {
    for (int i = 0; i < 2; i++)
        add(-1 - i, 0x5a5a5a5a);
    ASSERT_EQ(t.capacity, 258);
    const unsigned char *bytes = t.storage + 2 * sizeof(Rec);
    for (size_t i = 0; i < 256 * sizeof(Rec); i++)
        ASSERT_EQ(bytes[i], 0) << i;
}

TEST_F(Table, KeysCompareAsSignedWordsInOrder) {
    for (int32_t k : {7, INT_MIN, 0, -1, INT_MAX, -5})
        add(k);
    std::vector<int32_t> want = {INT_MIN, -5, -1, 0, 7, INT_MAX};
    ASSERT_EQ(t.count, 6);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(at(t, i).key[0], want[i]);

    // Several key words: the first word is most significant.
    table_head m{};
    table_init(&m, sizeof(Rec), 3);
    for (Rec r : {rec(1, 2, 3), rec(1, -2, 9), rec(0, 5, 5), rec(1, 2, -3), rec(1, 2, 3, 9)})
        table_add(&m, &r);
    std::vector<Rec> order = {rec(0, 5, 5), rec(1, -2, 9), rec(1, 2, -3), rec(1, 2, 3)};
    ASSERT_EQ(m.count, 4);
    for (int i = 0; i < 4; i++)
        for (int w = 0; w < 3; w++)
            EXPECT_EQ(at(m, i).key[w], order[i].key[w]);
    EXPECT_EQ(at(m, 3).payload, 9);
}

TEST_F(Table, FindGivesIndexOrComplementOfInsertionPoint) {
    EXPECT_EQ(find(5), -1);
    for (int32_t k : {10, 20, 30})
        add(k);
    struct Case {
        int32_t key;
        int want;
    };
    for (Case c : std::vector<Case>{
             {10, 0}, {20, 1}, {30, 2}, {5, ~0}, {15, ~1}, {25, ~2}, {99, ~3}, {INT_MIN, ~0}})
        EXPECT_EQ(find(c.key), c.want) << c.key;
}

TEST_F(Table, KeyWordsZeroComparesTheFirstWordOnly) {
    table_head z{};
    table_init(&z, sizeof(Rec), 0);
    Rec a = rec(4, 1, 1, 1), b = rec(4, 2, 2, 2), c = rec(3, 9, 9, 3);
    table_add(&z, &a);
    table_add(&z, &b);
    table_add(&z, &c);
    ASSERT_EQ(z.count, 2);
    EXPECT_EQ(at(z, 1).key[1], 2);
    EXPECT_EQ(at(z, 1).payload, 2);
    Rec probe = rec(4, 77, 77);
    EXPECT_EQ(table_find(&z, &probe), 1);
}

TEST_F(Table, OverwriteReplacesEveryByteInTheSameSlot) {
    for (int32_t k : {1, 2, 3})
        add(k, k);
    Rec r = rec(2, 8, 9, 42);
    void *slot = table_add(&t, &r);
    EXPECT_EQ(t.count, 3);
    EXPECT_EQ(slot, (void *)&at(t, 1));
    EXPECT_EQ(memcmp(slot, &r, sizeof r), 0);
}

TEST_F(Table, DeleteOfAbsentKeyChangesNothing) {
    for (int32_t k : {1, 2, 3})
        add(k);
    del(7);
    EXPECT_EQ(t.count, 3);
    del(2);
    ASSERT_EQ(t.count, 2);
    EXPECT_EQ(at(t, 1).key[0], 3);
}

TEST_F(Table, WalkVisitsRecordsInOrderWithTheArgument) {
    for (int32_t k : {3, -1, 2})
        add(k);
    static std::vector<std::pair<int32_t, int>> seen;
    seen.clear();
    table_walk(
        &t,
        [](void *r, int arg) {
            seen.push_back({((Rec *)r)->key[0], arg});
        },
        9);
    std::vector<std::pair<int32_t, int>> want = {{-1, 9}, {2, 9}, {3, 9}};
    EXPECT_EQ(seen, want);
}

TEST_F(Table, ReplacedBlocksWaitOutTheGracePeriodWithoutStalling) {
    add(1);
    unsigned char *first = t.storage;
    int before = reclaimPending();
    add(2); // grows 1 -> 258: the old block is queued, not slept on
    EXPECT_NE(t.storage, first);
    EXPECT_EQ(reclaimPending(), before + 1);
    EXPECT_EQ(at(t, 0).key[0], 1);
    std::this_thread::sleep_for(std::chrono::microseconds(graceStorageUs + 2000));
    add(3); // any later change sweeps what fell due
    EXPECT_EQ(reclaimPending(), before);
}

// A table walk on another thread keeps everything queued after it began,
// however long it takes; blocks queued before it still fall due.
TEST_F(Table, OpenWalksHoldBackBlocksQueuedAfterThem) {
    reclaimDrainForTests();
    deferFree(malloc(16), graceRecordUs);
    std::atomic<int> phase{0};
    std::thread walker([&] {
        WalkGuard walk;
        phase = 1;
        awaitPhase(phase, 2);
    });
    awaitPhase(phase, 1);
    deferFree(malloc(16), graceRecordUs);
    std::this_thread::sleep_for(std::chrono::microseconds(graceRecordUs + 2000));
    reclaimSweep();
    EXPECT_EQ(reclaimPending(), 1);
    phase = 2;
    walker.join();
    reclaimSweep();
    EXPECT_EQ(reclaimPending(), 0);
}

// A packet thread held up inside a frame keeps what was queued while it was
// there, however long past the grace period; a thread between frames holds
// nothing back.
TEST_F(Table, ThreadsInsideAFrameHoldBackBlocksUntilTheyLeaveIt) {
    reclaimDrainForTests();
    std::atomic<int> phase{0};
    std::thread packets([&] {
        { ReaderPass earlier; } // a frame finished: nothing held
        phase = 1;
        awaitPhase(phase, 2);
        {
            ReaderPass frame;
            phase = 3;
            awaitPhase(phase, 4);
        }
        phase = 5;
        awaitPhase(phase, 6);
    });
    awaitPhase(phase, 1);
    deferFree(malloc(16), graceRecordUs);
    std::this_thread::sleep_for(std::chrono::microseconds(graceRecordUs + 2000));
    reclaimSweep();
    EXPECT_EQ(reclaimPending(), 0);

    phase = 2;
    awaitPhase(phase, 3);
    deferFree(malloc(16), graceRecordUs);
    deferFree(malloc(64), graceStorageUs);
    std::this_thread::sleep_for(std::chrono::microseconds(graceStorageUs + 2000));
    reclaimSweep();
    EXPECT_EQ(reclaimPending(), 2);
    phase = 4;
    awaitPhase(phase, 5);
    reclaimSweep();
    EXPECT_EQ(reclaimPending(), 0);
    phase = 6;
    packets.join();
}

TEST_F(Table, DeinitClearsTheDescriptorAndKeepsTheCapacity) {
    for (int k = 0; k < 300; k++)
        add(k);
    int before = reclaimPending();
    table_deinit(&t);
    EXPECT_EQ(t.recordSize, 0);
    EXPECT_EQ(t.keyWords, 0);
    EXPECT_EQ(t.count, 0);
    EXPECT_EQ(t.storage, nullptr);
    EXPECT_EQ(t.capacity, 515);
    EXPECT_EQ(reclaimPending(), before + 1);
    EXPECT_EQ(find(3), -1);
    EXPECT_EQ(hasht_find(&t, &t), nullptr);
}

TEST_F(Table, ViewOfAnOldBlockIsBoundedByThatBlock) {
    add(1);
    table_head stale = t; // what a slow reader holds: the one-slot block
    for (int k = 2; k < 10; k++)
        add(k);
    stale.count = t.count;
    TableView v = tableView(&stale);
    EXPECT_EQ(v.count, 1);
}

TEST_F(Table, HashtNamesShareTheTableAndAddInitedCreatesOnce) {
    struct Outer {
        int32_t key;
        table_head inner;
    };
    table_head h{};
    hasht_init(&h, sizeof(Outer), 1);
    Outer o{};
    o.key = 5;
    Outer *made = (Outer *)hasht_addinited(&h, &o, &o.inner, sizeof(Rec), 2);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->inner.recordSize, (int)sizeof(Rec));
    EXPECT_EQ(made->inner.keyWords, 2);
    EXPECT_EQ(made->inner.capacity, 1);
    Rec r = rec(1);
    hasht_add(&made->inner, &r);

    Outer again{};
    again.key = 5;
    Outer *same = (Outer *)hasht_addinited(&h, &again, &again.inner, 99, 9);
    EXPECT_EQ(same, made);
    EXPECT_EQ(same->inner.count, 1);
    EXPECT_EQ(again.inner.storage, nullptr); // template untouched
    EXPECT_EQ(hasht_find(&h, &again), (void *)made);
    again.key = 6;
    EXPECT_EQ(hasht_find(&h, &again), nullptr);
    hasht_del(&h, &o);
    EXPECT_EQ(h.count, 0);
}

TEST(TableDeath, AllocationFailureIsFatal) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address space limit does not mix with the sanitizer";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Growing to 258 records of 1 GiB cannot be satisfied.
    EXPECT_DEATH(
        {
            table_head t{};
            table_init(&t, 1 << 30, 1);
            table_resize(&t, 2);
        },
        "error allocating memory");
#endif
}

} // namespace
