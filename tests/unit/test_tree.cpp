// Route tree: longest-prefix match through the blocks, updates and deletes
// with their fallbacks, walk order, the invariants of the blocks and of the
// flat table after every kind of change, and a randomized cross-check
// against a brute-force longest-prefix match and walk order for both
// address families.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "fake_host.h"
#include "table/sanitizers.h"
#include "table/reclaim.h"
#include "table/store.h"
#include "table/test_hooks.h"
#include "table/tree_blocks.h"

#ifdef VEXEL_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

using namespace vexel;

// Address family traits: record type and address words.
struct V4 {
    using Rec = route4_entry;
    static constexpr int words = 1;
    static constexpr int bits = 32;
    static uint32_t *addr(Rec &r) { return &r.addr; }
    static uint32_t parse(const char *text, uint32_t *out) {
        in_addr a;
        inet_pton(AF_INET, text, &a);
        out[0] = ntohl(a.s_addr);
        return 0;
    }
};
struct V6 {
    using Rec = route6_entry;
    static constexpr int words = 4;
    static constexpr int bits = 128;
    static uint32_t *addr(Rec &r) { return r.addr; }
    static uint32_t parse(const char *text, uint32_t *out) {
        unsigned char b[16];
        inet_pton(AF_INET6, text, b);
        for (int w = 0; w < 4; w++)
            out[w] = (uint32_t)b[4 * w] << 24 | (uint32_t)b[4 * w + 1] << 16 |
                     (uint32_t)b[4 * w + 2] << 8 | b[4 * w + 3];
        return 0;
    }
};

template <class F> typename F::Rec route(const char *text, int len, int nexthop) {
    typename F::Rec r{};
    r.mask = len;
    F::parse(text, F::addr(r));
    r.nexthop = nexthop;
    return r;
}

template <class F> typename F::Rec *lookup(tree_head &t, const char *text) {
    int32_t key[1 + F::words];
    key[0] = F::bits;
    F::parse(text, (uint32_t *)key + 1);
    return (typename F::Rec *)tree_lpm(&t, key);
}

template <class F> int nexthopOf(tree_head &t, const char *text) {
    auto *r = lookup<F>(t, text);
    return r == nullptr ? -1 : r->nexthop;
}

// Checks the block at `depth` of tree t on the path whose address words are `path`
// (bits from `depth` on zero), and every block below it: the writer's counts
// agree with the bitmaps, the own prefixes are in order, lie on
// the path and are where their records say, every slot's leaf is the
// longest own prefix covering it, and a block below is one level down and
// holds something.
void checkBlock(tree_head &t, rib::Block *blk, int depth, const uint32_t *path) {
    int nOwn = blk->nOwn();
    ASSERT_EQ(blk->depth(), depth);
    ASSERT_TRUE(nOwn > 0 || blk->nKids() > 0) << "empty block at depth " << depth;
    // Bare only at depth 16 of a tree with a direct table, where a block
    // would take more than a line; once settled, wherever it would.
    bool big16 = depth == 16 && rib::Block::bareBytes(blk->nKids(), nOwn) > 64;
    int shape = rib::bareShape(&t);
    if (blk->bare()) {
        ASSERT_TRUE(big16 && shape > 0 && rib::directOf(&t) != nullptr);
    }
    if (shape == 2) {
        ASSERT_EQ(blk->bare(), big16);
    }
    if (blk->bare()) {
        ASSERT_EQ(blk->nRuns(), 0);
        int kids = 0;
        blk->eachKid([&](unsigned, int) { kids++; });
        ASSERT_EQ(kids, blk->nKids());
    } else if (!blk->compact()) {
        rib::Block::Tail &tail = blk->denseTail();
        ASSERT_EQ(tail.nKids, blk->nKids());
        ASSERT_EQ(tail.nRuns, blk->nRuns());
        // As small as it can be: a block that fits one line is compact.
        ASSERT_GT(rib::Block::compactBytes(blk->nRuns(), blk->nKids(), nOwn), 64u);
    } else {
        ASSERT_LE(rib::Block::compactBytes(blk->nRuns(), blk->nKids(), nOwn), blk->bytes());
        for (int i = 1; i < blk->nRuns() - 1; i++)
            ASSERT_LT(blk->runStarts()[i - 1], blk->runStarts()[i]);
        if (blk->nRuns() > 1) {
            ASSERT_GT(blk->runStarts()[0], 0);
        }
        for (int i = 1; i < blk->nKids(); i++)
            ASSERT_LT(blk->kidSlots()[i - 1], blk->kidSlots()[i]);
    }
    // A block of a cache line or more starts one, a smaller one half of one.
    ASSERT_EQ((uintptr_t)blk % (blk->bytes() >= 64 ? 64 : 32), 0u);
    rib::RecRef expect[256] = {};
    for (int i = 0; i < nOwn; i++) {
        unsigned k = blk->ownKey()[i];
        if (i > 0) {
            ASSERT_LT(blk->ownKey()[i - 1], k);
        }
        int r = (int)(k >> 8);
        ASSERT_TRUE(r >= 1 && r <= 8);
        ASSERT_NE(blk->own()[i], 0u);
        const int32_t *rec = (const int32_t *)rib::recordAt(&t, blk->own()[i]);
        ASSERT_EQ(rec[0], depth + r);
        const uint32_t *addr = (const uint32_t *)rec + 1;
        for (int bit = 0; bit < depth; bit++)
            ASSERT_EQ((addr[bit / 32] >> (31 - bit % 32)) & 1,
                      (path[bit / 32] >> (31 - bit % 32)) & 1)
                << "own prefix off its path at depth " << depth;
        ASSERT_EQ(rib::byteOf(addr, depth) >> (8 - r), k & 0xffu);
        for (unsigned b = (k & 0xffu) << (8 - r); b < ((k & 0xffu) + 1) << (8 - r); b++)
            expect[b] = blk->own()[i]; // shorter ones come first
    }
    for (unsigned b = 0; b < 256; b++) {
        rib::RecRef leaf = 0;
        rib::Ref kid = depth == 16 ? rib::step16(blk, b, leaf) : rib::step(blk, b, leaf);
        ASSERT_EQ(leaf, expect[b]) << "depth " << depth << " slot " << b;
        ASSERT_EQ(kid != 0, blk->kidRef(b) != nullptr);
        if (kid == 0) continue;
        // Lookups fetch a dense block's later lines by its reference's tag.
        ASSERT_EQ((kid & rib::denseTag) != 0, !rib::blockAt(kid)->compact())
            << "depth " << depth << " slot " << b;
        uint32_t below[4];
        memcpy(below, path, sizeof below);
        below[depth / 32] |= b << (24 - depth % 32);
        rib::Block *next = rib::blockAt(kid);
        int at = depth + 8;
        if (rib::isChain(next)) {
            // A chain from depth 24 on, of the levels it skips and a
            // compact block of 32 bytes, which a lookup down this path
            // reaches and any other address's does not.
            const rib::Chain *c = (const rib::Chain *)next;
            ASSERT_GE(at, 24);
            ASSERT_EQ(c->depth, at);
            ASSERT_GE(c->len, 1);
            ASSERT_EQ(c->word, rib::chainWord(at, c->len));
            ASSERT_EQ((uintptr_t)c % 64, 0u);
            for (int j = 0; j < c->len; j++, at += 8)
                below[at / 32] |= (uint32_t)c->bytes[j] << (24 - at % 32);
            uint64_t window = (uint64_t)below[c->word] << 32 | below[c->word + 1];
            ASSERT_TRUE(c->matches(below[c->word], below[c->word + 1]));
            uint64_t other = window ^ ((uint64_t)1 << (63 - (at - 8 - 32 * c->word)));
            ASSERT_FALSE(c->matches((uint32_t)(other >> 32), (uint32_t)other));
            next = rib::entered(next);
            ASSERT_TRUE(next->chained());
            ASSERT_TRUE(next->compact() && !next->bare());
            ASSERT_EQ(next->bytes(), 32u);
            ASSERT_EQ(rib::refOf(next), kid);
        }
        checkBlock(t, next, at, below);
    }
}

