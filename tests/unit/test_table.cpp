// Sorted record tables: order, search results, the resize policy, storage
// publication and the delayed release of replaced blocks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <sys/mman.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fake_host.h"
#include "table/reclaim.h"
#include "table/sanitizers.h"
#include "table/store.h"
#include "table/test_hooks.h"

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
    return *(const Rec *)tableRecordAt(&t, i);
}

const int32_t k1 = 1, k2 = 2;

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
        EXPECT_EQ(tableCount(tableView(&t)), t.count);
    }
    expectSorted();
    std::vector<Step> shrink = {{260, 772}, {259, 515}, {3, 515}, {2, 258}, {0, 258}};
    for (Step s : shrink) {
        while (n > s.count)
            del(--n * 3);
        EXPECT_EQ(t.capacity, s.capacity) << "count " << s.count;
        EXPECT_EQ(tableCount(tableView(&t)), t.count);
        for (int i = 0; i < t.count; i++)
            ASSERT_EQ(at(t, i).key[0], i * 3);
    }
}

// A change never writes into what readers may hold: the record found
// before an overwrite, an insertion or a deletion next to it keeps its old
// bytes (until its grace period has passed), and the table shows the new.
TEST_F(Table, ChangesLeaveRecordsReadersHoldUntouched) {
    for (int32_t k : {1, 2, 3})
        add(k, k);
    const Rec *held = tableLookup<Rec>(&t, &k2);
    ASSERT_NE(held, nullptr);
    add(2, 99);
    EXPECT_EQ(held->payload, 2);
    EXPECT_EQ(tableLookup<Rec>(&t, &k2)->payload, 99);
    held = tableLookup<Rec>(&t, &k2);
    add(0, 7); // an insertion in front of it
    del(3);    // and a deletion behind it
    EXPECT_EQ(held->key[0], 2);
    EXPECT_EQ(held->payload, 99);
    EXPECT_NE(tableLookup<Rec>(&t, &k2), held);
    EXPECT_EQ(tableLookup<Rec>(&t, &k2)->payload, 99);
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
    const Rec *first = tableLookup<Rec>(&t, &k1);
    int before = reclaimPending();
    add(2); // the leaf is copied: the old one is queued, not slept on
    EXPECT_NE(tableLookup<Rec>(&t, &k1), first);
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
    int leaves = tableView(&t).leaves();
    table_deinit(&t);
    EXPECT_EQ(t.recordSize, 0);
    EXPECT_EQ(t.keyWords, 0);
    EXPECT_EQ(t.count, 0);
    EXPECT_EQ(t.storage, nullptr);
    EXPECT_EQ(t.capacity, 515);
    EXPECT_EQ(reclaimPending(), before + leaves + 1); // the leaves and their root
    EXPECT_EQ(find(3), -1);
    EXPECT_EQ(hasht_find(&t, &t), nullptr);
}

// A slow reader's view stays whole through splits and merges: a leaf it
// loaded is the table as it was then (here the table's one leaf, before
// the table grew a root), and a root it loaded keeps finding every record
// whole, as it was then or later. The reader holds its views as a walk
// does, so that however long the changes take, nothing it holds goes.
TEST_F(Table, ViewsOfOldLeavesAndRootsStayWhole) {
    WalkGuard reading;
    for (int k = 0; k < 150; k++)
        add(k, k);
    TableView leaf = tableView(&t);
    ASSERT_EQ(leaf.root, nullptr);
    for (int k = 150; k < 1000; k++)
        add(k, k);
    TableView root = tableView(&t);
    ASSERT_NE(root.root, nullptr);
    for (int k = 1000; k < 3000; k++)
        add(k, k);
    for (int k = 0; k < 900; k++)
        del(k); // leaves fall empty and merge: new roots
    EXPECT_GT(tableView(&t).leaves(), 1);
    EXPECT_EQ(tableCount(leaf), 150);
    for (int32_t k = 0; k < 150; k++)
        ASSERT_EQ(((const Rec *)tableFindIn(leaf, &k))->payload, k);
    int32_t late = 1000;
    EXPECT_EQ(tableFindIn(leaf, &late), nullptr);
    for (int32_t k = 900; k < 1000; k++)
        ASSERT_EQ(((const Rec *)tableFindIn(root, &k))->payload, k);
    EXPECT_EQ(tableLookup<Rec>(&t, &late)->payload, 1000);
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
#ifdef VEXEL_ASAN
    GTEST_SKIP() << "an address space limit does not mix with the sanitizer";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A leaf for one record of 256 MiB cannot be had under an address
    // space limit 64 MiB above what the process maps already (the record
    // copied is a mapping made before the limit).
    EXPECT_DEATH(
        {
            const size_t big = (size_t)256 << 20;
            void *src =
                mmap(nullptr, big, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (src == MAP_FAILED) abort();
            table_head t{};
            table_init(&t, (int)big, 1);
            long pages = 0;
            FILE *statm = fopen("/proc/self/statm", "r");
            if (statm == nullptr || fscanf(statm, "%ld", &pages) != 1) abort();
            fclose(statm);
            struct rlimit lim;
            getrlimit(RLIMIT_AS, &lim);
            lim.rlim_cur = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + ((rlim_t)64 << 20);
            setrlimit(RLIMIT_AS, &lim);
            table_add(&t, src);
        },
        "error allocating memory");
#endif
}

} // namespace
