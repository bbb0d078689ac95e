// Route, local SID and neighbour commands: the words of every command, the
// host route a neighbour brings, replacement and deletion.
#include "cmd_fixture.h"
#include "cmd_records.h"
#include "commands/words.h"

#include <vector>

#include "guard_page.h"
#include "table/test_hooks.h"

namespace {

struct CmdRoutes : CommandTest {
    static vrf2rib_entry *vrf(table_head &tab, int32_t id) {
        return vexel::tableLookup<vrf2rib_entry>(&tab, &id);
    }
    // The route stored for exactly this prefix, or null.
    template <class R> static R *route(table_head &tab, int32_t vrfId, const R &key) {
        vrf2rib_entry *v = vrf(tab, vrfId);
        if (v == nullptr) return nullptr;
        R *r = (R *)tree_lpm(&v->routes, (void *)&key);
        if (r == nullptr || r->mask != key.mask || memcmp(&r->addr, &key.addr, sizeof(key.addr)))
            return nullptr;
        return r;
    }
    static route4_entry *route4(int32_t vrfId, const char *addr, int mask) {
        route4_entry key{};
        key.mask = mask;
        key.addr = vexel::readAddr4(addr);
        return route(vrf2rib4_table, vrfId, key);
    }
    static route6_entry *route6(int32_t vrfId, const char *addr, int mask) {
        route6_entry key{};
        key.mask = mask;
        vexel::readAddr6(addr, key.addr);
        return route(vrf2rib6_table, vrfId, key);
    }
    static neigh_entry *neigh(int32_t id) { return find<neigh_entry>(neigh_table, {id}); }
};

constexpr uint32_t a10_0_0_0 = 0x0a000000;
// clang-format off
#define MAC1 {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}
#define MAC2 {0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb}
// clang-format on

TEST_F(CmdRoutes, Ipv4RouteKinds) {
    // clang-format off
    struct Case {
        const char *line;
        int32_t vrf;
        recs::Route4 want;
    } cases[] = {
        // The word after the neighbour is not read.
        {"route4_add_10.0.0.0/8_5_10.0.0.1_0", 0,
         {.mask = 8, .addr = a10_0_0_0, .cmd = routeNexthop, .nexthop = 5}},
        {"myaddr4_add_10.0.0.0/8_99_3", 3, {.mask = 8, .addr = a10_0_0_0, .cmd = routeLocal}},
        {"labroute4_mod_10.0.0.0/8_6_x_1_100", 1,
         {.mask = 8, .addr = a10_0_0_0, .cmd = routeLabel1, .nexthop = 6, .label1 = 100}},
        {"vpnroute4_add_10.0.0.0/8_6_x_1_100_200", 1,
         {.mask = 8, .addr = a10_0_0_0, .cmd = routeLabel2, .nexthop = 6, .label1 = 100,
          .label2 = 200}},
        {"srvroute4_add_10.0.0.0/8_6_x_2_2001:db8::1", 2,
         {.mask = 8, .addr = a10_0_0_0, .cmd = routeSrv6, .nexthop = 6,
          .srv = {0x20010db8, 0, 0, 1}}},
        // A short route id leaves the bytes it does not reach zero.
        {"polroute4_add_10.0.0.0/8_6_x_0_0a0b0c", 0,
         {.mask = 8, .addr = a10_0_0_0, .cmd = routePolka, .nexthop = 6,
          .srv = {0x0a0b0c00, 0, 0, 0}}},
        {"mpolroute4_add_10.0.0.0/8_6_x_0_00112233445566778899aabbccddeeff", 0,
         {.mask = 8, .addr = a10_0_0_0, .cmd = routeMpolka, .nexthop = 6,
          .srv = {0x00112233, 0x44556677, 0x8899aabb, 0xccddeeff}}},
        {"droproute4_add_10.0.0.0/8_7", 7, {.mask = 8, .addr = a10_0_0_0, .cmd = routeDrop}},
        // Malformed numbers read 0; a route id longer than 16 bytes is cut.
        {"route4_add_10.0.0.0/8_hop_x_vrf", 0,
         {.mask = 8, .addr = a10_0_0_0, .cmd = routeNexthop}},
        {"polroute4_add_10.0.0.0/8_1_x_0_00112233445566778899aabbccddeeff0102", 0,
         {.mask = 8, .addr = a10_0_0_0, .cmd = routePolka, .nexthop = 1,
          .srv = {0x00112233, 0x44556677, 0x8899aabb, 0xccddeeff}}},
    };
    // clang-format on
    for (auto &c : cases) {
        freshEngine(4);
        run(c.line);
        route4_entry *r = route4(c.vrf, "10.0.0.0", 8);
        ASSERT_NE(r, nullptr) << c.line;
        EXPECT_EQ(recs::route(*r), recs::route(c.want)) << c.line;
    }
}

TEST_F(CmdRoutes, Ipv6RouteKindsAndLocalSids) {
    const uint32_t net[4] = {0x20010db8, 0, 0, 0};
    const uint32_t sid[4] = {0x20010db8, 0, 0, 5};
    // clang-format off
    struct Case {
        const char *line;
        int32_t vrf;
        recs::Route6 want;
    } cases[] = {
        {"route6_add_2001:db8::/32_5_x_0", 0,
         {.mask = 32, .addr = {net[0]}, .cmd = routeNexthop, .nexthop = 5}},
        {"myaddr6_add_2001:db8::/32_x_2", 2, {.mask = 32, .addr = {net[0]}, .cmd = routeLocal}},
        {"labroute6_add_2001:db8::/32_5_x_0_16", 0,
         {.mask = 32, .addr = {net[0]}, .cmd = routeLabel1, .nexthop = 5, .label1 = 16}},
        {"vpnroute6_add_2001:db8::/32_5_x_0_16_17", 0,
         {.mask = 32, .addr = {net[0]}, .cmd = routeLabel2, .nexthop = 5, .label1 = 16,
          .label2 = 17}},
        {"srvroute6_add_2001:db8::/32_5_x_0_fd00::9", 0,
         {.mask = 32, .addr = {net[0]}, .cmd = routeSrv6, .nexthop = 5,
          .srv = {0xfd000000, 0, 0, 9}}},
        {"polroute6_add_2001:db8::/32_5_x_0_00112233445566778899aabbccddeeff", 0,
         {.mask = 32, .addr = {net[0]}, .cmd = routePolka, .nexthop = 5,
          .srv = {0x00112233, 0x44556677, 0x8899aabb, 0xccddeeff}}},
        {"mpolroute6_add_2001:db8::/32_5_x_0_ff", 0,
         {.mask = 32, .addr = {net[0]}, .cmd = routeMpolka, .nexthop = 5,
          .srv = {0xff000000, 0, 0, 0}}},
        // The VRF is word 4, not word 6.
        {"droproute6_add_2001:db8::/32_4_x_9", 4, {.mask = 32, .addr = {net[0]}, .cmd = routeDrop}},
        {"mysrv4_add_3_2001:db8::5_9", 3,
         {.mask = 128, .addr = {sid[0], 0, 0, sid[3]}, .cmd = routeDecap4, .srv = {9, 0, 0, 0}}},
        {"mysrv6_add_3_2001:db8::5_9", 3,
         {.mask = 128, .addr = {sid[0], 0, 0, sid[3]}, .cmd = routeDecap6, .srv = {9, 0, 0, 0}}},
        {"bridgesrv_add_11_3_2001:db8::5", 3,
         {.mask = 128, .addr = {sid[0], 0, 0, sid[3]}, .cmd = routeBridge, .srv = {11, 0, 0, 0}}},
    };
    // clang-format on
    for (auto &c : cases) {
        freshEngine(4);
        run(c.line);
        route6_entry *r =
            route6(c.vrf, c.want.mask == 128 ? "2001:db8::5" : "2001:db8::", c.want.mask);
        ASSERT_NE(r, nullptr) << c.line;
        EXPECT_EQ(recs::route(*r), recs::route(c.want)) << c.line;
        // Local SIDs live in the IPv6 table only.
        EXPECT_EQ(vrf(vrf2rib4_table, c.vrf), nullptr) << c.line;
    }
}

// A mask past the address length, or negative, names no prefix: the line
// is ignored, "del" included, and the tree keeps what it had.
TEST_F(CmdRoutes, MaskOutsideTheAddressIsIgnored) {
    run("route4_add_0.0.0.0/0_1_x_0");
    run("route6_add_::/0_1_x_0");
    for (const char *line :
         {"route4_add_10.0.0.0/33_5_x_0", "route4_add_10.0.0.0/-1_5_x_0",
          "droproute4_add_10.0.0.0/40_0", "myaddr4_add_10.0.0.0/-8_x_0",
          "vpnroute4_add_10.0.0.0/64_6_x_0_100_200", "route6_add_2001:db8::/129_5_x_0",
          "labroute6_add_2001:db8::/-1_5_x_0_16", "route4_del_0.0.0.0/-1_1_x_0",
          "route6_del_::/4294967295_1_x_0"}) {
        run(line);
        // Only the default routes: a lookup of anything finds them.
        route4_entry k4{};
        k4.mask = 32;
        k4.addr = 0x0a000001;
        auto *r4 = (route4_entry *)tree_lpm(&vrf(vrf2rib4_table, 0)->routes, &k4);
        ASSERT_NE(r4, nullptr) << line;
        EXPECT_EQ(r4->mask, 0) << line;
        EXPECT_EQ(r4->nexthop, 1) << line;
        route6_entry k6{};
        k6.mask = 128;
        vexel::readAddr6("2001:db8::1", k6.addr);
        auto *r6 = (route6_entry *)tree_lpm(&vrf(vrf2rib6_table, 0)->routes, &k6);
        ASSERT_NE(r6, nullptr) << line;
        EXPECT_EQ(r6->mask, 0) << line;
        EXPECT_EQ(r6->nexthop, 1) << line;
    }
    // The longest masks of each family are routes like any other.
    run("route4_add_10.0.0.1/32_5_x_0");
    run("route6_add_2001:db8::1/128_5_x_0");
    ASSERT_NE(route4(0, "10.0.0.1", 32), nullptr);
    ASSERT_NE(route6(0, "2001:db8::1", 128), nullptr);
}

// An address that does not parse stores zeros: the prefix, and for
// "srvroute" the target.
TEST_F(CmdRoutes, UnparsableAddressesStoreZero) {
    run("route4_add_10.0.0.300/8_5_x_0");
    EXPECT_NE(route4(0, "0.0.0.0", 8), nullptr);
    run("route6_add_2001:db8:::/32_5_x_0");
    EXPECT_NE(route6(0, "::", 32), nullptr);
    run("srvroute6_add_2001:db8::/32_5_x_0_fd00::zz");
    route6_entry *r = route6(0, "2001:db8::", 32);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(recs::words(r->srv), "0,0,0,0");
    EXPECT_EQ(r->cmd, routeSrv6);
}

// Lines go to the VRF they name while VRFs are created in front of and
// behind the one the previous line used, and after the tables start afresh
// with the VRFs in another order.
TEST_F(CmdRoutes, EachLineReachesItsVrfWhateverTheLineBeforeUsed) {
    for (int round = 0; round < 2; round++) {
        const int order[][6] = {{5, 5, 3, 5, 9, 3}, {9, 3, 3, 5, 1, 9}};
        for (int i = 0; i < 6; i++) {
            int v = order[round][i];
            run("route4_add_10." + std::to_string(i) + ".0.0/16_" + std::to_string(v) + "_x_" +
                std::to_string(v));
            run("route6_add_2001:db8:" + std::to_string(i) + "::/48_" + std::to_string(v) + "_x_" +
                std::to_string(v));
        }
        for (int i = 0; i < 6; i++) {
            int v = order[round][i];
            std::string a4 = "10." + std::to_string(i) + ".0.0";
            std::string a6 = "2001:db8:" + std::to_string(i) + "::";
            route4_entry *r4 = route4(v, a4.c_str(), 16);
            route6_entry *r6 = route6(v, a6.c_str(), 48);
            ASSERT_NE(r4, nullptr) << round << " " << i;
            ASSERT_NE(r6, nullptr) << round << " " << i;
            EXPECT_EQ(r4->nexthop, v);
            EXPECT_EQ(r6->nexthop, v);
            for (int other : {1, 3, 5, 9}) {
                if (other == v) continue;
                EXPECT_EQ(route4(other, a4.c_str(), 16), nullptr);
            }
        }
        freshEngine(4);
    }
}

TEST_F(CmdRoutes, ReaddReplacesWholeRecordAndDelRemovesIt) {
    run("vpnroute4_add_10.0.0.0/8_6_x_1_100_200");
    route4_entry *r = route4(1, "10.0.0.0", 8);
    ASSERT_NE(r, nullptr);
    r->pack = r->byte = r->cnt3 = r->cnt4 = 9;
    run("route4_add_10.0.0.0/8_5_x_1");
    r = route4(1, "10.0.0.0", 8);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(recs::route(*r),
              recs::route(recs::Route4{.mask = 8, .addr = a10_0_0_0, .cmd = 1, .nexthop = 5}));
    // Only the prefix and the VRF matter to "del"; another kind's line works.
    run("droproute4_del_10.0.0.0/8_1");
    EXPECT_EQ(route4(1, "10.0.0.0", 8), nullptr);
    // A "del" of an absent prefix still creates the VRF record.
    run("route6_del_2001:db8::/32_5_x_8");
    EXPECT_NE(vrf(vrf2rib6_table, 8), nullptr);
    EXPECT_EQ(route6(8, "2001:db8::", 32), nullptr);
}

// neigh4/6 and pwhenei4/6 write a host route and the neighbour; labsnei the
// neighbour alone.
TEST_F(CmdRoutes, NeighbourRecords) {
    const std::string macs = "00:11:22:33:44:55_4_66:77:88:99:aa:bb_3";
    // clang-format off
    struct Case {
        std::string line;
        recs::Neigh want;
        const char *host; // the host route's address, or null
    } cases[] = {
        {"neigh4_add_7_10.0.0.1_" + macs,
         {.id = 7, .vrf = 4, .cmd = neighPlain, .port = 3, .aclport = 3,
          .dmac = MAC1, .smac = MAC2},
         "10.0.0.1"},
        {"neigh6_add_7_2001:db8::1_" + macs,
         {.id = 7, .vrf = 4, .cmd = neighPlain, .port = 3, .aclport = 3,
          .dmac = MAC1, .smac = MAC2},
         "2001:db8::1"},
        {"pwhenei4_add_8_10.0.0.1_" + macs + "_12_02:00:00:00:00:01_02:00:00:00:00:02_100_200",
         {.id = 8, .vrf = 4, .cmd = neighPwhe, .port = 3, .aclport = 12,
          .dmac = MAC1, .smac = MAC2,
          .dmac2 = {2, 0, 0, 0, 0, 1}, .smac2 = {2, 0, 0, 0, 0, 2}, .srcport = 100, .trgport = 200},
         "10.0.0.1"},
        {"pwhenei6_add_8_2001:db8::1_" + macs + "_12_02:00:00:00:00:01_02:00:00:00:00:02_100_200",
         {.id = 8, .vrf = 4, .cmd = neighPwhe, .port = 3, .aclport = 12,
          .dmac = MAC1, .smac = MAC2,
          .dmac2 = {2, 0, 0, 0, 0, 1}, .smac2 = {2, 0, 0, 0, 0, 2}, .srcport = 100, .trgport = 200},
         "2001:db8::1"},
        // Labels bottom first: w9 trgport, w10 srcport, w11..14 srcaddr,
        // w15..18 trgaddr.
        {"labsnei_add_9_00:11:22:33:44:55_4_66:77:88:99:aa:bb_3_12_10_1_2_3_4_5_6_7_8_9_10",
         {.id = 9, .vrf = 4, .cmd = neighLabels, .port = 3, .aclport = 12, .session = 10,
          .dmac = MAC1, .smac = MAC2,
          .srcaddr = {3, 4, 5, 6}, .trgaddr = {7, 8, 9, 10}, .srcport = 2, .trgport = 1},
         nullptr},
        // A MAC that stops parsing leaves its remaining bytes zero; a bad
        // address gives the host route 0.0.0.0/32.
        {"neigh4_add_7_zz_00:11:zz_4_66_3",
         {.id = 7, .vrf = 4, .cmd = neighPlain, .port = 3, .aclport = 3,
          .dmac = {0x00, 0x11}, .smac = {0x66}},
         "0.0.0.0"},
    };
    // clang-format on
    for (auto &c : cases) {
        freshEngine(4);
        run(c.line);
        ASSERT_EQ(neigh_table.count, 1) << c.line;
        neigh_entry *n = neigh(c.want.id);
        ASSERT_NE(n, nullptr) << c.line;
        EXPECT_EQ(recs::neigh(*n), recs::neigh(c.want)) << c.line;
        bool v6 = c.host != nullptr && strchr(c.host, ':') != nullptr;
        if (c.host == nullptr) {
            EXPECT_EQ(vrf(vrf2rib4_table, 4), nullptr) << c.line;
            EXPECT_EQ(vrf(vrf2rib6_table, 4), nullptr) << c.line;
            continue;
        }
        std::string got =
            v6 ? recs::route(*route6(4, c.host, 128)) : recs::route(*route4(4, c.host, 32));
        recs::Route6 want6{.mask = 128, .cmd = routeNexthop, .nexthop = c.want.id};
        vexel::readAddr6(c.host, want6.addr);
        recs::Route4 want4{.mask = 32,
                           .addr = vexel::readAddr4(c.host),
                           .cmd = routeNexthop,
                           .nexthop = c.want.id};
        EXPECT_EQ(got, v6 ? recs::route(want6) : recs::route(want4)) << c.line;
    }
}

// The host route and an explicit route for the same prefix are one entry:
// whichever was written last stays, and the neighbour's "del" removes it
// whoever wrote it, with the neighbour.
TEST_F(CmdRoutes, NeighbourDelRemovesHostRouteAndNeighbour) {
    // clang-format off
    struct Case {
        const char *route, *neigh, *neighDel, *host;
    } cases[] = {
        {"route4_add_10.0.0.1/32_9_x_4",
         "neigh4_add_7_10.0.0.1_00:00:00:00:00:01_4_00:00:00:00:00:02_3",
         "neigh4_del_7_10.0.0.1_x_4_x_3", "10.0.0.1"},
        {"route6_add_2001:db8::1/128_9_x_4",
         "neigh6_add_7_2001:db8::1_00:00:00:00:00:01_4_00:00:00:00:00:02_3",
         "neigh6_del_7_2001:db8::1_x_4_x_3", "2001:db8::1"},
        {"route4_add_10.0.0.1/32_9_x_4",
         "pwhenei4_add_7_10.0.0.1_00:00:00:00:00:01_4_00:00:00:00:00:02_3_5_x_x_1_2",
         "pwhenei4_del_7_10.0.0.1_x_4", "10.0.0.1"},
    };
    // clang-format on
    for (auto &c : cases) {
        freshEngine(4);
        bool v6 = strchr(c.host, ':') != nullptr;
        auto hop = [&]() -> int {
            if (v6) {
                route6_entry *r = route6(4, c.host, 128);
                return r ? r->nexthop : -1;
            }
            route4_entry *r = route4(4, c.host, 32);
            return r ? r->nexthop : -1;
        };
        run(c.route);
        run(c.neigh);
        EXPECT_EQ(hop(), 7) << c.neigh;
        run(c.route); // the explicit route replaces the host route
        EXPECT_EQ(hop(), 9) << c.route;
        ASSERT_NE(neigh(7), nullptr);
        run(c.neighDel);
        EXPECT_EQ(neigh(7), nullptr) << c.neighDel;
        EXPECT_EQ(hop(), -1) << c.neighDel;
    }
}

TEST_F(CmdRoutes, LabsneiDelRemovesOnlyTheNeighbour) {
    run("route4_add_10.0.0.0/8_9_x_0");
    run("labsnei_add_9_00:00:00:00:00:01_0_00:00:00:00:00:02_3_3_0");
    ASSERT_NE(neigh(9), nullptr);
    run("labsnei_del_9");
    EXPECT_EQ(neigh(9), nullptr);
    EXPECT_NE(route4(0, "10.0.0.0", 8), nullptr);
}

} // namespace

