// Command throughput through the real dispatcher: lines per second of full
// route, neighbour and access-list loads and of their removal. The lines are
// prepared before timing; each one is copied into the line buffer inside the
// loop, since doOneCommand splits it in place.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/prefixes.h"
#include "table/store.h"
#include "table/test_hooks.h"
#include "table/tree_hints.h"

// Buffers from the heap; sent frames are dropped.
extern "C" int allocPack(void **handle, unsigned char **buf, int size, void *) {
    unsigned char *b = (unsigned char *)malloc((size_t)size);
    if (b == nullptr) return 1;
    *handle = b;
    *buf = b;
    return 0;
}
extern "C" int sendPack(void *handle, unsigned char *, int, int) {
    free(handle);
    return 1;
}

namespace {

constexpr size_t routes4 = 1000000;
constexpr size_t routes6 = 200000;
constexpr size_t neighbours = 100000;
constexpr size_t aclRules = 10000;

// Lines packed one after another, each ended by its zero byte.
struct Batch {
    std::vector<char> text;
    std::vector<uint32_t> start;
    void add(const char *line) {
        start.push_back((uint32_t)text.size());
        text.insert(text.end(), line, line + strlen(line) + 1);
    }
    size_t size() const { return start.size(); }
};

packet_context benchContext;
unsigned char lineBuf[VEXEL_LINE_SIZE];

// Each line copied into the line buffer and run, the line treeHintDepth ahead named
// to the lookahead hint first, as the command thread's reader does.
void runBatch(const Batch &b, bool hints = true) {
    const char *text = b.text.data();
    size_t n = b.start.size();
    auto length = [&](size_t i) {
        return (i + 1 < n ? b.start[i + 1] : b.text.size()) - b.start[i];
    };
    for (size_t i = 0; i < n; i++) {
        size_t later = i + (size_t)vexel::treeHintDepth;
        if (hints && later < n)
            prefetchCommandLine((const unsigned char *)text + b.start[later], (int)length(later));
        memcpy(lineBuf, text + b.start[i], length(i));
        doOneCommand(&benchContext, lineBuf);
    }
}

void dropVrfs(table_head &tab) {
    vexel::tableEach(vexel::tableView(&tab), [](unsigned char *rec) {
        vrf2rib_entry *e = (vrf2rib_entry *)rec;
        tree_init(&e->routes, e->routes.recordSize);
        table_head *lists[] = {&e->natTrns, &e->tunnels, &e->mroutes, &e->polkaIdx};
        for (table_head *l : lists)
            table_deinit(l);
    });
}

// Back to freshly started tables, every block released.
void resetEngine() {
    dropVrfs(vrf2rib4_table);
    dropVrfs(vrf2rib6_table);
    while (port2vrf_table.count > 0) {
        port2vrf_entry first =
            *(port2vrf_entry *)vexel::tableRecordAt(vexel::tableView(&port2vrf_table), 0);
        port2vrf_deinit(&first);
    }
    table_head *tables[] = {&polkaPoly_table, &mpolkaPoly_table, &nsh_table,      &mpls_table,
                            &port2vrf_table,  &vrf2rib4_table,   &vrf2rib6_table, &neigh_table,
                            &vlanin_table,    &vlanout_table,    &bridge_table,   &bundle_table,
                            &pppoe_table,     &policer_table};
    for (table_head *t : tables)
        table_deinit(t);
    vexel::reclaimDrainForTests();
    vexel::treeReleaseAllNodes();
    initTables();
}

void startEngine() {
    static bool started;
    if (started) return;
    started = true;
    dataPorts = 4;
    printCmds = 0;
    char name[16];
    for (int p = 0; p < dataPorts; p++) {
        snprintf(name, sizeof(name), "port%d", p);
        initIface(p, name);
    }
    initTables();
}

size_t walked;
void countRecord(void *, int) {
    walked++;
}
size_t routeCount(table_head &vrfs) {
    int32_t vrf = 0;
    vrf2rib_entry *v = vexel::tableLookup<vrf2rib_entry>(&vrfs, &vrf);
    if (v == nullptr) return 0;
    walked = 0;
    tree_walk(&v->routes, countRecord, 0);
    return walked;
}

std::string text4(uint32_t a) {
    char b[INET_ADDRSTRLEN];
    uint32_t n = htonl(a);
    inet_ntop(AF_INET, &n, b, sizeof(b));
    return b;
}

std::string text6(const uint32_t a[4]) {
    unsigned char bytes[16];
    for (int w = 0; w < 4; w++)
        for (int i = 0; i < 4; i++)
            bytes[4 * w + i] = (unsigned char)(a[w] >> (24 - 8 * i));
    char b[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, bytes, b, sizeof(b));
    return b;
}

// Removal goes in another order than the load.
template <class T> std::vector<T> shuffled(std::vector<T> v) {
    std::shuffle(v.begin(), v.end(), std::mt19937_64(7));
    return v;
}

struct Workload {
    Batch add, del;
    Batch replace; // every record again with another value, in another order
};

extern uint32_t firstAddr4;
extern int firstLen4;

const Workload &route4Lines() {
    static Workload w = [] {
        Workload w;
        auto set = prefixgen::ipv4(routes4);
        char line[128];
        for (size_t i = 0; i < set.size(); i++) {
            snprintf(line, sizeof(line), "route4 add %s/%d %d 0.0.0.0 0",
                     text4(set[i].addr).c_str(), set[i].len, (int)(i % 1000) + 1);
            w.add.add(line);
        }
        for (auto &p : shuffled(set)) {
            snprintf(line, sizeof(line), "route4 del %s/%d 0 0.0.0.0 0", text4(p.addr).c_str(),
                     p.len);
            w.del.add(line);
        }
        firstAddr4 = set[0].addr;
        firstLen4 = set[0].len;
        // The next hop of every route moved to the neighbour after its own.
        std::vector<size_t> order(set.size());
        for (size_t i = 0; i < order.size(); i++)
            order[i] = i;
        for (size_t i : shuffled(order)) {
            snprintf(line, sizeof(line), "route4 add %s/%d %d 0.0.0.0 0",
                     text4(set[i].addr).c_str(), set[i].len, (int)((i + 1) % 1000) + 1);
            w.replace.add(line);
        }
        return w;
    }();
    return w;
}

const Workload &route6Lines() {
    static Workload w = [] {
        Workload w;
        auto set = prefixgen::ipv6(routes6);
        char line[160];
        for (size_t i = 0; i < set.size(); i++) {
            snprintf(line, sizeof(line), "route6 add %s/%d %d :: 0", text6(set[i].addr).c_str(),
                     set[i].len, (int)(i % 1000) + 1);
            w.add.add(line);
        }
        for (auto &p : shuffled(set)) {
            snprintf(line, sizeof(line), "route6 del %s/%d 0 :: 0", text6(p.addr).c_str(), p.len);
            w.del.add(line);
        }
        return w;
    }();
    return w;
}

// Neighbour ids are handed out in ascending order, as from the control
// plane's id range; each brings its host route in 10.0.0.0/8.
const Workload &neigh4Lines() {
    static Workload w = [] {
        Workload w;
        char line[160];
        std::vector<uint32_t> ids;
        for (uint32_t i = 1; i <= neighbours; i++) {
            snprintf(line, sizeof(line), "neigh4 add %u %s 00:11:22:33:44:55 0 66:77:88:99:aa:bb 1",
                     i, text4(0x0a000000 + i).c_str());
            w.add.add(line);
            ids.push_back(i);
        }
        for (uint32_t i : shuffled(ids)) {
            snprintf(line, sizeof(line), "neigh4 del %u %s x 0 x 1", i,
                     text4(0x0a000000 + i).c_str());
            w.del.add(line);
        }
        // Every neighbour's MAC address and port changed.
        for (uint32_t i : shuffled(ids)) {
            snprintf(line, sizeof(line), "neigh4 add %u %s 00:11:22:33:44:56 0 66:77:88:99:aa:bb 2",
                     i, text4(0x0a000000 + i).c_str());
            w.replace.add(line);
        }
        return w;
    }();
    return w;
}

// One port's ingress list, rules numbered 10, 20, ...
const Workload &aclLines() {
    static Workload w = [] {
        Workload w;
        char line[256];
        std::vector<uint32_t> seqs;
        for (uint32_t i = 1; i <= aclRules; i++) {
            snprintf(line, sizeof(line),
                     "inacl4 add 1 %u permit 6 255 %s 255.255.255.0 0.0.0.0 0.0.0.0 0 0 %u 65535 "
                     "0 0 0 0 0 0",
                     10 * i, text4(0x0a000000 + (i << 8)).c_str(), 1024 + i);
            w.add.add(line);
            seqs.push_back(10 * i);
        }
        for (uint32_t s : shuffled(seqs)) {
            snprintf(line, sizeof(line), "inacl4 del 1 %u", s);
            w.del.add(line);
        }
        return w;
    }();
    return w;
}

size_t aclCount() {
    int32_t port = 1;
    port2vrf_entry *p = vexel::tableLookup<port2vrf_entry>(&port2vrf_table, &port);
    return p == nullptr ? 0 : (size_t)p->inacl4.count;
}
size_t neighCount() {
    return (size_t)neigh_table.count;
}
size_t route4Count() {
    return routeCount(vrf2rib4_table);
}
size_t route6Count() {
    return routeCount(vrf2rib6_table);
}

// One iteration loads the whole batch into fresh tables; `count` checks
// (untimed) that every line took effect.
void loadBench(benchmark::State &state, const Workload &w, size_t (*count)(), bool hints = true) {
    startEngine();
    resetEngine();
    double treeMiB = 0;
    for (auto _ : state) {
        runBatch(w.add, hints);
        state.PauseTiming();
        if (count() != w.add.size()) state.SkipWithError("a line did not take effect");
        treeMiB = (double)vexel::treeMappedBytes() / 1048576.0;
        resetEngine();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)w.add.size());
    state.counters["tree_MiB"] = treeMiB;
}