// Every block, and every flat table entry against the top two levels.
void checkTree(tree_head &t) {
    uint32_t path[4] = {0, 0, 0, 0};
    if (t.root.cache != nullptr) checkBlock(t, (rib::Block *)t.root.cache, 0, path);
    rib::FlatEntry *flat = rib::flatOf(&t);
    if (flat == nullptr) return;
    for (unsigned h = 0; h < (unsigned)rib::flatEntries; h++) {
        rib::RecRef best = 0;
        rib::Ref kid = 0;
        rib::Block *top = rib::topOf(&t);
        if (top != nullptr) {
            rib::Ref mid = rib::step(top, h >> 8, best);
            if (mid != 0) kid = rib::step(rib::blockAt(mid), h & 0xff, best);
        }
        ASSERT_EQ(flat[h], rib::flatEntry(best, kid)) << "flat entry " << h;
    }
    uint32_t *direct = rib::directOf(&t);
    if (direct == nullptr) return;
    // A sample of the direct table's entries against the blocks.
    for (unsigned x = 0; x < (unsigned)rib::directEntries; x += 251) {
        rib::RecRef best = 0;
        rib::Ref deeper = 0;
        rib::Block *top = rib::topOf(&t);
        if (top != nullptr) {
            rib::Ref mid = rib::step(top, x >> 16, best);
            rib::Ref kid = mid != 0 ? rib::step(rib::blockAt(mid), (x >> 8) & 0xff, best) : 0;
            deeper = kid != 0 ? rib::step16(rib::blockAt(kid), x & 0xff, best) : 0;
        }
        ASSERT_EQ(direct[x], deeper != 0 ? rib::directBlock(deeper) : best << 1)
            << "direct entry " << x;
    }
}

// A tree gets its flat table (and an IPv4 tree its direct table) once it
// holds this many prefixes, while it lives.
struct EarlyFlat {
    explicit EarlyFlat(int prefixes)
        : flatWas(treeFlatAfterForTests(prefixes)), directWas(treeDirectAfterForTests(prefixes)) {}
    ~EarlyFlat() {
        treeFlatAfterForTests(flatWas);
        treeDirectAfterForTests(directWas);
    }
    int flatWas, directWas;
};

template <class F> struct TreeF : ::testing::Test {
    tree_head t{};
    void SetUp() override {
        freshEngine(1);
        tree_init(&t, sizeof(typename F::Rec));
    }
    void add(const char *text, int len, int nexthop) {
        auto r = route<F>(text, len, nexthop);
        tree_add(&t, &r);
    }
    void del(const char *text, int len) {
        auto r = route<F>(text, len, 0);
        tree_del(&t, &r);
    }
    int hop(const char *text) { return nexthopOf<F>(t, text); }
    std::vector<int> hops(std::initializer_list<const char *> probes) {
        std::vector<int> v;
        for (const char *p : probes)
            v.push_back(hop(p));
        return v;
    }
};
using Tree4 = TreeF<V4>;
using Tree6 = TreeF<V6>;

struct Probe {
    const char *addr;
    int nexthop; // -1: no route
};

TEST_F(Tree4, LongestPrefixWins) {
    add("10.0.0.0", 8, 8);
    add("10.1.0.0", 16, 16);
    add("192.168.1.77", 32, 32);
    add("172.16.0.0", 12, 12);
    for (Probe p : std::vector<Probe>{{"10.1.2.3", 16},
                                      {"10.2.0.1", 8},
                                      {"11.0.0.1", -1},
                                      {"192.168.1.77", 32},
                                      {"192.168.1.76", -1},
                                      {"192.168.1.78", -1},
                                      {"172.31.255.255", 12},
                                      {"172.32.0.0", -1},
                                      {"172.15.255.255", -1}})
        EXPECT_EQ(hop(p.addr), p.nexthop) << p.addr;
    checkTree(t);
}

