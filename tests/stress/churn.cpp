// The churn checker: the command thread keeps switching a neighbour, an
// MPLS label, a bridge entry and a labelled route between four versions,
// each version with its own output port, MAC addresses and labels, and
// keeps adding and removing records around them in the same tables (splits,
// merges and replacements of the very leaves the packet threads search),
// while packet threads forward frames towards each of the four. The host's
// sendPack checks every frame: it must leave through the port of one
// version with exactly that version's MAC addresses and labels, and that
// version must have been in the table at some moment while the frame was
// in flight. Any other frame is a mismatch; the run fails on one.
//
// Versions are told apart by a global change count (`epoch`): the command
// thread makes each version change while the count holds S and raises it to
// S + 1 afterwards, so a version published during S and replaced during S'
// was visible in [S, S']; a frame was in flight from the count it read
// before processDataPacket to the count it reads in sendPack.
//
// vexel_churn [seconds]   (default 3; VEXEL_CHURN_SECONDS also sets it)
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "checked_host.h"
#include "harness.h"
#include "table/store.h"
#include "table/test_hooks.h"

const char checkedHostName[] = "churn";

namespace {

constexpr int kPorts = 21;
constexpr int kVersions = 4;
constexpr int kTrapPort = 4; // where every record around the churned ones sends

// The churned objects; each frame kind goes to one of them.
enum Kind { kNeigh, kLabel, kBridge, kRoute, kKinds };
const char *kindName[kKinds] = {"neighbour", "label", "bridge entry", "route"};
// First output port of each kind's versions (version v leaves by base + v).
const int portBase[kKinds] = {5, 9, 13, 17};

std::atomic<bool> stop{false};
std::atomic<long> epoch{0};

// Each kind's version changes, change k at ring slot k % ring: the epoch
// during which it was made (its version is k % kVersions).
constexpr long ring = 1 << 16;
struct History {
    std::atomic<long> changes{0};
    std::atomic<long> start[ring];
};
History history[kKinds];

std::atomic<long> checked[kKinds], mismatched[kKinds], unverifiable[kKinds], dropped[kKinds];

// The frame a packet thread has in flight.
thread_local int inFlightKind = -1;
thread_local long inFlightSince = 0;
thread_local bool inFlightSent = false;

// The MAC addresses of kind k's version v: 02:00:00:<k+1>0:<v>:01 and :02.
void versionMac(unsigned char mac[6], int k, int v, int which) {
    const unsigned char m[6] = {
        2, 0, 0, (unsigned char)(0x10 * (k + 1)), (unsigned char)v, (unsigned char)which};
    memcpy(mac, m, 6);
}
std::string macText(const unsigned char m[6]) {
    char b[32];
    snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return b;
}
std::string versionMacText(int k, int v, int which) {
    unsigned char m[6];
    versionMac(m, k, v, which);
    return macText(m);
}

const unsigned char routerMac[6] = {2, 0, 0, 0, 0, 0xaa};
const unsigned char senderMac[6] = {2, 0, 0, 0, 0xbb, 4};
const unsigned char bridgedMac[6] = {2, 0, 0, 0, 0xcc, 1};

unsigned get16(const unsigned char *p) {
    return (unsigned)p[0] << 8 | p[1];
}
uint32_t labelOf(const unsigned char *p) {
    return (uint32_t)p[0] << 12 | (uint32_t)p[1] << 4 | p[2] >> 4;
}

// Version v of kind k held at some epoch of [from, to]: some change k' with
// version v whose window [start(k'), start(k'+1)] meets it. 1 yes, 0 no,
// -1 the history no longer reaches back that far.
int heldDuring(int k, int v, long from, long to) {
    History &h = history[k];
    long n = h.changes.load(std::memory_order_acquire);
    long next = LONG_MAX; // start of the change after the one looked at
    for (long c = n - 1; c >= 0; c--) {
        if (n - c > ring - 1024) return -1;
        long s = h.start[c % ring].load(std::memory_order_acquire);
        if (next < from) return 0;
        if ((int)(c % kVersions) == v && s <= to) return 1;
        next = s;
    }
    return 0;
}

// The version a frame of kind k was built for, from its port, MACs and
// labels; -1 when they belong to no single version.
int versionOf(int k, const unsigned char *f, int len, int port) {
    int v = port - portBase[k];
    if (v < 0 || v >= kVersions || len < 14) return -1;
    unsigned char d[6], s[6];
    switch (k) {
    case kBridge:
        // Bridged frames keep their own addresses.
        if (memcmp(f, bridgedMac, 6) != 0 || memcmp(f + 6, senderMac, 6) != 0) return -1;
        return v;
    case kNeigh:
        versionMac(d, k, v, 1);
        versionMac(s, k, v, 2);
        if (memcmp(f, d, 6) != 0 || memcmp(f + 6, s, 6) != 0) return -1;
        return get16(f + 12) == 0x0800 ? v : -1;
    case kLabel:
    case kRoute:
        versionMac(d, k, v, 1);
        versionMac(s, k, v, 2);
        if (memcmp(f, d, 6) != 0 || memcmp(f + 6, s, 6) != 0) return -1;
        if (len < 18 || get16(f + 12) != 0x8847) return -1;
        return labelOf(f + 14) == (uint32_t)((k == kLabel ? 1000 : 2000) + v) ? v : -1;
    }
    return -1;
}

std::atomic<int> reported{0};

} // namespace

