// Replication: the copy every kind builds, the control word, BIER masking
// per target, the entries that are skipped, the end of the replication when
// no nested context can be had, and the spare buffers that a list of any
// length needs.
#include "egress_fixture.h"

namespace {

const Bytes n7d{0x02, 0, 0, 0, 0x07, 0x0d}, n7s{0x02, 0, 0, 0, 0x07, 0x05};
const Bytes n8d{0x02, 0, 0, 0, 0x08, 0x0d}, n8s{0x02, 0, 0, 0, 0x08, 0x05};
const Bytes p1d{0x01, 0x00, 0x5e, 0x01, 0x01, 0x01}, p1s{0x02, 0, 0, 0, 0x01, 0x05};

// A label stack entry: the label over the 12 control bits.
Bytes entry(uint32_t label, int ctl) {
    return be32(label << 12 | (uint32_t)ctl);
}

Bytes slice(const Bytes &b, size_t from, size_t n) {
    return Bytes(b.begin() + (long)from, b.begin() + (long)(from + n));
}

Bytes bitString(const uint32_t (&w)[8]) {
    Bytes b;
    for (uint32_t v : w)
        b = b + be32(v);
    return b;
}
Bytes bier(int proto, int bfir, const uint32_t (&w)[8]) {
    return Bytes{0x50, 0x30, 0, 0, 0, (unsigned char)proto} + be16((uint32_t)bfir) + bitString(w);
}

struct Flood : EgressTest {
    table_head list{};
    void SetUp() override {
        EgressTest::SetUp();
        table_init(&list, sizeof(flood_entry), 3);
        run("neigh4_add_7_10.0.0.7_02:00:00:00:07:0d_0_02:00:00:00:07:05_3");
        run("neigh4_add_8_10.0.0.8_02:00:00:00:08:0d_0_02:00:00:00:08:05_4");
    }
    void TearDown() override { table_deinit(&list); }

