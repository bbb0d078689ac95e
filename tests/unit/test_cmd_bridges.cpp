// Bridge MAC entries, the decapsulation records of bridge tunnels, and VPLS
// labels.
#include <string>
#include <vector>

#include "cmd_fixture.h"

namespace {

struct CmdBridges : CommandTest {
    static bridge_entry *mac(int bridge, uint32_t lo, uint32_t hi) {
        return find<bridge_entry>(bridge_table, {bridge, (int32_t)lo, (int32_t)hi});
    }
    static vrf2rib_entry *vrf(bool v6, int id) {
        return find<vrf2rib_entry>(v6 ? vrf2rib6_table : vrf2rib4_table, {id});
    }
};

// The fields of a bridge entry a case checks (the rest must be zero).
struct Mac {
    int32_t bridge;
    uint32_t mac, machi;
    int32_t cmd, ipver, port, nexthop, label1, label2;
    std::vector<uint32_t> src, trg;
    int32_t srcport, trgport, instance;
};

bridge_entry image(const Mac &m) {
    bridge_entry b{};
    b.bridge = m.bridge;
    b.mac = m.mac;
    b.machi = m.machi;
    b.cmd = m.cmd;
    b.ipver = m.ipver;
    b.port = m.port;
    b.nexthop = m.nexthop;
    b.label1 = m.label1;
    b.label2 = m.label2;
    for (size_t i = 0; i < m.src.size(); i++)
        b.srcaddr[i] = m.src[i];
    for (size_t i = 0; i < m.trg.size(); i++)
        b.trgaddr[i] = m.trg[i];
    b.srcport = m.srcport;
    b.trgport = m.trgport;
    b.instance = m.instance;
    return b;
}

void expectMac(const Mac &want, const std::string &line) {
    bridge_entry *b = CmdBridges::mac(want.bridge, want.mac, want.machi);
    ASSERT_NE(b, nullptr) << line;
    bridge_entry w = image(want);
    EXPECT_EQ(b->cmd, w.cmd) << line;
    EXPECT_EQ(b->ipver, w.ipver) << line;
    EXPECT_EQ(b->packrx + b->byterx + b->packtx + b->bytetx, 0) << line;
    EXPECT_EQ(b->port, w.port) << line;
    EXPECT_EQ(b->nexthop, w.nexthop) << line;
    EXPECT_EQ(b->label1, w.label1) << line;
    EXPECT_EQ(b->label2, w.label2) << line;
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(b->srcaddr[i], w.srcaddr[i]) << line << " srcaddr " << i;
        EXPECT_EQ(b->trgaddr[i], w.trgaddr[i]) << line << " trgaddr " << i;
    }
    EXPECT_EQ(b->srcport, w.srcport) << line;
    EXPECT_EQ(b->trgport, w.trgport) << line;
    EXPECT_EQ(b->instance, w.instance) << line;
}

constexpr uint32_t a4(int a, int b, int c, int d) {
    return (uint32_t)a << 24 | (uint32_t)b << 16 | (uint32_t)c << 8 | (uint32_t)d;
}

TEST_F(CmdBridges, PlainEntries) {
    struct Case {
        const char *line;
        Mac want;
    } cases[] = {
        {"bridgemac_add_3_00:11:22:33:44:55_7",
         {3, 0x22334455, 0x0011, bridgePort, 0, 7, 0, 0, 0, {}, {}, 0, 0, 0}},
        {"bridgemac_add_3_ff:fe:fd:fc:fb:fa_7",
         {3, 0xfdfcfbfa, 0xfffe, bridgePort, 0, 7, 0, 0, 0, {}, {}, 0, 0, 0}},
        {"bridgevpls_add_3_00:11:22:33:44:55_ignored_9_16_17",
         {3, 0x22334455, 0x0011, bridgeVpls, 0, 0, 9, 16, 17, {}, {}, 0, 0, 0}},
        {"routedmac_add_4_00:00:00:00:00:01_12",
         {4, 1, 0, bridgeRouted, 0, 0, 12, 0, 0, {}, {}, 0, 0, 0}},
        {"bridgesrv4_add_3_00:11:22:33:44:55_x_9_192.0.2.1",
         {3,
          0x22334455,
          0x0011,
          bridgeSrEth,
          1,
          0,
          9,
          0,
          0,
          {a4(192, 0, 2, 1)},
          {a4(192, 0, 2, 1)},
          0,
          0,
          0}},
        {"bridgesrv6_add_3_00:11:22:33:44:55_x_9_2001:db8::7",
         {3,
          0x22334455,
          0x0011,
          bridgeSrEth,
          2,
          0,
          9,
          0,
          0,
          {0x20010db8, 0, 0, 7},
          {0x20010db8, 0, 0, 7},
          0,
          0,
          0}},
        // A MAC that does not parse leaves the bytes it did not reach zero;
        // an address that does not parse reads zero.
        {"bridgemac_add_3_01:02:zz:33:44:55_7",
         {3, 0, 0x0102, bridgePort, 0, 7, 0, 0, 0, {}, {}, 0, 0, 0}},
        {"bridgemac_add_3_garbage_7", {3, 0, 0, bridgePort, 0, 7, 0, 0, 0, {}, {}, 0, 0, 0}},
        {"bridgesrv4_add_3_00:11:22:33:44:55_x_9_192.0.2",
         {3, 0x22334455, 0x0011, bridgeSrEth, 1, 0, 9, 0, 0, {}, {}, 0, 0, 0}},
    };
    for (auto &c : cases) {
        freshEngine(4);
        run(c.line);
        EXPECT_EQ(bridge_table.count, 1) << c.line;
        expectMac(c.want, c.line);
        // None of these has a decapsulation record, nor creates a VRF.
        EXPECT_EQ(vrf2rib4_table.count + vrf2rib6_table.count, 0) << c.line;
    }
}

