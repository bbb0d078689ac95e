// Label switching through processDataPacket: every label kind at and above
// the bottom of the stack, the TTL rule, the flow hash and the counters,
// duplication with and without local delivery, BIER replication and local
// delivery of each payload, and the stacks and headers that are too short.
#include <gtest/gtest.h>

#include "pipeline/stages.h"
#include "pipeline_fixture.h"

using namespace pt;

namespace {

// A label stack entry.
Bytes lse(uint32_t label, int tc, int s, int ttl) {
    return be32(label << 12 | (uint32_t)tc << 9 | (uint32_t)s << 8 | (uint32_t)ttl);
}

const Bytes macX{0x02, 0x00, 0x00, 0x00, 0x0e, 0x01}; // inside a pseudowire
const Bytes macY{0x02, 0x00, 0x00, 0x00, 0x0e, 0x02};

Bytes bitString(const std::vector<uint32_t> &w) {
    Bytes b;
    for (uint32_t v : w)
        b = b + be32(v);
    return b;
}
// A BIER header with a 256-bit string, next protocol `proto`.
Bytes bier(int proto, const std::vector<uint32_t> &bits) {
    return Bytes{0x50, 0x30, 0, 0, 0, (unsigned char)proto} + be16(0x0101) + bitString(bits);
}
std::string words(const std::vector<uint32_t> &bits) {
    std::string s;
    for (uint32_t v : bits)
        s += "_" + std::to_string(v);
    return s;
}

struct Mpls : PipelineTest {
    // Port 1 takes labelled frames; neighbours 5 (IPv4) and 6 (IPv6) sit on
    // port 2; port 3 is where pseudowire head ends deliver, port 4 the end of
    // a cross-connect.
    void SetUp() override {
        PipelineTest::SetUp();
        cfg({"portvrf_add_1_0", "mplspack_add_1_1", "portvrf_add_2_0", "portvrf_add_3_0",
             "neigh4_add_5_10.9.9.9_02:11:22:33:44:55_0_02:66:77:88:99:aa_2",
             "route4_add_10.1.0.0_16_5_10.9.9.9_0",
             "neigh6_add_6_2001:db8:ffff::9_02:11:22:33:44:55_0_02:66:77:88:99:aa_2",
             "route6_add_2001:db8::_32_6_x_0", "mylabel4_add_16_0", "mylabel6_add_17_0",
             "unlabel4_add_20_5_x", "unlabel6_add_21_6_x", "label4_add_100_5_x_200",
             "vpnlabel4_add_101_5_x_300_301", "xconnect_add_4_x_5_1000_102_1001",
             "cpulabel_add_103", "pwhelab_add_104_3", "bridgelabel_add_9_110"});
    }
    V4 v;
    V6 v6;
    Bytes ip4(int ttl = 64) {
        V4 w = v;
        w.ttl = ttl;
        return ipv4(w, udp(w.src, w.dst, 1000, 2000, pattern(18)));
    }
    Bytes ip6(int hops = 64) {
        V6 w = v6;
        w.hops = hops;
        return ipv6(w, udp(w.src, w.dst, 1000, 2000, pattern(18)));
    }
    // A labelled frame in on port 1.
    void in(const Bytes &stack) { rx(1, ether(0x8847, stack)); }
    // What goes to the neighbours on port 2, from the ethertype on.
    static Bytes toNeigh(uint32_t type, const Bytes &rest) {
        return macN + macR + be16(type) + rest;
    }
    mpls_entry *label(int32_t l) { return find<mpls_entry>(mpls_table, {l}); }
};

// Every unicast kind, at the bottom of the stack and above it: where the
// frame leaves and what it looks like.
TEST_F(Mpls, UnicastKinds) {
    const Bytes arp = pattern(28);
    struct Case {
        const char *name;
        Bytes stack;
        int port;
        Bytes want;
    } cases[] = {
        {"swap keeps TC and S", lse(100, 5, 1, 64) + ip4(), 2,
         toNeigh(0x8847, lse(200, 5, 1, 63) + ip4())},
        {"swap above the bottom", lse(100, 0, 0, 64) + lse(999, 0, 1, 10) + ip4(), 2,
         toNeigh(0x8847, lse(200, 0, 0, 63) + lse(999, 0, 1, 10) + ip4())},
        {"swap and push", lse(101, 3, 1, 64) + ip4(), 2,
         toNeigh(0x8847, lse(300, 3, 0, 63) + lse(301, 3, 1, 63) + ip4())},
        {"swap and push above the bottom", lse(101, 0, 0, 9) + lse(7, 0, 1, 1) + ip4(), 2,
         toNeigh(0x8847, lse(300, 0, 0, 8) + lse(301, 0, 0, 8) + lse(7, 0, 1, 1) + ip4())},
        {"pop and forward IPv4, TTL untouched", lse(20, 0, 1, 64) + ip4(64), 2,
         toNeigh(0x0800, ip4(64))},
        {"pop and forward IPv6, hop limit untouched", lse(21, 0, 1, 64) + ip6(64), 2,
         toNeigh(0x86DD, ip6(64))},
        {"pop and forward the rest of the stack", lse(20, 0, 0, 64) + lse(999, 1, 1, 200) + ip4(),
         2, toNeigh(0x8847, lse(999, 1, 1, 63) + ip4())},
        {"pop into IPv4", lse(16, 0, 1, 64) + ip4(64), 2, toNeigh(0x0800, ip4(63))},
        {"pop into IPv6", lse(17, 0, 1, 64) + ip6(64), 2, toNeigh(0x86DD, ip6(63))},
        {"pop passes its TTL to the next label", lse(16, 0, 0, 50) + lse(100, 2, 1, 255) + ip4(), 2,
         toNeigh(0x8847, lse(200, 2, 1, 49) + ip4())},
        {"two pops, then IPv6", lse(16, 0, 0, 9) + lse(17, 0, 0, 200) + lse(21, 0, 1, 3) + ip6(), 2,
         toNeigh(0x86DD, ip6())},
        {"cross-connect", lse(102, 0, 1, 64) + macX + macY + be16(0x0800) + ip4(), 4,
         macX + macY + be16(0x0800) + ip4()},
        {"head end: routed as received on its port",
         lse(104, 0, 1, 64) + macX + macY + be16(0x0800) + ip4(64), 2, toNeigh(0x0800, ip4(63))},
        {"head end: a punt shows the inner frame on its port",
         lse(104, 0, 1, 64) + macX + macY + be16(0x0806) + arp, cpu,
         be32(3) + macX + macY + be16(0x0806) + arp},
        {"punt label", lse(103, 0, 1, 64) + ip4(), cpu,
         be32(1) + macA + macB + be16(0x8847) + lse(103, 0, 1, 64) + ip4()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clearSent();
        punts = -1; // none of these takes the budgeted punt
        in(c.stack);
        ASSERT_EQ(sent().size(), 1u);
        EXPECT_EQ(sent()[0].port, c.port);
        EXPECT_EQ(sent()[0].bytes, c.want);
    }
    EXPECT_EQ(stat(1).dropPackets, 0);
    EXPECT_EQ(stat(1).mplsPackets, (int64_t)std::size(cases));
}

// TTL 0, 1 and 2 take the budgeted punt (the frame as received); 3 is
// switched with 2.
TEST_F(Mpls, TtlBelowThreeIsPunted) {
    for (int ttl : {0, 1, 2})
        in(lse(100, 0, 1, ttl) + ip4());
    auto out = on(cpu);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2], be32(1) + macA + macB + be16(0x8847) + lse(100, 0, 1, 2) + ip4());
    EXPECT_EQ(punts, 10 - 3);
    EXPECT_EQ(label(100)->pack, 0);
    punts = -1;
    in(lse(100, 0, 1, 2) + ip4());
    EXPECT_EQ(stat(1).dropPackets, 1);
    in(lse(100, 0, 1, 3) + ip4());
    EXPECT_EQ(on(2), std::vector<Bytes>{toNeigh(0x8847, lse(200, 0, 1, 2) + ip4())});
}

