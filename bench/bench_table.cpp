// Route tree and record table benchmarks: longest-prefix lookups on a full
// IPv4 and IPv6 table, insertion and removal rates of the same sets, memory
// per million IPv4 prefixes, and record table searches.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "bench/prefixes.h"
#include "table/store.h"
#include "table/test_hooks.h"
#include "table/tree_blocks.h"
#include "table/tree_hints.h"

namespace {

using prefixgen::set4;
using prefixgen::set6;
using prefixgen::statusKb;

std::vector<route4_entry> records4() {
    std::vector<route4_entry> out;
    for (size_t i = 0; i < set4().size(); i++) {
        route4_entry r{};
        r.mask = set4()[i].len;
        r.addr = set4()[i].addr;
        r.cmd = routeNexthop;
        r.nexthop = (int)i;
        out.push_back(r);
    }
    return out;
}

std::vector<route6_entry> records6() {
    std::vector<route6_entry> out;
    for (size_t i = 0; i < set6().size(); i++) {
        route6_entry r{};
        r.mask = set6()[i].len;
        memcpy(r.addr, set6()[i].addr, sizeof r.addr);
        r.cmd = routeNexthop;
        r.nexthop = (int)i;
        out.push_back(r);
    }
    return out;
}

// Drops every tree built so far (records and nodes).
void dropTrees(std::vector<tree_head *> trees) {
    for (tree_head *t : trees)
        tree_init(t, t->recordSize);
    vexel::treeReleaseAllNodes();
}

tree_head tree4, tree6;
bool built4, built6;

tree_head &full4() {
    if (!built4) {
        tree_init(&tree4, sizeof(route4_entry));
        for (auto &r : records4())
            tree_add(&tree4, &r);
        built4 = true;
    }
    return tree4;
}

tree_head &full6() {
    if (!built6) {
        tree_init(&tree6, sizeof(route6_entry));
        for (auto &r : records6())
            tree_add(&tree6, &r);
        built6 = true;
    }
    return tree6;
}

void forgetFullTrees() {
    std::vector<tree_head *> trees;
    if (built4) trees.push_back(&tree4);
    if (built6) trees.push_back(&tree6);
    dropTrees(trees);
    built4 = built6 = false;
}

} // namespace

// Also run by bench_dpdk right beside DPDK's, on the same address arrays.
// tree_lpm takes its key as a length word and the address words, so the
// keys are laid out that way ahead, one after the other (8 bytes a lookup
// beside rte_lpm's 4), and each lookup reads its key straight from the
// array, as rte_lpm reads its address.
void BM_tree_lpm4(benchmark::State &state) {
    tree_head &t = full4();
    const std::vector<uint32_t> &addrs = prefixgen::addrs4();
    std::vector<int32_t> keys(2 * prefixgen::lookupKeys);
    for (size_t i = 0; i < prefixgen::lookupKeys; i++) {
        keys[2 * i] = 32;
        keys[2 * i + 1] = (int32_t)addrs[i];
    }
    size_t i = 0, misses = 0;
    for (auto _ : state) {
        void *r = tree_lpm(&t, &keys[2 * i]);
        misses += r == nullptr;
        benchmark::DoNotOptimize(r);
        i = (i + 1) & (prefixgen::lookupKeys - 1);
    }
    if (misses != 0) state.SkipWithError("a lookup found no route");
    state.SetItemsProcessed(state.iterations());
}

// The same lookups with each key built in one small buffer from the
// address array: the buffer's store and the lookup's read of it lie on
// every lookup's path.
void BM_tree_lpm4_keybuf(benchmark::State &state) {
    tree_head &t = full4();
    const std::vector<uint32_t> &addrs = prefixgen::addrs4();
    int32_t key[2] = {32, 0};
    size_t i = 0, misses = 0;
    for (auto _ : state) {
        key[1] = (int32_t)addrs[i];
        void *r = tree_lpm(&t, key);
        misses += r == nullptr;
        benchmark::DoNotOptimize(r);
        i = (i + 1) & (prefixgen::lookupKeys - 1);
    }
    if (misses != 0) state.SkipWithError("a lookup found no route");
    state.SetItemsProcessed(state.iterations());
}