// The decapsulation record a tunnel case expects (in host order).
struct Decap {
    bool v6;
    int vrf;
    int32_t srcPort, dstPort;
    std::vector<uint32_t> srcAddr, dstAddr;
    int32_t proto, kind, aclport;
};

std::vector<int32_t> decapKey(const Decap &d) {
    std::vector<int32_t> k{d.srcPort, d.dstPort};
    size_t n = d.v6 ? 4 : 1;
    for (size_t i = 0; i < n; i++)
        k.push_back(i < d.srcAddr.size() ? (int32_t)d.srcAddr[i] : 0);
    for (size_t i = 0; i < n; i++)
        k.push_back(i < d.dstAddr.size() ? (int32_t)d.dstAddr[i] : 0);
    k.push_back(d.proto);
    return k;
}

// The tunnel record found by key, with every field checked; v4 and v6
// records share the tail layout after the addresses.
template <class T> void expectTunnel(table_head &tab, const Decap &d, const std::string &line) {
    std::vector<int32_t> k = decapKey(d);
    T *t = vexel::tableLookup<T>(&tab, k.data());
    ASSERT_NE(t, nullptr) << line;
    EXPECT_EQ(t->kind, d.kind) << line;
    EXPECT_EQ(t->aclport, d.aclport) << line;
    EXPECT_EQ(t->nexthop, 0) << line;
    EXPECT_EQ(t->pack, 0) << line;
    EXPECT_EQ(t->byte, 0) << line;
}

struct TunnelCase {
    std::string line; // without the operation: "<name>_<op>_" is put in front
    Mac mac;
    Decap decap;
};

const uint32_t L4 = a4(10, 0, 0, 1), R4 = a4(10, 0, 0, 2);
const std::vector<uint32_t> L6{0x20010db8, 0, 0, 1}, R6{0x20010db8, 0, 0, 2};
const char *const M = "00:11:22:33:44:55";