// Every label looked up adds its 20 bits to the flow hash, the unknown one
// included; the record counts the frame.
TEST_F(Mpls, HashAndCounters) {
    Bytes f = ether(0x8847, lse(16, 0, 0, 64) + lse(17, 0, 0, 64) + lse(100, 0, 1, 64) + ip4());
    rx(1, f);
    EXPECT_EQ(tc.ctx.hash, 16u ^ 17u ^ 100u);
    EXPECT_EQ(label(100)->pack, 1);
    EXPECT_EQ(label(100)->byte, (int64_t)f.size());
    EXPECT_EQ(label(16)->byte, (int64_t)f.size());
    in(lse(16, 0, 0, 64) + lse(0xABCDE, 0, 1, 64) + ip4());
    EXPECT_EQ(tc.ctx.hash, 16u ^ 0xABCDEu);
    // Re-adding a label restarts its counters.
    cfg({"label4_add_100_5_x_200"});
    EXPECT_EQ(label(100)->pack, 0);
}

// What is dropped, and counted from the label being processed on.
TEST_F(Mpls, Drops) {
    mpls_entry odd{};
    odd.label = 120;
    odd.cmd = 42;
    table_add(&mpls_table, &odd);
    mpls_entry noVer{};
    noVer.label = 121;
    noVer.cmd = labelPop;
    table_add(&mpls_table, &noVer);
    noVer.label = 122;
    noVer.cmd = labelPopForward;
    table_add(&mpls_table, &noVer);
    struct Case {
        const char *name;
        Bytes stack;
        int fromLabel; // offset behind the first label's start where counting starts
    } cases[] = {
        {"unknown label", lse(5000, 0, 1, 64) + ip4(), 0},
        {"unknown kind", lse(120, 0, 1, 64) + ip4(), 0},
        {"pop with no IP version", lse(121, 0, 1, 64) + ip4(), 0},
        {"pop and forward with no IP version", lse(122, 0, 1, 64) + ip4(), 0},
        {"pop into a bad IPv4 header", lse(16, 0, 1, 64) + Bytes{0x45, 0, 0, 20}, 4},
        {"frame ends inside the label", Bytes{0x00, 0x06}, 0},
        {"pop with nothing behind", lse(16, 0, 0, 64), 0},
        {"pop with a cut second label", lse(16, 0, 0, 64) + Bytes{0, 0x06, 0x41}, 0},
        {"pop and forward with a cut second label", lse(20, 0, 0, 64) + Bytes{0}, 0},
        {"cross-connect with a cut inner frame", lse(102, 0, 1, 64) + macX + macY, 0},
        {"head end with a cut inner frame", lse(104, 0, 1, 64) + macX, 0},
        {"second label unknown", lse(16, 0, 0, 64) + lse(5000, 0, 1, 64) + ip4(), 4},
    };
    int64_t drops = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int64_t bytes = stat(1).dropBytes;
        in(c.stack);
        EXPECT_EQ(stat(1).dropPackets, ++drops);
        EXPECT_EQ(stat(1).dropBytes - bytes, (int64_t)c.stack.size() - c.fromLabel);
    }
    EXPECT_TRUE(sent().empty());
    // A port that does not take labels drops before any lookup.
    rx(2, ether(0x8847, lse(100, 0, 1, 64) + ip4()));
    EXPECT_EQ(stat(2).dropPackets, 1);
    EXPECT_EQ(label(100)->pack, 0);
}

