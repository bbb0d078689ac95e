// Frames the control plane injects: "packout" and "neighout" decode the hex
// frame, send each copy from a nested context and give the buffers back.
#include "egress_fixture.h"

namespace {

std::string hex(const Bytes &b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

struct Inject : EgressTest {
    void SetUp() override {
        EgressTest::SetUp();
        cpuPort = 15;
    }
    // "packout" or "neighout" with its words.
    int inject(const char *cmd, int copies, int len, int target, int sgt, uint32_t hash,
               const std::string &text) {
        return run(std::string(cmd) + "_add_" + std::to_string(copies) + "_" + std::to_string(len) +
                   "_" + std::to_string(target) + "_0_" + std::to_string(sgt) + "_" +
                   std::to_string(hash) + "_" + text);
    }
    Bytes frame(size_t payload) const { return dst + src + be16(0x0800) + pattern(payload); }
};

TEST_F(Inject, PackoutSendsEveryCopyFromAFreshNestedContext) {
    run("portbundle_add_30_1_5");
    Bytes f = frame(46);
    unsigned char *own = tc.ctx.data;
    int allocs = fakeHost.allocCalls;
    ASSERT_EQ(inject("packout", 3, 60, 30, 0, 0xAB, hex(f)), 0);
    ASSERT_EQ(sent().size(), 3u);
    for (const SentFrame &s : sent()) {
        EXPECT_EQ(s.port, 5); // the hash word picks the member
        EXPECT_EQ(s.bytes, f);
    }
    // The host took each copy's buffer; the next copy got a new one.
    EXPECT_EQ(fakeHost.allocCalls, allocs + 2);
    EXPECT_EQ(tc.ctx.spare[3], nullptr);
    EXPECT_EQ(tc.ctx.data, own);
    EXPECT_EQ(tc.ctx.stat, ifaceStat[15]);
    EXPECT_EQ(tc.ctx.hash, 0xABu);
    EXPECT_EQ(find<bundle_entry>(bundle_table, {30})->pack, 3);

    // A host that leaves the buffers: the same spare serves every copy.
    fakeHost.sent.clear();
    fakeHost.takeBuffers = false;
    refillContext(&tc.ctx);
    unsigned char *spare3 = tc.ctx.spare[3];
    allocs = fakeHost.allocCalls;
    inject("packout", 2, 60, 5, 0, 0, hex(f));
    EXPECT_EQ(sent().size(), 2u);
    EXPECT_EQ(fakeHost.allocCalls, allocs);
    EXPECT_EQ(tc.ctx.spare[3], spare3);
}

TEST_F(Inject, NoCopyWithoutCountSpareOrBuffer) {
    Bytes f = frame(46);
    inject("packout", 0, 60, 5, 0, 0, hex(f));
    inject("packout", -2, 60, 5, 0, 0, hex(f));
    EXPECT_TRUE(sent().empty());
    // The host has no buffer for the second copy.
    fakeHost.failAllocAfter = fakeHost.allocCalls;
    inject("packout", 3, 60, 5, 0, 0, hex(f));
    EXPECT_EQ(sent().size(), 1u);
    // No spare buffer 2: nothing to nest in.
    free(tc.ctx.spare[2]);
    tc.ctx.spare[2] = nullptr;
    fakeHost.failAllocAfter = -1;
    inject("packout", 3, 60, 5, 0, 0, hex(f));
    EXPECT_EQ(sent().size(), 1u);
}

TEST_F(Inject, FrameTextIsPaddedOrEndsInOneDigit) {
    struct Case {
        std::string text;
        int len;
        Bytes want;
    };
    const Bytes full = frame(46);
    Case cases[] = {
        // 28 digits, 60 bytes: the last 46 are zero.
        {hex(dst + src + be16(0x0800)), 60, dst + src + be16(0x0800) + zeros(46)},
        // An odd count: the last digit is a byte of its own.
        {hex(dst + src + be16(0x0800)) + "c", 20,
         dst + src + be16(0x0800) + Bytes{0x0c} + zeros(5)},
        // A pair that is not hex: a leading digit keeps its value, else 0.
        {hex(dst + src + be16(0x0800)) + "7zzz41", 17,
         dst + src + be16(0x0800) + Bytes{7, 0, 0x41}},
        // Text beyond L is not sent.
        {hex(full), 30, Bytes(full.begin(), full.begin() + 30)},
    };
    for (const Case &c : cases) {
        fakeHost.sent.clear();
        inject("packout", 1, c.len, 4, 0, 0, c.text);
        ASSERT_EQ(sent().size(), 1u) << c.text;
        EXPECT_EQ(sent()[0].bytes, c.want) << c.text;
    }
}

TEST_F(Inject, LengthOutsideTheBufferIsRefused) {
    struct Case {
        int len;
        bool sent;
    } cases[] = {
        {11, false}, {-5, false}, {VEXEL_PACKET_SIZE - 499, false}, {1 << 30, false},
        {12, true},  {14, true},  {VEXEL_PACKET_SIZE - 500, true},
    };
    for (const Case &c : cases) {
        fakeHost.sent.clear();
        inject("packout", 1, c.len, 4, 0, 0, hex(frame(46)));
        ASSERT_EQ(sent().size(), c.sent ? 1u : 0u) << c.len;
        if (c.sent) {
            EXPECT_EQ((int)sent()[0].bytes.size(), c.len);
        }
        refillContext(&tc.ctx);
    }
}

TEST_F(Inject, NegativeTagSkipsPolicingAndTagging) {
    run("rateout_add_4_1000_100");
    run("sgttag_add_4");
    Bytes f = frame(46);
    inject("packout", 1, 60, 4, -1, 0, hex(f));
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].bytes, f);
    EXPECT_EQ(meter(dirRateOut, 4)->allowance, 0);
    // Tag 0 or more: policed (the meter is empty) ...
    inject("packout", 1, 60, 4, 0, 0, hex(f));
    EXPECT_EQ(sent().size(), 1u);
    // ... and tagged.
    meter(dirRateOut, 4)->allowance = 1000;
    inject("packout", 1, 60, 4, 0x99, 0, hex(f));
    ASSERT_EQ(sent().size(), 2u);
    const Bytes tag = be16(0x8909) + Bytes{1, 1, 0, 1} + be16(0x99);
    EXPECT_EQ(sent()[1].bytes, dst + src + tag + be16(0x0800) + pattern(46));
    EXPECT_EQ(meter(dirRateOut, 4)->allowance, 1000 - 48);
}