// The lookahead hint for route lines reads nothing past the line, whatever
// it holds, and changes nothing: a table loaded with hints (in order, out of
// order, or for lines that are not route lines) finds what one loaded
// without them finds.
TEST_F(CmdRoutes, LookaheadHintsStayInsideTheLineAndChangeNothing) {
    GuardPage guard;
    std::string longWord(300, '1');
    for (std::string text : {std::string("route4 add 10.1.2.0/24 5 0.0.0.0 1"),
                             std::string("route6 del 2001:db8::/48 5 :: 1"),
                             "route4_add_" + longWord + "/" + longWord + "_1_2_" + longWord,
                             std::string("route4 add 10.1.2.0/99 5 0.0.0.0 1"),
                             std::string("route"), std::string("route4")}) {
        for (size_t len = 0; len <= text.size(); len++)
            prefetchCommandLine(guard.place(text.data(), len), (int)len);
    }
    prefetchCommandLine(nullptr, 10);

    // VRF 1 with hints, VRF 2 without: both trees large enough for their
    // flat tables.
    int flatWas = vexel::treeFlatAfterForTests(1000);
    int directWas = vexel::treeDirectAfterForTests(1000);
    std::vector<std::string> lines[3];
    uint32_t seed = 7;
    auto rnd = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    std::vector<uint32_t> probes;
    for (int i = 0; i < 3000; i++) {
        uint32_t a = (rnd() & 0xFFFFFFu) | (uint32_t)(i % 60 + 1) << 24;
        static const int lengths[] = {16, 20, 24, 25, 32};
        int len = lengths[rnd() % 5];
        uint32_t p = len == 32 ? a : a & ~(0xFFFFFFFFu >> len);
        char text[128];
        for (int vrf : {1, 2}) {
            snprintf(text, sizeof text, "route4 %s %u.%u.%u.%u/%d %d 0.0.0.0 %d",
                     i % 7 == 6 ? "del" : "add", p >> 24, p >> 16 & 255, p >> 8 & 255, p & 255, len,
                     i, vrf);
            lines[vrf].push_back(text);
        }
        probes.push_back(a);
    }
    for (size_t i = 0; i < lines[1].size(); i++) {
        // In order, three ahead; now and then a stray line.
        if (i + 3 < lines[1].size())
            prefetchCommandLine((const unsigned char *)lines[1][i + 3].data(),
                                (int)lines[1][i + 3].size());
        if (i % 97 == 0) prefetchCommandLine((const unsigned char *)"vrf4 add 1", 10);
        run(lines[1][i]);
    }
    for (auto &l : lines[2])
        run(l);
    vrf2rib_entry *v1 = find<vrf2rib_entry>(vrf2rib4_table, {1});
    vrf2rib_entry *v2 = find<vrf2rib_entry>(vrf2rib4_table, {2});
    ASSERT_TRUE(v1 != nullptr && v2 != nullptr);
    vexel::treeFlatAfterForTests(flatWas);
    vexel::treeDirectAfterForTests(directWas);
    ASSERT_EQ(vexel::treeWholeTableArrays(&v1->routes), 2);
    for (uint32_t a : probes) {
        int32_t key[2] = {32, (int32_t)a};
        auto *r1 = (route4_entry *)tree_lpm(&v1->routes, key);
        auto *r2 = (route4_entry *)tree_lpm(&v2->routes, key);
        ASSERT_EQ(r1 == nullptr, r2 == nullptr);
        if (r1 != nullptr) {
            EXPECT_EQ(r1->nexthop, r2->nexthop);
            EXPECT_EQ(r1->mask, r2->mask);
        }
    }
}