// IPv6 keys are laid out whole the same way, 20 bytes a lookup beside
// rte_lpm6's 16.
void BM_tree_lpm6(benchmark::State &state) {
    tree_head &t = full6();
    const std::vector<std::array<uint32_t, 4>> &addrs = prefixgen::addrs6();
    std::vector<int32_t> keys(5 * prefixgen::lookupKeys);
    for (size_t i = 0; i < prefixgen::lookupKeys; i++) {
        keys[5 * i] = 128;
        for (int w = 0; w < 4; w++)
            keys[5 * i + 1 + w] = (int32_t)addrs[i][w];
    }
    size_t i = 0, misses = 0;
    for (auto _ : state) {
        void *r = tree_lpm(&t, &keys[5 * i]);
        misses += r == nullptr;
        benchmark::DoNotOptimize(r);
        i = (i + 1) & (prefixgen::lookupKeys - 1);
    }
    if (misses != 0) state.SkipWithError("a lookup found no route");
    state.SetItemsProcessed(state.iterations());
}

namespace {

// A load with the lookahead hints a loader gives: before each update, the
// treeHintDepth after it (see treeHint).
template <class Rec, class Update>
void updateAll(tree_head *t, const std::vector<Rec> &recs, bool hints, Update update) {
    size_t count = recs.size();
    for (size_t i = 0; i < count; i++) {
        if (hints) {
            for (int a = vexel::treeHintDepth; a >= 1; a--)
                if (i + (size_t)a < count) vexel::treeHint(t, &recs[i + (size_t)a], a);
        }
        update(t, &recs[i]);
    }
}

// One iteration inserts the whole set into an empty tree.
template <class Rec>
void addAll(benchmark::State &state, std::vector<Rec> recs, bool hints = false) {
    forgetFullTrees();
    for (auto _ : state) {
        tree_head t;
        tree_init(&t, sizeof(Rec));
        updateAll(&t, recs, hints, [](tree_head *t, const Rec *r) { tree_add(t, (void *)r); });
        state.PauseTiming();
        dropTrees({&t});
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)recs.size());
}

// One iteration removes the whole set, in another order, from a full tree.
template <class Rec>
void delAll(benchmark::State &state, std::vector<Rec> recs, bool hints = false) {
    forgetFullTrees();
    std::vector<Rec> order = recs;
    std::shuffle(order.begin(), order.end(), std::mt19937_64(7));
    for (auto _ : state) {
        state.PauseTiming();
        tree_head t;
        tree_init(&t, sizeof(Rec));
        for (auto &r : recs)
            tree_add(&t, &r);
        state.ResumeTiming();
        updateAll(&t, order, hints, [](tree_head *t, const Rec *r) { tree_del(t, (void *)r); });
        state.PauseTiming();
        dropTrees({&t});
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)recs.size());
}

void BM_tree_add4(benchmark::State &state) {
    addAll(state, records4());
}
void BM_tree_add4_hinted(benchmark::State &state) {
    addAll(state, records4(), true);
}
void BM_tree_del4_hinted(benchmark::State &state) {
    delAll(state, records4(), true);
}
void BM_tree_add6_hinted(benchmark::State &state) {
    addAll(state, records6(), true);
}
void BM_tree_del6_hinted(benchmark::State &state) {
    delAll(state, records6(), true);
}
void BM_tree_add6(benchmark::State &state) {
    addAll(state, records6());
}
void BM_tree_del4(benchmark::State &state) {
    delAll(state, records4());
}
void BM_tree_del6(benchmark::State &state) {
    delAll(state, records6());
}

// Memory of a tree holding the whole IPv4 set: resident growth while it is
// built (nodes, stride arrays, records), scaled to 1 000 000 prefixes.
void BM_tree_memory4(benchmark::State &state) {
    forgetFullTrees();
    auto recs = records4();
    double rssMiB = 0, mappedMiB = 0, usedMiB = 0;
    for (auto _ : state) {
        long before = statusKb("VmRSS:");
        tree_head t;
        tree_init(&t, sizeof(route4_entry));
        for (auto &r : recs)
            tree_add(&t, &r);
        long after = statusKb("VmRSS:");
        rssMiB = (double)(after - before) / 1024.0;
        mappedMiB = (double)vexel::treeMappedBytes() / 1048576.0;
        usedMiB = (double)vexel::rib::blockBytes() / 1048576.0;
        dropTrees({&t});
    }
    double scale = 1e6 / (double)recs.size();
    state.counters["rss_MiB_per_1M"] = rssMiB * scale;
    state.counters["slab_MiB_per_1M"] = mappedMiB * scale;
    state.counters["blocks_MiB_per_1M"] = usedMiB * scale;
    state.counters["peak_rss_MiB"] = (double)statusKb("VmHWM:") / 1024.0;
}