TEST_F(Tree4, PrefixInsideAStrideCoversEveryAddress) {
    add("10.16.0.0", 20, 20);
    add("10.16.5.0", 24, 24); // a longer one inside it must not hide the rest
    int32_t key[2] = {32, 0};
    uint32_t base = 0x0a100000;
    for (uint32_t a = base; a < base + 4096; a++) {
        key[1] = (int32_t)a;
        auto *r = (route4_entry *)tree_lpm(&t, key);
        ASSERT_NE(r, nullptr) << a;
        ASSERT_EQ(r->nexthop, (a >> 8) == 0x0a1005 ? 24 : 20) << a;
    }
    EXPECT_EQ(hop("10.16.16.0"), -1);
    EXPECT_EQ(hop("10.15.255.255"), -1);
    checkTree(t);
}

// Re-adding a prefix publishes a new record: a reader that still holds the
// old one sees it whole until its grace period ends. Without and with the
// flat and direct tables, and for the zero-length prefix.
TEST(TreeReplace, SamePrefixAgainGetsANewRecordAndTheOldStaysWhole) {
    for (int flatAfter : {1 << 30, 2}) {
        EarlyFlat early(flatAfter);
        freshEngine(1);
        static tree_head t;
        tree_init(&t, sizeof(route4_entry));
        for (auto [addr, len] : std::vector<std::pair<const char *, int>>{
                 {"10.1.0.0", 16}, {"0.0.0.0", 0}, {"10.1.2.0", 24}, {"10.1.2.128", 25}}) {
            SCOPED_TRACE(std::string(addr) + "/" + std::to_string(len));
            reclaimDrainForTests();
            auto r = route<V4>(addr, len, 1);
            tree_add(&t, &r);
            auto *first = lookup<V4>(t, addr);
            ASSERT_NE(first, nullptr);
            r.nexthop = 2;
            r.label1 = 7;
            tree_add(&t, &r);
            auto *second = lookup<V4>(t, addr);
            ASSERT_NE(second, nullptr);
            EXPECT_NE(second, first);
            EXPECT_EQ(second->nexthop, 2);
            EXPECT_EQ(second->label1, 7);
            EXPECT_EQ(first->nexthop, 1); // still whole for a late reader
            EXPECT_GE(reclaimPending(), 1);
            checkTree(t);
        }
        static int records;
        records = 0;
        tree_walk(
            &t, [](void *, int) { records++; }, 0);
        EXPECT_EQ(records, 4);
    }
}

TEST_F(Tree4, DeleteFallsBackToTheNextShorterPrefix) {
    add("10.0.0.0", 8, 8);
    add("10.1.0.0", 16, 16);
    add("10.1.2.0", 24, 24);
    struct Step {
        const char *delAddr;
        int delLen;
        int want; // lookup of 10.1.2.3 afterwards
    };
    for (Step s : std::vector<Step>{{"10.1.2.0", 25, 24}, // never stored
                                    {"10.9.9.0", 24, 24}, // path never built
                                    {"10.1.2.0", 24, 16},
                                    {"10.1.0.0", 16, 8},
                                    {"10.0.0.0", 8, -1}}) {
        del(s.delAddr, s.delLen);
        EXPECT_EQ(hop("10.1.2.3"), s.want) << s.delAddr << "/" << s.delLen;
        checkTree(t);
    }
}

TEST_F(Tree4, WalkReportsLongerPrefixesFirstAndBitZeroFirst) {
    add("10.0.0.0", 8, 8);
    add("10.128.0.0", 9, 91);
    add("10.0.0.0", 9, 90);
    add("10.1.0.0", 16, 16);
    add("10.1.2.0", 24, 24);
    add("0.0.0.0", 0, 0);
    static std::vector<int> order;
    order.clear();
    tree_walk(
        &t, [](void *r, int arg) { order.push_back(((route4_entry *)r)->nexthop + arg); }, 1000);
    EXPECT_EQ(order, (std::vector<int>{1024, 1016, 1090, 1091, 1008, 1000}));
}

// A stride root that carries a record and has its own arrays: removing its
// record must leave no `best` and no slot pointing at the freed record.
TEST_F(Tree4, DeletingARecordOnAStrideRootClearsItsOwnStride) {
    add("10.1.0.0", 16, 16);
    add("10.1.2.0", 24, 24);
    add("10.1.2.128", 25, 25);
    add("10.1.2.0", 24, 240); // stride root at 24 with arrays
    auto *removed = lookup<V4>(t, "10.1.5.5");
    ASSERT_NE(removed, nullptr);
    del("10.1.0.0", 16);
    reclaimDrainForTests(); // really freed now
    EXPECT_EQ(lookup<V4>(t, "10.1.5.5"), nullptr);
    EXPECT_EQ(hop("10.1.2.3"), 240);
    checkTree(t);

    del("10.1.2.0", 24);
    reclaimDrainForTests();
    EXPECT_EQ(lookup<V4>(t, "10.1.2.3"), nullptr);
    EXPECT_EQ(hop("10.1.2.200"), 25);
    checkTree(t);
}

// A removed record goes back to its pool only once its grace period has
// passed; the next add then reuses it (and the sanitizer build sees it as
// off limits while it waits there).
TEST_F(Tree4, RemovedRecordIsReusedOnlyAfterItsGracePeriod) {
    reclaimDrainForTests();
    add("10.1.0.0", 16, 1);
    auto *removed = lookup<V4>(t, "10.1.2.3");
    ASSERT_NE(removed, nullptr);
    auto began = std::chrono::steady_clock::now();
    del("10.1.0.0", 16);
    add("10.2.0.0", 16, 2);
    auto *early = lookup<V4>(t, "10.2.0.1");
    if (early == removed) GTEST_SKIP() << "descheduled for longer than the grace period";
    int pooled = treePooledRecords(sizeof(route4_entry));
    if (std::chrono::steady_clock::now() - began < std::chrono::microseconds(graceRecordUs)) {
        // Readers that still hold it see it whole during the grace period.
        EXPECT_NE(early, removed);
        EXPECT_EQ(removed->nexthop, 1);
        EXPECT_GE(reclaimPending(), 1); // with the blocks the updates replaced
    }
    std::this_thread::sleep_for(std::chrono::microseconds(graceRecordUs + 2000));
    reclaimSweep();
    EXPECT_EQ(reclaimPending(), 0);
    EXPECT_EQ(treePooledRecords(sizeof(route4_entry)), pooled + 1);
#ifdef VEXEL_ASAN
    EXPECT_TRUE(__asan_address_is_poisoned(removed));
#endif
    add("10.3.0.0", 16, 3);
    EXPECT_EQ(lookup<V4>(t, "10.3.0.1"), removed);
    EXPECT_EQ(hop("10.3.0.1"), 3);
    EXPECT_EQ(hop("10.2.0.1"), 2);
    EXPECT_EQ(hop("10.1.2.3"), -1);
    EXPECT_EQ(treePooledRecords(sizeof(route4_entry)), pooled);
    checkTree(t);
}

