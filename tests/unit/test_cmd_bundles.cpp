// Bundles built slot by slot, hairpins, VLANs on bundles and PPPoE sessions.
#include "cmd_fixture.h"
#include "cmd_records.h"

namespace {

// Each lookup goes by the table's full key and gives null when no record matches. The pointer
// leads to the stored record itself, so a case can plant counters through it. The cases look a
// record up again after each command instead of keeping an old pointer.
struct CmdBundles : CommandTest {
    static bundle_entry *bundle(int32_t id) { return find<bundle_entry>(bundle_table, {id}); }
    static neigh_entry *neigh(int32_t id) { return find<neigh_entry>(neigh_table, {id}); }
    // The key is port first, then session number; the same number on another port is another
    // session.
    static pppoe_entry *session(int32_t port, int32_t s) {
        return find<pppoe_entry>(pppoe_table, {port, s});
    }
};

// Builds the expected record. The slot indexes the array directly, so callers pass it already
// reduced to 0..15; slots not listed keep their default.
recs::Bundle members(int32_t id, int32_t cmd, std::initializer_list<std::pair<int, int>> slots) {
    recs::Bundle b{.id = id, .cmd = cmd};
    for (auto [slot, port] : slots)
        b.members[slot] = port;
    return b;
}

// Each sequence on a fresh table; the slot is the word AND 15, negative
// slots included, and a line changes only its slot.
TEST_F(CmdBundles, PortbundleBuildsSlotBySlot) {
    // clang-format off
    struct Case {
        // The lines run in order on one table and want is the state after the last. For ports 1, 2
        // and 3 sent to slots 0, 1 and 16, the last wraps to slot 0 (16 AND 15), so 3 overwrites 1
        // and slot 1 keeps 2. Likewise -1 gives slot 15 and -16 gives slot 0.
        std::vector<const char *> lines;
        recs::Bundle want;
    } cases[] = {
        {{"portbundle_add_20_17_5"}, members(20, bundleMembers, {{1, 5}})},
        {{"portbundle_add_20_3_7"}, members(20, bundleMembers, {{3, 7}})},
        {{"portbundle_add_20_-1_8", "portbundle_add_20_-16_9"},
         members(20, bundleMembers, {{15, 8}, {0, 9}})},
        {{"portbundle_add_20_0_1", "portbundle_add_20_1_2", "portbundle_add_20_16_3"},
         members(20, bundleMembers, {{0, 3}, {1, 2}})},
        {{"portbundle_add_20_x_y"}, members(20, bundleMembers, {})},
        // A member line on a hairpin turns it into a bundle that keeps the
        // other slots.
        {{"hairpin_add_20_31", "portbundle_add_20_2_4"},
         members(20, bundleMembers, {{0, 31}, {1, 31}, {2, 4}, {3, 31}, {4, 31}, {5, 31},
                                     {6, 31}, {7, 31}, {8, 31}, {9, 31}, {10, 31}, {11, 31},
                                     {12, 31}, {13, 31}, {14, 31}, {15, 31}})},
    };
    // clang-format on
    for (auto &c : cases) {
        // Every case uses bundle 20 and slots accumulate, so a table carried over would leak ports
        // into the next case.
        freshEngine(4);
        for (const char *l : c.lines)
            run(l);
        // However many lines a case has, they all name one id and must share one record. The
        // assert also stops an empty table from reaching the dereference below.
        ASSERT_EQ(bundle_table.count, 1) << c.lines.back();
        EXPECT_EQ(recs::bundle(*bundle(20)), recs::bundle(c.want)) << c.lines.back();
    }
}

TEST_F(CmdBundles, PortbundleKeepsCountersAndDelRemovesWholeBundle) {
    run("portbundle_add_20_0_5");
    // The planted 3 tells an edit in place from a replacement: it must outlive the line that fills
    // slot 1.
    bundle(20)->pack = 3;
    run("portbundle_add_20_1_6");
    EXPECT_EQ(bundle(20)->pack, 3);
    EXPECT_EQ(bundle(20)->members[0], 5);
    run("portbundle_add_21_0_5");
    // Slot 9 and port 9 were never added, yet the whole bundle goes: only the id selects what is
    // deleted.
    run("portbundle_del_20_9_9");
    EXPECT_EQ(bundle(20), nullptr);
    EXPECT_NE(bundle(21), nullptr);
}

TEST_F(CmdBundles, HairpinReplacesWhole) {
    run("hairpin_add_30_31");
    // Starts with no slots, then fills every one, since a hairpin stores its single peer port in
    // the whole array.
    recs::Bundle want = members(30, bundleHairpin, {});
    for (int32_t &m : want.members)
        m = 31;
    EXPECT_EQ(recs::bundle(*bundle(30)), recs::bundle(want));
    // Non-zero counters give the second add old state to discard, unlike portbundle, which keeps
    // it.
    bundle(30)->pack = bundle(30)->byte = 7;
    run("hairpin_add_30_32");
    for (int32_t &m : want.members)
        m = 32;
    EXPECT_EQ(recs::bundle(*bundle(30)), recs::bundle(want));
    run("hairpin_del_30");
    EXPECT_EQ(bundle(30), nullptr);
}

TEST_F(CmdBundles, BundleVlanAndQinqWriteTheReceiveMapping) {
    for (const char *cmd : {"bundlevlan", "bundleqinq"}) {
        freshEngine(4);
        run(std::string(cmd) + "_add_20_100_40");
        ASSERT_EQ(vlanin_table.count, 1) << cmd;
        // The key order is the reverse of the command's: words 20, 100, 40 are stored under {100,
        // 20} with id 40.
        vlanin_entry *v = find<vlanin_entry>(vlanin_table, {100, 20});
        ASSERT_NE(v, nullptr) << cmd;
        EXPECT_EQ(v->id, 40);
        // Only the receive side is written, and naming bundle 20 does not create it.
        EXPECT_EQ(vlanout_table.count, 0);
        EXPECT_EQ(bundle_table.count, 0);
        run(std::string(cmd) + "_del_20_100_40");
        EXPECT_EQ(vlanin_table.count, 0) << cmd;
    }
}

TEST_F(CmdBundles, PppoeSessionAndNeighbour) {
    // clang-format off
    struct Case {
        // The del line stops after the session number; port, session and neighbour id are enough
        // to find both records, so the MACs are left out.
        const char *add, *del;
        // Both commands expect the same session, but pppwhe has one more port word: its 1 goes to
        // the neighbour's port and its 2 keys the session. In pppoe the single 2 serves both.
        recs::Pppoe wantSession;
        recs::Neigh wantNeigh;
    } cases[] = {
        {"pppoe_add_50_2_7_3_1234_00:11:22:33:44:55_66:77:88:99:aa:bb", "pppoe_del_50_2_7_3_1234",
         {.port = 2, .session = 1234, .aclport = 50, .neighbor = 7},
         {.id = 7, .vrf = 3, .cmd = neighPppoe, .port = 2, .aclport = 50, .session = 1234,
          .dmac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55},
          .smac = {0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb}}},
        {"pppwhe_add_50_1_2_7_3_1234_00:11:22:33:44:55_66:77:88:99:aa:bb_02:00:00:00:00:01_"
         "02:00:00:00:00:02_100_200",
         "pppwhe_del_50_1_2_7_3_1234",
         {.port = 2, .session = 1234, .aclport = 50, .neighbor = 7},
         {.id = 7, .vrf = 3, .cmd = neighPppwhe, .port = 1, .aclport = 50, .session = 1234,
          .dmac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55},
          .smac = {0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb}, .dmac2 = {2, 0, 0, 0, 0, 1},
          .smac2 = {2, 0, 0, 0, 0, 2}, .srcport = 100, .trgport = 200}},
    };
    // clang-format on
    for (auto &c : cases) {
        freshEngine(4);
        run(c.add);
        pppoe_entry *s = session(2, 1234);
        ASSERT_NE(s, nullptr) << c.add;
        EXPECT_EQ(recs::pppoe(*s), recs::pppoe(c.wantSession)) << c.add;
        ASSERT_NE(neigh(7), nullptr) << c.add;
        EXPECT_EQ(recs::neigh(*neigh(7)), recs::neigh(c.wantNeigh)) << c.add;
        // No VRF record is made.
        EXPECT_EQ(vrf2rib4_table.count + vrf2rib6_table.count, 0) << c.add;
        // One del has to clear the session and the neighbour together.
        run(c.del);
        EXPECT_EQ(pppoe_table.count, 0) << c.del;
        EXPECT_EQ(neigh_table.count, 0) << c.del;
    }
}

