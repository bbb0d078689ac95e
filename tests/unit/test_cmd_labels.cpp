// Local MPLS labels: every kind's words, replacement, deletion.
#include "cmd_fixture.h"
#include "table/test_hooks.h"

namespace {

struct CmdLabels : CommandTest {
    static mpls_entry *label(int l) { return find<mpls_entry>(mpls_table, {l}); }
};

mpls_entry image(int32_t label, int32_t cmd, int32_t nexthop, int32_t port, int32_t vrf,
                 int32_t ver, int32_t swap, int32_t swap2) {
    mpls_entry m{};
    m.label = label;
    m.cmd = cmd;
    m.nexthop = nexthop;
    m.port = port;
    m.vrf = vrf;
    m.ver = ver;
    m.swap = swap;
    m.swap2 = swap2;
    return m;
}

// Each line on a fresh table; the stored record must equal the image byte
// for byte (everything a command does not name is zero).
TEST_F(CmdLabels, RecordsOfEveryKind) {
    struct Case {
        const char *line;
        mpls_entry want;
    } cases[] = {
        {"mylabel4_add_16_5", image(16, labelPop, 0, 0, 5, 4, 0, 0)},
        {"mylabel6_mod_16_5", image(16, labelPop, 0, 0, 5, 6, 0, 0)},
        {"unlabel4_add_17_7_10.0.0.1", image(17, labelPopForward, 7, 0, 0, 4, 0, 0)},
        {"unlabel6_add_17_7_2001:db8::1", image(17, labelPopForward, 7, 0, 0, 6, 0, 0)},
        // The third argument is not read.
        {"label4_add_100_7_10.0.0.1_200", image(100, labelSwap, 7, 0, 0, 4, 200, 0)},
        {"label6_add_100_7_x_200", image(100, labelSwap, 7, 0, 0, 6, 200, 0)},
        {"vpnlabel4_add_100_7_x_200_300", image(100, labelSwapPush, 7, 0, 0, 4, 200, 300)},
        {"vpnlabel6_add_100_7_x_200_300", image(100, labelSwapPush, 7, 0, 0, 6, 200, 300)},
        {"pwhelab_add_101_12", image(101, labelPwhe, 0, 12, 0, 0, 0, 0)},
        {"cpulabel_add_102", image(102, labelPunt, 0, 0, 0, 0, 0, 0)},
        // Missing and malformed numbers read 0.
        {"label4_add_100_7", image(100, labelSwap, 7, 0, 0, 4, 0, 0)},
        {"mylabel4_add_lab_vrf", image(0, labelPop, 0, 0, 0, 4, 0, 0)},
        {"label4_add_-5_7_x_1048576", image(-5, labelSwap, 7, 0, 0, 4, 1048576, 0)},
    };
    for (auto &c : cases) {
        freshEngine(4);
        run(c.line);
        ASSERT_EQ(mpls_table.count, 1) << c.line;
        mpls_entry *m = label(c.want.label);
        ASSERT_NE(m, nullptr) << c.line;
        EXPECT_EQ(memcmp(m, &c.want, sizeof(c.want)), 0) << c.line;
    }
}

// An add of an existing label replaces the record whole: counters restart
// and fields only the old kind set are gone.
TEST_F(CmdLabels, ReaddReplacesWholeRecord) {
    run("vpnlabel4_add_100_7_x_200_300");
    mpls_entry *m = label(100);
    ASSERT_NE(m, nullptr);
    m->pack = 9;
    m->byte = 900;
    run("label4_add_100_8_x_201");
    m = label(100);
    ASSERT_NE(m, nullptr);
    mpls_entry want = image(100, labelSwap, 8, 0, 0, 4, 201, 0);
    EXPECT_EQ(memcmp(m, &want, sizeof(want)), 0);

    run("mylabel4_add_16_5");
    run("mylabel6_add_16_5");
    EXPECT_EQ(label(16)->ver, 6);
    EXPECT_EQ(mpls_table.count, 2);
}

// "del" removes by label alone, whatever the kind of the command.
TEST_F(CmdLabels, DelByLabel) {
    run("label4_add_100_7_x_200");
    run("mylabel6_add_16_5");
    run("pwhelab_add_101_12");
    run("cpulabel_del_100");
    EXPECT_EQ(label(100), nullptr);
    run("vpnlabel4_del_16_0_0_0_0");
    EXPECT_EQ(label(16), nullptr);
    run("mylabel4_del_999_1");
    EXPECT_EQ(mpls_table.count, 1);
    ASSERT_NE(label(101), nullptr);
    EXPECT_EQ(label(101)->port, 12);
}

} // namespace

// A replicating label replaced by a unicast kind, or removed, hands its
// flood list to the deferred-free queue instead of losing it.
TEST_F(CmdLabels, ReplacedReplicatingLabelReleasesItsList) {
    // The blocks each line retires besides the list: the label table's leaf,
    // and for the cross-connect the port table's leaf twice (the port
    // record made, then replaced with its kind).
    struct Case {
        const char *line;
        int own;
    };
    for (Case c : {Case{"mylabel4_add_100_5", 1}, Case{"mylabel4_del_100_5", 1},
                   Case{"xconnect_add_1_x_2_3_100_4", 3}, Case{"bridgelabel_add_1_100", 1}}) {
        SetUp();
        vexel::reclaimDrainForTests();
        run("duplabel4_add_3_x_100_7_200");
        ASSERT_NE(label(100)->flood.storage, nullptr);
        int before = vexel::reclaimPending();
        run(c.line);
        // The list's one leaf.
        EXPECT_EQ(vexel::reclaimPending(), before + c.own + 1) << c.line;
    }
}