    flood_entry &add(flood_entry f) { return *(flood_entry *)table_add(&list, &f); }
    static flood_entry of(int kind, int id, int label = 0) {
        flood_entry f{};
        f.cmd = kind;
        f.id = id;
        f.label = label;
        return f;
    }
    // The packet (its ethertype at 512, the bytes from 514) replicated from
    // its first payload byte.
    void flood(uint32_t ethtyp, const Bytes &payload, int ctl) {
        int bufS = load(ethtyp, payload);
        doFlood(&tc.ctx, &list, 514, bufS, (int)ethtyp, ctl);
    }
    std::vector<Bytes> on(int port) const {
        std::vector<Bytes> r;
        for (const auto &f : sent())
            if (f.port == port) r.push_back(f.bytes);
        return r;
    }
};

constexpr uint32_t bitsA[8] = {0x80000000u, 0, 0, 0, 0, 0, 0x00FF0000u, 0x0000000Fu};
constexpr uint32_t bitsB[8] = {0xFFFFFFFFu, 0, 0, 0, 0, 0, 0x000F0000u, 0x00000003u};

// Each kind alone on the list, the IP multicast control word (bottom of
// stack, TTL 63): what leaves, on which port, byte for byte.
TEST_F(Flood, EveryKindBuildsItsCopy) {
    const Bytes ip = pattern(60);
    const int ctl = 0x100 | 63;
    const uint32_t andAB[8] = {0x80000000u, 0, 0, 0, 0, 0, 0x000F0000u, 0x00000003u};
    const Bytes bierPacket = bier(4, 9, bitsA) + ip;
    struct Case {
        const char *name;
        flood_entry f;
        uint32_t ethtyp;
        Bytes payload;
        int port;
        Bytes want;
    };
    flood_entry port = of(floodPort, 5);
    memcpy(port.dmac, p1d.data(), 6);
    memcpy(port.smac, p1s.data(), 6);
    flood_entry transit = of(floodBierLabel, 7, 300);
    memcpy(transit.bits, bitsB, sizeof(bitsB));
    flood_entry encap = of(floodBierEncap, 7, 400);
    encap.bfir = 0x12345; // 16 bits are written
    memcpy(encap.bits, bitsA, sizeof(bitsA));
    flood_entry vpn = encap;
    vpn.cmd = floodBierVpn;
    vpn.label2 = 500;
    Case cases[] = {
        {"port", port, 0x0800, ip, 5, p1d + p1s + be16(0x0800) + ip},
        {"label", of(floodLabel, 7, 100), 0x0800, ip, 3,
         n7d + n7s + be16(0x8847) + entry(100, ctl) + ip},
        {"bier transit", transit, 0x8847, bierPacket, 3,
         n7d + n7s + be16(0x8847) + entry(300, ctl) + bier(4, 9, andAB) + ip},
        {"bier encap", encap, 0x0800, ip, 3,
         n7d + n7s + be16(0x8847) + entry(400, ctl) + bier(4, 0x2345, bitsA) + ip},
        {"neighbour", of(floodNeigh, 7), 0x86DD, ip, 3, n7d + n7s + be16(0x86DD) + ip},
        {"bier vpn", vpn, 0x0800, ip, 3,
         n7d + n7s + be16(0x8847) + entry(400, ctl) + bier(2, 0x2345, bitsA) + entry(500, ctl) +
             ip},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        table_deinit(&list);
        table_init(&list, sizeof(flood_entry), 3);
        add(c.f);
        fakeHost.sent.clear();
        flood(c.ethtyp, c.payload, ctl);
        ASSERT_EQ(sent().size(), 1u);
        EXPECT_EQ(sent()[0].port, c.port);
        EXPECT_EQ(sent()[0].bytes, c.want);
        // The caller's packet is untouched.
        EXPECT_EQ(0, memcmp(tc.ctx.data + 514, c.payload.data(), c.payload.size()));
    }
    // Counted on the neighbour and the output port like any send.
    EXPECT_EQ(find<neigh_entry>(neigh_table, {7})->pack, 5);
    EXPECT_EQ(ifaceStat[5]->txPackets, 1);
}

// Copies leave in table order, each with its own headers; hdr keeps the MAC
// addresses of the last copy.
TEST_F(Flood, CopiesLeaveInListOrder) {
    add(of(floodNeigh, 8));
    add(of(floodLabel, 8, 21));
    add(of(floodLabel, 7, 20));
    const Bytes ip = pattern(40);
    flood(0x0800, ip, 0x1A5); // TC 2, S 1, TTL 0xA5
    ASSERT_EQ(sent().size(), 3u);
    EXPECT_EQ(sent()[0].bytes, n7d + n7s + be16(0x8847) + entry(20, 0x1A5) + ip);
    EXPECT_EQ(sent()[1].bytes, n8d + n8s + be16(0x8847) + entry(21, 0x1A5) + ip);
    EXPECT_EQ(sent()[2].bytes, n8d + n8s + be16(0x0800) + ip);
    EXPECT_EQ(0, memcmp(tc.ctx.hdr, (n8d + n8s).data(), 12));
}

TEST_F(Flood, EmptyListSendsNothing) {
    int calls = fakeHost.allocCalls;
    flood(0x0800, pattern(40), 0x13F);
    table_head none{}; // a list never created
    int bufS = load(0x0800, pattern(40));
    doFlood(&tc.ctx, &none, 514, bufS, 0x0800, 0x13F);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(fakeHost.allocCalls, calls);
}

// BIER transit: every neighbour gets the packet's bit string ANDed with its
// own; one with nothing in common gets no copy, the others still do.
TEST_F(Flood, BierTransitMasksPerNeighbour) {
    flood_entry some = of(floodBierLabel, 7, 300), disjoint = of(floodBierLabel, 8, 301),
                missing = of(floodBierLabel, 9, 302), all = of(floodBierLabel, 10, 303);
    memcpy(some.bits, bitsB, sizeof(bitsB));
    const uint32_t other[8] = {0, 0x00000001u, 0, 0, 0, 0, 0, 0};
    memcpy(disjoint.bits, other, sizeof(other)); // nothing in common with bitsA
    const uint32_t lastBit[8] = {0, 0, 0, 0, 0, 0, 0, 0x00000008u};
    memcpy(missing.bits, lastBit, sizeof(lastBit)); // neighbour 9 is gone
    memcpy(all.bits, bitsA, sizeof(bitsA));
    for (const flood_entry &f : {some, disjoint, missing, all})
        add(f);
    run("neigh4_add_9_10.0.0.9_02:00:00:00:09:0d_0_02:00:00:00:09:05_6");
    run("neigh4_del_9_10.0.0.9_02:00:00:00:09:0d_0_02:00:00:00:09:05_6");
    run("neigh4_add_10_10.0.0.10_02:00:00:00:0a:0d_0_02:00:00:00:0a:05_6");
    const Bytes inner = pattern(30);
    flood(0x8847, bier(2, 1, bitsA) + inner, 0x13F);
    ASSERT_EQ(sent().size(), 2u);
    const uint32_t andA[8] = {0x80000000u, 0, 0, 0, 0, 0, 0x000F0000u, 0x00000003u};
    EXPECT_EQ(on(3), std::vector<Bytes>{n7d + n7s + be16(0x8847) + entry(300, 0x13F) +
                                        bier(2, 1, andA) + inner});
    ASSERT_EQ(on(6).size(), 1u);
    EXPECT_EQ(slice(on(6)[0], 18, 40), bier(2, 1, bitsA));
    EXPECT_EQ(find<neigh_entry>(neigh_table, {8})->pack, 0);
    // The replicated packet keeps its own bit string.
    EXPECT_EQ(0, memcmp(tc.ctx.data + 514 + 8, bitString(bitsA).data(), 32));
}

// Skipped entries: BIER imposition on what is not IP, a missing neighbour,
// an unknown kind, a transit copy of a packet too short for a BIER header;
// the entries around them still get their copies.
TEST_F(Flood, SkippedEntriesLeaveTheOthers) {
    flood_entry encap = of(floodBierEncap, 7, 400);
    memcpy(encap.bits, bitsA, sizeof(bitsA));
    add(encap);
    add(of(floodLabel, 99, 10)); // no such neighbour
    add(of(0, 7));
    add(of(7, 7));
    add(of(floodNeigh, 8));
    flood(0x8847, entry(16, 0x13F) + pattern(20), 0x13F);
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(on(4).size(), 1u);

    // The same imposition on IPv6 writes next protocol 6.
    fakeHost.sent.clear();
    flood(0x86DD, pattern(40), 0x140);
    ASSERT_EQ(on(3).size(), 1u);
    EXPECT_EQ(on(3)[0][14 + 4 + 5], 6);

    table_deinit(&list);
    table_init(&list, sizeof(flood_entry), 3);
    flood_entry transit = of(floodBierLabel, 7, 300);
    memcpy(transit.bits, bitsB, sizeof(bitsB));
    add(transit);
    add(of(floodNeigh, 8));
    fakeHost.sent.clear();
    flood(0x8847, Bytes{0x50, 0x30} + pattern(37), 0x13F);
    EXPECT_TRUE(on(3).empty());
    EXPECT_EQ(on(4).size(), 1u);
}

// Without a spare[2] there is no nested context: nothing is replicated and
// the caller's packet and buffers stay as they were.
TEST_F(Flood, NoSpareBufferNoCopies) {
    add(of(floodNeigh, 7));
    unsigned char *keep = tc.ctx.spare[2];
    tc.ctx.spare[2] = nullptr;
    const Bytes ip = pattern(40);
    flood(0x0800, ip, 0x140);
    tc.ctx.spare[2] = keep;
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(0, memcmp(tc.ctx.data + 514, ip.data(), ip.size()));
}

// The host takes every copy's buffer, and the replacement for the third
// cannot be had: the third and later entries get nothing.
TEST_F(Flood, FailedShiftEndsTheReplication) {
    for (int id : {7, 8})
        add(of(floodLabel, id, 100 + id));
    add(of(floodNeigh, 7));
    add(of(floodNeigh, 8));
    int calls = fakeHost.allocCalls;
    fakeHost.failAllocAfter = calls + 1;
    flood(0x0800, pattern(40), 0x140);
    ASSERT_EQ(sent().size(), 2u);
    // One replacement made, one refused, and no further attempt.
    EXPECT_EQ(fakeHost.allocCalls, calls + 2);
    EXPECT_EQ(tc.ctx.spare[3], nullptr);
    EXPECT_NE(tc.ctx.spare[0], nullptr);
    EXPECT_NE(tc.ctx.spare[2], nullptr);
    // The next refill completes the context again.
    fakeHost.failAllocAfter = -1;
    EXPECT_EQ(refillContext(&tc.ctx), 0);
}

// A long list needs no more buffers than a list of one: with a host that
// keeps nothing, the same four spares are lent and returned for every copy;
// with a host that takes each copy, one replacement per copy after the
// first.
TEST_F(Flood, BuffersDoNotGrowWithTheList) {
    for (int i = 0; i < 12; i++) {
        flood_entry f = of(floodPort, i % 4 + 1);
        f.sub = i;
        add(f);
    }
    unsigned char *before[4];
    memcpy(before, tc.ctx.spare, sizeof(before));
    fakeHost.takeBuffers = false;
    int calls = fakeHost.allocCalls;
    flood(0x0800, pattern(40), 0x140);
    EXPECT_EQ(sent().size(), 12u);
    EXPECT_EQ(fakeHost.allocCalls, calls);
    EXPECT_EQ(0, memcmp(before, tc.ctx.spare, sizeof(before)));

    fakeHost.takeBuffers = true;
    fakeHost.sent.clear();
    calls = fakeHost.allocCalls;
    flood(0x0800, pattern(40), 0x140);
    EXPECT_EQ(sent().size(), 12u);
    EXPECT_EQ(fakeHost.allocCalls, calls + 11);
    EXPECT_EQ(0, memcmp(before, tc.ctx.spare, 3 * sizeof(before[0])));
    EXPECT_EQ(tc.ctx.spare[3], nullptr);
    refillContext(&tc.ctx);
}

// A copy that would not fit in a packet buffer with its headers is not
// made; nothing is read or written outside the buffers.
TEST_F(Flood, CopyLargerThanABufferIsSkipped) {
    add(of(floodLabel, 7, 100));
    add(of(floodNeigh, 8));
    int bufS = VEXEL_PACKET_SIZE - VEXEL_HEADER_SIZE; // the largest frame a host delivers
    memset(tc.ctx.data + VEXEL_HEADER_SIZE, 0x45, (size_t)bufS);
    // From 4 bytes into the frame: the neighbour copy still fits (+2), the
    // labelled one (+6) does not.
    doFlood(&tc.ctx, &list, 516, bufS, 0x0800, 0x140);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].port, 4);
    EXPECT_EQ(sent()[0].bytes.size(), (size_t)(12 + 2 + bufS - 4));
    // A start behind the frame end replicates nothing.
    fakeHost.sent.clear();
    doFlood(&tc.ctx, &list, VEXEL_HEADER_SIZE + bufS + 1, bufS, 0x0800, 0x140);
    EXPECT_TRUE(sent().empty());
}

} // namespace
