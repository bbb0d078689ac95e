// Policy commands: inspection sessions, flowspec rules with their meters,
// policy routing, CoPP, and the port's tag and mirroring fields.
#include <string>

#include "cmd_fixture.h"

namespace {

using P = port2vrf_entry;

// Runs policy commands and reads back what they store in two places: port records hold inspection
// sessions, tag and mirroring fields, while VRF records, separate for IPv4 and IPv6, hold
// flowspec, policy routing and CoPP lists. Flowspec also writes a meter, keyed by VRF, direction
// and the rule's sequence number, so rule and meter must come and go together. Several tests also
// run a "del" against a missing record, which creates the port or VRF with an empty list or
// default fields.
struct CmdPolicy : CommandTest {
    static P *port(int p) { return find<P>(port2vrf_table, {p}); }
    static vrf2rib_entry *vrf4(int v) { return find<vrf2rib_entry>(vrf2rib4_table, {v}); }
    static vrf2rib_entry *vrf6(int v) { return find<vrf2rib_entry>(vrf2rib6_table, {v}); }
    static policer_entry *meter(int vrf, int dir, int id) {
        return find<policer_entry>(policer_table, {vrf, dir, id});
    }
};

// The session is keyed as its packets arrive: the remote end is the source.
TEST_F(CmdPolicy, InspectSessions) {
    run("inspect4_add_1_6_192.0.2.9_443_10.0.0.1_40000");
    P *p = port(1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->inspect4.recordSize, (int)sizeof(inspect4_entry));
    EXPECT_EQ(p->inspect6.storage, nullptr);
    // The key is source port, destination port, both addresses and protocol. 0xc0000209 is above
    // the signed 32-bit range and needs the cast to stand in the braces; 0x0a000001 fits without
    // one.
    inspect4_entry *s =
        find<inspect4_entry>(p->inspect4, {443, 40000, (int32_t)0xc0000209, 0x0a000001, 6});
    ASSERT_NE(s, nullptr);
    // Nonzero counters make it visible that adding the same session again starts it afresh.
    s->packRx = 4;
    s->byteTx = 400;
    run("inspect4_add_1_6_192.0.2.9_443_10.0.0.1_40000");
    s = find<inspect4_entry>(p->inspect4, {443, 40000, (int32_t)0xc0000209, 0x0a000001, 6});
    EXPECT_EQ(s->packRx, 0);
    EXPECT_EQ(s->byteTx, 0);
    // The protocol belongs to the key, so the same addresses and ports under 17 form a second
    // session.
    run("inspect4_add_1_17_192.0.2.9_443_10.0.0.1_40000");
    EXPECT_EQ(p->inspect4.count, 2);
    // The local port is off by one, so nothing matches and both sessions stay.
    run("inspect4_del_1_6_192.0.2.9_443_10.0.0.1_40001");
    EXPECT_EQ(p->inspect4.count, 2);
    run("inspect4_del_1_6_192.0.2.9_443_10.0.0.1_40000");
    EXPECT_EQ(p->inspect4.count, 1);

    run("inspect6_add_2_17_2001:db8::9_53_2001:db8::1_5000");
    P *p2 = port(2);
    ASSERT_NE(p2, nullptr);
    EXPECT_NE(find<inspect6_entry>(p2->inspect6,
                                   {53, 5000, 0x20010db8, 0, 0, 9, 0x20010db8, 0, 0, 1, 17}),
              nullptr);
    // Port 3 is new: the delete leaves a port record with no sessions.
    run("inspect6_del_3_17_::_1_::_2");
    ASSERT_NE(port(3), nullptr);
    EXPECT_EQ(port(3)->inspect6.count, 0);
}

TEST_F(CmdPolicy, FlowspecRulesAndTheirMeters) {
    // The rule text starts with its sequence number, 7, which is also the id of its meter.
    const char *rule = "7_permit_6_255_10.0.0.0_255.0.0.0_0.0.0.0_0.0.0.0";
    // The rate words come one place later than in the plain meter commands, after the 99. 1000000
    // bytes in 1000 ms give 100000 per tick; the 1 and 3 of the next line give 33.
    run(std::string("flowspec4_add_3_99_1000000_1000_") + rule);
    run(std::string("flowspec4_add_4_99_1_3_") + rule);
    ASSERT_NE(vrf4(3), nullptr);
    acl4_entry *r = find<acl4_entry>(vrf4(3)->flowspec, {7});
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->act, aclPermit);
    EXPECT_EQ(r->srcAddr, 0x0a000000u);
    // The 99 must not end up in the rule's nexthop.
    EXPECT_EQ(r->nexthop, 0);
    ASSERT_NE(meter(3, dirFlowspec4, 7), nullptr);
    ASSERT_NE(meter(4, dirFlowspec4, 7), nullptr);
    EXPECT_EQ(meter(3, dirFlowspec4, 7)->rate, 100000);
    EXPECT_EQ(meter(4, dirFlowspec4, 7)->rate, 33);
    EXPECT_EQ(policer_table.count, 2);

