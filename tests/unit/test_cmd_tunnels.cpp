// IP tunnel endpoints: the neighbour and the tunnel record(s) each command
// writes, and their removal together.
#include "cmd_fixture.h"
#include "cmd_records.h"
#include "commands/words.h"

#include <vector>

namespace {

// Helpers that look records up in the engine's tables after a command has run. Tests compare the
// text that recs builds from a record with the text of the expected one, so a mismatch prints both
// as readable strings.
struct CmdTunnels : CommandTest {
    // The key is just the 32-bit id, so the address of the parameter serves as the key. Gives null
    // when the table has no such VRF, which the tests use to check that the other address family
    // was left alone.
    static vrf2rib_entry *vrf(table_head &tab, int32_t id) {
        return vexel::tableLookup<vrf2rib_entry>(&tab, &id);
    }
    // Null when no neighbour has this id; the removal checks rely on that.
    static neigh_entry *neigh(int32_t id) { return find<neigh_entry>(neigh_table, {id}); }
    // Every tunnel record of a VRF, in table order.
    template <class T> static std::vector<std::string> tunnels(table_head &tab, int32_t id) {
        std::vector<std::string> out;
        // A missing VRF yields an empty list, so the caller's comparison fails with a message
        // instead of a null dereference.
        vrf2rib_entry *v = vrf(tab, id);
        if (v == nullptr) return out;
        // The cast is unchecked: T must be tunnel4_entry for vrf2rib4_table and tunnel6_entry for
        // vrf2rib6_table.
        vexel::tableEach(vexel::tableView(&v->tunnels),
                         [&](unsigned char *rec) { out.push_back(recs::tunnel(*(const T *)rec)); });
        return out;
    }
};

// mac1 is the word before the VRF and is expected back as dmac; mac2 follows the VRF and is
// expected as smac.
const std::string mac1 = "00:11:22:33:44:55", mac2 = "66:77:88:99:aa:bb";
// clang-format off
#define MAC1 {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}
// The same bytes as the texts above, as brace lists for the initializers below. Change text and
// macro together.
#define MAC2 {0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb}
// clang-format on
constexpr uint32_t local4 = 0x0a000001, remote4 = 0x0a000002, peer4 = 0x0a000003;
// clang-format off
#define LOCAL6 {0x20010db8, 0, 0, 1}
// Four 32-bit words, highest first: 2001:db8::2 ends in the word 2.
#define REMOTE6 {0x20010db8, 0, 0, 2}
// clang-format on

// Words 2..9: id 5, logical port 10, port 2, local, remote, MAC, VRF 3, MAC.
std::string common4(const char *cmd) {
    return std::string(cmd) + "_add_5_10_2_10.0.0.1_10.0.0.2_" + mac1 + "_3_" + mac2;
}
std::string common6(const char *cmd) {
    // Same word positions as the IPv4 line. Words are split by underscores, so the colons inside
    // addresses and MACs do no harm.
    return std::string(cmd) + "_add_5_10_2_2001:db8::1_2001:db8::2_" + mac1 + "_3_" + mac2;
}

// Each case runs one "add" on a fresh engine, compares the neighbour and the VRF's tunnel list,
// then runs the "del" form of the same line. The tunnel key is written from the receiver's side:
// the neighbour's srcaddr (local) is the tunnel's dstAddr, and its trgaddr (remote) is the
// tunnel's srcAddr.
TEST_F(CmdTunnels, Ipv4Endpoints) {
    // clang-format off
    struct Case {
        std::string line;
        // Its id is also the key used to fetch the written neighbour, so the malformed case, whose
        // id word is "x", looks up neighbour 0.
        recs::Neigh want;
        // Compared as a whole list, so a surplus tunnel record fails the case just as a missing
        // one does.
        std::vector<recs::Tunnel4> tuns;
    } cases[] = {
        {common4("gre4"),
         {.id = 5, .vrf = 3, .cmd = neighGre, .ipver = 1, .port = 2, .aclport = 10,
          .dmac = MAC1, .smac = MAC2, .srcaddr = {local4}, .trgaddr = {remote4}},
         {{.srcAddr = remote4, .dstAddr = local4, .proto = 47, .kind = tunGre, .aclport = 10,
           .nexthop = 5}}},
        {common4("tmux4") + "_77",
         {.id = 5, .vrf = 3, .cmd = neighTmux, .ipver = 1, .port = 2, .aclport = 10, .session = 77,
          .dmac = MAC1, .smac = MAC2, .srcaddr = {local4}, .trgaddr = {remote4}},
         {{.srcAddr = remote4, .dstAddr = local4, .proto = 18, .kind = tunTmux, .aclport = 10,
           .nexthop = 5}}},
        {common4("l3tp4") + "_77",
         {.id = 5, .vrf = 3, .cmd = neighL3tp, .ipver = 1, .port = 2, .aclport = 10, .session = 77,
          .dmac = MAC1, .smac = MAC2, .srcaddr = {local4}, .trgaddr = {remote4}},
         {{.srcAddr = remote4, .dstAddr = local4, .proto = 115, .kind = tunL3tp, .aclport = 10,
           .nexthop = 5}}},
        // Local port 1701, remote 1702: the tunnel key holds them the other
        // way round (a received packet comes from the remote port).
        {common4("l2tp4") + "_1701_1702_77",
         {.id = 5, .vrf = 3, .cmd = neighL2tp, .ipver = 1, .port = 2, .aclport = 10, .session = 77,
          .dmac = MAC1, .smac = MAC2, .srcaddr = {local4}, .trgaddr = {remote4}, .srcport = 1701,
          .trgport = 1702},
         {{.srcPort = 1702, .dstPort = 1701, .srcAddr = remote4, .dstAddr = local4, .proto = 17,
           .kind = tunL2tp, .aclport = 10, .nexthop = 5}}},
        {common4("amt4") + "_2268_2269_77",
         {.id = 5, .vrf = 3, .cmd = neighAmt, .ipver = 1, .port = 2, .aclport = 10, .dmac = MAC1,
          .smac = MAC2, .srcaddr = {local4}, .trgaddr = {remote4}, .srcport = 2268,
          .trgport = 2269},
         {{.srcPort = 2269, .dstPort = 2268, .srcAddr = remote4, .dstAddr = local4, .proto = 17,
           .kind = tunAmt, .aclport = 10, .nexthop = 5}}},
        {common4("gtp4") + "_2152_2153_-1",
         {.id = 5, .vrf = 3, .cmd = neighGtp, .ipver = 1, .port = 2, .aclport = 10, .session = -1,
          .dmac = MAC1, .smac = MAC2, .srcaddr = {local4}, .trgaddr = {remote4}, .srcport = 2152,
          .trgport = 2153},
         {{.srcPort = 2153, .dstPort = 2152, .srcAddr = remote4, .dstAddr = local4, .proto = 17,
           .kind = tunGtp, .aclport = 10, .nexthop = 5}}},
        // Multipoint GRE: words 5, 6, 7 = X, Y, Z give neighbour X -> Y and a
        // tunnel accepting Z -> Y; MACs and VRF move up by one.
        {"mgre4_add_5_10_2_10.0.0.1_10.0.0.2_10.0.0.3_" + mac1 + "_3_" + mac2,
         {.id = 5, .vrf = 3, .cmd = neighGre, .ipver = 1, .port = 2, .aclport = 10,
          .dmac = MAC1, .smac = MAC2, .srcaddr = {local4}, .trgaddr = {remote4}},
         {{.srcAddr = peer4, .dstAddr = remote4, .proto = 47, .kind = tunGre, .aclport = 10,
           .nexthop = 5}}},
        // Malformed words: addresses 0, numbers 0, MACs zero past the break.
        {"gre4_add_x_10_2_bad_10.0.0.2_00:11:zz_3",
         {.vrf = 3, .cmd = neighGre, .ipver = 1, .port = 2, .aclport = 10, .dmac = {0x00, 0x11},
          .trgaddr = {remote4}},
         {{.srcAddr = remote4, .proto = 47, .kind = tunGre, .aclport = 10}}},
    };
    // clang-format on
    for (auto &c : cases) {
        // Drops the records of the previous case; the count of 1 and the absent IPv6 VRF below
        // depend on it.
        freshEngine(4);
        run(c.line);
        // An ASSERT because the next line dereferences the looked-up neighbour. A failure here
        // ends the whole test, so later cases do not run.
        ASSERT_EQ(neigh_table.count, 1) << c.line;
        EXPECT_EQ(recs::neigh(*neigh(c.want.id)), recs::neigh(c.want)) << c.line;
        std::vector<std::string> want;
        for (auto &t : c.tuns)
            want.push_back(recs::tunnel(t));
        EXPECT_EQ(tunnels<tunnel4_entry>(vrf2rib4_table, 3), want) << c.line;
        // An IPv4 command must not create the VRF on the IPv6 side.
        EXPECT_EQ(vrf(vrf2rib6_table, 3), nullptr) << c.line;
        // The same words with "del" remove the neighbour and the tunnel.
        std::string del = c.line;
        // Both markers are five characters long, so only the verb changes: gre4_add_5_10 becomes
        // gre4_del_5_10.
        if (del.find("_add_") != std::string::npos) del.replace(del.find("_add_"), 5, "_del_");
        run(del);
        EXPECT_EQ(neigh_table.count, 0) << del;
        // The VRF entry outlives its last tunnel: it is looked up and dereferenced after the
        // removal, and only its tunnel table is empty.
        EXPECT_EQ(vrf(vrf2rib4_table, 3)->tunnels.count, 0) << del;
    }
}

// The IPv6 mirror of the test above: the same steps, with the roles of vrf2rib4_table and
// vrf2rib6_table swapped and ipver 2 expected.
TEST_F(CmdTunnels, Ipv6Endpoints) {
    // clang-format off
    struct Case {
        std::string line;
        recs::Neigh want;
        recs::Tunnel6 tun;
    } cases[] = {
        {common6("gre6"),
         {.id = 5, .vrf = 3, .cmd = neighGre, .ipver = 2, .port = 2, .aclport = 10,
          .dmac = MAC1, .smac = MAC2, .srcaddr = LOCAL6, .trgaddr = REMOTE6},
         {.srcAddr = REMOTE6, .dstAddr = LOCAL6, .proto = 47, .kind = tunGre, .aclport = 10,
          .nexthop = 5}},
        {common6("l2tp6") + "_1701_1702_77",
         {.id = 5, .vrf = 3, .cmd = neighL2tp, .ipver = 2, .port = 2, .aclport = 10, .session = 77,
          .dmac = MAC1, .smac = MAC2, .srcaddr = LOCAL6, .trgaddr = REMOTE6, .srcport = 1701,
          .trgport = 1702},
         {.srcPort = 1702, .dstPort = 1701, .srcAddr = REMOTE6, .dstAddr = LOCAL6, .proto = 17,
          .kind = tunL2tp, .aclport = 10, .nexthop = 5}},
        {common6("gtp6") + "_2152_2153_88",
         {.id = 5, .vrf = 3, .cmd = neighGtp, .ipver = 2, .port = 2, .aclport = 10, .session = 88,
          .dmac = MAC1, .smac = MAC2, .srcaddr = LOCAL6, .trgaddr = REMOTE6, .srcport = 2152,
          .trgport = 2153},
         {.srcPort = 2153, .dstPort = 2152, .srcAddr = REMOTE6, .dstAddr = LOCAL6, .proto = 17,
          .kind = tunGtp, .aclport = 10, .nexthop = 5}},
        {common6("amt6") + "_2268_2269",
         {.id = 5, .vrf = 3, .cmd = neighAmt, .ipver = 2, .port = 2, .aclport = 10, .dmac = MAC1,
          .smac = MAC2, .srcaddr = LOCAL6, .trgaddr = REMOTE6, .srcport = 2268, .trgport = 2269},
         {.srcPort = 2269, .dstPort = 2268, .srcAddr = REMOTE6, .dstAddr = LOCAL6, .proto = 17,
          .kind = tunAmt, .aclport = 10, .nexthop = 5}},
        {common6("tmux6") + "_9",
         {.id = 5, .vrf = 3, .cmd = neighTmux, .ipver = 2, .port = 2, .aclport = 10, .session = 9,
          .dmac = MAC1, .smac = MAC2, .srcaddr = LOCAL6, .trgaddr = REMOTE6},
         {.srcAddr = REMOTE6, .dstAddr = LOCAL6, .proto = 18, .kind = tunTmux, .aclport = 10,
          .nexthop = 5}},
        {common6("l3tp6") + "_9",
         {.id = 5, .vrf = 3, .cmd = neighL3tp, .ipver = 2, .port = 2, .aclport = 10, .session = 9,
          .dmac = MAC1, .smac = MAC2, .srcaddr = LOCAL6, .trgaddr = REMOTE6},
         {.srcAddr = REMOTE6, .dstAddr = LOCAL6, .proto = 115, .kind = tunL3tp, .aclport = 10,
          .nexthop = 5}},
        {"mgre6_add_5_10_2_2001:db8::1_2001:db8::2_2001:db8::3_" + mac1 + "_3_" + mac2,
         {.id = 5, .vrf = 3, .cmd = neighGre, .ipver = 2, .port = 2, .aclport = 10,
          .dmac = MAC1, .smac = MAC2, .srcaddr = LOCAL6, .trgaddr = REMOTE6},
         {.srcAddr = {0x20010db8, 0, 0, 3}, .dstAddr = REMOTE6, .proto = 47, .kind = tunGre,
          .aclport = 10, .nexthop = 5}},
    };
    // clang-format on
    for (auto &c : cases) {
        freshEngine(4);
        run(c.line);
        ASSERT_EQ(neigh_table.count, 1) << c.line;
        EXPECT_EQ(recs::neigh(*neigh(c.want.id)), recs::neigh(c.want)) << c.line;
        // The single expected tunnel is wrapped in a one-element list, so the number of records is
        // checked too.
        EXPECT_EQ(tunnels<tunnel6_entry>(vrf2rib6_table, 3),
                  std::vector<std::string>{recs::tunnel(c.tun)})
            << c.line;
        EXPECT_EQ(vrf(vrf2rib4_table, 3), nullptr) << c.line;
        std::string del = c.line;
        // Each line must contain "_add_": without it find gives npos and replace throws
        // std::out_of_range.
        del.replace(del.find("_add_"), 5, "_del_");
        run(del);
        EXPECT_EQ(neigh_table.count, 0) << del;
        EXPECT_EQ(vrf(vrf2rib6_table, 3)->tunnels.count, 0) << del;
    }
}

// IP-in-IP: one neighbour and seven tunnel records, one per carried
// protocol; "del" removes all eight.
TEST_F(CmdTunnels, IpipWritesEightRecordsAndDelRemovesThem) {
    // clang-format off
    struct Case {
        // Here "del" is spelled out: the first MAC is "x" and the second is left off, which shows
        // that removal needs no valid MAC. The "x" must stay as a filler so that the VRF remains
        // the ninth word.
        std::string add, del;
        // Also tells the address family: the checks below compare this pointer with vrf2rib4_table
        // to choose the ipver and the record type.
        table_head *vrfs;
    } cases[] = {
        {common4("ipip4"), "ipip4_del_5_10_2_10.0.0.1_10.0.0.2_x_3", &vrf2rib4_table},
        {common6("ipip6"), "ipip6_del_5_10_2_2001:db8::1_2001:db8::2_x_3", &vrf2rib6_table},
    };
    // clang-format on
    for (auto &c : cases) {
        freshEngine(4);
        run(c.add);
        neigh_entry *n = neigh(5);
        ASSERT_NE(n, nullptr) << c.add;
        EXPECT_EQ(n->cmd, neighIpip);
        EXPECT_EQ(n->ipver, c.vrfs == &vrf2rib4_table ? 1 : 2);
        std::vector<int> protos;
        std::vector<std::string> rest;
        vexel::TableView t = vexel::tableView(&vrf(*c.vrfs, 3)->tunnels);
        for (int i = 0; i < vexel::tableCount(t); i++) {
            unsigned char *rec = vexel::tableRecordAt(t, i);
            if (c.vrfs == &vrf2rib4_table) {
                // A copy, because proto is part of the key: clearing it in the live record would
                // upset the table's order and the "del" that follows.
                tunnel4_entry r = *(tunnel4_entry *)rec;
                protos.push_back(r.proto);
                // With the protocol cleared, the texts of all records of one tunnel should be
                // identical.
                r.proto = 0;
                rest.push_back(recs::tunnel(r));
            } else {
                tunnel6_entry r = *(tunnel6_entry *)rec;
                protos.push_back(r.proto);
                r.proto = 0;
                rest.push_back(recs::tunnel(r));
            }
        }
        // Sorted by key, so by protocol.
        EXPECT_EQ(protos, (std::vector<int>{4, 41, 53, 57, 137, 143, 145})) << c.add;
        // Equality with the first record means that, in the rendered text, the records differ in
        // nothing but the protocol.
        for (auto &r : rest)
            EXPECT_EQ(r, rest[0]) << c.add;
        // aclport and hop come from the command: logical port 10 and neighbour id 5.
        EXPECT_NE(rest[0].find("kind=4 cnt=0,0 aclport=10 hop=5"), std::string::npos) << rest[0];
        run(c.del);
        EXPECT_EQ(neigh_table.count, 0) << c.del;
        EXPECT_EQ(vrf(*c.vrfs, 3)->tunnels.count, 0) << c.del;
    }
}

// A tunnel's two records go together; the key does not hold the neighbour,
// so a second tunnel with the same endpoints takes over the tunnel record.
TEST_F(CmdTunnels, DelRemovesBothRecordsAndSharedKeysReplace) {
    run(common4("l2tp4") + "_1701_1702_77");
    // Key order is source port, destination port, source address, destination address, protocol.
    // Remote port 1702 comes first because received packets are sent from it.
    tunnel4_entry *t = find<tunnel4_entry>(vrf(vrf2rib4_table, 3)->tunnels,
                                           {1702, 1701, (int32_t)remote4, (int32_t)local4, 17});
    ASSERT_NE(t, nullptr);
    // A mark on the first record. Finding 0 here after the second "add" shows that the record was
    // replaced as a whole, not just given a new nexthop and aclport.
    t->pack = 4;
    // Same endpoints, ports and VRF, hence the same tunnel key, but neighbour 6, logical port 11
    // and session 78.
    run("l2tp4_add_6_11_2_10.0.0.1_10.0.0.2_" + mac1 + "_3_" + mac2 + "_1701_1702_78");
    t = find<tunnel4_entry>(vrf(vrf2rib4_table, 3)->tunnels,
                            {1702, 1701, (int32_t)remote4, (int32_t)local4, 17});
    EXPECT_EQ(t->nexthop, 6);
    EXPECT_EQ(t->aclport, 11);
    EXPECT_EQ(t->pack, 0);
    // Neighbours are keyed by id, so 5 and 6 both exist although they share one tunnel record.
    EXPECT_EQ(neigh_table.count, 2);
    // "del" with neighbour 6 removes neighbour 6 and the shared tunnel record.
    run("l2tp4_del_6_11_2_10.0.0.1_10.0.0.2_x_3_x_1701_1702");
    EXPECT_EQ(vrf(vrf2rib4_table, 3)->tunnels.count, 0);
    EXPECT_EQ(neigh(6), nullptr);
    // Neighbour 5 stays, now without a tunnel record, since the shared one went with neighbour 6.
    EXPECT_NE(neigh(5), nullptr);
    // A "del" naming a VRF that does not exist creates it and still removes
    // the neighbour.
    run("gre4_del_5_10_2_10.0.0.1_10.0.0.2_x_9");
    EXPECT_NE(vrf(vrf2rib4_table, 9), nullptr);
    // Neighbour 5 was added by l2tp4 in VRF 3 and is removed by gre4 in VRF 9: the id alone
    // decides which neighbour goes.
    EXPECT_EQ(neigh_table.count, 0);
}

} // namespace
