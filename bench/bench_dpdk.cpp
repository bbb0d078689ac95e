// The reference: DPDK's rte_lpm and rte_lpm6 on the same route sets and
// lookup address arrays as bench_table (bench/prefixes.h), with the same
// loop shape (one scalar lookup per iteration), add and delete rates, and
// the memory of a full IPv4 table.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <random>

#include <rte_eal.h>
#include <rte_errno.h>
#include <rte_lpm.h>
#include <rte_lpm6.h>

#include "bench/prefixes.h"

namespace {

using prefixgen::count4;
using prefixgen::count6;
using prefixgen::lookupKeys;
using prefixgen::set4;
using prefixgen::set6;
using prefixgen::statusKb;

void toBytes(const uint32_t *addr, uint8_t *out) {
    for (int w = 0; w < 4; w++)
        for (int b = 0; b < 4; b++) out[4 * w + b] = (uint8_t)(addr[w] >> (24 - 8 * b));
}

int serial;

rte_lpm *newLpm() {
    rte_lpm_config cfg{};
    cfg.max_rules = count4 + 1000;
    cfg.number_tbl8s = 1 << 16;
    char name[32];
    snprintf(name, sizeof name, "lpm%d", serial++);
    rte_lpm *lpm = rte_lpm_create(name, SOCKET_ID_ANY, &cfg);
    if (lpm == nullptr) {
        fprintf(stderr, "rte_lpm_create: %s\n", rte_strerror(rte_errno));
        exit(1);
    }
    return lpm;
}

rte_lpm6 *newLpm6() {
    rte_lpm6_config cfg{};
    cfg.max_rules = count6 + 1000;
    cfg.number_tbl8s = 1 << 20;
    char name[32];
    snprintf(name, sizeof name, "lpm6_%d", serial++);
    rte_lpm6 *lpm = rte_lpm6_create(name, SOCKET_ID_ANY, &cfg);
    if (lpm == nullptr) {
        fprintf(stderr, "rte_lpm6_create: %s\n", rte_strerror(rte_errno));
        exit(1);
    }
    return lpm;
}

void fill(rte_lpm *lpm) {
    const auto &s = set4();
    for (size_t i = 0; i < s.size(); i++)
        if (rte_lpm_add(lpm, s[i].addr, (uint8_t)s[i].len, (uint32_t)i) != 0) {
            fprintf(stderr, "rte_lpm_add failed at %zu\n", i);
            exit(1);
        }
}

std::vector<std::array<uint8_t, 16>> bytes6() {
    std::vector<std::array<uint8_t, 16>> out(set6().size());
    for (size_t i = 0; i < out.size(); i++) toBytes(set6()[i].addr, out[i].data());
    return out;
}

void fill6(rte_lpm6 *lpm, const std::vector<std::array<uint8_t, 16>> &b) {
    const auto &s = set6();
    for (size_t i = 0; i < s.size(); i++)
        if (rte_lpm6_add(lpm, b[i].data(), (uint8_t)s[i].len, (uint32_t)i) != 0) {
            fprintf(stderr, "rte_lpm6_add failed at %zu\n", i);
            exit(1);
        }
}

// rte_lpm keeps its rules in per-length arrays searched linearly, so filling
// it with a full table takes minutes: the IPv4 table is built once, by the
// add benchmark (which also measures its memory), then searched, then
// emptied by the delete benchmark. Those two run once whatever the
// repetition count.
rte_lpm *lpm4;
rte_lpm6 *lpm6;

void BM_rte_lpm_add(benchmark::State &state) {
    double rssMiB = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (lpm4 != nullptr) rte_lpm_free(lpm4);
        long before = statusKb("VmRSS:");
        lpm4 = newLpm();
        state.ResumeTiming();
        fill(lpm4);
        state.PauseTiming();
        rssMiB = (double)(statusKb("VmRSS:") - before) / 1024.0;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)count4);
    state.counters["rss_MiB_per_1M"] = rssMiB * 1e6 / (double)count4;
}

void BM_rte_lpm_lookup(benchmark::State &state) {
    if (lpm4 == nullptr) {
        state.SkipWithError("run BM_rte_lpm_add first");
        return;
    }
    const std::vector<uint32_t> &addrs = prefixgen::addrs4();
    size_t i = 0, misses = 0;
    for (auto _ : state) {
        uint32_t hop;
        int rc = rte_lpm_lookup(lpm4, addrs[i], &hop);
        misses += rc != 0;
        benchmark::DoNotOptimize(hop);
        i = (i + 1) & (lookupKeys - 1);
    }
    if (misses != 0) state.SkipWithError("a lookup found no route");
    state.SetItemsProcessed(state.iterations());
}

