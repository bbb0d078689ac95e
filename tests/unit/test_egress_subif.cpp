// Sub-interface output: egress meters and security group tags at every
// level, VLAN and QinQ tags, bundle members by the folded flow hash,
// hairpins back into the pipeline, counters and the buffer hand-over.
#include "egress_fixture.h"

namespace {

struct Subif : EgressTest {};

const Bytes sgtHeader(uint32_t tag) {
    return be16(0x8909) + Bytes{1, 1, 0, 1} + be16(tag);
}

TEST_F(Subif, EgressMeterPassesWhileAllowanceIsPositive) {
    run("rateout_add_1_1000_100");
    policer_entry *m = meter(dirRateOut, 1);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->rate, 1000);
    // A fresh meter has no allowance until the first refill.
    EXPECT_EQ(out(1, 0x0800, pattern(598)), 1);
    m->allowance = 1000;
    // 600 bytes from the ethertype on: 1000 -> 400 -> -200 -> dropped.
    EXPECT_EQ(out(1, 0x0800, pattern(598)), 1 /* taken by the host */);
    EXPECT_EQ(m->allowance, 400);
    EXPECT_EQ(out(1, 0x0800, pattern(598)), 1);
    EXPECT_EQ(m->allowance, -200);
    EXPECT_EQ(out(1, 0x0800, pattern(598)), 1);
    EXPECT_EQ(m->allowance, -200);
    EXPECT_EQ(sent().size(), 2u);

    // A meter named by the port but missing drops everything.
    portRec(1)->rateout = 9;
    fakeHost.sent.clear();
    EXPECT_EQ(out(1, 0x0800, pattern(60)), 1);
    EXPECT_TRUE(sent().empty());
}

TEST_F(Subif, NegativeTagSkipsMeterAndTagHeader) {
    run("rateout_add_1_1000_100");
    run("sgttag_add_1");
    policer_entry *m = meter(dirRateOut, 1);
    tc.ctx.sgt = -1;
    out(1, 0x0800, pattern(40));
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].bytes, plain(0x0800, pattern(40)));
    EXPECT_EQ(m->allowance, 0);

    // The same port polices and tags forwarded traffic.
    tc.ctx.sgt = 0;
    EXPECT_EQ(out(1, 0x0800, pattern(40)), 1);
    EXPECT_EQ(sent().size(), 1u);
    m->allowance = 100;
    tc.ctx.sgt = 0x12345; // the header carries the low 16 bits
    out(1, 0x0800, pattern(40));
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[1].bytes, dst + src + sgtHeader(0x2345) + be16(0x0800) + pattern(40));
    EXPECT_EQ(m->allowance, 100 - 42);
}

TEST_F(Subif, MacsecApplyMovesTheEthertypeOffset) {
    run("sgttag_add_3");
    int bufS = load(0x86DD, pattern(20));
    int bufP = VEXEL_HEADER_SIZE, ethtyp = 0x86DD;
    tc.ctx.sgt = 7;
    EXPECT_EQ(macsec_apply(&tc.ctx, 3, &bufP, &bufS, &ethtyp), 0);
    EXPECT_EQ(bufP, 504);
    EXPECT_EQ(ethtyp, 0x8909);
    EXPECT_EQ(Bytes(tc.ctx.data + 504, tc.ctx.data + 514), sgtHeader(7) + be16(0x86DD));
    // A port without a record passes untouched.
    bufP = VEXEL_HEADER_SIZE;
    ethtyp = 0x86DD;
    EXPECT_EQ(macsec_apply(&tc.ctx, 2, &bufP, &bufS, &ethtyp), 0);
    EXPECT_EQ(bufP, VEXEL_HEADER_SIZE);
    EXPECT_EQ(ethtyp, 0x86DD);
}