extern "C" int sendPack(void *handle, unsigned char *start, int len, int port) {
    checkedFrame(handle, start, len, port);
    int k = inFlightKind;
    if (k < 0) return 0; // the command thread's own frames
    long to = epoch.load(std::memory_order_acquire);
    inFlightSent = true;
    int v = versionOf(k, start, len, port);
    int held = v < 0 ? 0 : heldDuring(k, v, inFlightSince, to);
    if (held < 0) {
        unverifiable[k]++;
        return 0;
    }
    checked[k]++;
    if (held == 0) {
        mismatched[k]++;
        if (reported.fetch_add(1) < 10) {
            fprintf(stderr,
                    "churn: %s frame out of port %d, dst %s src %s, label %u, %s, in flight "
                    "over changes %ld..%ld\n",
                    kindName[k], port, macText(start).c_str(), macText(start + 6).c_str(),
                    len >= 18 && get16(start + 12) == 0x8847 ? labelOf(start + 14) : 0,
                    v < 0 ? "fits no single version" : "a version not in the table then",
                    inFlightSince, to);
        }
    }
    return 0;
}

namespace {

using stress::num;
using stress::runLine;

// The line that makes version v of kind k.
std::string versionLine(int k, int v) {
    std::string port = num(portBase[k] + v);
    switch (k) {
    case kNeigh:
        return "neigh4_add_20_10.200.1.1_" + versionMacText(k, v, 1) + "_1_" +
               versionMacText(k, v, 2) + "_" + port;
    case kLabel:
        return "label4_add_100_" + num(50 + v) + "_10.200.2." + num(v + 1) + "_" + num(1000 + v);
    case kBridge:
        return "bridgemac_add_5_02:00:00:00:cc:01_" + port;
    default:
        return "labroute4_add_10.8.0.0_16_" + num(60 + v) + "_10.200.4." + num(v + 1) + "_1_" +
               num(2000 + v);
    }
}

// Fixed records: ports, the neighbours the label and route versions send
// to, the route to the churned neighbour, and the trap neighbour.
std::vector<std::string> baseConfig() {
    std::vector<std::string> c = {
        "portvrf_add_1_1",
        "portvrf_add_2_1",
        "mplspack_add_2_1",
        "portbridge_add_3_5",
        "bridgemac_add_5_02:00:00:00:bb:04_3",
        "route4_add_10.9.0.0_16_20_10.200.1.1_1",
        "neigh4_add_99_10.200.9.9_02:00:00:ee:ee:01_1_02:00:00:ee:ee:02_" + num(kTrapPort),
    };
    for (int p = 5; p < kPorts; p++)
        c.push_back("portvrf_add_" + num(p) + "_1");
    for (int v = 0; v < kVersions; v++) {
        c.push_back("neigh4_add_" + num(50 + v) + "_10.200.2." + num(v + 1) + "_" +
                    versionMacText(kLabel, v, 1) + "_1_" + versionMacText(kLabel, v, 2) + "_" +
                    num(portBase[kLabel] + v));
        c.push_back("neigh4_add_" + num(60 + v) + "_10.200.4." + num(v + 1) + "_" +
                    versionMacText(kRoute, v, 1) + "_1_" + versionMacText(kRoute, v, 2) + "_" +
                    num(portBase[kRoute] + v));
    }
    for (int k = 0; k < kKinds; k++)
        c.push_back(versionLine(k, 0));
    return c;
}

// A change around the churned records, in the same tables: records that
// send to the trap port, added and removed so that leaves split, merge and
// are replaced next to the churned ones.
std::string around(std::mt19937 &rng) {
    auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
    std::string op = pick(2) ? "add" : "del";
    switch (pick(4)) {
    case 0: {
        int id = pick(2) ? 1 + pick(19) : 21 + pick(29);
        if (pick(4) == 0) id = 100 + pick(900);
        return "neigh4_" + op + "_" + num(id) + "_10.201." + num(id / 250) + "." + num(id % 250) +
               "_02:00:00:ee:" + num(10 + id % 89) + ":01_1_02:00:00:ee:" + num(10 + id % 89) +
               ":02_" + num(kTrapPort);
    }
    case 1:
        return "label4_" + op + "_" + num(pick(2) ? 101 + pick(400) : 16 + pick(84)) +
               "_99_10.200.9.9_" + num(3000 + pick(100));
    case 2:
        return "bridgemac_" + op + "_5_02:00:00:00:" + (pick(2) ? "cb" : "cd") + ":" +
               num(10 + pick(89)) + "_" + num(kTrapPort);
    default:
        return "route4_" + op + "_10.7." + num(pick(250)) + ".0_24_99_10.200.9.9_1";
    }
}

void commandThread(double seconds) {
    packet_context ctx{};
    if (initContext(&ctx) != 0) abort();
    ctx.stat = ifaceStat[cpuPort];
    std::mt19937 rng(11);
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    long lines = 0;
    for (long round = 0; std::chrono::steady_clock::now() < end; round++) {
        for (int k = 0; k < kKinds; k++) {
            // The change is made during epoch s and noted before it is made.
            History &h = history[k];
            long c = h.changes.load(std::memory_order_relaxed);
            long s = epoch.load(std::memory_order_relaxed);
            h.start[c % ring].store(s, std::memory_order_release);
            h.changes.store(c + 1, std::memory_order_release);
            runLine(&ctx, versionLine(k, (int)(c % kVersions)));
            epoch.store(s + 1, std::memory_order_seq_cst);
            lines++;
        }
        for (int i = 0; i < 8; i++, lines++)
            runLine(&ctx, around(rng));
        if (round % 500 == 0) {
            // A bulk load and unload around the churned neighbour and label.
            for (int id = 200; id < 900; id++)
                runLine(&ctx, "neigh4_add_" + num(id) + "_10.202." + num(id / 250) + "." +
                                  num(id % 250) + "_02:00:00:ee:ff:01_1_02:00:00:ee:ff:02_" +
                                  num(kTrapPort));
            for (int id = 200; id < 900; id++)
                runLine(&ctx, "neigh4_del_" + num(id) + "_10.202." + num(id / 250) + "." +
                                  num(id % 250) + "_x_1_x_" + num(kTrapPort));
            lines += 1400;
        }
    }
    stop = true;
    stress::releaseContext(&ctx);
    fprintf(stderr, "churn: %ld control lines\n", lines);
}

void put16(unsigned char *p, unsigned v) {
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}

// An IPv4 UDP packet to 10.<b>.0.5 at h; returns its length.
int ipv4(unsigned char *h, int b) {
    memset(h, 0, 36);
    h[0] = 0x45;
    put16(h + 2, 36);
    h[8] = 64;
    h[9] = 17;
    h[12] = 192, h[13] = 0, h[14] = 2, h[15] = 7;
    h[16] = 10, h[17] = (unsigned char)b, h[18] = 0, h[19] = 5;
    put16(h + 10, (unsigned)(~calcIPsum(h, 0, 20, 0) & 0xffff));
    put16(h + 20, 1234), put16(h + 22, 53), put16(h + 24, 16);
    return 36;
}

// A frame of kind k at f and the port it comes in on; returns its length.
int buildFrame(unsigned char *f, int k, int &port) {
    memcpy(f, routerMac, 6);
    memcpy(f + 6, senderMac, 6);
    switch (k) {
    case kNeigh:
        port = 1;
        put16(f + 12, 0x0800);
        return 14 + ipv4(f + 14, 9);
    case kRoute:
        port = 1;
        put16(f + 12, 0x0800);
        return 14 + ipv4(f + 14, 8);
    case kLabel:
        port = 2;
        put16(f + 12, 0x8847);
        f[14] = 100 >> 12, f[15] = (100 >> 4) & 0xff, f[16] = (100 << 4 & 0xf0) | 1, f[17] = 64;
        return 18 + ipv4(f + 18, 9);
    default:
        port = 3;
        memcpy(f, bridgedMac, 6);
        put16(f + 12, 0x0800);
        return 14 + ipv4(f + 14, 9);
    }
}

void packetThread(unsigned seed) {
    stress::packetLoop(seed, stop, [](packet_context &ctx, std::mt19937 &rng) {
        int k = (int)(rng() % kKinds), port = 0;
        int len = buildFrame(ctx.data + VEXEL_HEADER_SIZE, k, port);
        ctx.stat = ifaceStat[port];
        inFlightKind = k;
        inFlightSent = false;
        inFlightSince = epoch.load(std::memory_order_seq_cst);
        processDataPacket(&ctx, len, port);
        if (!inFlightSent) dropped[k]++;
        inFlightKind = -1;
    });
}

} // namespace

