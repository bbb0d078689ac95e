// Policers: the rate arithmetic, port rate limits, QoS meters and QoS lists.
#include <climits>
#include <string>

#include "cmd_fixture.h"

namespace {

using P = port2vrf_entry;

// Checks how byte and millisecond words become a meter's rate, and which records the commands then
// write. Meters sit in one table keyed by VRF, direction and id; the port and QoS meters tested
// here use VRF 0, so the direction is what keeps equal ids apart. A rate limit writes both a meter
// and a field of the port record, inqos and outqos write just the meter, and the QoS list commands
// write a rule that names a meter without creating it.
struct CmdPolicers : CommandTest {
    static P *port(int p) { return find<P>(port2vrf_table, {p}); }
    static policer_entry *meter(int vrf, int dir, int id) {
        return find<policer_entry>(policer_table, {vrf, dir, id});
    }
};

// The result is bytes times 100 divided by milliseconds, cut to a whole number, so a tick is 100
// ms: 1 byte in 3 ms gives 33. Infinite, undefined or too large results all come out as INT64_MIN,
// while a plain negative rate is kept.
TEST(ReadRate, BytesPerTick) {
    struct Case {
        const char *bytes, *ms;
        int64_t want;
    } cases[] = {
        {"1000000", "1000", 100000},
        {"16777217", "100", 16777216}, // single-precision rounding
        {"1", "3", 33},
        {"-1000", "1000", -100},
        {"1.5", "1", 150},
        {"x", "5", 0},
        {"1000", "0", INT64_MIN},
        {"1000", "", INT64_MIN},
        {"0", "0", INT64_MIN}, // not a number
        {"1e30", "1", INT64_MIN},
    };
    for (auto &c : cases) {
        char empty[] = "";
        // The amounts belong at words 3 and 4, behind the command, the action and the id. The
        // casts drop const to fit the array type; the literals behind them must not be written to.
        char *words[5] = {empty, empty, empty, (char *)c.bytes, (char *)c.ms};
        EXPECT_EQ(readRate(words), c.want) << c.bytes << "/" << c.ms;
    }
}

TEST_F(CmdPolicers, PortRateLimits) {
    struct Case {
        const char *cmd;
        int dir;
        // A pointer to member lets one loop body test both directions.
        int32_t P::*field;
    } cases[] = {{"ratein", dirRateIn, &P::ratein}, {"rateout", dirRateOut, &P::rateout}};
    for (auto &c : cases) {
        SetUp();
        std::string cmd = c.cmd;
        run(cmd + "_add_1_1000000_1000");
        policer_entry *m = meter(0, c.dir, 1);
        ASSERT_NE(m, nullptr) << cmd;
        EXPECT_EQ(m->rate, 100000) << cmd;
        EXPECT_EQ(m->allowance, 0) << cmd;
        // The field holds the meter id, which is the port number, not the rate.
        EXPECT_EQ(port(1)->*c.field, 1) << cmd;
        EXPECT_EQ(policer_table.count, 1) << cmd;

        // A replacement restarts without allowance until the next refill.
        m->allowance = 500;
        // 2000 bytes in 1000 ms give 200 per tick.
        run(cmd + "_mod_1_2000_1000");
        m = meter(0, c.dir, 1);
        EXPECT_EQ(m->rate, 200) << cmd;
        EXPECT_EQ(m->allowance, 0) << cmd;

        run(cmd + "_del_1_2000_1000");
        EXPECT_EQ(meter(0, c.dir, 1), nullptr) << cmd;
        EXPECT_EQ(port(1)->*c.field, 0) << cmd;

        // Port 0: the meter exists, the port's field (the meter id) stays 0.
        run(cmd + "_add_0_1000_100");
        ASSERT_NE(meter(0, c.dir, 0), nullptr) << cmd;
        EXPECT_EQ(port(0)->*c.field, 0) << cmd;

        // "del" without a meter still clears the field, on a new record too.
        run(cmd + "_del_3");
        ASSERT_NE(port(3), nullptr) << cmd;
        EXPECT_EQ(port(3)->*c.field, 0) << cmd;
        // A port record made by "del" starts with mirroring off, which is -1 because 0 is a valid
        // port.
        EXPECT_EQ(port(3)->monitorPort, -1) << cmd;
    }
}

TEST_F(CmdPolicers, QosMeters) {
    run("inqos_add_7_1000000_1000");
    run("outqos_add_7_1_3");
    run("inqos_add_8_1000_0");
    // Id 7 is used in both directions on purpose: the delete further down must remove one and
    // leave the other.
    ASSERT_NE(meter(0, dirInQos, 7), nullptr);
    EXPECT_EQ(meter(0, dirInQos, 7)->rate, 100000);
    ASSERT_NE(meter(0, dirOutQos, 7), nullptr);
    EXPECT_EQ(meter(0, dirOutQos, 7)->rate, 33);
    EXPECT_EQ(meter(0, dirInQos, 8)->rate, INT64_MIN);
    EXPECT_EQ(port2vrf_table.count, 0); // no port record involved
    run("outqos_del_7");
    EXPECT_EQ(meter(0, dirOutQos, 7), nullptr);
    EXPECT_NE(meter(0, dirInQos, 7), nullptr);
    run("outqos_del_9");
    // What remains is the inqos pair, 7 and 8; deleting the absent id 9 changes nothing.
    EXPECT_EQ(policer_table.count, 2);
}

// The QoS lists: meter id at word 3 into nexthop, the rule from word 4.
TEST_F(CmdPolicers, QosListsTakeTheMeterAndTheRuleWindow) {
    struct Case {
        const char *cmd;
        table_head P::*list;
        bool v6;
    } cases[] = {
        {"inqos4", &P::inqos4, false},
        {"inqos6", &P::inqos6, true},
        {"outqos4", &P::outqos4, false},
        {"outqos6", &P::outqos6, true},
    };
    // All eight lists are checked after each add, so a rule that lands in a wrong list is noticed
    // too.
    table_head P::*all[] = {&P::inacl4, &P::inacl6, &P::outacl4, &P::outacl6,
                            &P::inqos4, &P::inqos6, &P::outqos4, &P::outqos6};
    for (auto &c : cases) {
        SetUp();
        std::string cmd = c.cmd;
        const char *addrs = c.v6 ? "2001:db8::_ffff::_::_::" : "10.0.0.0_255.0.0.0_0.0.0.0_0.0.0.0";
        // The ten numbers at the end fill the fields from the source port value to the tag mask,
        // so reading 1 and 10 back proves both ends of that window.
        run(cmd + "_add_2_44_12_punt_6_255_" + addrs + "_1_2_3_4_5_6_7_8_9_10");
        P *p = port(2);
        ASSERT_NE(p, nullptr) << cmd;
        for (auto l : all)
            EXPECT_EQ((p->*l).count, l == c.list ? 1 : 0) << cmd;
        // The fields the two rule types share sit at the same places.
        acl4_entry *r = find<acl4_entry>(p->*c.list, {12});
        ASSERT_NE(r, nullptr) << cmd;
        EXPECT_EQ(r->nexthop, 44) << cmd;
        EXPECT_EQ(r->act, aclPunt) << cmd;
        EXPECT_EQ(r->cmd, 0) << cmd;
        if (c.v6) {
            acl6_entry *r6 = (acl6_entry *)r;
            EXPECT_EQ(r6->srcAddr[0], 0x20010db8u) << cmd;
            EXPECT_EQ(r6->srcMask[0], 0xffff0000u) << cmd;
            EXPECT_EQ(r6->protoVal, 6) << cmd;
            EXPECT_EQ(r6->srcPortVal, 1) << cmd;
            EXPECT_EQ(r6->sgtMask, 10) << cmd;
        } else {
            EXPECT_EQ(r->srcAddr, 0x0a000000u) << cmd;
            EXPECT_EQ(r->srcMask, 0xff000000u) << cmd;
            EXPECT_EQ(r->protoVal, 6) << cmd;
            EXPECT_EQ(r->srcPortVal, 1) << cmd;
            EXPECT_EQ(r->sgtMask, 10) << cmd;
        }
        EXPECT_EQ(policer_table.count, 0) << cmd; // the list names a meter, makes none
        // The 0 stands in the meter's place, since the sequence number is still read from word 4.
        run(cmd + "_del_2_0_12");
        // The port is looked up again after the delete. The outer parentheses keep the comma
        // expression a single macro argument.
        EXPECT_EQ((p = port(2), (p->*c.list).count), 0) << cmd;
    }
}

} // namespace