TEST_F(Tree4, ZeroLengthPrefixAloneIsFoundByEveryLookup) {
    add("0.0.0.0", 0, 7);
    for (const char *a : {"0.0.0.0", "10.1.2.3", "255.255.255.255"})
        EXPECT_EQ(hop(a), 7) << a;
    int32_t zeroBits[2] = {0, 0};
    ASSERT_NE(tree_lpm(&t, zeroBits), nullptr);
    checkTree(t);
    add("10.0.0.0", 8, 8);
    EXPECT_EQ(hop("10.1.2.3"), 8);
    EXPECT_EQ(hop("11.1.2.3"), 7);
    del("0.0.0.0", 0);
    EXPECT_EQ(hop("11.1.2.3"), -1);
    EXPECT_EQ(hop("10.1.2.3"), 8);
    checkTree(t);
    add("0.0.0.0", 0, 9);
    EXPECT_EQ(hop("11.1.2.3"), 9);
    checkTree(t);
}

TEST_F(Tree4, EmptyTreeAndPrefixesLongerThanARecordHolds) {
    EXPECT_EQ(hop("1.2.3.4"), -1);
    del("1.2.3.4", 32); // nothing stored: nothing happens
    // A record of one address word carries at most 32 bits: a longer
    // prefix length would read past the record, so it is not stored.
    struct Short {
        int32_t mask;
        uint32_t addr;
    };
    tree_head s{};
    tree_init(&s, sizeof(Short));
    Short r{40, 0x0a000000};
    tree_add(&s, &r);
    EXPECT_EQ(s.root.cache, nullptr);
    r.mask = 32;
    tree_add(&s, &r);
    int32_t key[2] = {32, 0x0a000000};
    EXPECT_NE(tree_lpm(&s, key), nullptr);
    tree_deinit(&s);
    EXPECT_EQ(s.recordSize, 0);
}

TEST_F(Tree6, LongestPrefixWinsAcrossAllSixteenBytes) {
    add("2001:db8::", 32, 32);
    add("2001:db8:1::", 48, 48);
    add("2001:db8:1:2::", 64, 64);
    add("2001:db8:1:2::1", 128, 128);
    add("2001:db8:1:2:8000::", 65, 65);
    for (Probe p : std::vector<Probe>{{"2001:db8:1:2::1", 128},
                                      {"2001:db8:1:2::2", 64},
                                      {"2001:db8:1:2:8000::1", 65},
                                      {"2001:db8:1:3::", 48},
                                      {"2001:db8:2::", 32},
                                      {"2001:db9::", -1},
                                      {"::", -1}})
        EXPECT_EQ(hop(p.addr), p.nexthop) << p.addr;
    checkTree(t);
    del("2001:db8:1:2::", 64);
    EXPECT_EQ(hop("2001:db8:1:2::2"), 48);
    EXPECT_EQ(hop("2001:db8:1:2::1"), 128);
    del("2001:db8:1::", 48); // stride root at 48 with arrays
    reclaimDrainForTests();
    EXPECT_EQ(hop("2001:db8:1:2::2"), 32);
    checkTree(t);
    add("::", 0, 0);
    EXPECT_EQ(hop("2001:db9::"), 0);
    checkTree(t);
}

// The levels of a path that hold nothing but one block below each are a
// chain, in one line with the block after them: a lone /48 under a /24 is
// one line below the direct table. A prefix at one of the chain's levels,
// or off its path, splits it; removing that prefix joins the levels again,
// and the blocks of removed prefixes go.
TEST_F(Tree6, LevelsWithNothingButOneBlockBelowAreAChain) {
    EarlyFlat early(4);
    for (const char *filler : {"2001:db8::", "2400:cb00::", "2600:1f00::"})
        add(filler, 32, 32);
    add("2a01:2300::", 24, 24);
    ASSERT_NE(rib::directOf(&t), nullptr);
    auto used = [] {
        reclaimDrainForTests();
        return rib::blockBytes();
    };
    // The chain the direct entry of 2a01:23xx names, or null.
    auto chain = [&]() -> const rib::Chain * {
        uint32_t e = rib::directOf(&t)[0x2a0123];
        if ((e & 1) == 0 || !rib::isChain(rib::blockAt(e >> 1))) return nullptr;
        return (const rib::Chain *)rib::blockAt(e >> 1);
    };
    size_t before = used();
    auto probed = [&] {
        return hops({"2a01:2345:6789::1", "2a01:2345:6788::1", "2a01:2345:6689::1",
                     "2a01:2345:6789:abcd::1", "2a01:2345:6789:abcd:ef01:2345:6789:abcd",
                     "2a01:2345:6789:abcd:ef01:2345:6789:abce"});
    };
    add("2a01:2345:6789::", 48, 48);
    ASSERT_NE(chain(), nullptr);
    EXPECT_EQ(chain()->len, 2);
    EXPECT_EQ(used() - before, 64u);
    EXPECT_EQ(probed(), (std::vector<int>{48, 24, 24, 48, 48, 48}));
    checkTree(t);

    add("2a01:2345:6700::", 40, 40); // at a level of the chain
    EXPECT_EQ(chain()->len, 1);
    add("2a01:2345:6789:abcd::", 64, 64);
    // Thirteen levels down from depth 24: two chains and a block between.
    add("2a01:2345:6789:abcd:ef01:2345:6789:abcd", 128, 128);
    EXPECT_EQ(probed(), (std::vector<int>{48, 40, 24, 64, 128, 64}));
    checkTree(t);

    del("2a01:2345:6700::", 40); // its level joins the chain again
    ASSERT_NE(chain(), nullptr);
    EXPECT_EQ(chain()->len, 2);
    del("2a01:2345:6789:abcd::", 64);
    EXPECT_EQ(probed(), (std::vector<int>{48, 24, 24, 48, 128, 48}));
    checkTree(t);
    del("2a01:2345:6789:abcd:ef01:2345:6789:abcd", 128);
    EXPECT_EQ(used() - before, 64u);
    EXPECT_EQ(chain()->len, 2);
    del("2a01:2345:6789::", 48);
    EXPECT_EQ(used(), before);
    EXPECT_EQ(probed(), (std::vector<int>{24, 24, 24, 24, 24, 24}));
    checkTree(t);
}