// "del" of what is not there changes nothing; a MAC that stops parsing
// leaves its remaining bytes zero.
TEST_F(CmdBundles, AbsentDelsAndMalformedWords) {
    // Bundle 20 is the only record present, so any del below that matched too widely would show in
    // the count or in its slots.
    run("portbundle_add_20_0_5");
    run("portbundle_del_21_0_5");
    run("hairpin_del_22");
    run("bundlevlan_del_20_100_40");
    run("pppoe_del_50_2_7_3_1234");
    EXPECT_EQ(bundle_table.count, 1);
    EXPECT_EQ(recs::bundle(*bundle(20)), recs::bundle(members(20, bundleMembers, {{0, 5}})));
    // The line is stored despite its bad words: x reads as aclport 0, the first MAC keeps the two
    // bytes before zz, and the second keeps its only byte, 66.
    run("pppoe_add_x_2_7_3_1234_00:11:zz_66");
    ASSERT_NE(neigh(7), nullptr);
    EXPECT_EQ(recs::neigh(*neigh(7)), recs::neigh(recs::Neigh{.id = 7,
                                                              .vrf = 3,
                                                              .cmd = neighPppoe,
                                                              .port = 2,
                                                              .session = 1234,
                                                              .dmac = {0x00, 0x11},
                                                              .smac = {0x66}}));
    ASSERT_NE(session(2, 1234), nullptr);
    EXPECT_EQ(session(2, 1234)->aclport, 0);
}

} // namespace
