// Forwarding rate of the packet path: 64-byte frames through
// processDataPacket on one core, routed by kind-1 routes of an Internet-like
// table to plain neighbours, with a host that keeps every buffer.
//
//   Forward4         1 000 000 IPv4 routes, 1 000 neighbours
//   Forward6         200 000 IPv6 routes, 1 000 neighbours
//   Forward4VlanAcl  the IPv4 case received on a VLAN sub-interface whose
//                    inbound ACL has 10 rules (the last one matches)
//   Forward4Batch    the IPv4 case handled as a host handles a receive ring:
//                    each frame's route table entry hinted 10 frames and its
//                    route record 5 frames before it is processed (one
//                    prefetchDataFrames call a frame), timed in batches of 16
//   Forward4Burst    the same in bursts of 16 frames: before each burst,
//                    prefetchDataBurst fetches the route table entries of
//                    the third burst on, the route records of the next and
//                    the neighbour records of this one
//   Forward6Burst    230 000 Internet-like IPv6 routes (bench/prefixes.h's
//                    ipv6Internet, in VRF 2 on port 3) in bursts as
//                    Forward4Burst; the route step walks all the burst's
//                    lookups side by side
//   Forward4Host,    the IPv4 and IPv6 cases as vexel-host's workers give
//   Forward6Host     them: receive bursts of 32 frames through the host's
//                    own burst loop (host/burst.h), with its hints
//   Forward4Cached   the IPv4 case with destinations drawn from 1 024 of the
//                    routes only, so that the lookups stay in cache: the cost
//                    of the instructions without the memory latency of a
//                    random walk over the whole table
//
// The other paths, each configured through doOneCommand on ports of its own
// and routed (where they route) in VRF 1, which holds a handful of routes:
//
//   MplsSwap         a labelled IPv4 packet whose label is swapped and sent
//                    to a plain neighbour
//   BridgePort       an IPv4 frame bridged to a local port
//   BridgeVxlan4     an IPv4 frame bridged into VXLAN over IPv4 (to a plain
//                    neighbour)
//   GreTerminate     GRE over IPv4 addressed to the router: terminated, the
//                    inner IPv4 packet routed to a plain neighbour
//   Multicast8       an IPv4 multicast packet replicated to 8 ports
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
#include <new>
#include <string>
#include <vector>

#include "bench/prefixes.h"
#include "host/burst.h"
#include "table/store.h"

extern "C" {

// The host: heap buffers, every send keeps its buffer and goes nowhere (the
// port side is null_host.cpp's).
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
}

namespace {

constexpr size_t routes4 = 1000000;
constexpr size_t routes6 = 200000;
constexpr int neighbours = 1000;
constexpr size_t frameCount = 1 << 16;
constexpr int frameBytes = 64;
// The ports: 0 routed and 1 for the neighbours (100 a VLAN on 0), 2 MPLS, 3
// routed in VRF 2, 4 and 5 a bridge, 6 a bridge with a VXLAN tunnel, 7 GRE
// (logical port 200), 8 the multicast source, 9 to 16 its receivers, 23 the
// CPU port.
constexpr int portCount = 24;
constexpr int mcastFirst = 9, mcastPorts = 8;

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
    for (int p = 0; p < portCount; p++) {
        snprintf(name, sizeof(name), "port%d", p);
        initIface(p, name);
    }
    dataPorts = portCount;
    cpuPort = portCount - 1;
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
    // VRF 1: the routes of the other paths.
    command("route4_add_10.2.0.0_16_1000_0_1");
    command("route4_add_10.3.0.0_16_1001_0_1");
    // MPLS: label 5000 swapped to 6000 towards neighbour 1000.
    command("portvrf_add_2_1");
    command("mplspack_add_2_1");
    command("label4_add_5000_1000_x_6000");
    // Bridge 10: 02:00:00:00:00:04 on port 4, 02:00:00:00:00:05 on port 5.
    command("portbridge_add_4_10");
    command("portbridge_add_5_10");
    command("bridgemac_add_10_02:00:00:00:00:04_4");
    command("bridgemac_add_10_02:00:00:00:00:05_5");
    // Bridge 11: 02:00:00:00:00:06 on port 6, 02:00:00:00:00:07 behind VXLAN
    // (VNI 4660) from 10.9.1.1 to 10.9.1.2 through neighbour 1000.
    command("portbridge_add_6_11");
    command("bridgemac_add_11_02:00:00:00:00:06_6");
    command("bridgevxlan4_add_11_02:00:00:00:00:07_10.9.1.1_10.9.1.2_1000_4660_1_201_4789_4789");
    // GRE from 10.9.2.2 to the router's 10.9.2.1 on port 7, logical port 200
    // routed in VRF 1.
    command("portvrf_add_7_1");
    command("portvrf_add_200_1");
    command("myaddr4_add_10.9.2.1_32_x_1");
    command("gre4_add_2000_200_7_10.9.2.1_10.9.2.2_02:00:00:00:00:0a_1_02:aa:00:00:00:07");
    // Multicast (10.9.3.9, 232.1.1.1) received on port 8, sent on 9 to 16.
    command("portvrf_add_8_1");
    command("myaddr4_add_232.0.0.0_8_x_1");
    for (int p = mcastFirst; p < mcastFirst + mcastPorts; p++)
        command("mroute4_add_1_x_232.1.1.1_10.9.3.9_8_x_" + std::to_string(p) +
                "_02:aa:00:00:00:08_01:00:5e:01:01:01");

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
    auto add6 = [](vrf2rib_entry *vrf, const std::vector<prefixgen::Prefix6> &set) {
        for (size_t i = 0; i < set.size(); i++) {
            route6_entry r{};
            r.mask = set[i].len;
            memcpy(r.addr, set[i].addr, sizeof(r.addr));
            r.cmd = routeNexthop;
            r.nexthop = 3000 + (int)(i % neighbours);
            tree_add(&vrf->routes, &r);
        }
    };
    add6(v6, prefixgen::ipv6(routes6));
    // Port 3 routes in VRF 2, which holds the Internet-like IPv6 table.
    command("portvrf_add_3_2");
    command("route6_add_fd00:1::_32_3000_x_2");
    int32_t two = 2;
    add6(vexel::tableLookup<vrf2rib_entry>(&vrf2rib6_table, &two),
         prefixgen::set6(prefixgen::Set6::internet));
}