// A tree gets its flat and direct tables at the threshold and gives them up
// below a quarter of it; lookups find the same either way.
TEST_F(Tree6, FlatTableComesAndGoesWithTheTreesSize) {
    EarlyFlat early(8); // and gone below 2
    auto probed = [&] { return hops({"2001:db8::1", "2001:200::1", "2001:700:ff::", "::1"}); };
    add("2001:db8::", 40, 40);
    add("::", 0, 0);
    char text[32];
    for (int i = 1; i <= 5; i++) {
        snprintf(text, sizeof text, "2001:%x00::", i);
        add(text, 32, i);
    }
    EXPECT_EQ(treeWholeTableArrays(&t), 0);
    EXPECT_EQ(probed(), (std::vector<int>{40, 2, 0, 0}));
    add("2001:700::", 24, 7); // the eighth: 2001:700::/24 covers 2001:7xx
    EXPECT_EQ(treeWholeTableArrays(&t), 2);
    EXPECT_EQ(probed(), (std::vector<int>{40, 2, 7, 0}));
    checkTree(t);
    for (int i = 1; i <= 5; i++) {
        snprintf(text, sizeof text, "2001:%x00::", i);
        del(text, 32);
    }
    EXPECT_EQ(treeWholeTableArrays(&t), 2); // 3 left
    EXPECT_EQ(probed(), (std::vector<int>{40, 0, 7, 0}));
    checkTree(t);
    del("::", 0);
    del("2001:700::", 24);
    EXPECT_EQ(treeWholeTableArrays(&t), 0);
    EXPECT_EQ(probed(), (std::vector<int>{40, -1, -1, -1}));
    checkTree(t);
}

// A tree's blocks at depth 16 keep no leaves while it has its direct table,
// which holds them, but only from a grace period after the table came: a
// reader that found no flat table before may still be walking down from the
// top block. They get their leaves back when the table goes. Lookups find
// the same throughout.
TEST_F(Tree4, BlocksAtDepth16GoBareAGracePeriodAfterTheDirectTable) {
    EarlyFlat early(40); // and gone below 10
    auto probed = [&] {
        return hops({"10.1.0.1", "10.1.5.1", "10.1.5.200", "10.1.40.1", "10.1.200.1", "10.2.3.4",
                     "10.3.4.5"});
    };
    // /24s 10.1.0-29 (next hops 100 on) and 10.3.0-7 (300 on), added or removed.
    auto many = [&](bool on) {
        char text[32];
        for (int x = 0; x < 38; x++) {
            int second = x < 30 ? 1 : 3, third = x < 30 ? x : x - 30;
            snprintf(text, sizeof text, "10.%d.%d.0", second, third);
            if (on)
                add(text, 24, 100 * second + third);
            else
                del(text, 24);
        }
    };
    add("10.1.0.0", 17, 17);
    add("10.1.5.128", 25, 25);
    add("10.2.0.0", 16, 16);
    many(true); // the 40th makes the direct table
    const std::vector<int> all = {100, 105, 25, 17, -1, 16, 304};
    EXPECT_EQ(treeWholeTableArrays(&t), 2);
    EXPECT_EQ(rib::bareShape(&t), 0);
    EXPECT_EQ(probed(), all);
    checkTree(t);
    auto block10_1 = [&] { return rib::blockAt((rib::Ref)(rib::flatOf(&t)[0x0a01] >> 32)); };
    EXPECT_FALSE(block10_1()->bare());
    reclaimDrainForTests(); // the grace period over
    EXPECT_EQ(rib::bareShape(&t), 1);
    add("10.4.0.0", 16, 4); // the next update makes them bare
    EXPECT_EQ(rib::bareShape(&t), 2);
    EXPECT_TRUE(block10_1()->bare());
    EXPECT_EQ(probed(), all);
    checkTree(t);
    del("10.1.0.0", 17);
    EXPECT_EQ(hop("10.1.40.1"), -1);
    add("10.1.0.0", 17, 18);
    EXPECT_EQ(hop("10.1.40.1"), 18);
    EXPECT_EQ(hop("10.1.5.200"), 25);
    checkTree(t);
    many(false); // 4 left: the flat and direct tables go
    EXPECT_EQ(treeWholeTableArrays(&t), 0);
    EXPECT_EQ(rib::bareShape(&t), 0);
    EXPECT_EQ(probed(), (std::vector<int>{18, 18, 25, 18, -1, 16, -1}));
    checkTree(t);
}

// The brute-force reference the randomized checks judge the tree by: the
// prefixes stored (length, address words masked to it) and their next hops.
template <class F> struct Reference {
    using Key = std::pair<int, std::vector<uint32_t>>;
    std::map<Key, int> stored;
    static std::vector<uint32_t> masked(std::vector<uint32_t> a, int len) {
        for (int w = 0; w < F::words; w++) {
            int keep = len - 32 * w;
            a[w] = keep <= 0 ? 0 : keep >= 32 ? a[w] : a[w] & ~0u << (32 - keep);
        }
        return a;
    }
    // The next hop of the longest stored prefix of at most `longest` bits
    // covering a, -1 for none.
    int match(const std::vector<uint32_t> &a, int longest = F::bits) const {
        int best = -1, hop = -1;
        for (auto &[k, h] : stored)
            if (k.first > best && k.first <= longest && masked(a, k.first) == k.second) {
                best = k.first;
                hop = h;
            }
        return hop;
    }
};