// One iteration runs `change` (timed) on full tables, loaded from `w.add`;
// `done` (untimed) tells that every line took effect.
void changeBench(benchmark::State &state, const Workload &w, const Batch &change, bool (*done)(),
                 bool hints = true) {
    startEngine();
    resetEngine();
    for (auto _ : state) {
        state.PauseTiming();
        runBatch(w.add);
        state.ResumeTiming();
        runBatch(change, hints);
        state.PauseTiming();
        if (!done()) state.SkipWithError("a line did not take effect");
        resetEngine();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)change.size());
}

template <size_t (*count)()> bool allGone() {
    return count() == 0;
}
// One iteration removes the whole batch, in another order, from full tables.
void removeBench(benchmark::State &state, const Workload &w, bool (*gone)(), bool hints = true) {
    changeBench(state, w, w.del, gone, hints);
}

// The first route of the set (its next hop: 1 loaded, 2 replaced).
uint32_t firstAddr4;
int firstLen4;
int32_t foundHop;
bool route4Replaced() {
    int32_t vrf = 0;
    vrf2rib_entry *v = vexel::tableLookup<vrf2rib_entry>(&vrf2rib4_table, &vrf);
    if (v == nullptr) return false;
    foundHop = -1;
    tree_walk(
        &v->routes,
        [](void *rec, int) {
            route4_entry *r = (route4_entry *)rec;
            if (r->addr == firstAddr4 && r->mask == firstLen4) foundHop = r->nexthop;
        },
        0);
    return foundHop == 2;
}
bool neigh4Replaced() {
    int32_t id = 1;
    neigh_entry *n = vexel::tableLookup<neigh_entry>(&neigh_table, &id);
    return n != nullptr && n->port == 2 && n->dmac[5] == 0x56;
}