void put16(unsigned char *p, uint32_t v) {
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}
void put32(unsigned char *p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}

// An IPv4 header of `len` bytes (UDP from port 1000 to 2000 behind it when
// proto is 17) with its checksum.
void ip4(unsigned char *h, int len, int proto, uint32_t src, uint32_t dst) {
    memset(h, 0, 20);
    h[0] = 0x45;
    put16(h + 2, (uint32_t)len);
    h[8] = 64;
    h[9] = (unsigned char)proto;
    put32(h + 12, src);
    put32(h + 16, dst);
    uint32_t s = 0;
    for (int w = 0; w < 20; w += 2)
        s += (uint32_t)h[w] << 8 | h[w + 1];
    while (s >> 16)
        s = (s & 0xFFFF) + (s >> 16);
    put16(h + 10, ~s & 0xFFFF);
    if (proto == 17) {
        put16(h + 20, 1000);
        put16(h + 22, 2000);
        put16(h + 24, (uint32_t)(len - 20));
    }
}

void macs(unsigned char *f, uint64_t dst, uint64_t src) {
    for (int i = 0; i < 6; i++) {
        f[i] = (unsigned char)(dst >> (40 - 8 * i));
        f[6 + i] = (unsigned char)(src >> (40 - 8 * i));
    }
}

// Frames one after the other from a cache line boundary, as receive rings
// hold them: a 64-byte frame fills one line.
template <class T> struct LineAligned {
    using value_type = T;
    LineAligned() = default;
    template <class U> LineAligned(const LineAligned<U> &) {}
    T *allocate(size_t n) { return (T *)::operator new(n * sizeof(T), std::align_val_t(64)); }
    void deallocate(T *p, size_t) { ::operator delete(p, std::align_val_t(64)); }
    bool operator==(const LineAligned &) const { return true; }
};
using Frames = std::vector<unsigned char, LineAligned<unsigned char>>;

// 64-byte frames of one of the other paths, the sources varied over a /16.
enum class Path { mpls, bridgePort, bridgeVxlan, gre, multicast };