// A VPLS label hands the inner frame to its bridge with the inner MAC
// addresses loaded.
TEST_F(Mpls, VplsLoadsTheInnerFrame) {
    in(lse(110, 0, 1, 64) + macX + macY + be16(0x0800) + ip4());
    EXPECT_EQ(label(110)->pack, 1);
    EXPECT_EQ(0, memcmp(tc.ctx.hdr, (macX + macY).data(), 12));
}

// A push needs headroom in front of the stack: without it the packet is
// dropped, nothing is written in front of the buffer.
TEST_F(Mpls, SwapPushWithoutHeadroomIsDropped) {
    packet_context &c = tc.ctx;
    Bytes stack = lse(101, 0, 1, 64) + ip4();
    const int L = 16;
    memset(c.data, 0x77, 600);
    memcpy(c.data + L, stack.data(), stack.size());
    c.stat = ifaceStat[1];
    vexel::Packet pk{};
    pk.ctx = &c;
    pk.bufS = L + (int)stack.size() - VEXEL_HEADER_SIZE;
    pk.port = 1;
    pk.bufP = L - 2;
    pk.pay = L;
    pk.ethtyp = 0x8847;
    pk.prt = find<port2vrf_entry>(port2vrf_table, {1});
    pk.havePort = true;
    // The frame lies below the headroom here, so bufS is negative; the end
    // is still 512 + bufS.
    vexel::doMpls(pk, L);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(stat(1).dropPackets, 1);
    for (int i = 0; i < L; i++)
        EXPECT_EQ(c.data[i], 0x77) << i;
}