// One iteration replaces every record of full tables once, in another
// order than the load.
void BM_route4_nexthop(benchmark::State &s) {
    changeBench(s, route4Lines(), route4Lines().replace,
                [] { return route4Count() == route4Lines().add.size() && route4Replaced(); });
}
void BM_neigh4_replace(benchmark::State &s) {
    changeBench(s, neigh4Lines(), neigh4Lines().replace,
                [] { return neighCount() == neigh4Lines().add.size() && neigh4Replaced(); });
}

void BM_route4_add(benchmark::State &s) {
    loadBench(s, route4Lines(), route4Count);
}
void BM_route4_del(benchmark::State &s) {
    removeBench(s, route4Lines(), allGone<route4Count>);
}
// The same lines with no lookahead hints: one line at a time.
void BM_route4_add_unhinted(benchmark::State &s) {
    loadBench(s, route4Lines(), route4Count, false);
}
void BM_route4_del_unhinted(benchmark::State &s) {
    removeBench(s, route4Lines(), allGone<route4Count>, false);
}
void BM_route6_add(benchmark::State &s) {
    loadBench(s, route6Lines(), route6Count);
}
void BM_route6_del(benchmark::State &s) {
    removeBench(s, route6Lines(), allGone<route6Count>);
}
void BM_neigh4_add(benchmark::State &s) {
    loadBench(s, neigh4Lines(), neighCount);
}
void BM_neigh4_del(benchmark::State &s) {
    removeBench(s, neigh4Lines(), allGone<neighCount>);
}
void BM_inacl4_add(benchmark::State &s) {
    loadBench(s, aclLines(), aclCount);
}
void BM_inacl4_del(benchmark::State &s) {
    removeBench(s, aclLines(), allGone<aclCount>);
}

} // namespace

BENCHMARK(BM_route4_add)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_route4_del)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_route4_add_unhinted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_route4_del_unhinted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_route6_add)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_route6_del)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_neigh4_add)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_neigh4_del)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_route4_nexthop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_neigh4_replace)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_inacl4_add)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_inacl4_del)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