Frames framesOf(Path path) {
    Frames out(frameCount * frameBytes);
    for (size_t i = 0; i < frameCount; i++) {
        unsigned char *f = &out[i * frameBytes];
        uint32_t src = 0x0A010000u + (uint32_t)(i & 0xFFFF);
        uint32_t dst = 0x0A020000u + (uint32_t)((i * 7919) & 0xFFFF);
        switch (path) {
        case Path::mpls:
            memset(f, 0x02, 12);
            put16(f + 12, 0x8847);
            put32(f + 14, 5000u << 12 | 0x100 | 64);
            ip4(f + 18, frameBytes - 18, 17, src, dst);
            break;
        case Path::bridgePort:
        case Path::bridgeVxlan: {
            bool port = path == Path::bridgePort;
            macs(f, port ? 0x020000000005ull : 0x020000000007ull,
                 port ? 0x020000000004ull : 0x020000000006ull);
            put16(f + 12, 0x0800);
            ip4(f + 14, frameBytes - 14, 17, src, dst);
            break;
        }
        case Path::gre:
            memset(f, 0x02, 12);
            put16(f + 12, 0x0800);
            ip4(f + 14, frameBytes - 14, 47, 0x0A090202u, 0x0A090201u);
            put16(f + 34, 0);
            put16(f + 36, 0x0800);
            ip4(f + 38, frameBytes - 38, 17, src, dst);
            break;
        case Path::multicast:
            macs(f, 0x01005e010101ull, 0x020000000008ull);
            put16(f + 12, 0x0800);
            ip4(f + 14, frameBytes - 14, 17, 0x0A090309u, 0xE8010101u);
            break;
        }
    }
    return out;
}