TEST_F(Subif, VlanTagIsPushedWholeAndCounted) {
    run("portvlan_add_100_1_100");
    run("portvlan_add_101_2_8292"); // 0x2064: priority bits included
    tc.ctx.hash = 0x5000;
    out(100, 0x0800, pattern(30));
    EXPECT_EQ(tc.ctx.hash, 0x5000u ^ 100);
    out(101, 0x0800, pattern(30));
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[0].port, 1);
    EXPECT_EQ(sent()[0].bytes, dst + src + be16(0x8100) + be16(100) + be16(0x0800) + pattern(30));
    EXPECT_EQ(sent()[1].port, 2);
    EXPECT_EQ(sent()[1].bytes,
              dst + src + be16(0x8100) + be16(0x2064) + be16(0x0800) + pattern(30));
    vlanout_entry *v = find<vlanout_entry>(vlanout_table, {100});
    EXPECT_EQ(v->pack, 1);
    EXPECT_EQ(v->byte, 32);
    EXPECT_EQ(ifaceStat[1]->txPackets, 1);
    EXPECT_EQ(ifaceStat[1]->txBytes, 12 + 4 + 32);
}

TEST_F(Subif, QinqPutsTheOuterTagFirstAndRunsEveryLevelsHook) {
    const Bytes qinqTags{0x81, 0x00, 0x00, 0x64, 0x81, 0x00, 0x00, 0xC8};
    run("portvlan_add_100_1_100");
    run("portqinq_add_200_1_100_100_200");
    tc.ctx.hash = 0x5000;
    out(200, 0x0800, pattern(30));
    EXPECT_EQ(tc.ctx.hash, 0x5000u ^ 200 ^ 100);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].port, 1);
    EXPECT_EQ(sent()[0].bytes, dst + src + qinqTags + be16(0x0800) + pattern(30));
    EXPECT_EQ(find<vlanout_entry>(vlanout_table, {200})->pack, 1);
    EXPECT_EQ(find<vlanout_entry>(vlanout_table, {100})->pack, 0);

    // Sub-interface, outer sub-interface and physical port each insert their
    // own header in front of what they were handed.
    run("sgttag_add_200");
    run("sgttag_add_100");
    run("sgttag_add_1");
    tc.ctx.sgt = 0x42;
    out(200, 0x0800, pattern(30));
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[1].bytes, dst + src + sgtHeader(0x42) + be16(0x8100) + be16(100) +
                                   sgtHeader(0x42) + be16(0x8100) + be16(200) + sgtHeader(0x42) +
                                   be16(0x0800) + pattern(30));

    // The outer sub-interface's meter can drop between the two tags.
    run("rateout_add_100_1000_100");
    EXPECT_EQ(out(200, 0x0800, pattern(30)), 1);
    EXPECT_EQ(sent().size(), 2u);
    EXPECT_EQ(find<vlanout_entry>(vlanout_table, {200})->pack, 2);
}

TEST_F(Subif, BundleMemberIsTheFourBitFoldOfTheHash) {
    for (int slot = 0; slot < 16; slot++)
        run("portbundle_add_30_" + std::to_string(slot) + "_" + std::to_string(slot));
    struct Case {
        uint32_t hash;
        int port;
    } cases[] = {
        {0xAB, 1},       {0x12341234, 0}, {0x0000000F, 15}, {0x00F00000, 15},
        {0x80000000, 8}, {0x00010000, 1}, {0xFFFFFFFF, 0},  {0x00000100, 1},
    };
    for (const Case &c : cases) {
        fakeHost.sent.clear();
        tc.ctx.hash = c.hash;
        out(30, 0x0800, pattern(20));
        ASSERT_EQ(sent().size(), 1u) << std::hex << c.hash;
        EXPECT_EQ(sent()[0].port, c.port) << std::hex << c.hash;
        EXPECT_EQ(sent()[0].bytes, plain(0x0800, pattern(20)));
    }
    bundle_entry *b = find<bundle_entry>(bundle_table, {30});
    EXPECT_EQ(b->pack, 8);
    EXPECT_EQ(b->byte, 8 * 22);

    // A VLAN on the bundle: its id takes part in the choice.
    run("portvlan_add_40_30_7");
    fakeHost.sent.clear();
    tc.ctx.hash = 0;
    out(40, 0x0800, pattern(20));
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].port, 7);
    EXPECT_EQ(sent()[0].bytes, dst + src + be16(0x8100) + be16(7) + be16(0x0800) + pattern(20));
}

