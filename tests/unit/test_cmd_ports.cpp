// Port records, their kinds and settings, per-VRF sampling and the VLAN
// records of sub-interfaces.
#include <string>

#include "cmd_fixture.h"

namespace {

using P = port2vrf_entry;

struct CmdPorts : CommandTest {
    static P *port(int p) { return find<P>(port2vrf_table, {p}); }
    static mpls_entry *label(int l) { return find<mpls_entry>(mpls_table, {l}); }
};

// Every setting lands in its own field: each command gets a value of its
// own on one port, then every field is checked, so two commands writing
// the same field (or one writing a neighbour) show.
TEST_F(CmdPorts, EachSettingWritesItsOwnField) {
    struct Setting {
        const char *name;
        int32_t P::*field;
    } settings[] = {
        {"tcpmss4in", &P::tcpmss4in},   {"tcpmss6in", &P::tcpmss6in},
        {"tcpmss4out", &P::tcpmss4out}, {"tcpmss6out", &P::tcpmss6out},
        {"ttlset4in", &P::ttlset4in},   {"ttlset6in", &P::ttlset6in},
        {"ttlset4out", &P::ttlset4out}, {"ttlset6out", &P::ttlset6out},
        {"verify4", &P::verify4},       {"verify6", &P::verify6},
        {"pmtud4in", &P::pmtud4in},     {"pmtud6in", &P::pmtud6in},
        {"pmtud4out", &P::pmtud4out},   {"pmtud6out", &P::pmtud6out},
        {"flowdis4", &P::flowdis4},     {"flowdis6", &P::flowdis6},
        {"mplspack", &P::mplspack},     {"nshpack", &P::nshpack},
    };
    int value = 1000;
    for (auto &s : settings)
        run(std::string(s.name) + "_add_5_" + std::to_string(value++));
    P *p = port(5);
    ASSERT_NE(p, nullptr);
    value = 1000;
    for (auto &s : settings)
        EXPECT_EQ(p->*s.field, value++) << s.name;
    EXPECT_EQ(p->command, 0);
    EXPECT_EQ(p->vrf, 0);
    EXPECT_EQ(p->mplsttl4, 0);
    EXPECT_EQ(p->mplsttl6, 0);
}

TEST_F(CmdPorts, SettingValues) {
    struct Case {
        const char *line;
        int32_t P::*field;
        int32_t want;
    } cases[] = {
        // "del" stores the value as well, and creates the record.
        {"tcpmss4in_del_5_1300", &P::tcpmss4in, 1300},
        {"tcpmss4in_add_5_0", &P::tcpmss4in, 0},
        {"verify4_mod_5_-1", &P::verify4, -1},
        {"pmtud4in_add_5_x1500", &P::pmtud4in, 0},
        {"pmtud4in_add_5_1500x", &P::pmtud4in, 1500},
        {"pmtud6in_add_5", &P::pmtud6in, 0},
        {"pmtud6out_add_5_4294967297", &P::pmtud6out, 1},
        // Labels pushed with TTL 255 unless propagation (non-zero) is on.
        {"mplsttl4_add_5_0", &P::mplsttl4, 255},
        {"mplsttl4_add_5_1", &P::mplsttl4, 0},
        {"mplsttl4_del_5_0", &P::mplsttl4, 255},
        {"mplsttl6_add_5_7", &P::mplsttl6, 0},
        {"mplsttl6_add_5_junk", &P::mplsttl6, 255},
    };
    for (auto &c : cases) {
        run(c.line);
        P *p = port(5);
        ASSERT_NE(p, nullptr) << c.line;
        EXPECT_EQ(p->*c.field, c.want) << c.line;
    }
}

TEST_F(CmdPorts, SettingOnUnknownPortCreatesFreshRecord) {
    run("tcpmss4in_del_5_1300");
    P *p = port(5);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->command, 0);
    EXPECT_EQ(p->monitorPort, -1);
    EXPECT_EQ(p->sgtset, -1);
    EXPECT_EQ(p->tcpmss4in, 1300);
    EXPECT_EQ(p->inacl4.storage, nullptr);
    EXPECT_EQ(port2vrf_table.count, 1);
}