void BM_rte_lpm_delete(benchmark::State &state) {
    if (lpm4 == nullptr) {
        state.SkipWithError("run BM_rte_lpm_add first");
        return;
    }
    std::vector<prefixgen::Prefix4> order = set4();
    std::shuffle(order.begin(), order.end(), std::mt19937_64(7));
    for (auto _ : state)
        for (auto &p : order) rte_lpm_delete(lpm4, p.addr, (uint8_t)p.len);
    state.SetItemsProcessed(state.iterations() * (int64_t)count4);
}

void BM_rte_lpm6_add(benchmark::State &state) {
    auto b = bytes6();
    for (auto _ : state) {
        state.PauseTiming();
        if (lpm6 != nullptr) rte_lpm6_free(lpm6);
        lpm6 = newLpm6();
        state.ResumeTiming();
        fill6(lpm6, b);
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)count6);
}

void BM_rte_lpm6_lookup(benchmark::State &state) {
    if (lpm6 == nullptr) {
        state.SkipWithError("run BM_rte_lpm6_add first");
        return;
    }
    static auto addrs = [] {
        const auto &a = prefixgen::addrs6();
        std::vector<std::array<uint8_t, 16>> out(a.size());
        for (size_t i = 0; i < a.size(); i++) toBytes(a[i].data(), out[i].data());
        return out;
    }();
    size_t i = 0, misses = 0;
    for (auto _ : state) {
        uint32_t hop;
        int rc = rte_lpm6_lookup(lpm6, addrs[i].data(), &hop);
        misses += rc != 0;
        benchmark::DoNotOptimize(hop);
        i = (i + 1) & (lookupKeys - 1);
    }
    if (misses != 0) state.SkipWithError("a lookup found no route");
    state.SetItemsProcessed(state.iterations());
}

void BM_rte_lpm6_delete(benchmark::State &state) {
    if (lpm6 == nullptr) {
        state.SkipWithError("run BM_rte_lpm6_add first");
        return;
    }
    auto b = bytes6();
    std::vector<size_t> order(b.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937_64(7));
    for (auto _ : state)
        for (size_t i : order) rte_lpm6_delete(lpm6, b[i].data(), (uint8_t)set6()[i].len);
    state.SetItemsProcessed(state.iterations() * (int64_t)count6);
}

} // namespace

// The tree's lookups on the same sets (bench_table.cpp), run again right
// after DPDK's so that both meet the same machine load.
void BM_tree_lpm4(benchmark::State &state);
void BM_tree_lpm4_keybuf(benchmark::State &state);
void BM_tree_lpm6(benchmark::State &state);

// Registered in this order after bench_table's own benchmarks.
void registerDpdk() {
    auto once = [](benchmark::internal::Benchmark *b) {
        b->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(1);
    };
    once(benchmark::RegisterBenchmark("BM_rte_lpm_add", BM_rte_lpm_add));
    benchmark::RegisterBenchmark("BM_rte_lpm_lookup", BM_rte_lpm_lookup);
    benchmark::RegisterBenchmark("BM_tree_lpm4_beside_rte_lpm", BM_tree_lpm4);
    benchmark::RegisterBenchmark("BM_tree_lpm4_keybuf_beside_rte_lpm", BM_tree_lpm4_keybuf);
    once(benchmark::RegisterBenchmark("BM_rte_lpm_delete", BM_rte_lpm_delete));
    once(benchmark::RegisterBenchmark("BM_rte_lpm6_add", BM_rte_lpm6_add));
    benchmark::RegisterBenchmark("BM_rte_lpm6_lookup", BM_rte_lpm6_lookup);
    benchmark::RegisterBenchmark("BM_tree_lpm6_beside_rte_lpm6", BM_tree_lpm6);
    once(benchmark::RegisterBenchmark("BM_rte_lpm6_delete", BM_rte_lpm6_delete));
}

int main(int argc, char **argv) {
    // An unprivileged-style EAL: no huge pages, no devices, nothing shared.
    const char *eal[] = {"bench_dpdk", "--no-huge", "--no-pci", "--no-shconf", "-m", "6144",
                         "-l", "0", "--log-level", "error", "--no-telemetry"};
    int n = (int)(sizeof eal / sizeof eal[0]);
    if (rte_eal_init(n, (char **)eal) < 0) {
        fprintf(stderr, "rte_eal_init: %s\n", rte_strerror(rte_errno));
        return 1;
    }
    registerDpdk();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rte_eal_cleanup();
    return 0;
}
