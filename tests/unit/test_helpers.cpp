// The frame hash, the one's-complement sum, the MSS clamp and the word
// readers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <climits>
#include <cstring>
#include <vector>

#include "commands/words.h"
#include "vexel.h"

namespace {

std::vector<unsigned char> ipv4Frame(bool vlan, uint16_t vid = 0) {
    std::vector<unsigned char> f(128, 0);
    for (int i = 0; i < 12; i++) f[i] = (unsigned char)(0x10 + i * 7);
    int p = 12;
    if (vlan) {
        f[p] = 0x81;
        f[p + 1] = 0x00;
        f[p + 2] = (unsigned char)(vid >> 8);
        f[p + 3] = (unsigned char)vid;
        p += 4;
    }
    f[p] = 0x08;
    f[p + 1] = 0x00;
    unsigned char *ip = &f[p + 2];
    ip[0] = 0x45;
    ip[9] = 6;
    unsigned char src[4] = {10, 1, 2, 3}, dst[4] = {192, 168, 9, 200};
    memcpy(ip + 12, src, 4);
    memcpy(ip + 16, dst, 4);
    return f;
}

TEST(HashDataPacket, VlanTagXorsItsId) {
    auto plain = ipv4Frame(false);
    auto tagged = ipv4Frame(true, 5);
    int h = hashDataPacket(plain.data());
    int t = hashDataPacket(tagged.data());
    EXPECT_EQ(t, h ^ 5);
    EXPECT_GE(h, 0);
    EXPECT_LT(h, 256);
}

TEST(HashDataPacket, OnlyKnownEthertypesAddPayload) {
    std::vector<unsigned char> f(128, 0xAB);
    for (int i = 0; i < 12; i++) f[i] = (unsigned char)i;
    f[12] = 0x08;
    f[13] = 0x06; // ARP: only the MAC addresses count
    uint32_t h = 0x00010203u ^ 0x04050607u ^ 0x08090a0bu;
    uint32_t x = (h & 0xFFFF) ^ (h >> 16);
    EXPECT_EQ(hashDataPacket(f.data()), (int)((x & 0xFF) ^ (x >> 8)));

    // MPLS: the label, the top 20 bits of the first payload word.
    f[12] = 0x88;
    f[13] = 0x47;
    f[14] = 0x00;
    f[15] = 0x06;
    f[16] = 0x41;
    f[17] = 0xFF;
    uint32_t hm = h ^ (0x000641FFu >> 12);
    x = (hm & 0xFFFF) ^ (hm >> 16);
    EXPECT_EQ(hashDataPacket(f.data()), (int)((x & 0xFF) ^ (x >> 8)));
}

TEST(HashDataPacket, SecurityGroupHeaderIsSkipped) {
    auto plain = ipv4Frame(false);
    std::vector<unsigned char> sgt(plain.begin(), plain.begin() + 12);
    unsigned char hdr[8] = {0x89, 0x09, 1, 2, 3, 4, 5, 6};
    sgt.insert(sgt.end(), hdr, hdr + 8);
    // the header's bytes 6..7 (payload offset 6 from its own ethertype) carry the real type
    sgt.insert(sgt.end(), plain.begin() + 12, plain.end());
    // layout: MACs, 0x8909, 6 bytes, then 0x0800 and the IPv4 header
    EXPECT_EQ(hashDataPacket(sgt.data()), hashDataPacket(plain.data()));
}

TEST(CalcIPsum, WordsInMemoryOrderAndAnOddTail) {
    unsigned char b[] = {0x12, 0x34, 0x56};
    uint16_t w;
    memcpy(&w, b, 2);
    EXPECT_EQ(calcIPsum(b, 0, 3, 0), (int)(w + 0x56));
    unsigned char ff[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00};
    // 0xFFFF + 0xFFFF + 0x0001 folds twice to 0x0001 + ... = 0xFFFF + 1 -> 0x0001
    uint32_t s = 0xFFFF + 0xFFFF + 1;
    s = (s >> 16) + (s & 0xFFFF);
    s = (s >> 16) + (s & 0xFFFF);
    EXPECT_EQ(calcIPsum(ff, 0, 6, 0), (int)s);
    EXPECT_EQ(calcIPsum(b, 1, 0, 9), 9);
}

// A TCP header with the given options, and a valid checksum over header and
// pseudo header (the checksum only has to be consistent for the test).
struct Tcp {
    std::vector<unsigned char> h;
    explicit Tcp(std::vector<unsigned char> opts) {
        while (opts.size() % 4) opts.push_back(0);
        h.assign(20, 0);
        h[12] = (unsigned char)(((20 + opts.size()) / 4) << 4);
        h[13] = 0x02; // SYN
        h.insert(h.end(), opts.begin(), opts.end());
        uint16_t ck = (uint16_t)~calcIPsum(h.data(), 0, (int)h.size(), 0x1234);
        memcpy(&h[16], &ck, 2);
    }
    bool valid() const {
        return calcIPsum((unsigned char *)h.data(), 0, (int)h.size(), 0x1234) == 0xFFFF;
    }
    int mss(int at) const { return h[at] << 8 | h[at + 1]; }
};

TEST(AdjustMss, ClampsOnlyDownwardsAndKeepsTheChecksumValid) {
    struct Case {
        std::vector<unsigned char> opts;
        int clamp;
        int at;       // offset of the MSS value, -1 none
        int expected; // MSS after the call
    } cases[] = {
        {{2, 4, 0x05, 0xB4}, 1400, 22, 1400},                // 1460 -> 1400
        {{2, 4, 0x05, 0x14}, 1400, 22, 1300},                // 1300 stays
        {{1, 1, 2, 4, 0x05, 0xB4}, 1000, 24, 1000},          // behind no-ops
        {{3, 3, 7, 2, 4, 0x05, 0xB4}, 536, 25, 536},         // behind window scale
        {{2, 4, 0x05, 0xB4, 2, 4, 0x05, 0xDC}, 1400, 26, 1400}, // the last one wins
        {{0, 0, 2, 4, 0x05, 0xB4}, 1000, 24, 1460},          // after end of list
        {{8, 0, 2, 4, 0x05, 0xB4}, 1000, 24, 1000},          // length 0 counts as 2
    };
    for (auto &c : cases) {
        Tcp t(c.opts);
        adjustMss(t.h.data(), 0, c.clamp);
        EXPECT_EQ(t.mss(c.at), c.expected);
        EXPECT_TRUE(t.valid());
    }
}

TEST(AdjustMss, NeverLeavesTheHeader) {
    // No options: nothing happens.
    Tcp plain({});
    auto copy = plain.h;
    adjustMss(plain.h.data(), 0, 100);
    EXPECT_EQ(plain.h, copy);
    // Option lengths that point past the header: the scan stops at its end.
    for (std::vector<unsigned char> opts : {std::vector<unsigned char>{8, 200, 0, 0},
                                            std::vector<unsigned char>{1, 1, 1, 2},
                                            std::vector<unsigned char>{1, 1, 2, 4}}) {
        Tcp t(opts);
        std::vector<unsigned char> buf(t.h);
        size_t n = buf.size();
        buf.resize(n + 8, 0x77); // a canary behind the header
        adjustMss(buf.data(), 0, 100);
        for (size_t i = n; i < buf.size(); i++) EXPECT_EQ(buf[i], 0x77);
    }
}

TEST(Words, Numbers) {
    struct Case {
        const char *w;
        int32_t v;
    } cases[] = {{"42", 42}, {"-7", -7}, {"+9", 9}, {"", 0}, {"abc", 0}, {"12abc", 12},
                 {"4294967295", -1}, {"4294967296", 0}, {"2147483648", INT32_MIN}};
    for (auto &c : cases) EXPECT_EQ(vexel::readNum(c.w), c.v) << c.w;
}

TEST(Words, AddressesAndMacs) {
    EXPECT_EQ(vexel::readAddr4("10.1.2.3"), 0x0A010203u);
    EXPECT_EQ(vexel::readAddr4("10.1.2"), 0u);
    EXPECT_EQ(vexel::readAddr4(""), 0u);
    uint32_t a[4];
    vexel::readAddr6("2001:db8::1", a);
    EXPECT_EQ(a[0], 0x20010db8u);
    EXPECT_EQ(a[1], 0u);
    EXPECT_EQ(a[3], 1u);
    vexel::readAddr6("nonsense", a);
    EXPECT_EQ(a[0] | a[1] | a[2] | a[3], 0u);

    unsigned char mac[6] = {};
    vexel::readMac("00:11:22:33:44:55", mac);
    EXPECT_EQ(mac[1], 0x11);
    EXPECT_EQ(mac[5], 0x55);
    unsigned char part[6] = {};
    vexel::readMac("aa:bb:zz", part);
    EXPECT_EQ(part[0], 0xaa);
    EXPECT_EQ(part[1], 0xbb);
    EXPECT_EQ(part[2] | part[3] | part[4] | part[5], 0);
}

TEST(Words, HexNeverWritesPastItsRoom) {
    unsigned char out[6];
    memset(out, 0xEE, sizeof(out));
    EXPECT_EQ(vexel::readHex("0102030405060708", out, 4), 4);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[3], 4);
    EXPECT_EQ(out[4], 0xEE);
    memset(out, 0, sizeof(out));
    EXPECT_EQ(vexel::readHex("abc", out, 6), 2); // a final single digit is one byte
    EXPECT_EQ(out[0], 0xab);
    EXPECT_EQ(out[1], 0x0c);
    EXPECT_EQ(vexel::readHex("zz5x", out, 6), 2);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 5);
    EXPECT_EQ(vexel::readHex("", out, 6), 0);
}

TEST(Words, Rates) {
    struct Case {
        const char *bytes, *ms;
        int64_t rate;
    } cases[] = {
        {"1000000", "1000", 100000},
        {"16777217", "100", 16777216}, // single-precision rounding
        {"1", "3", 33},
        {"1000", "0", INT64_MIN},      // divisor 0
        {"1000", "", INT64_MIN},       // missing divisor
        {"0", "0", INT64_MIN},         // not a number
        {"-1000", "0", INT64_MIN},
        {"1e30", "1", INT64_MIN},      // does not fit
        {"abc", "10", 0},
    };
    for (auto &c : cases) EXPECT_EQ(vexel::readRateWords(c.bytes, c.ms), c.rate) << c.bytes;
}

} // namespace
