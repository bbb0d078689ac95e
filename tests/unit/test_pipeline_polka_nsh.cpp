// PolKA: unicast and multicast remainders (checked against a long division
// computed here), TTL, local delivery with its depth guard, missing tables.
// NSH: rewrite towards a port or a neighbour, header checks, local
// termination of every next protocol, the NSH-connect port mode and the
// bound on frames an NSH path hands back to the same port.
#include <gtest/gtest.h>

#include "pipeline/stages.h"
#include "pipeline_fixture.h"

using namespace pt;

namespace {

const Bytes macC{0x02, 0xcc, 0xcc, 0xcc, 0xcc, 0x03};

// The route identifier modulo x^16 + poly, by bitwise long division.
uint32_t polyMod(const Bytes &id, uint32_t poly) {
    uint32_t r = 0;
    for (unsigned char b : id)
        for (int i = 7; i >= 0; i--) {
            r = r << 1 | ((b >> i) & 1);
            if (r & 0x10000) r ^= 0x10000 | poly;
        }
    return r;
}

// A route identifier whose remainder for 0x1021 is `rem`: 14 arbitrary
// bytes, the last 16 bits chosen so that the division leaves `rem`.
Bytes routeId(uint32_t rem, unsigned char seed = 1) {
    Bytes id(16, 0);
    for (int i = 0; i < 14; i++)
        id[i] = (unsigned char)(seed * 37 + i * 101);
    put16at(id, 14, polyMod(id, 0x1021) ^ rem);
    return id;
}

Bytes polka(int ver, int ttl, uint32_t proto, const Bytes &id) {
    return Bytes{(unsigned char)ver, (unsigned char)ttl} + be16(proto) + id;
}

// NSH base and service path header.
Bytes nsh(int ttl, int len, int next, uint32_t spi, uint32_t si, int first = 0) {
    return be16((uint32_t)(first << 8 | ttl << 6 | len)) + Bytes{2, (unsigned char)next} +
           be32(spi << 8 | si);
}

struct PolkaNsh : PipelineTest {
    // Port 1 routes in VRF 0 and takes NSH; its polynomial is 0x1021.
    // Neighbours: 5 on port 2 (10.1.0.0/16 and 2001:db8::/32 lead there),
    // 9 on port 3, 6 on port 4.
    void SetUp() override {
        PipelineTest::SetUp();
        cfg({"portvrf_add_1_0", "portvrf_add_2_0", "nshpack_add_1_1", "polkapoly_add_1_4129",
             "neigh4_add_5_10.9.9.5_02:11:22:33:44:55_0_02:66:77:88:99:aa_2",
             "neigh4_add_9_10.9.9.9_02:11:22:33:44:55_0_02:66:77:88:99:aa_3",
             "neigh4_add_6_10.9.9.6_02:11:22:33:44:55_0_02:66:77:88:99:aa_4",
             "route4_add_10.1.0.0_16_5_10.9.9.5_0", "route6_add_2001:db8::_32_5_x_0"});
    }
    static Bytes ip(int ttl = 64) {
        V4 v;
        v.ttl = ttl;
        return ipv4(v, udp(v.src, v.dst, 1000, 2000, pattern(18)));
    }
    static Bytes ip6(int hops = 64) {
        V6 v;
        v.hops = hops;
        return ipv6(v, udp(v.src, v.dst, 1000, 2000, pattern(18)));
    }
    static Bytes toNeigh(uint32_t type, const Bytes &payload) {
        return macN + macR + be16(type) + payload;
    }
    static Bytes punted(int port, uint32_t type, const Bytes &payload) {
        return be32((uint32_t)port) + macA + macB + be16(type) + payload;
    }
    static polkaIdx_entry *idx(bool multi, int index) {
        vrf2rib_entry *v = find<vrf2rib_entry>(multi ? vrf2rib6_table : vrf2rib4_table, {0});
        return v == nullptr ? nullptr : find<polkaIdx_entry>(v->polkaIdx, {index});
    }
    static nsh_entry *path(int sp, int si) { return find<nsh_entry>(nsh_table, {sp, si}); }
};

// The helper's identifiers really have the remainders they claim.
TEST_F(PolkaNsh, RouteIdsHaveTheirRemainders) {
    for (uint32_t r : {0u, 1u, 5u, 0x1234u, 0xFFFFu})
        EXPECT_EQ(polyMod(routeId(r, 7), 0x1021), r);
}

// Unicast: the remainder names the index record and so the neighbour; the
// packet leaves with its PolKA header and the TTL one lower.
TEST_F(PolkaNsh, PolkaUnicastByRemainder) {
    struct Case {
        uint32_t rem;
        unsigned char seed;
        int port;
    } cases[] = {{5, 1, 3}, {0x1234, 2, 4}, {0xFFFF, 3, 3}, {1, 4, 4}};
    cfg({"polkaidx_add_5_0_9", "polkaidx_add_4660_0_6", "polkaidx_add_65535_0_9",
         "polkaidx_add_1_0_6"});
    int64_t frames = 0, bytes = 0;
    for (const Case &c : cases) {
        clearSent();
        Bytes f = ether(0x8842, polka(0, 64, 0x0800, routeId(c.rem, c.seed)) + ip());
        rx(1, f);
        frames++;
        bytes += (int64_t)f.size();
        EXPECT_EQ(on(c.port), (std::vector<Bytes>{toNeigh(
                                  0x8842, polka(0, 63, 0x0800, routeId(c.rem, c.seed)) + ip())}))
            << c.rem;
        EXPECT_EQ(idx(false, (int)c.rem)->pack, 1) << c.rem;
        EXPECT_EQ(idx(false, (int)c.rem)->byte, (int64_t)f.size()) << c.rem;
    }
    EXPECT_EQ(stat(1).polkaPackets, frames);
    EXPECT_EQ(stat(1).polkaBytes, bytes);
    polkaPoly_entry *p = find<polkaPoly_entry>(polkaPoly_table, {1});
    EXPECT_EQ(p->pack, frames);
    EXPECT_EQ(p->byte, bytes);
    EXPECT_EQ(stat(1).dropPackets, 0);
}

// TTL 0 and 1 go to the control plane under the budget, unchanged; TTL 2
// leaves with 1.
TEST_F(PolkaNsh, PolkaTtl) {
    cfg({"polkaidx_add_5_0_9"});
    Bytes body = ip();
    punts = 5;
    for (int ttl : {0, 1})
        rx(1, ether(0x8842, polka(0, ttl, 0x0800, routeId(5)) + body));
    EXPECT_EQ(on(cpu),
              (std::vector<Bytes>{punted(1, 0x8842, polka(0, 0, 0x0800, routeId(5)) + body),
                                  punted(1, 0x8842, polka(0, 1, 0x0800, routeId(5)) + body)}));
    EXPECT_EQ(punts, 3);
    punts = -1;
    rx(1, ether(0x8842, polka(0, 1, 0x0800, routeId(5)) + body));
    EXPECT_EQ(stat(1).dropPackets, 1);
    rx(1, ether(0x8842, polka(0, 2, 0x0800, routeId(5)) + body));
    EXPECT_EQ(on(3), (std::vector<Bytes>{toNeigh(0x8842, polka(0, 1, 0x0800, routeId(5)) + body)}));
}

// What PolKA cannot forward is dropped: no index record for the remainder,
// no polynomial for the receiving port, no multicast polynomial, a header
// cut short.
TEST_F(PolkaNsh, PolkaDrops) {
    Bytes cases[] = {
        ether(0x8842, polka(0, 64, 0x0800, routeId(7)) + ip()),
        ether(0x8842, polka(1, 64, 0x0800, routeId(6)) + ip()),
        ether(0x8842, slice(polka(0, 64, 0x0800, routeId(0)), 0, 19)),
    };
    int64_t n = 0;
    for (const Bytes &f : cases) {
        rx(1, f);
        EXPECT_EQ(stat(1).dropPackets, ++n);
    }
    cfg({"polkaidx_add_5_0_9"});
    rx(2, ether(0x8842, polka(0, 64, 0x0800, routeId(5)) + ip()));
    EXPECT_EQ(stat(2).dropPackets, 1);
    EXPECT_TRUE(sent().empty());
}

// Remainder 0: the payload is dispatched by the protocol field, a further
// PolKA header included; a punt from there still carries the PolKA header.
// Headers that push the payload beyond the dispatch window are dropped.
TEST_F(PolkaNsh, PolkaLocalDelivery) {
    cfg({"polkaidx_add_5_0_9"});
    rx(1, ether(0x8842, polka(0, 64, 0x0800, routeId(0)) + ip()));
    EXPECT_EQ(on(2), (std::vector<Bytes>{toNeigh(0x0800, ip(63))}));

    Bytes arp = pattern(28);
    rx(1, ether(0x8842, polka(0, 64, 0x0806, routeId(0, 2)) + arp));
    EXPECT_EQ(on(cpu),
              (std::vector<Bytes>{punted(1, 0x8842, polka(0, 63, 0x0806, routeId(0, 2)) + arp)}));

    Bytes inner = polka(0, 9, 0x0800, routeId(5, 3)) + ip();
    rx(1, ether(0x8842, polka(0, 64, 0x8842, routeId(0, 4)) + inner));
    EXPECT_EQ(on(3),
              (std::vector<Bytes>{toNeigh(0x8842, polka(0, 8, 0x0800, routeId(5, 3)) + ip())}));

    // 25 local headers put the payload at 526 + 500 = 1026.
    for (int count : {24, 25}) {
        clearSent();
        Bytes chain = ip();
        for (int i = 0; i < count; i++)
            chain = polka(0, 64, i == 0 ? 0x0800 : 0x8842, routeId(0)) + chain;
        int64_t drops = stat(1).dropPackets;
        rx(1, ether(0x8842, chain));
        EXPECT_EQ(on(2).size(), count == 24 ? 1u : 0u) << count;
        EXPECT_EQ(stat(1).dropPackets, drops + (count == 24 ? 0 : 1)) << count;
    }
}

// Multicast: bit i+1 of the remainder sends a copy to the i-th index record
// in key order, bit 0 delivers locally as well. Without a spare buffer no
// copy leaves, the local delivery still happens.
TEST_F(PolkaNsh, PolkaMulticast) {
    cfg({"mpolkapoly_add_1_4129", "mpolkaidx_add_10_0_9", "mpolkaidx_add_20_0_6",
         "mpolkaidx_add_30_0_77"});
    Bytes body = ip();
    auto frame = [&](uint32_t r) { return ether(0x8842, polka(1, 64, 0x0800, routeId(r)) + body); };
    auto copy = [&](uint32_t r) {
        return toNeigh(0x8842, polka(1, 63, 0x0800, routeId(r)) + body);
    };

    rx(1, frame(0b101));
    EXPECT_EQ(on(4), (std::vector<Bytes>{copy(0b101)}));
    EXPECT_TRUE(on(3).empty());
    EXPECT_EQ(on(2), (std::vector<Bytes>{toNeigh(0x0800, ip(63))}));

    clearSent();
    rx(1, frame(0b10));
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(on(3), (std::vector<Bytes>{copy(0b10)}));

    // The third record's neighbour is missing: counted, nothing sent. Bits
    // beyond the records are ignored.
    clearSent();
    rx(1, frame(0b1001110));
    EXPECT_EQ(on(3).size(), 1u);
    EXPECT_EQ(on(4).size(), 1u);
    EXPECT_EQ(sent().size(), 2u);
    EXPECT_EQ(idx(true, 10)->pack, 2);
    EXPECT_EQ(idx(true, 20)->pack, 2);
    EXPECT_EQ(idx(true, 30)->pack, 1);
    EXPECT_EQ(stat(1).dropPackets, 0);
    EXPECT_EQ(find<polkaPoly_entry>(mpolkaPoly_table, {1})->pack, 3);

    clearSent();
    free(tc.ctx.spare[2]);
    tc.ctx.spare[2] = nullptr;
    fakeHost.failAllocAfter = fakeHost.allocCalls;
    packet_context &c = tc.ctx;
    memcpy(c.data + VEXEL_HEADER_SIZE, frame(0b111).data(), frame(0b111).size());
    c.stat = ifaceStat[1];
    processDataPacket(&c, (int)frame(0b111).size(), 1);
    fakeHost.failAllocAfter = -1;
    EXPECT_EQ(on(2), (std::vector<Bytes>{toNeigh(0x0800, ip(63))}));
    EXPECT_EQ(sent().size(), 1u);
}

// NSH towards a port (new MAC addresses) and towards a neighbour: TTL one
// lower, the new path and index; the path header goes into the flow hash.
TEST_F(PolkaNsh, NshRewrite) {
    cfg({"nshifc_add_100_255_2_02:00:00:00:00:05_02:00:00:00:00:0d_100_254",
         "nshnei_add_101_7_9_200_6"});
    Bytes body = ip();
    Bytes f = ether(0x894F, nsh(63, 2, 1, 100, 255) + body);
    rx(1, f);
    Bytes dmac{2, 0, 0, 0, 0, 0x0d}, smac{2, 0, 0, 0, 0, 5};
    EXPECT_EQ(on(2),
              (std::vector<Bytes>{dmac + smac + be16(0x894F) + nsh(62, 2, 1, 100, 254) + body}));
    EXPECT_EQ(tc.ctx.hash, 100u << 8 | 255);
    EXPECT_EQ(path(100, 255)->pack, 1);
    EXPECT_EQ(path(100, 255)->byte, (int64_t)f.size());
    EXPECT_EQ(stat(1).nshPackets, 1);

    rx(1, ether(0x894F, nsh(2, 2, 1, 101, 7) + body));
    EXPECT_EQ(on(3), (std::vector<Bytes>{toNeigh(0x894F, nsh(1, 2, 1, 200, 6) + body)}));
}

// The header checks: version and O bit set drop (the unassigned U bit is
// ignored), TTL 0 or 1 takes the budgeted punt, an unknown path or a cut
// header drops, a port without nshpack drops.
TEST_F(PolkaNsh, NshHeaderChecks) {
    cfg({"nshnei_add_100_255_9_100_254"});
    Bytes body = ip();
    struct Case {
        int port;
        Bytes nshPart;
        const char *exit; // "sent", "punt", "drop"
    } cases[] = {
        {1, nsh(63, 2, 1, 100, 255, 0x40), "drop"},
        {1, nsh(63, 2, 1, 100, 255, 0x20), "drop"},
        {1, nsh(63, 2, 1, 100, 255, 0x10), "sent"},
        {1, nsh(1, 2, 1, 100, 255), "punt"},
        {1, nsh(0, 2, 1, 100, 255), "punt"},
        {1, nsh(63, 2, 1, 100, 254), "drop"},
        {1, slice(nsh(63, 2, 1, 100, 255), 0, 7), "drop"},
        {2, nsh(63, 2, 1, 100, 255), "drop"},
    };
    int n = 0;
    for (const Case &c : cases) {
        clearSent();
        int64_t drops = stat(c.port).dropPackets;
        Bytes part = c.nshPart;
        rx(c.port, ether(0x894F, part.size() == 8 ? part + body : part));
        std::string exit = !on(3).empty() ? "sent" : !on(cpu).empty() ? "punt" : "none";
        if (stat(c.port).dropPackets == drops + 1) exit = "drop";
        EXPECT_EQ(exit, c.exit) << "case " << n;
        n++;
    }
    // The punt shows the packet as received.
    clearSent();
    rx(1, ether(0x894F, nsh(1, 2, 1, 100, 255) + body));
    EXPECT_EQ(on(cpu), (std::vector<Bytes>{punted(1, 0x894F, nsh(1, 2, 1, 100, 255) + body)}));
}

// The end of a path, by next protocol: IPv4 and IPv6 routed in the entry's
// VRF, an Ethernet frame dispatched on the receiving port with its own MAC
// addresses, anything else ends without a drop; a length field shorter than
// the header, or longer than the frame, drops.
TEST_F(PolkaNsh, NshLocalTermination) {
    cfg({"nshloc_add_100_255_0"});
    rx(1, ether(0x894F, nsh(63, 2, 1, 100, 255) + ip()));
    rx(1, ether(0x894F, nsh(63, 2, 2, 100, 255) + ip6()));
    // Metadata words behind the service path header are skipped.
    rx(1, ether(0x894F, nsh(63, 4, 1, 100, 255) + pattern(8) + ip()));
    EXPECT_EQ(on(2), (std::vector<Bytes>{toNeigh(0x0800, ip(63)), toNeigh(0x86DD, ip6(63)),
                                         toNeigh(0x0800, ip(63))}));

    Bytes arp = pattern(28);
    Bytes inner = macC + macN + be16(0x0806) + arp;
    rx(1, ether(0x894F, nsh(63, 2, 3, 100, 255) + inner));
    EXPECT_EQ(on(cpu), (std::vector<Bytes>{be32(1) + inner}));
    rx(1, ether(0x894F, nsh(63, 2, 3, 100, 255) + macC + macN + be16(0x0800) + ip()));
    EXPECT_EQ(on(2).size(), 4u);
    EXPECT_EQ(on(2).back(), toNeigh(0x0800, ip(63)));

    clearSent();
    rx(1, ether(0x894F, nsh(63, 2, 4, 100, 255) + ip()));
    EXPECT_EQ(stat(1).dropPackets, 0);
    for (int len : {0, 1, 63})
        rx(1, ether(0x894F, nsh(63, len, 1, 100, 255) + pattern(20)));
    EXPECT_EQ(stat(1).dropPackets, 3);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(path(100, 255)->pack, 9);
}

// NSH inside Ethernet inside NSH is unwrapped level by level on the same
// port; a frame handed back more than eight times is dropped.
TEST_F(PolkaNsh, NshNestedEthernetIsBounded) {
    cfg({"nshloc_add_100_255_0"});
    Bytes arp = pattern(28);
    for (int levels : {8, 9}) {
        clearSent();
        Bytes f = arp;
        uint32_t type = 0x0806;
        for (int i = 0; i < levels; i++) {
            f = nsh(63, 2, 3, 100, 255) + macA + macB + be16(type) + f;
            type = 0x894F;
        }
        int64_t drops = stat(1).dropPackets;
        rx(1, ether(0x894F, f));
        EXPECT_EQ(on(cpu).size(), levels == 8 ? 1u : 0u) << levels;
        EXPECT_EQ(stat(1).dropPackets, drops + (levels == 8 ? 0 : 1)) << levels;
    }
}

// NSH-connect: the received frame goes behind a built NSH header (TTL 63,
// next protocol Ethernet, the port's path and index) and is forwarded as NSH
// without the version check or the NSH counters of the port. A path that
// ends here with that Ethernet frame hands it back to the same port again
// and again: bounded, then dropped.
TEST_F(PolkaNsh, NshConnect) {
    cfg({"nshconn_add_5_100_255", "nshconn_add_6_101_7",
         "nshifc_add_100_255_2_02:00:00:00:00:05_02:00:00:00:00:0d_100_254",
         "nshnei_add_101_7_9_200_6"});
    Bytes f = ether(0x88B5, pattern(46));
    rx(5, f);
    Bytes dmac{2, 0, 0, 0, 0, 0x0d}, smac{2, 0, 0, 0, 0, 5};
    EXPECT_EQ(on(2), (std::vector<Bytes>{dmac + smac + be16(0x894F) + Bytes{0x0F, 0x82, 2, 3} +
                                         be32(100 << 8 | 254) + f}));
    rx(6, f);
    EXPECT_EQ(on(3), (std::vector<Bytes>{
                         toNeigh(0x894F, Bytes{0x0F, 0x82, 2, 3} + be32(200 << 8 | 6) + f)}));
    EXPECT_EQ(stat(5).nshPackets + stat(6).nshPackets, 0);

    clearSent();
    cfg({"nshloc_add_100_255_0"});
    rx(5, f);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(stat(5).dropPackets, 1);
    EXPECT_EQ(path(100, 255)->pack, 9);
}

// Direct calls with the NSH header close to the buffer start: the rewrite
// towards a port needs the ethertype and the MAC addresses in front.
TEST_F(PolkaNsh, NshPushesCheckTheHeadroom) {
    using namespace vexel;
    cfg({"nshifc_add_100_255_2_02:00:00:00:00:05_02:00:00:00:00:0d_100_254"});
    for (int N : {13, 14}) {
        clearSent();
        packet_context &ctx = tc.ctx;
        Bytes rest = nsh(63, 2, 1, 100, 255) + filled(600, 0x5a);
        memcpy(ctx.data + N, rest.data(), rest.size());
        ctx.stat = ifaceStat[1];
        Packet pk{};
        pk.ctx = &ctx;
        pk.bufS = N + (int)rest.size() - VEXEL_HEADER_SIZE;
        pk.port = 1;
        pk.bufP = N - 2;
        pk.pay = N;
        pk.ethtyp = 0x894F;
        pk.prt = tableLookup<port2vrf_entry>(&port2vrf_table, &pk.port);
        pk.havePort = true;
        int64_t drops = stat(1).dropPackets;
        doNsh(pk, N, false);
        EXPECT_EQ(on(2).size(), N == 14 ? 1u : 0u) << N;
        EXPECT_EQ(stat(1).dropPackets, drops + (N == 14 ? 0 : 1)) << N;
        refillContext(&ctx);
        if (ctx.data == nullptr) allocPack(&ctx.dataHandle, &ctx.data, VEXEL_PACKET_SIZE, ctx.scar);
    }
}

} // namespace