int main(int argc, char **argv) {
    double seconds = stress::runSeconds(argc, argv, "VEXEL_CHURN_SECONDS", 3);
    stress::startEngine(kPorts, "churn", baseConfig());
    // Version 0 of every kind, made before the epoch count starts.
    for (int k = 0; k < kKinds; k++) {
        history[k].start[0].store(0);
        history[k].changes.store(1);
    }
    std::thread report(stress::reportLoop, std::cref(stop));
    std::vector<std::thread> packets;
    for (unsigned i = 0; i < 4; i++)
        packets.emplace_back(packetThread, 200u + i);
    commandThread(seconds);
    for (auto &t : packets)
        t.join();
    report.join();
    vexel::reclaimDrainForTests();
    long total = 0, bad = 0;
    bool missing = false;
    for (int k = 0; k < kKinds; k++) {
        fprintf(stderr,
                "churn: %-12s %ld version changes, %ld frames checked, %ld mismatches, "
                "%ld unverifiable, %ld not sent\n",
                kindName[k], history[k].changes.load() - 1, checked[k].load(), mismatched[k].load(),
                unverifiable[k].load(), dropped[k].load());
        total += checked[k];
        bad += mismatched[k];
        if (checked[k] == 0) missing = true;
    }
    fprintf(stderr, "churn: %ld frames checked, %ld mismatches\n", total, bad);
    if (missing) {
        fprintf(stderr, "churn: a kind of frame never came out\n");
        return 1;
    }
    return bad == 0 ? 0 : 1;
}