// Each kind command clears what routes or switches the port, writes its
// own fields and leaves the others as they were.
TEST_F(CmdPorts, KindCommands) {
    struct Case {
        const char *seed, *line;
        int command, vrf, bridge, nexthop, label1, label2;
    } cases[] = {
        {"portbridge_add_5_7", "portvrf_add_5_3", portRouted, 3, 0, 0, 0, 0},
        {"portvrf_add_5_3", "portbridge_mod_5_7", portBridged, 0, 7, 0, 0, 0},
        {"portvrf_add_5_3", "loconnifc_add_5_12", portLoconnIfc, 0, 0, 0, 12, 0},
        {"portbridge_add_5_7", "loconnnei_add_5_44", portLoconnNei, 0, 0, 0, 44, 0},
        {"portvrf_add_5_3", "nshconn_add_5_100_254", portNshConn, 0, 0, 0, 100, 254},
        {"portbridge_add_5_7", "xconnect_add_5_1_9_16_200_17", portXconnect, 0, 0, 9, 16, 17},
        // Fields another kind wrote stay: the pipeline reads only its own.
        {"xconnect_add_5_1_9_16_200_17", "portvrf_add_5_3", portRouted, 3, 0, 9, 16, 17},
        {"nshconn_add_5_100_254", "loconnifc_add_5_12", portLoconnIfc, 0, 0, 0, 12, 254},
        // Missing and non-numeric words read 0.
        {"portbridge_add_5_7", "portvrf_add_5", portRouted, 0, 0, 0, 0, 0},
        {"portvrf_add_5_3", "portbridge_add_5_br", portBridged, 0, 0, 0, 0, 0},
    };
    for (auto &c : cases) {
        freshEngine(4);
        run(c.seed);
        run(c.line);
        P *p = port(5);
        ASSERT_NE(p, nullptr) << c.line;
        EXPECT_EQ(p->command, c.command) << c.line;
        EXPECT_EQ(p->vrf, c.vrf) << c.line;
        EXPECT_EQ(p->bridge, c.bridge) << c.line;
        EXPECT_EQ(p->nexthop, c.nexthop) << c.line;
        EXPECT_EQ(p->label1, c.label1) << c.line;
        EXPECT_EQ(p->label2, c.label2) << c.line;
        EXPECT_EQ(p->monitorPort, -1) << c.line;
        EXPECT_EQ(p->sgtset, -1) << c.line;
        EXPECT_EQ(port2vrf_table.count, 1) << c.line;
    }
}

// A change of kind keeps settings, access lists and monitor state; a kind
// "del" (whatever its other words) takes the record and all its lists.
TEST_F(CmdPorts, RecordSurvivesKindChangeAndVanishesOnKindDel) {
    const char *kindDels[] = {"portvrf_del_5",   "portbridge_del_5_99", "loconnifc_del_5_1",
                              "loconnnei_del_5", "nshconn_del_5_1_2",   "xconnect_del_5_0_0_0_0_0"};
    for (const char *kindDel : kindDels) {
        freshEngine(4);
        run("portbridge_add_5_7");
        run("tcpmss4in_add_5_1300");
        run("verify6_add_5_2");
        P *p = port(5);
        ASSERT_NE(p, nullptr);
        acl4init(&p->inacl4);
        acl4_entry rule{};
        rule.seq = 10;
        rule.act = aclDeny;
        table_add(&p->inacl4, &rule);
        p->monitorPort = 2;

        run("portvrf_add_5_3");
        p = port(5);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->command, portRouted);
        EXPECT_EQ(p->vrf, 3);
        EXPECT_EQ(p->bridge, 0);
        EXPECT_EQ(p->tcpmss4in, 1300);
        EXPECT_EQ(p->verify6, 2);
        EXPECT_EQ(p->monitorPort, 2);
        ASSERT_EQ(p->inacl4.count, 1);
        acl4_entry *kept = find<acl4_entry>(p->inacl4, {10});
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(kept->act, aclDeny);

        run("portvrf_add_6_1");
        run(kindDel);
        EXPECT_EQ(port(5), nullptr) << kindDel;
        ASSERT_NE(port(6), nullptr) << kindDel;

        run("tcpmss4out_add_5_1400");
        p = port(5);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->command, 0) << kindDel;
        EXPECT_EQ(p->tcpmss4in, 0) << kindDel;
        EXPECT_EQ(p->verify6, 0) << kindDel;
        EXPECT_EQ(p->tcpmss4out, 1400) << kindDel;
        EXPECT_EQ(p->monitorPort, -1) << kindDel;
        EXPECT_EQ(p->inacl4.storage, nullptr) << kindDel;
        EXPECT_EQ(p->inacl4.count, 0) << kindDel;
    }
}