std::vector<TunnelCase> tunnelCases() {
    std::string m = M;
    return {
        {"bridgevxlan4 3_" + m + "_10.0.0.1_10.0.0.2_9_100_0_12_4789_4790",
         {3, 0x22334455, 0x11, bridgeVxlan, 1, 0, 9, 0, 0, {L4}, {R4}, 4789, 4790, 100},
         {false, 0, 4790, 4789, {R4}, {L4}, 17, tunVxlan, 12}},
        {"bridgevxlan6 3_" + m + "_2001:db8::1_2001:db8::2_9_100_5_12_4789_4790",
         {3, 0x22334455, 0x11, bridgeVxlan, 2, 0, 9, 0, 0, L6, R6, 4789, 4790, 100},
         {true, 5, 4790, 4789, R6, L6, 17, tunVxlan, 12}},
        // Ports in words 6 and 7, the neighbour after them.
        {"bridgepckoudp4 3_" + m + "_10.0.0.1_10.0.0.2_2000_2001_9_5_12",
         {3, 0x22334455, 0x11, bridgePckoudp, 1, 0, 9, 0, 0, {L4}, {R4}, 2000, 2001, 0},
         {false, 5, 2001, 2000, {R4}, {L4}, 17, tunPckoudp, 12}},
        {"bridgepckoudp6 3_" + m + "_2001:db8::1_2001:db8::2_2000_2001_9_5_12",
         {3, 0x22334455, 0x11, bridgePckoudp, 2, 0, 9, 0, 0, L6, R6, 2000, 2001, 0},
         {true, 5, 2001, 2000, R6, L6, 17, tunPckoudp, 12}},
        {"bridgesreth4 3_" + m + "_10.0.0.1_10.0.0.2_9_5_12",
         {3, 0x22334455, 0x11, bridgeSrEth, 1, 0, 9, 0, 0, {L4}, {R4}, 0, 0, 0},
         {false, 5, 0, 0, {R4}, {L4}, 143, tunSreth, 12}},
        {"bridgesreth6 3_" + m + "_2001:db8::1_2001:db8::2_9_5_12",
         {3, 0x22334455, 0x11, bridgeSrEth, 2, 0, 9, 0, 0, L6, R6, 0, 0, 0},
         {true, 5, 0, 0, R6, L6, 143, tunSreth, 12}},
        {"bridgeetherip4 3_" + m + "_10.0.0.1_10.0.0.2_9_5_12",
         {3, 0x22334455, 0x11, bridgeEtherip, 1, 0, 9, 0, 0, {L4}, {R4}, 0, 0, 0},
         {false, 5, 0, 0, {R4}, {L4}, 97, tunEtherip, 12}},
        {"bridgeetherip6 3_" + m + "_2001:db8::1_2001:db8::2_9_5_12",
         {3, 0x22334455, 0x11, bridgeEtherip, 2, 0, 9, 0, 0, L6, R6, 0, 0, 0},
         {true, 5, 0, 0, R6, L6, 97, tunEtherip, 12}},
        {"bridgeeoip4 3_" + m + "_10.0.0.1_10.0.0.2_9_77_5_12",
         {3, 0x22334455, 0x11, bridgeEoip, 1, 0, 9, 0, 0, {L4}, {R4}, 0, 0, 77},
         {false, 5, 0, 0, {R4}, {L4}, 47, tunEoip, 12}},
        {"bridgeeoip6 3_" + m + "_2001:db8::1_2001:db8::2_9_77_5_12",
         {3, 0x22334455, 0x11, bridgeEoip, 2, 0, 9, 0, 0, L6, R6, 0, 0, 77},
         {true, 5, 0, 0, R6, L6, 47, tunEoip, 12}},
        // Addresses that do not parse read zero, in both records.
        {"bridgevxlan4 3_" + m + "_10.0.0_::1_9_100_0_12_4789_4790",
         {3, 0x22334455, 0x11, bridgeVxlan, 1, 0, 9, 0, 0, {}, {}, 4789, 4790, 100},
         {false, 0, 4790, 4789, {}, {}, 17, tunVxlan, 12}},
    };
}

std::string withOp(const std::string &line, const char *op) {
    size_t sp = line.find(' ');
    return line.substr(0, sp) + "_" + op + "_" + line.substr(sp + 1);
}

// Every bridge tunnel command writes its MAC entry and its decapsulation
// record in the VRF of the command's family, and "del" removes both.
TEST_F(CmdBridges, TunnelCommandsWriteBothRecords) {
    for (const TunnelCase &c : tunnelCases()) {
        freshEngine(4);
        std::string add = withOp(c.line, "add");
        run(add);
        EXPECT_EQ(bridge_table.count, 1) << add;
        expectMac(c.mac, add);
        vrf2rib_entry *v = vrf(c.decap.v6, c.decap.vrf);
        ASSERT_NE(v, nullptr) << add;
        EXPECT_EQ(v->tunnels.count, 1) << add;
        EXPECT_EQ(vrf(!c.decap.v6, c.decap.vrf), nullptr) << add;
        if (c.decap.v6)
            expectTunnel<tunnel6_entry>(v->tunnels, c.decap, add);
        else
            expectTunnel<tunnel4_entry>(v->tunnels, c.decap, add);

        std::string del = withOp(c.line, "del");
        run(del);
        EXPECT_EQ(bridge_table.count, 0) << del;
        v = vrf(c.decap.v6, c.decap.vrf);
        ASSERT_NE(v, nullptr) << del;
        EXPECT_EQ(v->tunnels.count, 0) << del;
    }
}

// A "del" naming a VRF that does not exist creates it, and still removes
// the MAC entry.
TEST_F(CmdBridges, TunnelDelCreatesVrf) {
    run("bridgeetherip4_add_3_00:11:22:33:44:55_10.0.0.1_10.0.0.2_9_5_12");
    run("bridgeetherip4_del_3_00:11:22:33:44:55_10.0.0.1_10.0.0.2_9_8_12");
    EXPECT_EQ(bridge_table.count, 0);
    ASSERT_NE(vrf(false, 8), nullptr);
    EXPECT_EQ(vrf(false, 8)->tunnels.count, 0);
    // The record in VRF 5 was not named, so it stays.
    EXPECT_EQ(vrf(false, 5)->tunnels.count, 1);
}