TEST_F(Inject, NeighoutAppliesTheNeighboursRewrite) {
    run("gre4_add_7_9_3_10.0.0.1_10.0.0.2_00:11:22:33:44:55_0_66:77:88:99:aa:bb");
    Bytes f = frame(46);
    // An unknown neighbour sends nothing.
    inject("neighout", 2, 60, 8, 0, 0, hex(f));
    EXPECT_TRUE(sent().empty());
    inject("neighout", 2, 60, 7, 0, 0, hex(f));
    ASSERT_EQ(sent().size(), 2u);
    const Bytes nd{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, ns{0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb};
    for (const SentFrame &s : sent()) {
        EXPECT_EQ(s.port, 3);
        ASSERT_EQ(s.bytes.size(), 12u + 2 + 20 + 4 + 46);
        // The neighbour's MAC addresses, not the text's.
        EXPECT_EQ(Bytes(s.bytes.begin(), s.bytes.begin() + 12), nd + ns);
        EXPECT_EQ(Bytes(s.bytes.begin() + 12, s.bytes.begin() + 14), be16(0x0800));
        EXPECT_EQ(s.bytes[14 + 9], 47);
        EXPECT_EQ(Bytes(s.bytes.begin() + 34, s.bytes.end()), be16(0) + be16(0x0800) + pattern(46));
    }
    neigh_entry *n = find<neigh_entry>(neigh_table, {7});
    EXPECT_EQ(n->pack, 2);
    EXPECT_EQ(n->byte, 2 * 48);
}

// The CPU port's counters stand in for the receiving port, also when the
// CPU port is not a registered port.
TEST_F(Inject, UnregisteredCpuPortStillGivesCounters) {
    run("hairpin_add_50_51");
    cpuPort = 100;
    inject("packout", 1, 60, 50, 0, 0, hex(frame(46)));
    ASSERT_NE(tc.ctx.stat, nullptr);
    EXPECT_EQ(tc.ctx.stat->rxPackets, 1);
    cpuPort = -1;
    inject("packout", 1, 60, 50, 0, 0, hex(frame(46)));
    EXPECT_EQ(tc.ctx.stat->rxPackets, 2);
}

} // namespace
