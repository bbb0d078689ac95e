// The reporting tick: punt budget, policer refill, pending answers and the
// per-second port lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "cmd_fixture.h"
#include "control/report.h"
#include "fake_host.h"

namespace {

// The caller supplies the tick number, so a test can go straight to tick 10 without running 1 to
// 9. Each call has its own file and returns the output of that one tick.
std::string tickOutput(unsigned tick) {
    FILE *f = tmpfile();
    vexel::statTick(tick, f);
    fflush(f);
    std::string out;
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

struct StatTick : ::testing::Test {
    void SetUp() override {
        freshEngine(2);
        // The pending answer is global state. One left by another test would be sent by the first
        // tick here and spoil its expected output.
        portStatsLen = 0;
        portStatsBuf[0] = 0;
    }
};

TEST_F(StatTick, RenewsBudgetAndPolicersEveryTick) {
    policer_entry p{};
    p.vrf = 0;
    p.dir = 5;
    p.meter = 1;
    p.rate = 1000;
    // An overdrawn allowance shows whether the tick replaces or adds: the expected result is the
    // full rate of 1000, not 800.
    p.allowance = -200;
    table_add(&policer_table, &p);
    punts = -1;
    EXPECT_EQ(tickOutput(1), "");
    EXPECT_EQ(punts, 10);
    // The key is VRF, direction and meter. The record is read back from the table because p is
    // only the local one handed to table_add.
    int32_t key[3] = {0, 5, 1};
    EXPECT_EQ(((policer_entry *)hasht_find(&policer_table, key))->allowance, 1000);
}

TEST_F(StatTick, SendsAPendingAnswerFirstAndOnce) {
    strcpy(portStatsBuf, "stats_beg 1\r\nstats_end 1\r\n");
    // The length is what marks an answer as pending, so it must be set along with the text. Ticks
    // 3 and 4 are not tenth ticks, so nothing but the answer can appear.
    portStatsLen = (int)strlen(portStatsBuf);
    EXPECT_EQ(tickOutput(3), "stats_beg 1\r\nstats_end 1\r\n");
    EXPECT_EQ(portStatsLen, 0);
    EXPECT_EQ(tickOutput(4), "");
}

TEST_F(StatTick, PortLinesEveryTenthTick) {
    // The counter line holds the received, sent and dropped pairs in that order. Port 1 gets 3 300
    // 2 200 1 100, while port 0 stays at zero and is still reported.
    ifaceStat[1]->rxPackets = 3;
    ifaceStat[1]->rxBytes = 300;
    ifaceStat[1]->txPackets = 2;
    ifaceStat[1]->txBytes = 200;
    ifaceStat[1]->dropPackets = 1;
    ifaceStat[1]->dropBytes = 100;
    fakeHost.stateAnswer = 1;
    EXPECT_EQ(tickOutput(9), "");
    EXPECT_EQ(tickOutput(10), "counter 0 0 0 0 0 0 0\r\nstate 0 1\r\n"
                              "counter 1 3 300 2 200 1 100\r\nstate 1 1\r\n");
}

// Ticks 1 .. 300 with one port: which ticks write what.
TEST_F(StatTick, TenthTicksReportPortsAndEvery150thTheTables) {
    freshEngine(1);
    for (unsigned tick = 1; tick <= 300; tick++) {
        std::string out = tickOutput(tick);
        // Of the 300 ticks, 30 are multiples of ten; 28 of those write just the port lines, while
        // 150 and 300 add the full report.
        if (tick % 10 != 0) {
            EXPECT_EQ(out, "") << tick;
            continue;
        }
        std::string ports = "counter 0 0 0 0 0 0 0\r\nstate 0 1\r\n";
        if (tick % 150 != 0) {
            EXPECT_EQ(out, ports) << tick;
            continue;
        }
        // The full report follows: here only the port's ethertype lines.
        ASSERT_EQ(out.compare(0, ports.size(), ports), 0) << tick;
        // The 22 characters are the first ethertype line up to its CR. The rest of the full report
        // is not compared here.
        EXPECT_EQ(out.substr(ports.size(), 22), "ethertype 0 34887 0 0\r") << tick;
    }
}

// Tick 20 has both an answer and port lines due. The answer must come out whole and first, not
// mixed in with the counter lines.
TEST_F(StatTick, AnswerComesBeforeTheCounterLinesOfItsTick) {
    freshEngine(1);
    strcpy(portStatsBuf, "xcvrs_beg 0\r\nxcvrs_end 0\r\n");
    portStatsLen = (int)strlen(portStatsBuf);
    EXPECT_EQ(tickOutput(20),
              "xcvrs_beg 0\r\nxcvrs_end 0\r\ncounter 0 0 0 0 0 0 0\r\nstate 0 1\r\n");
}

struct StatLines : CommandTest {
    // Tick 10 writes the per-port lines but, not being a multiple of 150, no full report behind
    // them.
    static std::string tick10() { return tickOutput(10); }
};

TEST_F(StatLines, BundleAndSubInterfaceCounterLines) {
    // clang-format off
    struct Case {
        const char *what;
        std::vector<std::string> lines;
        std::function<void()> count;
        std::string want; // after the port lines
    } cases[] = {
        {"a bundle reports 0 for received and dropped traffic",
         {"portbundle_add_5_0_1"},
         [] {
             // The bundle's one pair of counters lands in the sent columns: 0 0 12 3400 0 0.
             bundle_entry *b = find<bundle_entry>(bundle_table, {5});
             b->pack = 12, b->byte = 3400;
         },
         "counter 5 0 0 12 3400 0 0\r\n"},
        {"a sub-interface: received on its ingress record, sent on its egress one",
         {"portvlan_add_10_1_100"},
         [] {
             // The ingress record is keyed by VLAN and then port, 100 and 1, but the egress record
             // by the logical port, 10. The report has to join the two.
             vlanin_entry *in = find<vlanin_entry>(vlanin_table, {100, 1});
             in->pack = 1, in->byte = 2;
             vlanout_entry *out = find<vlanout_entry>(vlanout_table, {10});
             out->pack = 3, out->byte = 4;
         },
         "counter 10 1 2 3 4 0 0\r\n"},
        {"a QinQ sub-interface is matched to the ingress record under its outer one",
         {"portvlan_add_10_1_100", "portqinq_add_20_1_10_100_200"},
         [] {
             // The inner VLAN 200 sits under logical port 10, not under port 1. One half of each
             // pair is set, so 7 0 0 8 shows which record feeds which column.
             find<vlanin_entry>(vlanin_table, {200, 10})->pack = 7;
             find<vlanout_entry>(vlanout_table, {20})->byte = 8;
         },
         "counter 10 0 0 0 0 0 0\r\ncounter 20 7 0 0 8 0 0\r\n"},
        {"a sub-interface without its ingress record is not reported",
         {"portvlan_add_10_1_100"},
         [] {
             // Only the ingress half is deleted. The egress record remains, but without its
             // partner the whole line is left out.
             int32_t key[2] = {100, 1};
             table_del(&vlanin_table, key);
         },
         ""},
        {"bundles before sub-interfaces",
         {"portvlan_add_10_1_100", "portbundle_add_5_0_1"},
         [] {},
         "counter 5 0 0 0 0 0 0\r\ncounter 10 0 0 0 0 0 0\r\n"},
    };
    // clang-format on
    for (auto &c : cases) {
        SetUp();
        // A single port keeps the leading port lines fixed at those of port 0. It comes before the
        // commands so that their records are in place for the tick.
        freshEngine(1);
        for (const auto &l : c.lines)
            run(l);
        c.count();
        EXPECT_EQ(tick10(), "counter 0 0 0 0 0 0 0\r\nstate 0 1\r\n" + c.want) << c.what;
    }
}

TEST_F(StatLines, PolicerOperationRenewsTheAllowance) {
    run("ratein_add_1_1000_100");
    policer_entry *p = find<policer_entry>(policer_table, {0, dirRateIn, 1});
    ASSERT_NE(p, nullptr);
    p->allowance = -5;
    doStatRound_policer(p, 0);
    EXPECT_EQ(p->allowance, p->rate);
    // The check before this one would also pass if both fields had changed together, so the rate
    // itself is checked too.
    EXPECT_EQ(p->rate, 1000);
}

// A control plane that does not read never holds the reporting thread:
// what the socket does not take waits, in order, and is sent later.
TEST(Outbox, NeverWaitsOnASlowReaderAndKeepsTheOrder) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // A small send buffer fills quickly: the 20 ticks make 48800 bytes, more than the socket is
    // expected to take while nobody reads.
    int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    // The stream takes over the descriptor, so fclose(tx) at the end closes sv[0] as well.
    FILE *tx = fdopen(sv[0], "w");
    vexel::Outbox box;
    std::string want;
    for (int tick = 0; tick < 20; tick++) {
        std::string text;
        for (int i = 0; i < 100; i++)
            text += "counter " + std::to_string(tick) + " " + std::to_string(i) + " 0 0 0 0 0\r\n";
        want += text;
        box.add(text.data(), text.size());
        box.push(tx); // returns although the peer reads nothing
    }
    EXPECT_GT(box.pending(), 0u);
    std::string got;
    // With a non-blocking reader, read returns -1 once the socket is drained, which ends the inner
    // loop so that push can send the next part.
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    char buf[65536];
    // The limit on rounds makes lost output end in a failed comparison and not in an endless loop.
    for (int round = 0; round < 10000 && got.size() < want.size(); round++) {
        ssize_t n;
        while ((n = read(sv[1], buf, sizeof(buf))) > 0)
            got.append(buf, (size_t)n);
        box.push(tx);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(box.pending(), 0u);
    // A peer that went away: what is pending is dropped, no signal.
    box.add("state 0 1\r\n", 11);
    close(sv[1]);
    // Writing to a closed peer raises SIGPIPE by default, which would end the whole test program.
    box.push(tx);
    EXPECT_EQ(box.pending(), 0u);
    fclose(tx);
}

TEST(Outbox, PastTheLimitATickIsDroppedWhole) {
    vexel::Outbox box;
    std::string big(vexel::Outbox::backlogLimit - 10, 'x');
    box.add(big.data(), big.size());
    // Ten bytes of room are left. The block does not fit, so none of it is kept, not even a first
    // part that would leave a broken line.
    box.add("counter 0 0 0 0 0 0 0\r\n", 24); // would pass the limit
    EXPECT_EQ(box.pending(), big.size());
    // Nine bytes fit into the ten left, so an earlier drop does not stop later, smaller additions.
    box.add("state 0\r\n", 9);
    EXPECT_EQ(box.pending(), big.size() + 9);
    // Into a file (not a socket): an ordinary write of everything.
    FILE *f = tmpfile();
    box.push(f);
    EXPECT_EQ(box.pending(), 0u);
    // The position in the fresh file equals the number of bytes written, so the dropped block
    // never reached it.
    EXPECT_EQ(ftell(f), (long)(big.size() + 9));
    fclose(f);
}

} // namespace