TEST_F(Subif, BundleAndMemberHooksBothApply) {
    run("portbundle_add_30_0_5");
    run("sgttag_add_30");
    run("sgttag_add_5");
    tc.ctx.sgt = 9;
    out(30, 0x0800, pattern(20));
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].port, 5);
    EXPECT_EQ(sent()[0].bytes,
              dst + src + sgtHeader(9) + sgtHeader(9) + be16(0x0800) + pattern(20));
    run("rateout_add_5_1000_100"); // the member's meter, empty
    EXPECT_EQ(out(30, 0x0800, pattern(20)), 1);
    EXPECT_EQ(sent().size(), 1u);
}

TEST_F(Subif, HairpinFeedsTheFrameBackAsReceivedOnThePeer) {
    run("hairpin_add_50_51");
    run("loconnifc_add_51_2");
    run("portvlan_add_60_50_5");
    unsigned char *spares[4];
    for (int i = 0; i < 4; i++)
        spares[i] = tc.ctx.spare[i];
    int64_t rx = ifaceStat[0]->rxPackets;
    EXPECT_EQ(out(60, 0x0800, pattern(40)), 0);
    // The frame, tag included, arrives on 51 and is cross-connected to 2.
    EXPECT_EQ(ifaceStat[0]->rxPackets, rx + 1);
    EXPECT_EQ(ifaceStat[0]->rxBytes, 12 + 4 + 42);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].port, 2);
    EXPECT_EQ(sent()[0].bytes, dst + src + be16(0x8100) + be16(5) + be16(0x0800) + pattern(40));
    // The outer context keeps its frame and its spares, but the one the host
    // took with the nested frame.
    EXPECT_NE(tc.ctx.data, nullptr);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(tc.ctx.spare[i], spares[i]);
    EXPECT_EQ(tc.ctx.spare[3], nullptr);
    EXPECT_EQ(find<bundle_entry>(bundle_table, {50})->pack, 1);
}

TEST_F(Subif, HairpinLoopEndsWhenTheSparesRunOut) {
    // The peer cross-connects back into the hairpin: each pass nests one
    // level deeper and uses up a spare buffer.
    run("hairpin_add_50_51");
    run("loconnifc_add_51_50");
    int64_t rx = ifaceStat[0]->rxPackets;
    EXPECT_EQ(out(50, 0x0800, pattern(40)), 0);
    EXPECT_EQ(ifaceStat[0]->rxPackets, rx + 3);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(find<bundle_entry>(bundle_table, {50})->pack, 4);
    for (int i = 0; i < 4; i++) EXPECT_NE(tc.ctx.spare[i], nullptr);
}

TEST_F(Subif, HairpinWithoutSpareBuffersSendsNothing) {
    run("hairpin_add_50_51");
    run("loconnifc_add_51_2");
    int64_t rx = ifaceStat[0]->rxPackets;
    // Spare 3 missing and the host has none to give: its answer is the result.
    free(tc.ctx.spare[3]);
    tc.ctx.spare[3] = nullptr;
    fakeHost.failAllocAfter = fakeHost.allocCalls;
    EXPECT_EQ(out(50, 0x0800, pattern(40)), 1);
    // Spare 2 missing: nothing to nest in.
    free(tc.ctx.spare[2]);
    tc.ctx.spare[2] = nullptr;
    EXPECT_EQ(out(50, 0x0800, pattern(40)), 0);
    EXPECT_EQ(ifaceStat[0]->rxPackets, rx);
    EXPECT_TRUE(sent().empty());
}

