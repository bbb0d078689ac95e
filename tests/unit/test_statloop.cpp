// The reporting tick: punt budget, policer refill, pending answers and the
// per-second port lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "control/report.h"
#include "fake_host.h"

namespace {

std::string tickOutput(unsigned tick) {
    FILE *f = tmpfile();
    vexel::statTick(tick, f);
    fflush(f);
    std::string out;
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

struct StatTick : ::testing::Test {
    void SetUp() override {
        freshEngine(2);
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
    p.allowance = -200;
    table_add(&policer_table, &p);
    punts = -1;
    EXPECT_EQ(tickOutput(1), "");
    EXPECT_EQ(punts, 10);
    int32_t key[3] = {0, 5, 1};
    EXPECT_EQ(((policer_entry *)hasht_find(&policer_table, key))->allowance, 1000);
}

TEST_F(StatTick, SendsAPendingAnswerFirstAndOnce) {
    strcpy(portStatsBuf, "stats_beg 1\r\nstats_end 1\r\n");
    portStatsLen = (int)strlen(portStatsBuf);
    EXPECT_EQ(tickOutput(3), "stats_beg 1\r\nstats_end 1\r\n");
    EXPECT_EQ(portStatsLen, 0);
    EXPECT_EQ(tickOutput(4), "");
}

TEST_F(StatTick, PortLinesEveryTenthTick) {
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

} // namespace