// 64-byte frames: MAC addresses, an optional VLAN tag, IPv4 or IPv6 with
// UDP, padding to 64 bytes.
Frames frames4(bool vlan, size_t spread = routes4) {
    auto set = prefixgen::ipv4(routes4);
    set.resize(spread);
    auto dst = prefixgen::lookups4(set, frameCount);
    Frames out(frameCount * frameBytes);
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

Frames frames6(const std::vector<prefixgen::Prefix6> &set = prefixgen::ipv6(routes6)) {
    auto dst = prefixgen::lookups6(set, frameCount);
    Frames out(frameCount * frameBytes);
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

// Counts `frames` frames processed and checks that `sent` frames left, as
// `wanted`.
void settle(benchmark::State &state, int64_t frames, int64_t sent, int64_t wanted) {
    processed += frames;
    state.SetItemsProcessed(frames);
    if (sent != wanted) state.SkipWithError("not every frame was forwarded");
}

// Frames received on `in`; each must leave as `copies` frames on the ports
// from `out` to `out` + `outPorts` - 1.
void run(benchmark::State &state, const Frames &frames, int in = 0, int out = 1, int outPorts = 1,
         int copies = 1) {
    ctx.stat = ifaceStat[in];
    auto sent = [&] {
        int64_t n = 0;
        for (int p = out; p < out + outPorts; p++)
            n += ifaceStat[p]->txPackets;
        return n;
    };
    int64_t before = sent();
    size_t i = 0;
    for (auto _ : state) {
        memcpy(ctx.data + 512, &frames[i * frameBytes], frameBytes);
        processDataPacket(&ctx, frameBytes, in);
        i = (i + 1) & (frameCount - 1);
    }
    settle(state, state.iterations(), sent() - before, (int64_t)state.iterations() * copies);
}

void Forward4(benchmark::State &state) {
    setUp();
    static auto frames = frames4(false);
    run(state, frames);
}

// Frames from the receive buffers as a ring hands them over, timed in
// batches of 16: each frame is given the first hint `ahead` frames and the
// second `route` frames before it is processed (the hints run on into the
// next batch, as they do along a ring), then copied into the context's
// buffer and processed. Counted per frame.
void Forward4Batch(benchmark::State &state) {
    setUp();
    static auto frames = frames4(false);
    constexpr size_t batch = 16, ahead = 10, route = 5;
    ctx.stat = ifaceStat[0];
    int64_t before = ifaceStat[1]->txPackets;
    size_t i = 0;
    auto frame = [&](size_t k) {
        return (unsigned char *)&frames[((i + k) & (frameCount - 1)) * frameBytes];
    };
    for (auto _ : state) {
        for (size_t k = 0; k < batch; k++) {
            prefetchDataFrames(0, frame(k + ahead), frameBytes, frame(k + route), frameBytes);
            memcpy(ctx.data + 512, frame(k), frameBytes);
            processDataPacket(&ctx, frameBytes, 0);
        }
        i = (i + batch) & (frameCount - 1);
    }
    int64_t done = state.iterations() * batch;
    settle(state, done, ifaceStat[1]->txPackets - before, done);
}

// Frames in bursts of 16, as a host takes them off its ring: before a
// burst is processed, prefetchDataBurst fetches the route table entries of
// the third burst on (step 1), the route records of the next burst (step
// 2) and the neighbour records of this one (step 3).
void burstRun(benchmark::State &state, bool gathered, const Frames &frames, int in = 0) {
    if (gathered) gatherCounters(1);
    constexpr size_t burst = 16;
    ctx.stat = ifaceStat[in];
    int64_t before = ifaceStat[1]->txPackets;
    size_t i = 0;
    unsigned char *at[burst];
    int lens[burst];
    for (size_t k = 0; k < burst; k++)
        lens[k] = frameBytes;
    auto frame = [&](size_t k) {
        return (unsigned char *)&frames[((i + k) & (frameCount - 1)) * frameBytes];
    };
    auto hint = [&](int step, size_t from) {
        for (size_t k = 0; k < burst; k++)
            at[k] = frame(from + k);
        prefetchDataBurst(in, step, at, lens, burst);
    };
    for (auto _ : state) {
        hint(1, 3 * burst);
        hint(2, burst);
        hint(3, 0);
        for (size_t k = 0; k < burst; k++) {
            memcpy(ctx.data + 512, frame(k), frameBytes);
            processDataPacket(&ctx, frameBytes, in);
        }
        if (gathered) flushCounters();
        i = (i + burst) & (frameCount - 1);
    }
    if (gathered) gatherCounters(0);
    int64_t done = state.iterations() * burst;
    settle(state, done, ifaceStat[1]->txPackets - before, done);
}

void Forward4Burst(benchmark::State &state) {
    setUp();
    static auto frames = frames4(false);
    burstRun(state, false, frames);
}

// As vexel-host's workers run: the counters gathered, flushed after each
// burst.
void Forward4BurstGathered(benchmark::State &state) {
    setUp();
    static auto frames = frames4(false);
    burstRun(state, true, frames);
}

// The Internet-like IPv6 table of VRF 2 in bursts, hinted as Forward4Burst.
void Forward6Burst(benchmark::State &state) {
    setUp();
    static auto frames = frames6(prefixgen::set6(prefixgen::Set6::internet));
    burstRun(state, false, frames, 3);
}

// Receive bursts of 32 frames (a DPDK port's) through vexel-host's burst
// loop, frames copied into the receive buffer as they are delivered.
void hostRun(benchmark::State &state, const Frames &frames, int in) {
    constexpr int burst = 32;
    ctx.stat = ifaceStat[in];
    int64_t before = ifaceStat[1]->txPackets;
    size_t i = 0;
    unsigned char *at[burst];
    int lens[burst];
    for (int k = 0; k < burst; k++)
        lens[k] = frameBytes;
    for (auto _ : state) {
        for (int k = 0; k < burst; k++)
            at[k] = (unsigned char *)&frames[((i + k) & (frameCount - 1)) * frameBytes];
        host::runBurst(in, at, lens, burst, [&](int k) {
            memcpy(ctx.data + 512, at[k], frameBytes);
            processDataPacket(&ctx, frameBytes, in);
        });
        i = (i + burst) & (frameCount - 1);
    }
    int64_t done = state.iterations() * burst;
    settle(state, done, ifaceStat[1]->txPackets - before, done);
}

void Forward4Host(benchmark::State &state) {
    setUp();
    static auto frames = frames4(false);
    hostRun(state, frames, 0);
}

void Forward6Host(benchmark::State &state) {
    setUp();
    static auto frames = frames6(prefixgen::set6(prefixgen::Set6::internet));
    hostRun(state, frames, 3);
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

void MplsSwap(benchmark::State &state) {
    setUp();
    static auto frames = framesOf(Path::mpls);
    run(state, frames, 2);
}

void BridgePort(benchmark::State &state) {
    setUp();
    static auto frames = framesOf(Path::bridgePort);
    run(state, frames, 4, 5);
}

void BridgeVxlan4(benchmark::State &state) {
    setUp();
    static auto frames = framesOf(Path::bridgeVxlan);
    run(state, frames, 6);
}

void GreTerminate(benchmark::State &state) {
    setUp();
    static auto frames = framesOf(Path::gre);
    run(state, frames, 7);
}

void Multicast8(benchmark::State &state) {
    setUp();
    static auto frames = framesOf(Path::multicast);
    run(state, frames, 8, mcastFirst, mcastPorts, mcastPorts);
}

BENCHMARK(Forward4);
BENCHMARK(Forward4Batch);
BENCHMARK(Forward4Burst);
BENCHMARK(Forward4BurstGathered);
BENCHMARK(Forward6);
BENCHMARK(Forward6Burst);
BENCHMARK(Forward4Host);
BENCHMARK(Forward6Host);
BENCHMARK(Forward4VlanAcl);
BENCHMARK(Forward4Cached);
BENCHMARK(MplsSwap);
BENCHMARK(BridgePort);
BENCHMARK(BridgeVxlan4);
BENCHMARK(GreTerminate);
BENCHMARK(Multicast8);

} // namespace

BENCHMARK_MAIN();
