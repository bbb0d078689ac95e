// Multicast routes, duplicated and BIER labels and their replication lists.
#include "cmd_fixture.h"
#include "cmd_records.h"
#include "commands/words.h"
#include "table/test_hooks.h"

namespace {

struct CmdMulticast : CommandTest {
    static vrf2rib_entry *vrf(table_head &tab, int32_t id) {
        return vexel::tableLookup<vrf2rib_entry>(&tab, &id);
    }
    static mroute4_entry *mroute4(int32_t vrfId, const char *group, const char *source) {
        vrf2rib_entry *v = vrf(vrf2rib4_table, vrfId);
        if (v == nullptr) return nullptr;
        uint32_t key[2] = {vexel::readAddr4(group), vexel::readAddr4(source)};
        return vexel::tableLookup<mroute4_entry>(&v->mroutes, key);
    }
    static mroute6_entry *mroute6(int32_t vrfId, const char *group, const char *source) {
        vrf2rib_entry *v = vrf(vrf2rib6_table, vrfId);
        if (v == nullptr) return nullptr;
        uint32_t key[8];
        vexel::readAddr6(group, key);
        vexel::readAddr6(source, key + 4);
        return vexel::tableLookup<mroute6_entry>(&v->mroutes, key);
    }
    static mpls_entry *label(int32_t l) { return find<mpls_entry>(mpls_table, {l}); }
};

// clang-format off
#define MAC1 {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}
#define MAC2 {0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb}
// clang-format on
const std::string g4 = "_2_x_232.1.1.1_10.0.0.1_3", g6 = "_2_x_ff3e::1_2001:db8::1_3";
const std::string bits = "_1_2_3_4_5_6_7_4294967295";
// clang-format off
#define BITS {1, 2, 3, 4, 5, 6, 7, 0xffffffff}
// clang-format on

// Every route command adds its kind of list record; the route gets the
// ingress port of word 6.
TEST_F(CmdMulticast, RouteFloodRecordKinds) {
    // clang-format off
    struct Case {
        std::string line;
        recs::Flood want;
    } cases[] = {
        // Word 9 is the source MAC, word 10 the destination.
        {"mroute4_add" + g4 + "_x_5_66:77:88:99:aa:bb_00:11:22:33:44:55",
         {.cmd = floodPort, .id = 5, .dmac = MAC1, .smac = MAC2}},
        {"mroute6_add" + g6 + "_x_5_66:77:88:99:aa:bb_00:11:22:33:44:55",
         {.cmd = floodPort, .id = 5, .dmac = MAC1, .smac = MAC2}},
        {"mlabroute4_add" + g4 + "_x_7_100", {.cmd = floodLabel, .id = 7, .label = 100}},
        {"mlabroute6_add" + g6 + "_x_7_100", {.cmd = floodLabel, .id = 7, .label = 100}},
        {"mneiroute4_add" + g4 + "_x_7", {.cmd = floodNeigh, .id = 7}},
        {"mneiroute6_add" + g6 + "_x_7", {.cmd = floodNeigh, .id = 7}},
        {"mbierroute4_add" + g4 + "_x_7_100_x_9_2" + bits,
         {.cmd = floodBierEncap, .id = 7, .sub = 2, .label = 100, .bfir = 9, .bits = BITS}},
        {"mbierroute6_add" + g6 + "_x_7_100_x_9_2" + bits,
         {.cmd = floodBierEncap, .id = 7, .sub = 2, .label = 100, .bfir = 9, .bits = BITS}},
        {"mbiervpnrou4_add" + g4 + "_x_7_100_200_x_9_2" + bits,
         {.cmd = floodBierVpn, .id = 7, .sub = 2, .label = 100, .label2 = 200, .bfir = 9,
          .bits = BITS}},
        {"mbiervpnrou6_add" + g6 + "_x_7_100_200_x_9_2" + bits,
         {.cmd = floodBierVpn, .id = 7, .sub = 2, .label = 100, .label2 = 200, .bfir = 9,
          .bits = BITS}},
        // A short bit string reads its missing words as 0.
        {"mbierroute4_add" + g4 + "_x_7_100_x_9_2_5", {.cmd = floodBierEncap, .id = 7, .sub = 2,
                                                       .label = 100, .bfir = 9, .bits = {5}}},
    };
    // clang-format on
    for (auto &c : cases) {
        freshEngine(4);
        run(c.line);
        bool v6 = c.line.find("ff3e") != std::string::npos;
        table_head *list;
        if (v6) {
            mroute6_entry *m = mroute6(2, "ff3e::1", "2001:db8::1");
            ASSERT_NE(m, nullptr) << c.line;
            EXPECT_EQ(m->ingress, 3);
            EXPECT_EQ(m->local, 0);
            list = &m->flood;
        } else {
            mroute4_entry *m = mroute4(2, "232.1.1.1", "10.0.0.1");
            ASSERT_NE(m, nullptr) << c.line;
            EXPECT_EQ(m->ingress, 3);
            EXPECT_EQ(m->local, 0);
            list = &m->flood;
        }
        EXPECT_EQ(recs::floodList(*list), recs::flood(c.want)) << c.line;
    }
}

// Deleting list records never deletes the route; each line, "del" too,
// rewrites the ingress port.
TEST_F(CmdMulticast, MrouteDelLeavesRouteWithItsOtherRecords) {
    const std::string macs = "_02:00:00:00:00:01_02:00:00:00:00:02";
    run("mroute4_add" + g4 + "_x_5" + macs);
    run("mroute4_add" + g4 + "_x_6" + macs);
    run("mneiroute4_add" + g4 + "_x_5");
    mroute4_entry *m = mroute4(2, "232.1.1.1", "10.0.0.1");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->flood.count, 3);
    m->pack = 4;
    run("mroute4_del_2_x_232.1.1.1_10.0.0.1_1_x_5");
    m = mroute4(2, "232.1.1.1", "10.0.0.1");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->ingress, 1);
    EXPECT_EQ(m->pack, 4);
    std::string rest = recs::floodList(m->flood);
    EXPECT_EQ(rest.find("cmd=1 id=5 "), std::string::npos) << rest;
    EXPECT_NE(rest.find("cmd=1 id=6 "), std::string::npos) << rest;
    EXPECT_NE(rest.find("cmd=5 id=5 "), std::string::npos) << rest;
    run("mroute4_del" + g4 + "_x_6");
    run("mneiroute4_del" + g4 + "_x_5");
    run("mneiroute4_del" + g4 + "_x_5"); // absent: nothing changes
    m = mroute4(2, "232.1.1.1", "10.0.0.1");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->flood.count, 0);
    EXPECT_NE(m->flood.storage, nullptr);
}