// Record table search: 100 000 records, keys of one and of five words.
template <int Words> void tableFind(benchmark::State &state) {
    struct Rec {
        int32_t key[Words];
        int32_t payload[16 - Words];
    };
    constexpr int records = 100000;
    table_head t{};
    table_init(&t, sizeof(Rec), Words);
    std::mt19937_64 rng(5);
    std::vector<Rec> all(records);
    for (auto &r : all) {
        for (int w = 0; w < Words; w++)
            r.key[w] = (int32_t)rng();
        table_add(&t, &r);
    }
    std::vector<size_t> order(1 << 20);
    for (auto &o : order)
        o = rng() % records;
    size_t i = 0, misses = 0;
    for (auto _ : state) {
        int idx = table_find(&t, &all[order[i]]);
        misses += idx < 0;
        benchmark::DoNotOptimize(idx);
        i = (i + 1) & (order.size() - 1);
    }
    if (misses != 0) state.SkipWithError("a key was not found");
    state.SetItemsProcessed(state.iterations());
    table_deinit(&t);
    vexel::reclaimDrainForTests();
}
// Record table changes on 100 000 records the size of a neighbour, keys in
// ascending order as neighbour ids come: deletion of all in random order,
// and replacement of random records.
std::vector<neigh_entry> neighRecords() {
    std::vector<neigh_entry> all(100000);
    for (size_t i = 0; i < all.size(); i++) {
        all[i] = neigh_entry{};
        all[i].id = (int32_t)i + 1;
        all[i].port = (int32_t)i & 3;
    }
    return all;
}
void BM_table_del100k(benchmark::State &state) {
    auto all = neighRecords();
    std::vector<neigh_entry> order = all;
    std::shuffle(order.begin(), order.end(), std::mt19937_64(3));
    for (auto _ : state) {
        state.PauseTiming();
        table_head t{};
        table_init(&t, sizeof(neigh_entry), 1);
        for (auto &r : all)
            table_add(&t, &r);
        state.ResumeTiming();
        for (auto &r : order)
            table_del(&t, &r);
        state.PauseTiming();
        if (t.count != 0) state.SkipWithError("a record was left");
        table_deinit(&t);
        vexel::reclaimDrainForTests();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)all.size());
}
void BM_table_replace100k(benchmark::State &state) {
    auto all = neighRecords();
    table_head t{};
    table_init(&t, sizeof(neigh_entry), 1);
    for (auto &r : all)
        table_add(&t, &r);
    std::mt19937_64 rng(4);
    size_t i = 0;
    for (auto _ : state) {
        neigh_entry &r = all[rng() % all.size()];
        r.port ^= 1;
        benchmark::DoNotOptimize(table_add(&t, &r));
        i++;
    }
    state.SetItemsProcessed(state.iterations());
    table_deinit(&t);
    vexel::reclaimDrainForTests();
}

void BM_table_find1(benchmark::State &state) {
    tableFind<1>(state);
}
void BM_table_find5(benchmark::State &state) {
    tableFind<5>(state);
}

} // namespace

BENCHMARK(BM_tree_memory4)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_tree_lpm4);
BENCHMARK(BM_tree_lpm4_keybuf);
BENCHMARK(BM_tree_lpm6);
BENCHMARK(BM_tree_add4)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_tree_add4_hinted)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_tree_del4)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_tree_del4_hinted)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_tree_add6)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_tree_add6_hinted)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_tree_del6)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_tree_del6_hinted)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_table_find1);
BENCHMARK(BM_table_del100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_table_replace100k);
BENCHMARK(BM_table_find5);

// bench_dpdk links these benchmarks beside DPDK's and has a main of its own.
#ifndef VEXEL_BENCH_WITH_DPDK
BENCHMARK_MAIN();
#endif
