// Sorted record tables in leaves under a root: long random runs of adds,
// replacements and deletes checked against an ordered map (order, ranks,
// lookups, counts, leaf bounds), and readers on other threads that must
// only ever find whole records of the key they asked for while the command
// thread replaces, inserts and deletes around them.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "fake_host.h"
#include "table/reclaim.h"
#include "table/store.h"
#include "table/test_hooks.h"

namespace {

using namespace vexel;

// A record of K key words and a body that repeats a version stamp: a
// torn record has two different stamps in it.
template <int K, int Body> struct Rec {
    int32_t key[K];
    int32_t body[Body];
};

template <int K, int Body> Rec<K, Body> make(const std::array<int32_t, K> &key, int32_t stamp) {
    Rec<K, Body> r;
    for (int i = 0; i < K; i++)
        r.key[i] = key[i];
    for (int i = 0; i < Body; i++)
        r.body[i] = stamp;
    return r;
}

template <int K, int Body>
void checkAgainst(table_head &t, const std::map<std::array<int32_t, K>, int32_t> &want) {
    ASSERT_EQ(t.count, (int)want.size());
    TableView v = tableView(&t);
    ASSERT_EQ(tableCount(v), (int)want.size());
    // Order and contents through the walk, ranks through table_find.
    auto it = want.begin();
    int rank = 0;
    tableEach(v, [&](unsigned char *p) {
        auto *r = (Rec<K, Body> *)p;
        ASSERT_NE(it, want.end());
        for (int i = 0; i < K; i++)
            ASSERT_EQ(r->key[i], it->first[i]);
        ASSERT_EQ(r->body[0], it->second);
        ASSERT_EQ(r->body[Body - 1], it->second);
        ASSERT_EQ(table_find(&t, r), rank);
        ++it;
        rank++;
    });
    ASSERT_EQ(it, want.end());
    // Leaf bounds: every leaf's keys lie at or above its bound and below the
    // next leaf's bound.
    // A leaf's first and last key words in its header, where dense lookups
    // read them.
    for (int i = 0; i < v.leaves(); i++) {
        if (v.leaf(i)->count > 0) {
            ASSERT_EQ(v.leaf(i)->first, v.leaf(i)->keys()[0]) << "leaf " << i;
            ASSERT_EQ(v.leaf(i)->last, v.leaf(i)->keys()[(v.leaf(i)->count - 1) * v.keyWords])
                << "leaf " << i;
        }
    }
    const TableRoot *root = v.root;
    if (root == nullptr) return; // one leaf: no bounds
    // Buckets name the leaves the root names, the next leaves too, and the
    // first keys those leaves hold now.
    if (root->keyWords == 1) {
        auto first = [&](int i) {
            const TableLeaf *l = root->leaf[i];
            return l->count > 0 ? l->keys()[0] : root->sep[i];
        };
        for (int b = 0; b < root->buckets; b++) {
            const TableBucket &bk = root->bucket()[b];
            int i = bk.index;
            ASSERT_EQ(bk.leaf, leafWord(root->leaf[i])) << "bucket " << b;
            ASSERT_EQ(bk.first, first(i)) << "bucket " << b;
            if (i + 1 < root->leaves) {
                ASSERT_EQ(bk.next, leafWord(root->leaf[i + 1])) << "bucket " << b;
                ASSERT_EQ(bk.nextFirst, first(i + 1)) << "bucket " << b;
            } else {
                ASSERT_EQ(bk.next, 0u) << "bucket " << b;
            }
        }
    }
    for (int i = 1; i < root->leaves; i++) {
        const TableLeaf *l = root->leaf[i];
        ASSERT_GT(l->count, 0) << "empty leaf " << i << " of " << root->leaves;
        ASSERT_LE(keyCompare(root->sep + (size_t)i * root->keyWords, l->keys(), root->keyWords), 0);
        const TableLeaf *prev = root->leaf[i - 1];
        if (prev->count > 0) {
            ASSERT_LT(keyCompare(prev->keys() + (size_t)(prev->count - 1) * root->keyWords,
                                 root->sep + (size_t)i * root->keyWords, root->keyWords),
                      0);
        }
    }
}

template <int K, int Body> void randomRun(int keyRange, int steps, uint64_t seed) {
    using R = Rec<K, Body>;
    using Key = std::array<int32_t, K>;
    table_head t{};
    table_init(&t, sizeof(R), K);
    std::map<Key, int32_t> want;
    std::mt19937_64 rng(seed);
    auto randomKey = [&] {
        Key k;
        // A range of 0: any word, the keys spread thin over all of them;
        // otherwise a few runs of dense keys far apart.
        for (int i = 0; i < K; i++)
            k[i] = keyRange == 0 ? (int32_t)rng()
                                 : (int32_t)(rng() % keyRange) - keyRange / 2 +
                                       (int32_t)(rng() % 3) * 100000000;
        return k;
    };
    for (int s = 0; s < steps; s++) {
        Key k = randomKey();
        int op = (int)(rng() % 10);
        // Phases: mostly adds, then mostly deletes, so that leaves split,
        // shrink, merge and fall empty.
        bool adding = (s / (steps / 4)) % 2 == 0;
        if ((adding && op < 7) || (!adding && op < 3)) {
            int32_t stamp = (int32_t)rng();
            R r = make<K, Body>(k, stamp);
            R *stored = (R *)table_add(&t, &r);
            ASSERT_NE(stored, nullptr);
            ASSERT_EQ(memcmp(stored, &r, sizeof r), 0);
            want[k] = stamp;
        } else {
            R r = make<K, Body>(k, 0);
            table_del(&t, &r);
            want.erase(k);
        }
        R probe = make<K, Body>(randomKey(), 0);
        auto w = want.find(Key(*(Key *)probe.key));
        R *found = tableLookup<R>(&t, &probe);
        if (w == want.end())
            ASSERT_EQ(found, nullptr);
        else
            ASSERT_TRUE(found != nullptr && found->body[0] == w->second);
        if (s % 997 == 0) {
            checkAgainst<K, Body>(t, want);
            if (::testing::Test::HasFatalFailure()) return;
            reclaimSweep();
        }
    }
    checkAgainst<K, Body>(t, want);
    // Down to nothing and up again.
    for (auto &[k, v] : std::map<Key, int32_t>(want)) {
        R r = make<K, Body>(k, 0);
        table_del(&t, &r);
        want.erase(k);
    }
    checkAgainst<K, Body>(t, want);
    EXPECT_EQ(tableView(&t).root, nullptr); // one leaf again, named by the table
    EXPECT_EQ(tableView(&t).leaves(), 1);
    table_deinit(&t);
    reclaimDrainForTests();
}

struct TableLeaves : ::testing::Test {
    void SetUp() override { freshEngine(1); }
};

TEST_F(TableLeaves, RandomChangesMatchAnOrderedMapOneWord) {
    randomRun<1, 30>(4000, 40000, 1); // 124-byte records: 33 a leaf
}

TEST_F(TableLeaves, RandomChangesMatchAnOrderedMapSparseKeys) {
    randomRun<1, 30>(0, 20000, 4);
}

TEST_F(TableLeaves, RandomChangesMatchAnOrderedMapThreeWords) {
    randomRun<3, 2>(12, 30000, 2); // 20-byte records: 204 a leaf
}

TEST_F(TableLeaves, RandomChangesMatchAnOrderedMapLargeRecords) {
    randomRun<1, 400>(300, 6000, 3); // 1604-byte records: 8 a leaf
}

TEST_F(TableLeaves, AscendingAndDescendingLoadsFillTheirLeaves) {
    using R = Rec<1, 30>;
    for (int dir : {1, -1}) {
        table_head t{};
        table_init(&t, sizeof(R), 1);
        for (int i = 0; i < 3200; i++) {
            R r = make<1, 30>({dir * i}, i);
            table_add(&t, &r);
        }
        // Every leaf full but the newest; the table's first leaf, split off
        // when it was its only one, holds more.
        TableView v = tableView(&t);
        int cap = v.root->leafCap, short_ = 0, long_ = 0;
        for (int i = 0; i < v.leaves(); i++) {
            short_ += v.leaf(i)->count < cap;
            long_ += v.leaf(i)->count > cap;
        }
        EXPECT_LE(short_, 1) << dir;
        EXPECT_LE(long_, 1) << dir;
        table_deinit(&t);
    }
    reclaimDrainForTests();
}

// Readers on other threads look up keys that the command thread keeps
// replacing (new stamp), deleting and re-adding, and inserting and deleting
// neighbours of, through splits and merges: every record found carries the
// key asked for and one stamp throughout.
TEST_F(TableLeaves, ReadersFindOnlyWholeRecordsOfTheirKey) {
    using R = Rec<1, 30>;
    table_head t{};
    table_init(&t, sizeof(R), 1);
    for (int i = 0; i < 2000; i += 2) {
        R r = make<1, 30>({i}, i);
        table_add(&t, &r);
    }
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0}, torn{0}, wrongKey{0};
    std::vector<std::thread> readers;
    for (int n = 0; n < 3; n++)
        readers.emplace_back([&, n] {
            std::mt19937 rng(n);
            long local = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                ReaderPass pass;
                int32_t k = (int32_t)(rng() % 2000);
                R copy;
                if (const R *r = tableLookup<R>(&t, &k)) {
                    memcpy(&copy, r, sizeof copy);
                    if (copy.key[0] != k) wrongKey++;
                    for (int i = 1; i < 30; i++)
                        if (copy.body[i] != copy.body[0]) {
                            torn++;
                            break;
                        }
                }
                if (const R *r = (const R *)tableDenseLookup(&t, k, sizeof(R)))
                    if (r->key[0] != k) wrongKey++;
                local++;
            }
            reads += local;
        });
    std::mt19937 rng(9);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    int32_t stamp = 0;
    while (std::chrono::steady_clock::now() < until) {
        int32_t k = (int32_t)(rng() % 2000);
        R r = make<1, 30>({k}, ++stamp);
        if (rng() % 3 == 0)
            table_del(&t, &r);
        else
            table_add(&t, &r);
    }
    stop = true;
    for (auto &th : readers)
        th.join();
    EXPECT_GT(reads.load(), 1000);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(wrongKey.load(), 0);
    table_deinit(&t);
    reclaimDrainForTests();
}

} // namespace
