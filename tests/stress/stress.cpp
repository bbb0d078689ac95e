// Concurrency under load: the command thread adds and deletes routes,
// neighbours, labels, bridge entries, access-list rules, whole VRFs and
// records of every other table kind (sub-interfaces, bundles, policers,
// PolKA, multicast, inspection, PPPoE, tunnels, NAT, port settings) while
// four packet threads forward frames through them and the reporting thread
// runs its ticks, full reports included. Run under ThreadSanitizer and
// AddressSanitizer, it fails on any race, use after free or frame outside
// its buffer; on its own it checks that nothing crashes and traffic flows.
//
// vexel_stress [seconds]   (default 5; VEXEL_STRESS_SECONDS also sets it)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "stress_host.h"
#include "table/store.h"
#include "table/test_hooks.h"

namespace {

using stress::num;
using stress::runLine;

constexpr int kPorts = 9;
std::atomic<bool> stop{false};
std::atomic<long> received{0};

// Port 0 the CPU port; 1 and 2 routed in VRF 1 (2 with an inbound list),
// 3 routed in VRF 2 with MPLS, 4 bridged into bridge 5; 5 to 8 are where
// neighbours and bridge entries send.
const char *baseConfig[] = {
    "portvrf_add_1_1",
    "portvrf_add_2_1",
    "portvrf_add_3_2",
    "mplspack_add_3_1",
    "portbridge_add_4_5",
    "portvrf_add_5_1",
    "portvrf_add_6_1",
    "portbridge_add_7_5",
    "portbridge_add_8_5",
    "bridgemac_add_5_02:00:00:00:bb:04_4",
    "neigh4_add_9_10.0.9.1_02:00:00:00:09:01_1_02:00:00:00:09:02_5",
    "route4_add_0.0.0.0_0_9_10.0.9.1_1",
    "route4_add_0.0.0.0_0_9_10.0.9.1_2",
    "inacl4_add_2_1000_permit_0_0_0.0.0.0_0.0.0.0_0.0.0.0_0.0.0.0_0_0_0_0_0_0_0_0_0_0",
};

// A change of one of the other table kinds: sub-interfaces, bundles,
// policers, PolKA, multicast routes and replication lists, inspection
// sessions, PPPoE sessions, VXLAN and GRE tunnels, NAT translations, and the
// port and VRF settings that replace a port or VRF record whole (port 2's
// record holds the inbound list that case 6 churns).
std::string other(std::mt19937 &rng, const std::string &op) {
    auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
    int n = pick(60);
    switch (pick(14)) {
    case 0:
        return "portvlan_" + op + "_" + num(100 + n) + "_5_" + num(10 + n);
    case 1:
        return "portbundle_" + op + "_" + num(200 + pick(8)) + "_" + num(pick(16)) + "_" +
               num(5 + pick(2));
    case 2:
        return "ratein_" + op + "_" + num(1 + pick(2)) + "_" + num(100000 + n) + "_100";
    case 3:
        return "polkapoly_" + op + "_" + num(1 + pick(8)) + "_" + num(4129 + n);
    case 4:
        return "mroute4_" + op + "_1_x_232.1.1." + num(n) + "_10.0.0.9_1_x_" + num(5 + pick(2)) +
               "_02:00:00:00:05:01_01:00:5e:01:01:01";
    case 5:
        return "duplabel4_" + op + "_1_x_" + num(300 + pick(20)) + "_" + num(10 + pick(10)) + "_" +
               num(400 + n);
    case 6:
        return "inspect4_" + op + "_2_17_192.0.2." + num(n) + "_53_10.0.0.1_" + num(40000 + n);
    case 7:
        return "pppoe_" + op + "_" + num(500 + n) + "_6_1_" + num(1000 + n) +
               "_02:00:00:00:06:01_02:00:00:00:06:02";
    case 8:
        return "bridgevxlan4_" + op + "_5_02:00:00:00:ab:" + num(10 + n) +
               "_10.0.0.1_10.0.0.2_9_100_0_12_4789_" + num(4790 + pick(4));
    case 9:
        return "gre4_" + op + "_" + num(600 + n) + "_6_1_10.0.0.1_10.3.0." + num(n) +
               "_02:00:00:00:06:01_0_02:00:00:00:06:02";
    case 10:
        return "nattrns4_" + op + "_1_17_10.0.0." + num(n) + "_5000_10.9.9.9_53_192.0.2.1_" +
               num(50000 + n) + "_10.9.9.9_53";
    case 11:
        return "monitor_" + op + "_" + num(1 + pick(2)) + "_" + num(5 + pick(2)) + "_9_9_" +
               num(1 + pick(4)) + "_64";
    case 12:
        return "sgtset_" + op + "_" + num(1 + pick(2)) + "_" + num(n);
    default:
        return "sampler4_" + op + "_" + num(1 + pick(2)) + "_" + num(pick(2) ? 0 : 100 + n);
    }
}

// One random configuration change, in the command forms of the control
// plane; deletes name what an earlier add may have made.
std::string change(std::mt19937 &rng) {
    auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
    std::string op = pick(2) ? "add" : "del";
    int nh = 10 + pick(10);
    std::string net = "10." + num(pick(4)) + "." + num(pick(64)) + ".0";
    switch (pick(12)) {
    case 0:
        return "route4_" + op + "_" + net + "_" + num(16 + 8 * pick(2)) + "_" + num(nh) + "_10.0." +
               num(nh) + ".1_" + num(1 + pick(2));
    case 1:
        return "route6_" + op + "_2001:db8:" + num(pick(4)) + ":" + num(pick(64)) + "::_" +
               num(48 + 16 * pick(2)) + "_" + num(nh) + "_2001:db8:ff::" + num(nh) + "_1";
    case 2:
        return "neigh4_" + op + "_" + num(nh) + "_10.0." + num(nh) + ".1_02:00:00:00:" + num(nh) +
               ":01_1_02:00:00:00:" + num(nh) + ":02_" + num(5 + pick(2));
    case 3:
        return "neigh6_" + op + "_" + num(nh) + "_2001:db8:ff::" + num(nh) +
               "_02:00:00:00:" + num(nh) + ":01_1_02:00:00:00:" + num(nh) + ":02_" +
               num(5 + pick(2));
    case 4:
        return "label4_" + op + "_" + num(100 + pick(100)) + "_" + num(nh) + "_10.0." + num(nh) +
               ".1_" + num(200 + pick(100));
    case 5:
        return "bridgemac_" + op + "_5_02:00:00:00:aa:" + num(10 + pick(90)) + "_" +
               num(7 + pick(2));
    case 6:
        return "inacl4_" + op + "_2_" + num(1 + pick(50)) + "_" + (pick(2) ? "permit" : "deny") +
               "_17_255_0.0.0.0_0.0.0.0_10." + num(pick(4)) +
               ".0.0_255.255.0.0_0_0_0_0_0_0_0_0_0_0";
    case 7:
        // A VRF of its own: creating one copies the VRF records of its leaf.
        return "route4_" + op + "_" + net + "_24_9_10.0.9.1_" + num(3 + pick(200));
    case 8:
        return "tcpmss4in_add_" + num(1 + pick(2)) + "_" + num(pick(2) ? 0 : 1200 + pick(200));
    default:
        return other(rng, op);
    }
}

void commandThread(double seconds) {
    packet_context ctx{};
    if (initContext(&ctx) != 0) abort();
    ctx.stat = ifaceStat[cpuPort];
    std::mt19937 rng(1);
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    long lines = 0;
    for (int round = 0; std::chrono::steady_clock::now() < end; round++) {
        for (int i = 0; i < 200; i++, lines++)
            runLine(&ctx, change(rng));
        if (round % 25 == 0) {
            // A bulk load and unload: the neighbour table grows and shrinks,
            // its storage replaced under the readers' feet.
            for (int id = 1000; id < 1700; id++)
                runLine(&ctx, "neigh4_add_" + num(id) +
                                  "_10.1.0.1_02:00:00:00:01:01_1_02:00:00:00:01:02_5");
            for (int id = 1000; id < 1700; id++)
                runLine(&ctx, "neigh4_del_" + num(id) +
                                  "_10.1.0.1_02:00:00:00:01:01_1_02:00:00:00:01:02_5");
            lines += 1400;
        }
        if (round % 10 == 0) runLine(&ctx, "stats_" + num(1 + round % 4));
    }
    stop = true;
    stress::releaseContext(&ctx);
    fprintf(stderr, "stress: %ld control lines\n", lines);
}

void put16(unsigned char *p, unsigned v) {
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}

// A frame of the kind `kind` into f; returns its length.
int buildFrame(unsigned char *f, int kind, std::mt19937 &rng) {
    static const unsigned char router[6] = {2, 0, 0, 0, 0, 0xaa};
    static const unsigned char sender[6] = {2, 0, 0, 0, 0xbb, 4};
    memcpy(f, router, 6);
    memcpy(f + 6, sender, 6);
    int p = 12;
    if (kind == 3) {
        // Bridged: towards one of the MAC entries the command thread churns.
        f[0] = 2, f[4] = 0xaa, f[5] = (unsigned char)(10 + rng() % 90);
        kind = 0;
    }
    if (kind == 2) {
        put16(f + p, 0x8847);
        uint32_t label = 100 + rng() % 100;
        f[p + 2] = (unsigned char)(label >> 12);
        f[p + 3] = (unsigned char)(label >> 4);
        f[p + 4] = (unsigned char)(label << 4 | 1);
        f[p + 5] = 64;
        p += 4;
        kind = 0;
    }
    if (kind == 1) {
        put16(f + p, 0x86DD);
        unsigned char *h = f + p + 2;
        memset(h, 0, 40);
        h[0] = 0x60;
        put16(h + 4, 16);
        h[6] = 17;
        h[7] = 64;
        h[8] = 0x20, h[9] = 0x01, h[10] = 0x0d, h[11] = 0xb8, h[23] = 7;
        h[24] = 0x20, h[25] = 0x01, h[26] = 0x0d, h[27] = 0xb8;
        h[29] = (unsigned char)(rng() % 4), h[31] = (unsigned char)(rng() % 64), h[39] = 9;
        unsigned char *u = h + 40;
        memset(u, 0, 16);
        put16(u, 1234), put16(u + 2, 53), put16(u + 4, 16);
        return p + 2 + 40 + 16;
    }
    put16(f + p, 0x0800);
    unsigned char *h = f + p + 2;
    memset(h, 0, 20);
    h[0] = 0x45;
    put16(h + 2, 20 + 16);
    h[8] = 64;
    h[9] = 17;
    h[12] = 192, h[13] = 0, h[14] = 2, h[15] = 7;
    h[16] = 10, h[17] = (unsigned char)(rng() % 4), h[18] = (unsigned char)(rng() % 64), h[19] = 9;
    put16(h + 10, (unsigned)(~calcIPsum(h, 0, 20, 0) & 0xffff));
    unsigned char *u = h + 20;
    memset(u, 0, 16);
    put16(u, 1234), put16(u + 2, 53), put16(u + 4, 16);
    return p + 2 + 20 + 16;
}

void packetThread(int port, unsigned seed) {
    stress::packetLoop(seed, stop, [port](packet_context &ctx, std::mt19937 &rng) {
        int kind = port == 4 ? 3 : port == 3 ? (int)(rng() % 3) : (int)(rng() % 2);
        int len = buildFrame(ctx.data + VEXEL_HEADER_SIZE, kind, rng);
        ctx.stat = ifaceStat[port];
        processDataPacket(&ctx, len, port);
        received.fetch_add(1, std::memory_order_relaxed);
    });
}

} // namespace

int main(int argc, char **argv) {
    double seconds = stress::runSeconds(argc, argv, "VEXEL_STRESS_SECONDS", 5);
    stress::startEngine(kPorts, "stress",
                        std::vector<std::string>(std::begin(baseConfig), std::end(baseConfig)));
    std::thread report(stress::reportLoop, std::cref(stop));
    std::vector<std::thread> packets;
    for (int i = 0; i < 4; i++)
        packets.emplace_back(packetThread, 1 + i, 100u + (unsigned)i);
    commandThread(seconds);
    for (auto &t : packets)
        t.join();
    report.join();
    long rx = received.load(), tx = stressSent.load();
    fprintf(stderr, "stress: %ld frames processed, %ld sent\n", rx, tx);
    // Blocks still in their grace period go before the queue itself does.
    vexel::reclaimDrainForTests();
    if (rx == 0 || tx == 0) {
        fprintf(stderr, "stress: no traffic flowed\n");
        return 1;
    }
    return 0;
}