TEST_F(CmdMulticast, SubKeepsBierRecordsApartAndMlocalCreatesRoutes) {
    run("mbierroute4_add" + g4 + "_x_7_100_x_9_1" + bits);
    run("mbierroute4_add" + g4 + "_x_7_100_x_9_2" + bits);
    EXPECT_EQ(mroute4(2, "232.1.1.1", "10.0.0.1")->flood.count, 2);
    // "del" on a route that does not exist creates it, local off, list empty.
    run("mlocal4_del_5_x_232.2.2.2_10.0.0.9_4");
    mroute4_entry *m = mroute4(5, "232.2.2.2", "10.0.0.9");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->local, 0);
    EXPECT_EQ(m->ingress, 4);
    EXPECT_EQ(m->flood.count, 0);
    EXPECT_NE(m->flood.storage, nullptr);
    run("mlocal6_add" + g6);
    mroute6_entry *m6 = mroute6(2, "ff3e::1", "2001:db8::1");
    ASSERT_NE(m6, nullptr);
    EXPECT_EQ(m6->local, 1);
    run("mlocal6_del" + g6);
    EXPECT_EQ(mroute6(2, "ff3e::1", "2001:db8::1")->local, 0);
}

TEST_F(CmdMulticast, DuplicatedLabel) {
    // duplabel creates the label (kind 7, VRF, version) with its list.
    run("duplabel6_add_3_x_100_7_200");
    run("duplabel6_add_3_x_100_8_201");
    mpls_entry *l = label(100);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->cmd, labelDuplicate);
    EXPECT_EQ(l->vrf, 3);
    EXPECT_EQ(l->ver, 6);
    EXPECT_EQ(l->swap, 0);
    EXPECT_EQ(recs::floodList(l->flood),
              recs::flood(recs::Flood{.cmd = floodLabel, .id = 7, .label = 200}) + "; " +
                  recs::flood(recs::Flood{.cmd = floodLabel, .id = 8, .label = 201}));
    // duplabloc on it keeps the list and the VRF and switches delivery.
    run("duplabloc4_add_9_x_100");
    l = label(100);
    EXPECT_EQ(l->swap, 1);
    EXPECT_EQ(l->vrf, 3);
    EXPECT_EQ(l->ver, 6);
    EXPECT_EQ(l->flood.count, 2);
    run("duplabloc4_del_9_x_100");
    EXPECT_EQ(label(100)->swap, 0);
    EXPECT_EQ(label(100)->flood.count, 2);
    run("duplabel6_del_3_x_100_7");
    EXPECT_EQ(recs::floodList(label(100)->flood),
              recs::flood(recs::Flood{.cmd = floodLabel, .id = 8, .label = 201}));
    // duplabloc "del" on an absent label creates it, delivery off.
    run("duplabloc4_del_9_x_101");
    l = label(101);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->cmd, labelDuplicate);
    EXPECT_EQ(l->ver, 4);
    EXPECT_EQ(l->swap, 0);
    EXPECT_NE(l->flood.storage, nullptr);
}