    // Three filler words keep the sequence number at the position it has in "add".
    run("flowspec4_del_3_0_0_0_7");
    EXPECT_EQ(vrf4(3)->flowspec.count, 0);
    EXPECT_EQ(meter(3, dirFlowspec4, 7), nullptr);
    // VRF 4 has a rule and a meter with the same number 7; deleting in VRF 3 must not touch them.
    EXPECT_NE(meter(4, dirFlowspec4, 7), nullptr);
    EXPECT_EQ(vrf4(4)->flowspec.count, 1);

    // IPv6: its own VRF table and direction; a zero divisor drops everything.
    run("flowspec6_add_3_0_1000_0_7_deny_17_255_2001:db8::_ffff::_::_::");
    ASSERT_NE(vrf6(3), nullptr);
    acl6_entry *r6 = find<acl6_entry>(vrf6(3)->flowspec, {7});
    ASSERT_NE(r6, nullptr);
    EXPECT_EQ(r6->srcMask[0], 0xffff0000u);
    ASSERT_NE(meter(3, dirFlowspec6, 7), nullptr);
    EXPECT_EQ(meter(3, dirFlowspec6, 7)->rate, INT64_MIN);
    // The IPv6 rule went into its own table, so the IPv4 list emptied above is still empty.
    EXPECT_EQ(vrf4(3)->flowspec.count, 0);
    run("flowspec6_del_3_0_0_0_7");
    EXPECT_EQ(meter(3, dirFlowspec6, 7), nullptr);
    EXPECT_EQ(vrf6(3)->flowspec.count, 0);
}

TEST_F(CmdPolicy, PolicyRoutingKinds) {
    const char *tail4 = "_permit_6_255_10.0.0.0_255.0.0.0_0.0.0.0_0.0.0.0";
    const char *tail6 = "_permit_6_255_2001:db8::_ffff::_::_::";
    // The same 9 and 8 are given to each kind to show which words it stores: norm neither, vrf the
    // 9, hop both. The lab kind also takes a label, 77, which moves the sequence number one word
    // on.
    struct Case {
        const char *head; // command to the rule's sequence number
        bool v6;
        int32_t seq, cmd, vrf, nexthop, label;
    } cases[] = {
        {"pbr4norm_add_1_9_8_21", false, 21, pbrNormal, 0, 0, 0},
        {"pbr6norm_add_1_9_8_21", true, 21, pbrNormal, 0, 0, 0},
        {"pbr4vrf_add_1_9_8_21", false, 21, pbrVrf, 9, 0, 0},
        {"pbr6vrf_add_1_9_8_21", true, 21, pbrVrf, 9, 0, 0},
        {"pbr4hop_add_1_9_8_21", false, 21, pbrHop, 9, 8, 0},
        {"pbr6hop_add_1_9_8_21", true, 21, pbrHop, 9, 8, 0},
        {"pbr4lab_add_1_9_8_77_21", false, 21, pbrLabel, 9, 8, 77},
        {"pbr6lab_add_1_9_8_77_21", true, 21, pbrLabel, 9, 8, 77},
    };
    for (auto &c : cases) {
        SetUp();
        run(std::string(c.head) + (c.v6 ? tail6 : tail4));
        vrf2rib_entry *v = c.v6 ? vrf6(1) : vrf4(1);
        ASSERT_NE(v, nullptr) << c.head;
        ASSERT_EQ(v->pbrAcl.count, 1) << c.head;
        // The rule belongs in pbrAcl; the CoPP list of the same VRF must not even be allocated.
        EXPECT_EQ(v->coppAcl.storage, nullptr) << c.head;
        // The leading fields are laid out alike in both rule types.
        acl4_entry *r = (acl4_entry *)vexel::tableRecordAt(&v->pbrAcl, 0);
        EXPECT_EQ(r->seq, c.seq) << c.head;
        EXPECT_EQ(r->act, aclPermit) << c.head;
        EXPECT_EQ(r->cmd, c.cmd) << c.head;
        EXPECT_EQ(r->vrf, c.vrf) << c.head;
        EXPECT_EQ(r->nexthop, c.nexthop) << c.head;
        EXPECT_EQ(r->label, c.label) << c.head;
        if (c.v6)
            EXPECT_EQ(((acl6_entry *)r)->srcMask[0], 0xffff0000u) << c.head;
        else
            EXPECT_EQ(r->srcMask, 0xff000000u) << c.head;
        // Policy routing rules have no meter, unlike flowspec.
        EXPECT_EQ(policer_table.count, 0) << c.head;
    }
    // The last case left an IPv6 rule: an IPv4 "del" leaves it alone.
    run("pbr4lab_del_1_0_0_0_21");
    // The IPv4 "del" created VRF 1 in its own table, with nothing to remove there.
    ASSERT_NE(vrf4(1), nullptr);
    EXPECT_EQ(vrf4(1)->pbrAcl.count, 0);
    EXPECT_EQ(vrf6(1)->pbrAcl.count, 1);
    run("pbr6lab_del_1_0_0_0_21");
    EXPECT_EQ(vrf6(1)->pbrAcl.count, 0);
}

