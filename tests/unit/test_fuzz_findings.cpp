// Faults the fuzz targets found, each replayed through the control lines (or
// frames) that showed it, with the check that fails without the fix.
#include <arpa/inet.h>

#include "cmd_fixture.h"

namespace {

using namespace vexel;

struct FuzzFindings : CommandTest {
    route4_entry *lookup4(int vrf, const char *addr) {
        int32_t key[2] = {vrf};
        vrf2rib_entry *v = find<vrf2rib_entry>(vrf2rib4_table, {vrf});
        if (v == nullptr) return nullptr;
        in_addr a;
        inet_pton(AF_INET, addr, &a);
        key[0] = 32;
        key[1] = (int32_t)ntohl(a.s_addr);
        return (route4_entry *)tree_lpm(&v->routes, key);
    }
};

// A VRF record moves inside its table when a VRF with a lower number is
// created (or the table grows), and its route tree's root moves with it.
// Updates must follow the root to where it is now: routes added after the
// move used to be linked below the root's old address (another VRF's record,
// or freed storage), invisible in their own VRF and leaked.
TEST_F(FuzzFindings, RoutesAddedAfterTheirVrfRecordMovedAreFound) {
    run("route4_add_0.0.0.0_0_1_x_1120");
    run("route4_add_0.0.0.0_0_1_x_10");
    run("route4_del_10.1.0.0_6_9_x_2"); // creates VRF 2 in front of 10 and 1120
    run("mpolroute4_add_10.7.0.0_16_10_x_10_f0e0d0c0b0a090807060504030201000");
    route4_entry *r = lookup4(10, "10.7.1.1");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->mask, 16);
    EXPECT_EQ(r->nexthop, 10);
    EXPECT_EQ(lookup4(2, "10.7.1.1"), nullptr);
    // Every VRF keeps its own default route, and more moves keep it so.
    for (int vrf = 3; vrf < 9; vrf++)
        run("route4_add_10.0.0.0_8_" + std::to_string(vrf) + "_x_" + std::to_string(vrf));
    run("route4_add_10.7.2.0_24_11_x_10");
    run("route4_add_10.7.2.0_24_12_x_1120");
    EXPECT_EQ(lookup4(10, "10.7.2.1")->nexthop, 11);
    EXPECT_EQ(lookup4(10, "10.7.3.1")->nexthop, 10);
    EXPECT_EQ(lookup4(1120, "10.7.2.1")->nexthop, 12);
    EXPECT_EQ(lookup4(1120, "10.7.3.1")->nexthop, 1);
    EXPECT_EQ(lookup4(5, "10.7.2.1")->nexthop, 5);
    run("route4_del_10.7.0.0_16_10_x_10");
    EXPECT_EQ(lookup4(10, "10.7.3.1")->nexthop, 1);
}

// "packout" with a copy count near 2^31 kept the command thread sending for
// over half an hour; the count is capped per line.
TEST_F(FuzzFindings, PackoutCopiesAreBounded) {
    fakeHost.takeBuffers = false;
    std::string frame = "0200000000010200000000020800" + std::string(92, '5');
    run("packout_add_2147483647_60_1_0_0_0_" + frame);
    EXPECT_EQ(fakeHost.sent.size(), 65536u);
    fakeHost.sent.clear();
    run("packout_add_3_60_1_0_0_0_" + frame);
    EXPECT_EQ(fakeHost.sent.size(), 3u);
}

} // namespace