TEST_F(CmdPorts, SettingsNeverDeleteTheRecord) {
    run("portvrf_add_5_3");
    run("tcpmss4in_del_5_0");
    run("mplsttl4_del_5_0");
    P *p = port(5);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->command, portRouted);
    EXPECT_EQ(p->vrf, 3);
}

// Both ends of a pseudowire: the port record and the local label in word 6.
TEST_F(CmdPorts, XconnectWritesPortAndLabel) {
    run("xconnect_add_5_777_9_16_200_17");
    P *p = port(5);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->command, portXconnect);
    EXPECT_EQ(p->nexthop, 9);
    EXPECT_EQ(p->label1, 16);
    EXPECT_EQ(p->label2, 17);
    mpls_entry *m = label(200);
    ASSERT_NE(m, nullptr);
    mpls_entry want{};
    want.label = 200;
    want.cmd = labelXconnect;
    want.port = 5;
    EXPECT_EQ(memcmp(m, &want, sizeof(want)), 0);
    EXPECT_EQ(mpls_table.count, 1);

    // A re-add replaces the label whole: its counters restart.
    m->pack = 5;
    m->byte = 500;
    run("xconnect_add_5_777_9_16_200_17");
    m = label(200);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->pack, 0);
    EXPECT_EQ(m->byte, 0);
}

TEST_F(CmdPorts, XconnectDelRemovesPortAndLabelOfWordSix) {
    run("xconnect_add_5_0_9_16_200_17");
    run("mylabel4_add_300_1");
    // The other words differ from those stored; only port and label count.
    run("xconnect_del_5_0_9_100_200_300");
    EXPECT_EQ(port(5), nullptr);
    EXPECT_EQ(label(200), nullptr);
    ASSERT_NE(label(300), nullptr);
    EXPECT_EQ(label(300)->cmd, labelPop);

    // Deleting what is not there changes nothing.
    run("xconnect_del_8_0_0_0_999_0");
    EXPECT_EQ(port2vrf_table.count, 0);
    EXPECT_EQ(mpls_table.count, 1);
}

TEST_F(CmdPorts, Sampler) {
    struct Case {
        const char *line;
        bool v6;
        int vrf, want;
    } cases[] = {
        {"sampler4_add_9_100", false, 9, 100},
        {"sampler4_mod_9_5", false, 9, 5},
        {"sampler4_del_9_100", false, 9, 0},
        // "del" creates the VRF record too, sampling off.
        {"sampler4_del_11_100", false, 11, 0},
        {"sampler6_add_9_7", true, 9, 7},
        {"sampler6_del_12_7", true, 12, 0},
    };
    for (auto &c : cases) {
        run(c.line);
        vrf2rib_entry *v = find<vrf2rib_entry>(c.v6 ? vrf2rib6_table : vrf2rib4_table, {c.vrf});
        ASSERT_NE(v, nullptr) << c.line;
        EXPECT_EQ(v->sampler, c.want) << c.line;
    }
    // Each family has its own record.
    EXPECT_EQ(find<vrf2rib_entry>(vrf2rib4_table, {9})->sampler, 0);
    EXPECT_EQ(find<vrf2rib_entry>(vrf2rib4_table, {12}), nullptr);
    EXPECT_EQ(find<vrf2rib_entry>(vrf2rib6_table, {11}), nullptr);
}