// Duplication: one copy per branch with the received TC and S and the TTL
// minus one; with the local flag the payload is also routed here.
TEST_F(Mpls, DuplicateWithAndWithoutLocalDelivery) {
    cfg({"duplabel4_add_0_x_105_5_500", "duplabel4_add_0_x_105_6_501"});
    in(lse(105, 1, 1, 64) + ip4(64));
    const Bytes copy5 = toNeigh(0x8847, lse(500, 1, 1, 63) + ip4(64));
    const Bytes copy6 = toNeigh(0x8847, lse(501, 1, 1, 63) + ip4(64));
    EXPECT_EQ(on(2), (std::vector<Bytes>{copy5, copy6}));
    EXPECT_EQ(stat(1).dropPackets, 0);

    cfg({"duplabloc4_add_0_x_105"});
    clearSent();
    in(lse(105, 1, 1, 64) + ip4(64));
    EXPECT_EQ(on(2), (std::vector<Bytes>{copy5, copy6, toNeigh(0x0800, ip4(63))}));

    // Above the bottom the copies keep the rest of the stack, and the local
    // part continues with the next label at this label's TTL.
    clearSent();
    in(lse(105, 0, 0, 64) + lse(100, 0, 1, 30) + ip4());
    EXPECT_EQ(on(2),
              (std::vector<Bytes>{toNeigh(0x8847, lse(500, 0, 0, 63) + lse(100, 0, 1, 30) + ip4()),
                                  toNeigh(0x8847, lse(501, 0, 0, 63) + lse(100, 0, 1, 30) + ip4()),
                                  toNeigh(0x8847, lse(200, 0, 1, 63) + ip4())}));
    EXPECT_EQ(tc.ctx.hash, 105u ^ 100u);
}

struct Bier : Mpls {
    // The router's own bit is the last one; neighbour 5 serves bit 2,
    // neighbour 6 the first bit and bit 3.
    void SetUp() override {
        Mpls::SetUp();
        cfg({"bierlabloc4_add_0_x_107" + words({0, 0, 0, 0, 0, 0, 0, 1}),
             "bierlabel4_add_0_x_107_5_600" + words({0, 0, 0, 0, 0, 0, 0, 2}),
             "bierlabel4_add_0_x_107_6_601" + words({0x80000000u, 0, 0, 0, 0, 0, 0, 4})});
    }
};

