// Forwarding rate of the packet path: 64-byte frames through
// processDataPacket on one core, routed by kind-1 routes of an Internet-like
// table to plain neighbours, with a host that keeps every buffer.
//
//   Forward4         1 000 000 IPv4 routes, 1 000 neighbours
//   Forward6         200 000 IPv6 routes, 1 000 neighbours
//   Forward4VlanAcl  the IPv4 case received on a VLAN sub-interface whose
//                    inbound ACL has 10 rules (the last one matches)
//   Forward4Cached   the IPv4 case with destinations drawn from 1 024 of the
//                    routes only, so that the lookups stay in cache: the cost
//                    of the instructions without the memory latency of a
//                    random walk over the whole table
//
// Destinations are drawn at random over the route table. Each packet is
// copied into the receive buffer first, as a host does. With
// VEXEL_BENCH_COUNT set, the number of frames processed is printed at exit,
// so that `valgrind --tool=callgrind --toggle-collect=processDataPacket`
// gives instructions per packet.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/prefixes.h"
#include "table/store.h"

extern "C" {

// The host: heap buffers, every send keeps its buffer and goes nowhere.
int allocPack(void **handle, unsigned char **buf, int size, void *) {
    unsigned char *b = (unsigned char *)calloc(1, (size_t)size);
    if (b == nullptr) return 1;
    *handle = b;
    *buf = b;
    return 0;
}
int sendPack(void *, unsigned char *, int, int) {
    return 0;
}
int getState(int) {
    return 1;
}
int setState(int, int) {
    return 0;
}
int setMtu(int, int) {
    return 0;
}
void getStats(int, char *, char *, int *) {}
void getXcvrs(int, char *, char *, int *) {}
}