// Randomized cross-check against a brute-force longest-prefix match and
// walk order, with clustered prefixes so that paths share blocks, re-adds
// (overwrites) and deletes mixed in; lookups of fewer bits than an address
// consume whole bytes. With `spread`, prefixes start with any first byte and
// short prefixes are common, so the tree gets its flat table early and then
// sees changes high above it.
template <class F> void crossCheck(unsigned seed, bool spread = false) {
    EarlyFlat early(spread ? 100 : 1 << 30);
    freshEngine(1);
    tree_head t{};
    tree_init(&t, sizeof(typename F::Rec));
    std::mt19937 rng(seed);
    using Key = typename Reference<F>::Key;
    Reference<F> ref;
    auto &stored = ref.stored; // prefix -> nexthop
    auto randomAddr = [&]() {
        std::vector<uint32_t> a(F::words);
        static const uint32_t tops[] = {0x0a000000, 0x0a010000, 0xc0a80000,
                                        0x20010db8, 0x80000000, 0x0a018000};
        for (int w = 0; w < F::words; w++)
            a[w] = rng();
        if (spread) {
            if (rng() % 2) a[0] &= 0xffff03ffu; // neighbours inside one /16
            return a;
        }
        a[0] = tops[rng() % 6] | (a[0] & (rng() % 2 ? 0x0000ffffu : 0x000003ffu));
        if (F::words > 1 && rng() % 2) a[1] &= 0xff000000u;
        return a;
    };
    auto randomLen = [&]() {
        int r = (int)(rng() % 100);
        if (r < 3) return 0;
        if (spread && r < 15) return (int)(1 + rng() % 16);
        if (r < 50) return 8 * (int)(1 + rng() % (F::bits / 8)); // stride boundaries
        return (int)(1 + rng() % F::bits);
    };
    // Walk order: a prefix after every longer one below it, and where two
    // part, the one with bit 0 first.
    auto walkedBefore = [](const Key &x, const Key &y) {
        int common = std::min(x.first, y.first);
        for (int i = 0; i < common; i++) {
            uint32_t bx = x.second[i / 32] >> (31 - i % 32) & 1,
                     by = y.second[i / 32] >> (31 - i % 32) & 1;
            if (bx != by) return bx < by;
        }
        return x.first > y.first;
    };
    std::vector<Key> keys;
    for (int op = 0; op < 4000; op++) {
        bool remove = !keys.empty() && rng() % 10 < 3;
        typename F::Rec r{};
        if (remove) {
            Key k = keys[rng() % keys.size()];
            r.mask = k.first;
            for (int w = 0; w < F::words; w++)
                F::addr(r)[w] = k.second[w];
            tree_del(&t, &r);
            stored.erase(k);
        } else {
            int len = randomLen();
            Key k{len, ref.masked(randomAddr(), len)};
            r.mask = len;
            for (int w = 0; w < F::words; w++)
                F::addr(r)[w] = k.second[w];
            r.nexthop = op;
            tree_add(&t, &r);
            stored[k] = op;
            keys.push_back(k);
        }
        if (op % 100 != 99) continue;
        // The side-by-side lookups of the hints and bulk lookups find what
        // single lookups find.
        std::vector<std::vector<uint32_t>> side;
        for (int probe = 0; probe < 200; probe++) {
            std::vector<uint32_t> a = randomAddr();
            if (probe % 2 && !keys.empty()) { // inside a known prefix, random host bits
                Key k = keys[rng() % keys.size()];
                std::vector<uint32_t> host = randomAddr();
                for (int w = 0; w < F::words; w++) {
                    int keep = k.first - 32 * w;
                    uint32_t m = keep <= 0 ? 0 : keep >= 32 ? ~0u : ~0u << (32 - keep);
                    a[w] = (k.second[w] & m) | (host[w] & ~m);
                }
            }
            int32_t key[1 + F::words];
            key[0] = F::bits;
            for (int w = 0; w < F::words; w++)
                key[1 + w] = (int32_t)a[w];
            auto *got = (typename F::Rec *)tree_lpm(&t, key);
            ASSERT_EQ(got == nullptr ? -1 : got->nexthop, ref.match(a)) << "op " << op;
            side.push_back(a);
            if (side.size() == rib::burstMax) {
                const uint32_t *at[rib::burstMax];
                void *found[rib::burstMax];
                for (int i = 0; i < rib::burstMax; i++)
                    at[i] = side[i].data();
                rib::lookupSideBySide(&t, at, rib::burstMax, F::bits / 8, found);
                for (int i = 0; i < rib::burstMax; i++) {
                    auto *r = (typename F::Rec *)found[i];
                    ASSERT_EQ(r == nullptr ? -1 : r->nexthop, ref.match(side[i])) << "op " << op;
                }
                side.clear();
            }
            // Fewer bits: whole bytes, so prefixes up to the next multiple of 8.
            key[0] = 1 + (int)(rng() % F::bits);
            got = (typename F::Rec *)tree_lpm(&t, key);
            ASSERT_EQ(got == nullptr ? -1 : got->nexthop, ref.match(a, (key[0] + 7) / 8 * 8))
                << "op " << op << " with " << key[0] << " bits";
        }
        if (op % 1000 == 999) {
            checkTree(t);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
    static std::vector<int> walked;
    walked.clear();
    tree_walk(
        &t, [](void *r, int) { walked.push_back(((typename F::Rec *)r)->nexthop); }, 0);
    std::vector<Key> order;
    for (auto &kv : stored)
        order.push_back(kv.first);
    std::sort(order.begin(), order.end(), walkedBefore);
    std::vector<int> expected;
    for (auto &k : order)
        expected.push_back(stored[k]);
    EXPECT_EQ(walked, expected);
    if (spread) {
        EXPECT_EQ(treeWholeTableArrays(&t), 2);
    }
}

TEST(TreeRandom, MatchesBruteForceIPv4) {
    for (unsigned seed : {1u, 2u, 3u})
        crossCheck<V4>(seed);
}

TEST(TreeRandom, MatchesBruteForceIPv6) {
    for (unsigned seed : {4u, 5u})
        crossCheck<V6>(seed);
}

TEST(TreeRandom, MatchesBruteForceAcrossTheWholeAddressSpace) {
    for (unsigned seed : {6u, 7u})
        crossCheck<V4>(seed, true);
    for (unsigned seed : {8u, 9u})
        crossCheck<V6>(seed, true);
}

// Updates of a large tree (with its whole-table arrays) change only the
// slots and table entries a prefix covers. Random adds, re-adds and deletes
// of prefixes of the lengths that sit on and next to stride boundaries,
// packed into a few address blocks so that they nest, cross-checked after
// every change against a brute-force match over addresses at the edges of
// and inside every stored prefix.
template <class F> void boundaryCheck(unsigned seed, std::vector<int> lengths) {
    EarlyFlat early(50);
    freshEngine(1);
    tree_head t{};
    tree_init(&t, sizeof(typename F::Rec));
    // Routes under many first bytes make the tree large from the start.
    const int startLen = F::bits == 32 ? 16 : 48;
    for (uint32_t first = 100; first < 160; first++) {
        typename F::Rec r{};
        r.mask = startLen;
        F::addr(r)[0] = first << 24 | 0x10000;
        r.nexthop = -2;
        tree_add(&t, &r);
    }
    ASSERT_EQ(treeWholeTableArrays(&t), 2);
    using Key = typename Reference<F>::Key;
    Reference<F> ref;
    auto &stored = ref.stored;
    for (uint32_t first = 100; first < 160; first++) {
        std::vector<uint32_t> a(F::words, 0);
        a[0] = first << 24 | 0x10000;
        stored[{startLen, a}] = -2;
    }
    std::mt19937 rng(seed);
    static const uint32_t blocks[] = {0x0a000000, 0x0a010000, 0x6e2a0000, 0x80000000, 0xfe000000};
    auto randomAddr = [&] {
        std::vector<uint32_t> a(F::words);
        for (int w = 0; w < F::words; w++)
            a[w] = rng() & (rng() % 2 ? 0x010300ffu : ~0u);
        a[0] = blocks[rng() % 5] | (a[0] & 0x0001ffffu);
        return a;
    };
    auto probe = [&](const std::vector<uint32_t> &a, int op) {
        int32_t key[1 + F::words];
        key[0] = F::bits;
        for (int w = 0; w < F::words; w++)
            key[1 + w] = (int32_t)a[w];
        auto *got = (typename F::Rec *)tree_lpm(&t, key);
        ASSERT_EQ(got == nullptr ? -1 : got->nexthop, ref.match(a)) << "op " << op;
    };
    std::vector<Key> keys;
    for (int op = 0; op < 1500; op++) {
        typename F::Rec r{};
        Key k;
        if (!keys.empty() && rng() % 3 == 0) {
            k = keys[rng() % keys.size()];
            r.mask = k.first;
            for (int w = 0; w < F::words; w++)
                F::addr(r)[w] = k.second[w];
            tree_del(&t, &r);
            stored.erase(k);
        } else {
            int len = lengths[rng() % lengths.size()];
            k = {len, ref.masked(randomAddr(), len)};
            r.mask = len;
            for (int w = 0; w < F::words; w++)
                F::addr(r)[w] = k.second[w];
            r.nexthop = op;
            tree_add(&t, &r);
            stored[k] = op;
            keys.push_back(k);
        }
        // The first and last address of the changed prefix, the addresses
        // just outside it, and a few random ones.
        std::vector<uint32_t> lo = k.second, hi = k.second;
        for (int w = 0; w < F::words; w++) {
            int keep = k.first - 32 * w;
            hi[w] |= keep <= 0 ? ~0u : keep >= 32 ? 0 : ~(~0u << (32 - keep));
        }
        std::vector<uint32_t> below = lo, above = hi;
        for (int w = F::words - 1; w >= 0 && below[w]-- == 0; w--) {
        }
        for (int w = F::words - 1; w >= 0 && ++above[w] == 0; w--) {
        }
        for (auto &a : {lo, hi, below, above, randomAddr(), randomAddr()}) {
            probe(a, op);
            if (::testing::Test::HasFatalFailure()) return;
        }
        if (op % 250 == 249) {
            checkTree(t);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
    // Everything removed again: only the routes the tree started with.
    for (auto &k : keys) {
        typename F::Rec r{};
        r.mask = k.first;
        for (int w = 0; w < F::words; w++)
            F::addr(r)[w] = k.second[w];
        tree_del(&t, &r);
        stored.erase(k);
    }
    for (int i = 0; i < 200; i++) {
        probe(randomAddr(), -1);
        if (::testing::Test::HasFatalFailure()) return;
    }
    checkTree(t);
}

TEST(TreeRandom, LargeTreeUpdatesAroundStrideBoundariesIPv4) {
    for (unsigned seed : {11u, 12u})
        boundaryCheck<V4>(seed, {0, 1, 7, 8, 9, 15, 16, 17, 23, 24, 25, 31, 32});
}

TEST(TreeRandom, LargeTreeUpdatesAroundStrideBoundariesIPv6) {
    for (unsigned seed : {13u, 14u})
        boundaryCheck<V6>(seed, {0,  1,  7,  8,  9,  16, 24, 31, 32,  33,  40,
                                 47, 48, 49, 56, 63, 64, 65, 96, 120, 127, 128});
}

// Lookups running beside adds, re-adds and deletes only ever see whole
// records that cover the address (freed ones would be caught by the sanitizer).
// A removed record is only guaranteed for its grace period: a reader that
// was descheduled for longer than that (a loaded machine) may find its
// record reused, so such a lookup proves nothing and is not judged.
template <class F> void readersSeeCoveringRecords() {
    EarlyFlat early(50);
    freshEngine(1);
    static tree_head t;
    tree_init(&t, sizeof(typename F::Rec));
    using Addr = std::vector<uint32_t>;
    const auto masked = Reference<F>::masked;
    // IPv4: 10.0.0.0/14, with prefixes of 8 to 32 bits. IPv6: prefixes of
    // 33 to 128 bits under 2001:db8::/32 whose bits take few values, so that
    // they nest and part at every level: chains split and join all along.
    auto addrOf = [](std::mt19937 &rng) {
        Addr a(F::words);
        if (F::words == 1) {
            a[0] = 0x0a000000 | (rng() & 0x0003ffff);
            return a;
        }
        a[0] = 0x20010db8;
        for (int w = 1; w < F::words; w++)
            a[w] = (rng() & 0x3) << 24 | (rng() & 0x1) << 13 | (rng() & 0x3);
        return a;
    };
    auto sum = [](typename F::Rec &r) {
        int x = r.mask * 1000;
        for (int w = 0; w < F::words; w++)
            x += (int)(F::addr(r)[w] & 0xffff);
        return x;
    };
    // Routes under many first bytes make a large table (with its flat
    // table); the readers probe beside them.
    for (uint32_t first = 100; first < 200; first++) {
        typename F::Rec r{};
        r.mask = 16;
        F::addr(r)[0] = first << 24;
        r.nexthop = -1;
        tree_add(&t, &r);
    }
    ASSERT_EQ(treeWholeTableArrays(&t), 2);
    std::atomic<bool> stop{false};
    std::atomic<long> bad{0}, hits{0};
    std::thread reader([&] {
        std::mt19937 rng(9);
        auto within = std::chrono::microseconds(graceRecordUs / 2);
        while (!stop.load(std::memory_order_relaxed)) {
            Addr a = addrOf(rng);
            int32_t key[1 + F::words];
            key[0] = F::bits;
            memcpy(key + 1, a.data(), sizeof(uint32_t) * F::words);
            auto began = std::chrono::steady_clock::now();
            auto *r = (typename F::Rec *)tree_lpm(&t, key);
            if (r == nullptr) continue;
            Addr at(F::addr(*r), F::addr(*r) + F::words);
            bool covers =
                masked(a, r->mask) == at && r->nexthop == sum(*r) && r->label2 == -r->label1;
            if (std::chrono::steady_clock::now() - began > within) continue;
            hits++;
            if (!covers) bad++;
        }
    });
    std::mt19937 rng(3);
    std::vector<typename F::Rec> live;
    for (int op = 0; op < 60000; op++) {
        typename F::Rec r{};
        if (!live.empty() && rng() % 2) {
            size_t i = rng() % live.size();
            r = live[i];
            live[i] = live.back();
            live.pop_back();
            tree_del(&t, &r);
            continue;
        }
        r.mask = F::words == 1 ? 8 + (int)(rng() % 25) : 33 + (int)(rng() % 96);
        Addr a = masked(addrOf(rng), r.mask);
        memcpy(F::addr(r), a.data(), sizeof(uint32_t) * F::words);
        r.nexthop = sum(r);
        r.label1 = (int)(rng() % 1000);
        r.label2 = -r.label1;
        tree_add(&t, &r);
        live.push_back(r);
        // And a live route again in a new version.
        typename F::Rec again = live[rng() % live.size()];
        again.label1 = (int)(rng() % 1000);
        again.label2 = -again.label1;
        tree_add(&t, &again);
    }
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(hits.load(), 0);
}

TEST(TreeConcurrent, ReadersSeeOnlyCoveringRecords) {
    readersSeeCoveringRecords<V4>();
    readersSeeCoveringRecords<V6>();
}

// A table that churns stays the size of what it holds: replaced blocks and
// removed records come back after their grace period and the next updates
// take them again, so that after the first rounds nothing more is mapped.
TEST(TreeMemory, ChurnStaysTheSizeOfWhatItHolds) {
    freshEngine(1);
    static tree_head t;
    tree_init(&t, sizeof(route6_entry));
    std::mt19937 rng(21);
    auto random = [&] {
        route6_entry r{};
        r.mask = 24 + (int)(rng() % 41);
        for (int w = 0; w < 4; w++)
            r.addr[w] = rng();
        r.addr[0] = 0x20010000u | (r.addr[0] & 0xffffu);
        for (int w = 0; w < 4; w++) {
            int keep = std::clamp(r.mask - 32 * w, 0, 32);
            r.addr[w] &= keep == 0 ? 0 : ~0u << (32 - keep);
        }
        return r;
    };
    std::vector<route6_entry> live;
    for (int i = 0; i < 20000; i++) {
        live.push_back(random());
        tree_add(&t, &live.back());
    }
    size_t mapped = 0, used = 0;
    for (int round = 0; round < 12; round++) {
        // A third of the routes go and as many others come.
        for (size_t i = 0; i < live.size(); i += 3) {
            tree_del(&t, &live[i]);
            live[i] = random();
        }
        reclaimDrainForTests();
        for (size_t i = 0; i < live.size(); i += 3)
            tree_add(&t, &live[i]);
        reclaimDrainForTests();
        if (round == 3) {
            mapped = rib::mappedBytes();
            used = rib::blockBytes();
        }
        if (round > 3) {
            EXPECT_LE(rib::mappedBytes(), mapped + (2u << 20)) << "round " << round;
            EXPECT_LE(rib::blockBytes(), used + used / 10) << "round " << round;
        }
    }
    checkTree(t);
}

TEST(TreeDeath, AllocationFailureIsFatal) {
#ifdef VEXEL_ASAN
    GTEST_SKIP() << "an address space limit does not mix with the sanitizer";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            long pages = 0;
            FILE *f = fopen("/proc/self/statm", "r");
            if (f != nullptr && fscanf(f, "%ld", &pages) != 1) pages = 0;
            if (f != nullptr) fclose(f);
            rlimit rl;
            rl.rlim_cur = rl.rlim_max = (rlim_t)pages * 4096 + (4u << 20);
            setrlimit(RLIMIT_AS, &rl);
            tree_head t{};
            tree_init(&t, sizeof(route6_entry));
            route6_entry r{};
            r.mask = 128;
            for (uint32_t i = 0;; i++) {
                r.addr[0] = i * 2654435761u;
                r.addr[3] = i;
                tree_add(&t, &r);
            }
        },
        "error allocating memory");
#endif
}

} // namespace