// MAC entries behind one tunnel share its decapsulation record: the key is
// the tunnel's. A "del" of any one of them removes it for all.
TEST_F(CmdBridges, SharedDecapsulationRecord) {
    const char *macs[] = {"00:11:22:33:44:55", "00:11:22:33:44:56", "02:00:00:00:00:01"};
    for (const char *m : macs)
        run(std::string("bridgevxlan4_add_3_") + m + "_10.0.0.1_10.0.0.2_9_100_0_12_4789_4790");
    EXPECT_EQ(bridge_table.count, 3);
    vrf2rib_entry *v = vrf(false, 0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->tunnels.count, 1);

    // The last add replaced the record: its counters restarted.
    ((tunnel4_entry *)vexel::tableRecordAt(&v->tunnels, 0))->pack = 4;
    run("bridgevxlan4_add_3_00:11:22:33:44:56_10.0.0.1_10.0.0.2_9_100_0_12_4789_4790");
    EXPECT_EQ(((tunnel4_entry *)vexel::tableRecordAt(&v->tunnels, 0))->pack, 0);

    // Another tunnel (other remote port) has a record of its own.
    run("bridgevxlan4_add_4_00:11:22:33:44:55_10.0.0.1_10.0.0.2_9_100_0_13_4789_4791");
    EXPECT_EQ(v->tunnels.count, 2);

    run("bridgevxlan4_del_3_00:11:22:33:44:56_10.0.0.1_10.0.0.2_9_100_0_12_4789_4790");
    EXPECT_EQ(bridge_table.count, 3);
    EXPECT_EQ(v->tunnels.count, 1);
    tunnel4_entry *left = (tunnel4_entry *)vexel::tableRecordAt(&v->tunnels, 0);
    EXPECT_EQ(left->srcPort, 4791);
    EXPECT_EQ(left->aclport, 13);
    // The other MACs of the first tunnel remain, sending but no longer
    // receiving.
    EXPECT_NE(mac(3, 0x22334455, 0x11), nullptr);
    EXPECT_NE(mac(3, 0x00000001, 0x0200), nullptr);
}

// An add of an existing MAC replaces the whole entry: counters restart and
// a change of kind leaves nothing of the old one.
TEST_F(CmdBridges, ReaddReplacesEntry) {
    run("bridgevxlan4_add_3_00:11:22:33:44:55_10.0.0.1_10.0.0.2_9_100_0_12_4789_4790");
    bridge_entry *b = mac(3, 0x22334455, 0x11);
    ASSERT_NE(b, nullptr);
    b->packrx = b->packtx = 7;
    b->byterx = b->bytetx = 700;
    run("bridgemac_mod_3_00:11:22:33:44:55_6");
    expectMac({3, 0x22334455, 0x11, bridgePort, 0, 6, 0, 0, 0, {}, {}, 0, 0, 0}, "bridgemac");
    EXPECT_EQ(bridge_table.count, 1);
    // The MAC entry is keyed by bridge and MAC: another bridge is another
    // entry, and "del" takes only the one named.
    run("bridgemac_add_4_00:11:22:33:44:55_6");
    run("routedmac_del_3_00:11:22:33:44:55_0");
    EXPECT_EQ(bridge_table.count, 1);
    EXPECT_NE(mac(4, 0x22334455, 0x11), nullptr);
    run("bridgemac_del_4_00:11:22:33:44:66_6");
    EXPECT_EQ(bridge_table.count, 1);
}

TEST_F(CmdBridges, BridgeLabel) {
    run("bridgelabel_add_3_1000");
    mpls_entry *m = find<mpls_entry>(mpls_table, {1000});
    ASSERT_NE(m, nullptr);
    mpls_entry want{};
    want.label = 1000;
    want.cmd = labelVpls;
    want.port = 3;
    EXPECT_EQ(memcmp(m, &want, sizeof(want)), 0);
    // It replaces whatever label 1000 was, and "del" removes it by label.
    run("label4_add_1001_7_x_200");
    run("bridgelabel_add_4_1001");
    EXPECT_EQ(find<mpls_entry>(mpls_table, {1001})->cmd, labelVpls);
    EXPECT_EQ(find<mpls_entry>(mpls_table, {1001})->swap, 0);
    run("bridgelabel_del_9_1000");
    EXPECT_EQ(find<mpls_entry>(mpls_table, {1000}), nullptr);
    EXPECT_EQ(mpls_table.count, 1);
}

} // namespace