namespace {

constexpr size_t routes4 = 1000000;
constexpr size_t routes6 = 200000;
constexpr int neighbours = 1000;
constexpr size_t frameCount = 1 << 16;
constexpr int frameBytes = 64;

long long processed = 0;

struct Report {
    ~Report() {
        if (getenv("VEXEL_BENCH_COUNT") != nullptr)
            fprintf(stderr, "frames processed: %lld\n", processed);
    }
} report;

packet_context ctx;

void command(const std::string &line) {
    static unsigned char buf[VEXEL_LINE_SIZE];
    memset(buf, 0, sizeof(buf));
    memcpy(buf, line.data(), line.size());
    doOneCommand(&ctx, buf);
}

std::string rule(int seq, int proto, int dport) {
    return std::to_string(seq) + "_permit_" + std::to_string(proto) + "_255" +
           "_0.0.0.0_0.0.0.0_0.0.0.0_0.0.0.0_0_0_" + std::to_string(dport) + "_" +
           (dport != 0 ? "65535" : "0") + "_0_0_0_0_0_0";
}

// Port 0 receives (routed in VRF 0, and VLAN 10 on it as sub-interface 100
// with the ACL); the neighbours are on port 1.
void setUp() {
    static bool done = false;
    if (done) return;
    done = true;
    char name[16];
    for (int p = 0; p < 4; p++) {
        snprintf(name, sizeof(name), "port%d", p);
        initIface(p, name);
    }
    dataPorts = 4;
    cpuPort = 3;
    initTables();
    printCmds = 0;
    if (initContext(&ctx) != 0) abort();
    command("portvrf_add_0_0");
    command("portvrf_add_1_0");
    command("portvlan_add_100_0_10");
    command("portvrf_add_100_0");
    for (int i = 0; i < 9; i++)
        command("inacl4_add_100_" + rule(10 + i, 6, 1000 + i));
    command("inacl4_add_100_" + rule(19, 17, 0));
    char line[256];
    for (int n = 0; n < neighbours; n++) {
        snprintf(line, sizeof(line),
                 "neigh4_add_%d_192.168.%d.%d_02:00:00:00:%02x:%02x_0_02:aa:00:00:00:01_1",
                 1000 + n, n / 250, n % 250 + 1, n >> 8, n & 0xFF);
        command(line);
        snprintf(line, sizeof(line),
                 "neigh6_add_%d_fd00::%x_02:00:00:00:%02x:%02x_0_02:aa:00:00:00:01_1", 3000 + n,
                 n + 1, n >> 8, n & 0xFF);
        command(line);
    }
    int32_t zero = 0;
    vrf2rib_entry *v4 = vexel::tableLookup<vrf2rib_entry>(&vrf2rib4_table, &zero);
    vrf2rib_entry *v6 = vexel::tableLookup<vrf2rib_entry>(&vrf2rib6_table, &zero);
    auto set4 = prefixgen::ipv4(routes4);
    for (size_t i = 0; i < set4.size(); i++) {
        route4_entry r{};
        r.mask = set4[i].len;
        r.addr = set4[i].addr;
        r.cmd = routeNexthop;
        r.nexthop = 1000 + (int)(i % neighbours);
        tree_add(&v4->routes, &r);
    }
    auto set6 = prefixgen::ipv6(routes6);
    for (size_t i = 0; i < set6.size(); i++) {
        route6_entry r{};
        r.mask = set6[i].len;
        memcpy(r.addr, set6[i].addr, sizeof(r.addr));
        r.cmd = routeNexthop;
        r.nexthop = 3000 + (int)(i % neighbours);
        tree_add(&v6->routes, &r);
    }
}

void put16(unsigned char *p, uint32_t v) {
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}
void put32(unsigned char *p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}

// 64-byte frames: MAC addresses, an optional VLAN tag, IPv4 or IPv6 with
// UDP, padding to 64 bytes.
std::vector<unsigned char> frames4(bool vlan, size_t spread = routes4) {
    auto set = prefixgen::ipv4(routes4);
    set.resize(spread);
    auto dst = prefixgen::lookups4(set, frameCount);
    std::vector<unsigned char> out(frameCount * frameBytes);
    for (size_t i = 0; i < frameCount; i++) {
        unsigned char *f = &out[i * frameBytes];
        memset(f, 0x02, 12);
        int at = 12;
        if (vlan) {
            put16(f + at, 0x8100);
            put16(f + at + 2, 10);
            at += 4;
        }
        put16(f + at, 0x0800);
        unsigned char *h = f + at + 2;
        int len = frameBytes - (at + 2);
        h[0] = 0x45;
        put16(h + 2, (uint32_t)len);
        h[8] = 64;
        h[9] = 17;
        put32(h + 12, 0x0A000001u + (uint32_t)i);
        put32(h + 16, dst[i]);
        uint32_t s = 0;
        for (int w = 0; w < 20; w += 2)
            s += (uint32_t)h[w] << 8 | h[w + 1];
        while (s >> 16)
            s = (s & 0xFFFF) + (s >> 16);
        put16(h + 10, ~s & 0xFFFF);
        put16(h + 20, 1000);
        put16(h + 22, 2000);
        put16(h + 24, (uint32_t)(len - 20));
    }
    return out;
}

std::vector<unsigned char> frames6() {
    auto dst = prefixgen::lookups6(prefixgen::ipv6(routes6), frameCount);
    std::vector<unsigned char> out(frameCount * frameBytes);
    for (size_t i = 0; i < frameCount; i++) {
        unsigned char *f = &out[i * frameBytes];
        memset(f, 0x02, 12);
        put16(f + 12, 0x86DD);
        unsigned char *h = f + 14;
        put32(h, 0x60000000u);
        put16(h + 4, 8);
        h[6] = 17;
        h[7] = 64;
        put32(h + 8, 0xfd000000u);
        put32(h + 20, 1 + (uint32_t)i);
        for (int w = 0; w < 4; w++)
            put32(h + 24 + 4 * w, dst[i].addr[w]);
        put16(h + 40, 1000);
        put16(h + 42, 2000);
        put16(h + 44, 8);
    }
    return out;
}

void run(benchmark::State &state, const std::vector<unsigned char> &frames) {
    ctx.stat = ifaceStat[0];
    int64_t before = ifaceStat[1]->txPackets;
    size_t i = 0;
    for (auto _ : state) {
        memcpy(ctx.data + 512, &frames[i * frameBytes], frameBytes);
        processDataPacket(&ctx, frameBytes, 0);
        i = (i + 1) & (frameCount - 1);
    }
    processed += (long long)state.iterations();
    state.SetItemsProcessed(state.iterations());
    if (ifaceStat[1]->txPackets - before != (int64_t)state.iterations())
        state.SkipWithError("not every frame was forwarded");
}

void Forward4(benchmark::State &state) {
    setUp();
    static auto frames = frames4(false);
    run(state, frames);
}

void Forward6(benchmark::State &state) {
    setUp();
    static auto frames = frames6();
    run(state, frames);
}

void Forward4VlanAcl(benchmark::State &state) {
    setUp();
    static auto frames = frames4(true);
    run(state, frames);
}

void Forward4Cached(benchmark::State &state) {
    setUp();
    static auto frames = frames4(false, 1024);
    run(state, frames);
}

BENCHMARK(Forward4);
BENCHMARK(Forward6);
BENCHMARK(Forward4VlanAcl);
BENCHMARK(Forward4Cached);

} // namespace

BENCHMARK_MAIN();
