// The hand-written fast paths of the word readers give exactly what the
// system library gives, on the common forms and on every near miss.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "commands/words.h"

namespace {

// The word at the very end of its buffer: a read past its zero byte is
// caught by the address sanitizer.
struct Word {
    // Sized to the text plus its zero byte, with no slack that could hide an overrun. The pointer
    // from get() is valid only while the Word lives.
    std::unique_ptr<char[]> buf;
    explicit Word(const std::string &s) : buf(new char[s.size() + 1]) {
        memcpy(buf.get(), s.c_str(), s.size() + 1);
    }
    const char *get() const { return buf.get(); }
};

TEST(Words, NumbersAgreeWithStrtol) {
    const char *cases[] = {
        "0", "7", "-7", "42", "-0", "+9", "", "-", "+", "abc", "12abc", "1.5", " 5", "5 ",
        "00012", "-00012", "123456789", "-123456789", "999999999", "1234567890", "2147483647",
        "2147483648", "-2147483648", "-2147483649", "4294967295", "4294967296",
        "99999999999999999999", "-99999999999999999999", "0x10", "1e3", "\t3",
    };
    for (const char *c : cases) {
        Word w(c);
        // The casts keep the low 32 bits of strtol's result. Where long has 64 bits, 2147483648
        // becomes -2147483648, 4294967296 becomes 0, and 99999999999999999999 saturates to
        // LONG_MAX, which becomes -1.
        EXPECT_EQ(vexel::readNum(w.get()), (int32_t)(uint32_t)strtol(c, nullptr, 10)) << c;
    }
}

TEST(Words, Ipv4AgreesWithInetPton) {
    const char *cases[] = {
        "0.0.0.0", "10.1.2.3", "1.2.3.4", "255.255.255.255", "192.168.100.200", "9.99.199.0",
        "256.1.1.1", "1.256.1.1", "1.1.1.256", "300.1.1.1", "999.1.1.1", "1000.1.1.1",
        "01.1.1.1", "1.01.1.1", "1.1.1.00", "00.0.0.0", "1.1.1", "1.1.1.1.", "1.1.1.1.1",
        ".1.1.1", "1..1.1", "1.1.1.1x", "1.1.1.1 ", "x", "", "1", "1.1.1.1234", "10.0.0.0/8",
        "::1", "2001:db8::1", "1.2.3.-4", "+1.2.3.4",
    };
    for (const char *c : cases) {
        Word w(c);
        in_addr a;
        uint32_t expect = inet_pton(AF_INET, c, &a) == 1 ? ntohl(a.s_addr) : 0;
        EXPECT_EQ(vexel::readAddr4(w.get()), expect) << c;
    }
}

void expectAddr6LikeInetPton(const std::string &text) {
    Word w(text);
    unsigned char b[16];
    // Stays all zero when inet_pton rejects the text, which is then the expected result.
    uint32_t expect[4] = {};
    if (inet_pton(AF_INET6, text.c_str(), b) == 1)
        for (int i = 0; i < 4; i++)
            expect[i] = (uint32_t)b[4 * i] << 24 | (uint32_t)b[4 * i + 1] << 16 |
                        (uint32_t)b[4 * i + 2] << 8 | b[4 * i + 3];
    // Nonzero filler, so the test fails if readAddr6 leaves a word unwritten, for malformed text
    // as well.
    uint32_t got[4] = {1, 2, 3, 4};
    vexel::readAddr6(w.get(), got);
    for (int i = 0; i < 4; i++) EXPECT_EQ(got[i], expect[i]) << text << " word " << i;
}

TEST(Words, Ipv6AgreesWithInetPton) {
    const char *cases[] = {
        "::", "::1", "1::", "2001:db8::1", "2001:DB8::AbCd", "2001:db8:0:0:0:0:0:1",
        "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8", "1:2:3:4:5:6::8",
        "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", "1:2:3:4::5:6:7:8", "0001:0002::ffff",
        "00001::", "12345::", ":::", "1:::2", ":1::", "1::2::3", "1:2:", ":1", "1:",
        "::ffff:1.2.3.4", "64:ff9b::10.0.0.1", "1.2.3.4", "", "x", "2001:db8::g", "2001:db8::1 ",
        "fe80::1%eth0", "::0:0", "0:0:0:0:0:0:0:0", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
    };
    for (const char *c : cases) expectAddr6LikeInetPton(c);
    // Random texts built of groups, colons and the odd stray byte.
    std::mt19937 rng(3);
    // Repeated characters are drawn more often: 6 of the 32 are colons. The draw uses sizeof - 1
    // to leave out the terminating zero.
    const char pieces[] = "0123456789abcdefABCDEF::::::..xg";
    for (int i = 0; i < 20000; i++) {
        std::string t;
        // 0 to 39 characters, so the empty text is tried too; 39 is the length of eight full
        // groups with their colons.
        int len = (int)(rng() % 40);
        for (int j = 0; j < len; j++) t += pieces[rng() % (sizeof(pieces) - 1)];
        expectAddr6LikeInetPton(t);
    }
    // Random well-formed addresses, compressed at every place.
    for (int i = 0; i < 20000; i++) {
        int groups = 1 + (int)(rng() % 8);
        // Ranges from -1 to groups. With 3 groups, 0 gives "::a:b:c", 1 gives "a::b:c" and 3 gives
        // "a:b:c::".
        int gap = (int)(rng() % (groups + 2)) - 1; // -1: no "::"
        std::string t;
        for (int j = 0; j < groups; j++) {
            // The "::" takes the place of the single colon before group j.
            if (j == gap) t += "::";
            else if (j > 0) t += ':';
            char g[8];
            // The random shift of 0 to 15 bits makes short groups common: abcd shifted by 8 prints
            // as ab.
            snprintf(g, sizeof(g), "%x", (unsigned)(rng() % 65536) >> (rng() % 16));
            t += g;
        }
        // The loop stops before j reaches groups, so a trailing "::" is added here.
        if (gap == groups) t += "::";
        expectAddr6LikeInetPton(t);
    }
}

} // namespace