TEST_F(CmdPolicy, CoppLists) {
    // Four zero addresses and masks and a zero source port pair come first, so 53 and 65535 land
    // in the destination port value and mask.
    run("copp4_add_2_5_punt_17_255_0.0.0.0_0.0.0.0_0.0.0.0_0.0.0.0_0_0_53_65535");
    run("copp6_add_2_5_permit_58_255");
    acl4_entry *r = find<acl4_entry>(vrf4(2)->coppAcl, {5});
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->act, aclPunt);
    EXPECT_EQ(r->dstPortVal, 53);
    EXPECT_EQ(r->dstPortMask, 65535);
    acl6_entry *r6 = find<acl6_entry>(vrf6(2)->coppAcl, {5});
    ASSERT_NE(r6, nullptr);
    // This rule stops after the protocol mask, and the words it does have are still stored.
    EXPECT_EQ(r6->protoVal, 58);
    EXPECT_EQ(vrf4(2)->pbrAcl.storage, nullptr);
    run("copp4_del_2_5");
    EXPECT_EQ(vrf4(2)->coppAcl.count, 0);
}

TEST_F(CmdPolicy, PortTagAndMirrorFields) {
    // Each row gives the port's full state after its line, so values set by earlier rows carry
    // over: sgtset 0 stays through the monitor rows. There -1 means unset and 0 is a real tag. A
    // monitor "del" sets the target to -1 but still takes its sample and truncate words, 20 and
    // 128; in the last row the absent truncate word reads 0.
    struct Case {
        const char *line;
        int32_t sgttag, sgtset, monitorPort, monitorSample, monitorTruncate;
    } cases[] = {
        {"sgttag_add_1", 1, -1, -1, 0, 0},
        {"sgttag_del_1", 0, -1, -1, 0, 0},
        {"sgtset_add_1_5", 0, 5, -1, 0, 0},
        {"sgtset_del_1_5", 0, -1, -1, 0, 0},
        {"sgtset_add_1_0", 0, 0, -1, 0, 0},
        {"monitor_add_1_2_9_9_10_64", 0, 0, 2, 10, 64},
        {"monitor_del_1_3_9_9_20_128", 0, 0, -1, 20, 128},
        {"monitor_add_1_0_x_x_1", 0, 0, 0, 1, 0},
    };
    // The cases run in order on one port; monitorCount is never touched.
    for (auto &c : cases) {
        // Port 1 does not exist before the first row has run, hence the guard.
        if (port(1)) port(1)->monitorCount = 17;
        run(c.line);
        P *p = port(1);
        ASSERT_NE(p, nullptr) << c.line;
        EXPECT_EQ(p->sgttag, c.sgttag) << c.line;
        EXPECT_EQ(p->sgtset, c.sgtset) << c.line;
        EXPECT_EQ(p->monitorPort, c.monitorPort) << c.line;
        EXPECT_EQ(p->monitorSample, c.monitorSample) << c.line;
        EXPECT_EQ(p->monitorTruncate, c.monitorTruncate) << c.line;
        // None of these commands may change the port's command field.
        EXPECT_EQ(p->command, 0) << c.line;
    }
    EXPECT_EQ(port(1)->monitorCount, 17);
    // Each creates the port record, also on "del".
    run("monitor_del_3");
    ASSERT_NE(port(3), nullptr);
    EXPECT_EQ(port(3)->monitorPort, -1);
    // The monitor command does not deal with the tag, so this -1 is the value a new port record
    // starts with.
    EXPECT_EQ(port(3)->sgtset, -1);
}

} // namespace