TEST_F(CmdMulticast, BierLabelAndItsRemovalWithTheList) {
    run("bierlabel4_add_3_x_100_7_200" + bits);
    run("bierlabel4_add_3_x_100_8_201_9");
    run("bierlabloc4_add_3_x_100_8_7_6_5_4_3_2_1");
    mpls_entry *l = label(100);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->cmd, labelBier);
    EXPECT_EQ(l->ver, 4);
    EXPECT_EQ(recs::words(l->bierLocal, 8), "8,7,6,5,4,3,2,1");
    EXPECT_EQ(
        recs::floodList(l->flood),
        recs::flood(recs::Flood{.cmd = floodBierLabel, .id = 7, .label = 200, .bits = BITS}) +
            "; " +
            recs::flood(recs::Flood{.cmd = floodBierLabel, .id = 8, .label = 201, .bits = {9}}));
    run("bierlabloc6_add_3_x_101");
    int pending = vexel::reclaimPending();
    // The label goes, and its list storage waits out the grace period.
    run("bierlabloc4_del_3_x_100");
    EXPECT_EQ(label(100), nullptr);
    EXPECT_NE(label(101), nullptr);
    EXPECT_GT(vexel::reclaimPending(), pending);
    // An absent label: nothing is left behind.
    run("bierlabloc4_del_3_x_102");
    EXPECT_EQ(label(102), nullptr);
    EXPECT_EQ(mpls_table.count, 1);
}

