// The hand-written fast paths of the word readers give exactly what the
// system library gives, on the common forms and on every near miss.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <memory>
#include <string>

#include "commands/words.h"

namespace {

// The word at the very end of its buffer: a read past its zero byte is
// caught by the address sanitizer.
struct Word {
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

} // namespace