TEST_F(Subif, HairpinRefusesAFrameThatOutgrewTheBuffer) {
    run("hairpin_add_50_51");
    run("portvlan_add_60_50_5");
    // The largest frame the host delivers, plus a tag, no longer fits behind
    // the headroom of the copy.
    int bufS = VEXEL_PACKET_SIZE - VEXEL_HEADER_SIZE;
    load(0x0800, pattern(40));
    int64_t rx = ifaceStat[0]->rxPackets;
    EXPECT_EQ(send2subif(&tc.ctx, 60, VEXEL_HEADER_SIZE + 12, bufS, 0x0800), 1);
    EXPECT_EQ(ifaceStat[0]->rxPackets, rx);
    EXPECT_TRUE(sent().empty());
    // Without the tag it does.
    EXPECT_EQ(send2subif(&tc.ctx, 50, VEXEL_HEADER_SIZE + 12, bufS, 0x0800), 0);
    EXPECT_EQ(ifaceStat[0]->rxPackets, rx + 1);
}

TEST_F(Subif, FinalPortOutsideTheDataPortsSendsNothing) {
    run("portvlan_add_100_77_5");
    for (int port : {-1, ports, 99, 100}) {
        out(port, 0x0800, pattern(20));
        EXPECT_TRUE(sent().empty()) << port;
    }
    EXPECT_EQ(find<vlanout_entry>(vlanout_table, {100})->pack, 1);
    for (int p = 0; p < ports; p++)
        EXPECT_EQ(ifaceStat[p]->txPackets, 0) << p;
}

TEST_F(Subif, HostTakingTheBufferEmptiesTheContext) {
    for (bool take : {true, false}) {
        fakeHost.takeBuffers = take;
        fakeHost.sent.clear();
        int r = out(3, 0x0800, pattern(50));
        ASSERT_EQ(sent().size(), 1u);
        EXPECT_EQ(sent()[0].port, 3);
        EXPECT_EQ(r, take ? 1 : 0);
        EXPECT_EQ(tc.ctx.data == nullptr, take);
        EXPECT_EQ(tc.ctx.dataHandle == nullptr, take);
    }
    EXPECT_EQ(ifaceStat[3]->txPackets, 2);
    EXPECT_EQ(ifaceStat[3]->txBytes, 2 * 64);
}

TEST_F(Subif, PushesThatDoNotFitTheHeadroomDrop) {
    run("portvlan_add_100_1_100");
    run("portqinq_add_200_1_100_100_200");
    run("sgttag_add_3");
    tc.ctx.sgt = 1;
    struct Case {
        int port, bufP, pushed;
        bool sent;
    } cases[] = {
        {200, 20, 8, true}, {200, 19, 8, false}, // two tags and the MAC addresses
        {100, 16, 4, true}, {100, 15, 4, false},
        {3, 20, 8, true},   {3, 19, 8, false}, // the tag header
        {2, 12, 0, true},   {2, 11, 0, false}, // the MAC addresses alone
        {2, -40, 0, false},
    };
    for (const Case &c : cases) {
        fakeHost.sent.clear();
        load(0x0800, {});
        int bufS = 600;
        send2subif(&tc.ctx, c.port, c.bufP, bufS, 0x0800);
        ASSERT_EQ(sent().size(), c.sent ? 1u : 0u) << c.port << " " << c.bufP;
        if (c.sent) {
            EXPECT_EQ((int)sent()[0].bytes.size(),
                      bufS + VEXEL_HEADER_SIZE - (c.bufP - c.pushed - 12));
        }
    }
    // A frame end beyond the buffer is refused.
    fakeHost.sent.clear();
    load(0x0800, {});
    send2subif(&tc.ctx, 2, VEXEL_HEADER_SIZE + 12, VEXEL_PACKET_SIZE - VEXEL_HEADER_SIZE + 1,
               0x0800);
    EXPECT_TRUE(sent().empty());
}

} // namespace
