// Bridging: the source and destination records with their counters, punts
// for unknown addresses, every destination kind byte for byte, the entry
// points (bridged port, transparent Ethernet, SRv6 bridge end point) and the
// headroom checks of the tunnel pushes.
#include <gtest/gtest.h>

#include "pipeline/stages.h"
#include "pipeline_fixture.h"

using namespace pt;

namespace {

const char *const txtA = "02:aa:aa:aa:aa:01"; // macA, the frames' destination
const char *const txtB = "02:bb:bb:bb:bb:02"; // macB, their source
const Bytes macC{0x02, 0xcc, 0xcc, 0xcc, 0xcc, 0x03};
const Bytes bcast(6, 0xff);

constexpr uint32_t l4 = 0x0A000001, r4 = 0x0A000002; // 10.0.0.1, 10.0.0.2
const Addr6 l6{{0x20010db8, 0, 0, 1}}, r6{{0x20010db8, 0, 0, 2}};

Bytes outer4(int proto, size_t inner, uint32_t s = l4, uint32_t d = r4) {
    Bytes h = Bytes{0x45, 0} + be16((uint32_t)(20 + inner)) + be32(0) +
              Bytes{0xFF, (unsigned char)proto} + be16(0) + be32(s) + be32(d);
    put16at(h, 10, ~fold(sum16(h, 0, 20)) & 0xFFFF);
    return h;
}
Bytes outer6(int proto, size_t inner, const Addr6 &s = l6, const Addr6 &d = r6) {
    return be32(0x60000000) + be16((uint32_t)inner) + Bytes{(unsigned char)proto, 0xFF} +
           bytesOf(s) + bytesOf(d);
}
Bytes udpHeader(int sport, int dport, size_t inner) {
    return be16((uint32_t)sport) + be16((uint32_t)dport) + be16((uint32_t)(8 + inner)) + be16(0);
}
Bytes label(uint32_t v, int s) {
    return be32(v << 12 | (uint32_t)s << 8 | 255);
}

struct Bridge : PipelineTest {
    // Ports 1 and 2 are in bridge 5; the sender (macB) sits behind port 1,
    // macA behind port 2 unless a case says otherwise; neighbour 9 is on
    // port 3.
    void SetUp() override {
        PipelineTest::SetUp();
        cfg({"portbridge_add_1_5", "portbridge_add_2_5",
             std::string("bridgemac_add_5_") + txtB + "_1",
             "neigh4_add_9_10.9.9.9_02:11:22:33:44:55_0_02:66:77:88:99:aa_3"});
    }
    static bridge_entry *rec(const Bytes &mac, int bridge = 5) {
        return find<bridge_entry>(bridge_table,
                                  {bridge, (int32_t)get32(mac, 2), (int32_t)get16(mac, 0)});
    }
    static Bytes frame() { return ether(0x88B5, pattern(46)); } // 60 bytes
    static Bytes punted(int port, const Bytes &f) { return be32((uint32_t)port) + f; }
};

// A known source and destination: counted on both records, sent on the
// destination's port unchanged; the MAC halves go into the flow hash.
TEST_F(Bridge, PortDestination) {
    cfg({std::string("bridgemac_add_5_") + txtA + "_2"});
    rx(1, frame());
    EXPECT_EQ(on(2), (std::vector<Bytes>{frame()}));
    bridge_entry *s = rec(macB), *d = rec(macA);
    EXPECT_EQ(s->packrx, 1);
    EXPECT_EQ(s->byterx, 60);
    EXPECT_EQ(s->packtx + s->bytetx, 0);
    EXPECT_EQ(d->packtx, 1);
    EXPECT_EQ(d->bytetx, 60);
    EXPECT_EQ(d->packrx + d->byterx, 0);
    EXPECT_EQ(tc.ctx.hash, get16(macA, 0) ^ get32(macA, 2) ^ get16(macB, 0) ^ get32(macB, 2));
    // Tagged frames are bridged with their tags.
    Bytes tagged = ether(0x8100, be16(7) + be16(0x88B5) + pattern(42));
    rx(1, tagged);
    EXPECT_EQ(on(2).back(), tagged);
    // Another bridge does not see these records.
    cfg({"portbridge_add_3_6"});
    rx(3, frame());
    EXPECT_EQ(on(cpu).size(), 1u);
}

// Unknown addresses go to the control plane unbudgeted: the source first
// (even when the destination is known), then the destination; broadcast is
// punted unless the bridge has a record for it.
TEST_F(Bridge, UnknownAddressesArePunted) {
    cfg({std::string("bridgemac_add_5_") + txtA + "_2"});
    punts = -1;
    Bytes fromC = macA + macC + be16(0x88B5) + pattern(46);
    rx(1, fromC);
    Bytes toC = macC + macB + be16(0x88B5) + pattern(46);
    rx(1, toC);
    Bytes toAll = bcast + macB + be16(0x0806) + pattern(28);
    rx(1, toAll);
    EXPECT_EQ(on(cpu), (std::vector<Bytes>{punted(1, fromC), punted(1, toC), punted(1, toAll)}));
    EXPECT_EQ(punts, -1);
    EXPECT_EQ(rec(macA)->packtx, 0);
    EXPECT_EQ(rec(macB)->packrx, 2); // counted before the destination missed
    cfg({"bridgemac_add_5_ff:ff:ff:ff:ff:ff_2"});
    rx(1, toAll);
    EXPECT_EQ(on(2), (std::vector<Bytes>{toAll}));
    EXPECT_EQ(stat(1).dropPackets, 0);
}

// Every kind that leaves through a neighbour, with the complete frame behind
// its headers.
TEST_F(Bridge, DestinationKinds) {
    const Bytes f = frame();
    const size_t n = f.size();
    const std::string m = std::string("_5_") + txtA + "_";
    const Bytes vx = be32(0x08000000) + be32(0x123456 << 8);
    const Bytes eoip = be32(0x20016400) + be16((uint32_t)n) + Bytes{0x34, 0x12};
    struct Case {
        std::string line;
        uint32_t ethtyp;
        Bytes headers; // between the neighbour's MAC addresses + ethertype and the frame
    } cases[] = {
        {"bridgevpls_add" + m + "0_9_100_200", 0x8847, label(100, 0) + label(200, 1)},
        {"routedmac_add" + m + "9", 0x6558, {}},
        {"bridgevxlan4_add" + m + "10.0.0.1_10.0.0.2_9_1193046_0_12_4789_4790", 0x0800,
         outer4(17, 16 + n) + udpHeader(4789, 4790, 8 + n) + vx},
        {"bridgevxlan6_add" + m + "2001:db8::1_2001:db8::2_9_1193046_0_12_4789_4790", 0x86DD,
         outer6(17, 16 + n) + udpHeader(4789, 4790, 8 + n) + vx},
        {"bridgepckoudp4_add" + m + "10.0.0.1_10.0.0.2_2000_3000_9_0_12", 0x0800,
         outer4(17, 8 + n) + udpHeader(2000, 3000, n)},
        {"bridgepckoudp6_add" + m + "2001:db8::1_2001:db8::2_2000_3000_9_0_12", 0x86DD,
         outer6(17, 8 + n) + udpHeader(2000, 3000, n)},
        {"bridgesreth4_add" + m + "10.0.0.1_10.0.0.2_9_0_12", 0x0800, outer4(143, n)},
        {"bridgesreth6_add" + m + "2001:db8::1_2001:db8::2_9_0_12", 0x86DD, outer6(143, n)},
        {"bridgeetherip4_add" + m + "10.0.0.1_10.0.0.2_9_0_12", 0x0800,
         outer4(97, 2 + n) + be16(0x3000)},
        {"bridgeetherip6_add" + m + "2001:db8::1_2001:db8::2_9_0_12", 0x86DD,
         outer6(97, 2 + n) + be16(0x3000)},
        {"bridgeeoip4_add" + m + "10.0.0.1_10.0.0.2_9_4660_0_12", 0x0800, outer4(47, 8 + n) + eoip},
        {"bridgeeoip6_add" + m + "2001:db8::1_2001:db8::2_9_4660_0_12", 0x86DD,
         outer6(47, 8 + n) + eoip},
        {"bridgesrv4_add" + m + "0_9_192.0.2.1", 0x0800, outer4(143, n, 0xC0000201, 0xC0000201)},
        {"bridgesrv6_add" + m + "0_9_2001:db8::7", 0x86DD,
         outer6(143, n, Addr6{{0x20010db8, 0, 0, 7}}, Addr6{{0x20010db8, 0, 0, 7}})},
    };
    for (const Case &c : cases) {
        clearSent();
        cfg({c.line});
        rx(1, f);
        auto out = on(3);
        ASSERT_EQ(out.size(), 1u) << c.line;
        EXPECT_EQ(out[0], macN + macR + be16(c.ethtyp) + c.headers + f) << c.line;
        if (c.ethtyp == 0x0800) {
            EXPECT_TRUE(ipv4HeaderOk(slice(out[0], 14))) << c.line;
        }
        EXPECT_EQ(rec(macA)->packtx, 1) << c.line; // the add restarted the counters
    }
    EXPECT_EQ(stat(1).dropPackets, 0);
}

// A 60-byte frame in VXLAN over IPv4: UDP length 76, total length 96.
TEST_F(Bridge, VxlanLengths) {
    cfg({std::string("bridgevxlan4_add_5_") + txtA + "_10.0.0.1_10.0.0.2_9_100_0_12_4789_4790"});
    rx(1, frame());
    auto out = on(3);
    ASSERT_EQ(out.size(), 1u);
    Bytes ip = slice(out[0], 14);
    EXPECT_EQ(get16(ip, 2), 96u);
    EXPECT_EQ(get16(ip, 24), 76u);
    EXPECT_TRUE(ipv4HeaderOk(ip));
    EXPECT_EQ(slice(ip, 28, 8), be32(0x08000000) + be32(100 << 8));
}

// A missing neighbour, an unknown kind: counted drops of the frame from its
// ethertype on, after the records counted it.
TEST_F(Bridge, DropsAfterTheLookups) {
    cfg({std::string("routedmac_add_5_") + txtA + "_44"});
    rx(1, frame());
    EXPECT_EQ(stat(1).dropPackets, 1);
    EXPECT_EQ(rec(macA)->packtx, 1);
    bridge_entry odd{};
    odd.bridge = 5;
    odd.mac = get32(macA, 2);
    odd.machi = get16(macA, 0);
    odd.cmd = 9;
    odd.nexthop = 9;
    table_add(&bridge_table, &odd);
    rx(1, frame());
    EXPECT_EQ(stat(1).dropPackets, 2);
    // The neighbour-send step counts from the frame's start, the kind check
    // from behind its ethertype.
    EXPECT_EQ(stat(1).dropBytes, 60 + 46);
    EXPECT_EQ(rec(macA)->packtx, 1);
    EXPECT_TRUE(sent().empty());
}

// The entry points: transparent Ethernet on a bridged port is switched by
// the inner addresses, and an unknown inner source is punted with the inner
// frame's own addresses; the SRv6 bridge end point switches the Ethernet
// frame behind the IPv6 header; filtered IP frames lose their padding.
TEST_F(Bridge, EntryPoints) {
    cfg({"bridgemac_add_5_02:cc:cc:cc:cc:03_2"});
    Bytes inner = macC + macB + be16(0x88B5) + pattern(30);
    rx(1, ether(0x6558, inner));
    EXPECT_EQ(on(2), (std::vector<Bytes>{inner}));
    Bytes stranger = macC + macN + be16(0x88B5) + pattern(30);
    rx(1, ether(0x6558, stranger));
    EXPECT_EQ(on(cpu), (std::vector<Bytes>{punted(1, stranger)}));

    cfg({"portvrf_add_4_0", "bridgesrv_add_5_0_2001:db8::5"});
    V6 v;
    v.dst = Addr6{{0x20010db8, 0, 0, 5}};
    v.next = 143;
    rx(4, ether(0x86DD, ipv6(v, inner)));
    EXPECT_EQ(on(2).back(), inner);

    V4 v4;
    Bytes ip = ipv4(v4, udp(v4.src, v4.dst, 1, 2, pattern(4)));
    Bytes ipFrame = macC + macB + be16(0x0800) + ip;
    rx(1, ipFrame + filled(14, 0));
    EXPECT_EQ(on(2).back(), ipFrame);
    // Counted with the length of the frame as received, IP padding cut.
    EXPECT_EQ(rec(macC)->bytetx,
              (int64_t)((14 + inner.size()) + (54 + inner.size()) + ipFrame.size()));
    EXPECT_EQ(stat(1).tebPackets, 2);
}

// Direct calls with the frame's ethertype close to the buffer start: a
// frame whose headers do not fit in front is dropped, one byte more room and
// it leaves.
TEST_F(Bridge, PushesCheckTheHeadroom) {
    using namespace vexel;
    const std::string m = std::string("_5_") + txtA + "_";
    struct Case {
        std::string line;
        int need; // bytes the headers take in front of the ethertype, outer ethertype and MACs
                  // included
    } cases[] = {
        {"bridgevpls_add" + m + "0_9_100_200", 12 + 8 + 14},
        {"routedmac_add" + m + "9", 12 + 14},
        {"bridgevxlan6_add" + m + "2001:db8::1_2001:db8::2_9_1_0_12_4789_4790", 12 + 56 + 14},
        {"bridgeeoip4_add" + m + "10.0.0.1_10.0.0.2_9_1_0_12", 12 + 28 + 14},
        {"bridgeetherip6_add" + m + "2001:db8::1_2001:db8::2_9_0_12", 12 + 42 + 14},
    };
    for (const Case &c : cases) {
        cfg({c.line});
        for (int bufP : {c.need - 1, c.need}) {
            clearSent();
            int64_t drops = stat(1).dropPackets;
            packet_context &ctx = tc.ctx;
            memcpy(ctx.hdr, (macA + macB).data(), 12);
            Bytes rest = be16(0x88B5) + filled(600, 0x5a);
            memset(ctx.data, 0xEE, VEXEL_HEADER_SIZE);
            memcpy(ctx.data + bufP, rest.data(), rest.size());
            ctx.stat = ifaceStat[1];
            Packet pk{};
            pk.ctx = &ctx;
            pk.bufS = bufP + (int)rest.size() - VEXEL_HEADER_SIZE;
            pk.port = 1;
            pk.bufP = bufP;
            pk.pay = bufP + 2;
            pk.ethtyp = 0x88B5;
            pk.prt = tableLookup<port2vrf_entry>(&port2vrf_table, &pk.port);
            pk.havePort = true;
            doBridge(pk, 5, bufP, 0x88B5);
            bool fits = bufP == c.need;
            EXPECT_EQ(on(3).size(), fits ? 1u : 0u) << c.line << " at " << bufP;
            EXPECT_EQ(stat(1).dropPackets, drops + (fits ? 0 : 1)) << c.line;
            if (fits) {
                EXPECT_EQ(on(3)[0].size(), rest.size() + (size_t)c.need);
            }
            refillContext(&ctx);
            if (ctx.data == nullptr)
                allocPack(&ctx.dataHandle, &ctx.data, VEXEL_PACKET_SIZE, ctx.scar);
        }
    }
}

} // namespace