// A label written by a unicast label command has no list: the first list
// record creates one; the label's own fields stay.
TEST_F(CmdMulticast, FloodRecordOnUnicastLabelCreatesTheList) {
    // clang-format off
    struct Case {
        const char *add, *del;
        recs::Flood want;
    } cases[] = {
        {"duplabel4_add_0_x_100_5_16", "duplabel4_del_0_x_100_5",
         {.cmd = floodLabel, .id = 5, .label = 16}},
        {"bierlabel6_add_0_x_100_5_16_1", "bierlabel6_del_0_x_100_5",
         {.cmd = floodBierLabel, .id = 5, .label = 16, .bits = {1}}},
    };
    // clang-format on
    for (auto &c : cases) {
        freshEngine(4);
        mpls_entry uni{};
        uni.label = 100;
        uni.cmd = labelSwap;
        uni.nexthop = 7;
        uni.ver = 4;
        uni.swap = 200;
        table_add(&mpls_table, &uni);
        ASSERT_EQ(label(100)->flood.storage, nullptr);
        run(c.del); // nothing to remove, nothing created
        EXPECT_EQ(label(100)->flood.storage, nullptr) << c.del;
        run(c.add);
        mpls_entry *l = label(100);
        EXPECT_EQ(l->cmd, labelSwap) << c.add;
        EXPECT_EQ(l->swap, 200) << c.add;
        EXPECT_EQ(recs::floodList(l->flood), recs::flood(c.want)) << c.add;
        run(c.del);
        EXPECT_EQ(label(100)->flood.count, 0) << c.del;
    }
}

// A unicast label that a replication command turns into a replicating one
// gets its list at once and keeps the fields it had; later list records
// land in that list.
TEST_F(CmdMulticast, ReplicationKindOnUnicastLabelCreatesTheList) {
    // clang-format off
    struct Case {
        const char *line;
        int32_t cmd, swap;
        const char *bierLocal;
    } cases[] = {
        {"duplabloc4_add_0_x_100", labelDuplicate, 1, "0,0,0,0,0,0,0,0"},
        {"duplabloc6_del_0_x_100", labelDuplicate, 0, "0,0,0,0,0,0,0,0"},
        {"bierlabloc6_add_0_x_100_1_2_3_4_5_6_7_8", labelBier, 200, "1,2,3,4,5,6,7,8"},
    };
    // clang-format on
    for (auto &c : cases) {
        freshEngine(4);
        run("label4_add_100_7_x_200");
        ASSERT_EQ(label(100)->flood.storage, nullptr);
        run(c.line);
        mpls_entry *l = label(100);
        ASSERT_NE(l, nullptr) << c.line;
        EXPECT_EQ(l->cmd, c.cmd) << c.line;
        EXPECT_EQ(l->swap, c.swap) << c.line;
        EXPECT_EQ(recs::words(l->bierLocal, 8), c.bierLocal) << c.line;
        EXPECT_EQ(l->nexthop, 7) << c.line;
        EXPECT_EQ(l->ver, 4) << c.line;
        ASSERT_NE(l->flood.storage, nullptr) << c.line;
        EXPECT_EQ(l->flood.count, 0) << c.line;
        run("duplabel4_add_0_x_100_5_16");
        EXPECT_EQ(recs::floodList(label(100)->flood),
                  recs::flood(recs::Flood{.cmd = floodLabel, .id = 5, .label = 16}))
            << c.line;
    }
}

// Words that do not parse: addresses and numbers read 0, a MAC keeps zero
// past the byte where it stops.
TEST_F(CmdMulticast, UnparsableWordsReadZero) {
    run("mroute4_add_2_x_232.1.1.300_bad_3_x_5_66:77:zz_00:11");
    mroute4_entry *m = mroute4(2, "0.0.0.0", "0.0.0.0");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(recs::floodList(m->flood),
              recs::flood(recs::Flood{
                  .cmd = floodPort, .id = 5, .dmac = {0x00, 0x11}, .smac = {0x66, 0x77}}));
    run("mlocal6_add_2_x_ff3e::zz_::1_3");
    mroute6_entry *m6 = mroute6(2, "::", "::1");
    ASSERT_NE(m6, nullptr);
    EXPECT_EQ(m6->local, 1);
    run("bierlabel4_add_x_x_y_z_q_1_two_3");
    mpls_entry *l = label(0);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->cmd, labelBier);
    EXPECT_EQ(recs::floodList(l->flood),
              recs::flood(recs::Flood{.cmd = floodBierLabel, .bits = {1, 0, 3}}));
}

} // namespace