TEST_F(CmdPorts, VlanPairs) {
    struct Case {
        const char *add, *del;
        vlanin_entry in;
        vlanout_entry out;
    } cases[] = {
        {"portvlan_add_10_1_100",
         "portvlan_del_10_1_100",
         {100, 1, 10, 0, 0},
         {10, 100, 0, 1, 0, 0, 0}},
        {"portqinq_add_20_1_10_100_200",
         "portqinq_del_20_1_10_100_200",
         {200, 10, 20, 0, 0},
         {20, 200, 100, 1, 10, 0, 0}},
    };
    for (auto &c : cases) {
        freshEngine(4);
        run(c.add);
        vlanin_entry *in = find<vlanin_entry>(vlanin_table, {c.in.vlan, c.in.port});
        vlanout_entry *out = find<vlanout_entry>(vlanout_table, {c.out.id});
        ASSERT_NE(in, nullptr) << c.add;
        ASSERT_NE(out, nullptr) << c.add;
        EXPECT_EQ(in->id, c.in.id) << c.add;
        EXPECT_EQ(out->vlan, c.out.vlan) << c.add;
        EXPECT_EQ(out->vlan2, c.out.vlan2) << c.add;
        EXPECT_EQ(out->port, c.out.port) << c.add;
        EXPECT_EQ(out->port2, c.out.port2) << c.add;
        EXPECT_EQ(vlanin_table.count, 1) << c.add;
        EXPECT_EQ(vlanout_table.count, 1) << c.add;
        // Sub-interfaces live apart from port records.
        EXPECT_EQ(port2vrf_table.count, 0) << c.add;

        // A re-add replaces both records: counters restart.
        in->pack = out->pack = 3;
        in->byte = out->byte = 300;
        run(c.add);
        in = find<vlanin_entry>(vlanin_table, {c.in.vlan, c.in.port});
        out = find<vlanout_entry>(vlanout_table, {c.out.id});
        EXPECT_EQ(in->pack + in->byte + out->pack + out->byte, 0) << c.add;

        run(c.del);
        EXPECT_EQ(vlanin_table.count, 0) << c.del;
        EXPECT_EQ(vlanout_table.count, 0) << c.del;
        run(c.del);
        EXPECT_EQ(vlanin_table.count, 0) << c.del;
    }
}

// The VLAN records are keyed apart: the tag on its parent finds the
// sub-interface, the sub-interface alone finds what it pushes.
TEST_F(CmdPorts, VlanKeys) {
    run("portvlan_add_10_1_100");
    run("portvlan_add_11_2_100");
    run("portvlan_add_12_1_101");
    run("portqinq_add_20_1_10_100_200");
    EXPECT_EQ(vlanin_table.count, 4);
    EXPECT_EQ(vlanout_table.count, 4);
    EXPECT_EQ(find<vlanin_entry>(vlanin_table, {100, 2})->id, 11);
    EXPECT_EQ(find<vlanin_entry>(vlanin_table, {200, 10})->id, 20);
    // Moving a sub-interface to another tag leaves the old tag's record.
    run("portvlan_add_10_1_105");
    EXPECT_EQ(find<vlanout_entry>(vlanout_table, {10})->vlan, 105);
    EXPECT_EQ(find<vlanin_entry>(vlanin_table, {100, 1})->id, 10);
    EXPECT_EQ(find<vlanin_entry>(vlanin_table, {105, 1})->id, 10);
    // A del removes by the keys its words give.
    run("portvlan_del_11_2_100");
    EXPECT_EQ(find<vlanin_entry>(vlanin_table, {100, 2}), nullptr);
    EXPECT_EQ(find<vlanout_entry>(vlanout_table, {11}), nullptr);
    EXPECT_NE(find<vlanin_entry>(vlanin_table, {100, 1}), nullptr);
}

} // namespace