// Transit copies carry the packet's bit string masked per neighbour (before
// the local masking); the local bit delivers each payload.
TEST_F(Bier, ReplicatesAndDeliversEachPayload) {
    const std::vector<uint32_t> all{0x80000000u, 0, 0, 0, 0, 0, 0, 7};
    const Bytes copyHead5 = lse(600, 0, 1, 63) + bier(4, {0, 0, 0, 0, 0, 0, 0, 2});
    const Bytes copyHead6 = lse(601, 0, 1, 63) + bier(4, {0x80000000u, 0, 0, 0, 0, 0, 0, 4});
    in(lse(107, 0, 1, 64) + bier(4, all) + ip4(64));
    EXPECT_EQ(on(2),
              (std::vector<Bytes>{toNeigh(0x8847, copyHead5 + ip4(64)),
                                  toNeigh(0x8847, copyHead6 + ip4(64)), toNeigh(0x0800, ip4(63))}));

    clearSent();
    in(lse(107, 0, 1, 64) + bier(6, {0, 0, 0, 0, 0, 0, 0, 1}) + ip6(64));
    EXPECT_EQ(on(2), std::vector<Bytes>{toNeigh(0x86DD, ip6(63))});

    // An MPLS payload continues with its own label (both protocol values).
    for (int proto : {1, 2}) {
        clearSent();
        in(lse(107, 0, 1, 64) + bier(proto, {0, 0, 0, 0, 0, 0, 0, 1}) + lse(100, 0, 1, 40) + ip4());
        EXPECT_EQ(on(2), std::vector<Bytes>{toNeigh(0x8847, lse(200, 0, 1, 39) + ip4())});
        EXPECT_EQ(tc.ctx.hash, 107u ^ 100u);
    }
    EXPECT_EQ(stat(1).dropPackets, 0);
}

// No bit in common with the router's own: only the copies leave.
TEST_F(Bier, NoLocalBitOnlyReplicates) {
    in(lse(107, 0, 1, 64) + bier(4, {0x80000000u, 0, 0, 0, 0, 0, 0, 2}) + ip4());
    auto out = on(2);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(get16(out[0], 12), 0x8847u);
    EXPECT_EQ(get16(out[1], 12), 0x8847u);
    EXPECT_EQ(stat(1).dropPackets, 0);
    EXPECT_TRUE(on(cpu).empty());
}

// The label of a delivered MPLS payload is checked like any other: TTL 2
// is punted, seen from that label on.
TEST_F(Bier, InnerLabelTtlIsChecked) {
    const Bytes inner = lse(100, 0, 1, 2) + ip4();
    in(lse(107, 0, 1, 64) + bier(2, {0, 0, 0, 0, 0, 0, 0, 1}) + inner);
    EXPECT_EQ(on(cpu), std::vector<Bytes>{be32(1) + macA + macB + be16(0x8847) + inner});
}

TEST_F(Bier, MalformedIsDropped) {
    const std::vector<uint32_t> mine{0, 0, 0, 0, 0, 0, 0, 1};
    Bytes notBier = bier(4, mine);
    notBier[0] = 0x45;
    Bytes version1 = bier(4, mine);
    version1[0] = 0x51;
    struct Case {
        const char *name;
        Bytes stack;
        int fromLabel;
    } cases[] = {
        {"not at the bottom", lse(107, 0, 0, 64) + lse(16, 0, 1, 64) + ip4(), 0},
        {"no BIER nibble", lse(107, 0, 1, 64) + notBier + ip4(), 0},
        {"another version", lse(107, 0, 1, 64) + version1 + ip4(), 0},
        {"header cut short", lse(107, 0, 1, 64) + slice(bier(4, mine), 0, 39), 0},
        {"unknown payload protocol", lse(107, 0, 1, 64) + bier(5, {0, 0, 0, 0, 0, 0, 0, 3}) + ip4(),
         44},
    };
    int64_t drops = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clearSent();
        int64_t bytes = stat(1).dropBytes;
        in(c.stack);
        EXPECT_EQ(stat(1).dropPackets, ++drops);
        EXPECT_EQ(stat(1).dropBytes - bytes, (int64_t)c.stack.size() - c.fromLabel);
    }
    // Only the last case (a well-formed header) was replicated.
    EXPECT_EQ(sent().size(), 1u);
}

} // namespace
