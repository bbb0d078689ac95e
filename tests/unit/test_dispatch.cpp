// Splitting, echo and dispatch of control lines, and the port-level
// commands that talk to the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "control/control.h"
#include "fake_host.h"

namespace {

struct Dispatch : ::testing::Test {
    TestContext tc;
    void SetUp() override {
        freshEngine(4);
        printCmds = 0;
        portStatsLen = 0;
        memset(portStatsBuf, 0, sizeof(portStatsBuf));
    }
    int run(const std::string &text) {
        static unsigned char line[VEXEL_LINE_SIZE];
        memset(line, 0, sizeof(line));
        memcpy(line, text.data(), text.size());
        return doOneCommand(&tc.ctx, line);
    }
};

std::vector<std::string> split(std::string text, int *last = nullptr) {
    std::vector<char> buf(text.begin(), text.end());
    buf.resize(text.size() + 2, 0);
    vexel::SplitLine s;
    vexel::splitLine(buf.data(), s);
    if (last) *last = s.last;
    std::vector<std::string> out;
    for (int i = 0; i < VEXEL_MAX_WORDS; i++) out.emplace_back(s.words[i]);
    return out;
}

TEST(Split, SeparatorsTerminatorsAndPadding) {
    struct Case {
        const char *line;
        std::vector<std::string> words;
        int last;
    } cases[] = {
        {"route4_add_10.0.0.0/8_5", {"route4", "add", "10.0.0.0", "8", "5"}, 4},
        {"route4 add 10.0.0.0/8 5", {"route4", "add", "10.0.0.0", "8", "5"}, 4},
        {"a__b", {"a", "", "b"}, 2},
        {"state_1_1\r\nignored", {"state", "1", "1"}, 2},
        {"x y\nz", {"x", "y"}, 1},
        {"   ", {"", "", "", ""}, 3},
        {"", {""}, 0},
    };
    for (auto &c : cases) {
        int last;
        auto w = split(c.line, &last);
        EXPECT_EQ(last, c.last) << c.line;
        for (size_t i = 0; i < c.words.size(); i++) EXPECT_EQ(w[i], c.words[i]) << c.line;
        for (size_t i = c.words.size(); i < VEXEL_MAX_WORDS; i++) EXPECT_EQ(w[i], "") << c.line;
    }
}

TEST(Split, StopsAfter128Separators) {
    std::string line;
    for (int i = 0; i < 130; i++) line += "w_";
    line += "tail";
    int last;
    std::vector<char> buf(line.begin(), line.end());
    buf.resize(line.size() + 1, 0);
    vexel::SplitLine s;
    vexel::splitLine(buf.data(), s);
    EXPECT_EQ(s.last, 128);
    EXPECT_STREQ(s.words[127], "w");
    EXPECT_STREQ(s.words[128], "");
    (void)last;
}

// The splitter scans 16 bytes at a time: lines of every length up to a few
// blocks, with separators and terminators at every position, against a
// byte-by-byte model. The line sits at the very end of its buffer, so that
// any read past its zero byte is caught by the address sanitizer.
TEST(Split, AgreesWithBytewiseModelAtEveryLengthAndPosition) {
    const char alphabet[] = {'a', 'b', ' ', '/', '_', '\r', '\n', '9'};
    std::mt19937 rng(11);
    std::vector<int> lengths;
    for (int len = 0; len <= 80; len++) lengths.push_back(len);
    for (int len = 120; len <= 150; len++) lengths.push_back(len); // around the 128th separator
    for (int len : lengths)
        for (int round = 0; round < 60; round++) {
            std::string text(len, 'x');
            // Mostly word bytes, some separators, a terminator now and then;
            // the long lines mostly separators.
            for (char &c : text) {
                unsigned r = rng() % 16;
                if (len >= 120) r = r < 2 ? r : 10 + r % 3;
                c = r < 8 ? 'w' : alphabet[r - 8];
            }
            if (round % 3 == 0) std::replace(text.begin(), text.end(), '\r', 'w');
            if (round % 3 == 0) std::replace(text.begin(), text.end(), '\n', 'w');
            // Model: word list and last index by the rules, byte by byte.
            std::vector<std::string> expect{""};
            for (char c : text) {
                if (c == '\r' || c == '\n') break;
                if (c == ' ' || c == '/' || c == '_') {
                    expect.emplace_back();
                    if (expect.size() == VEXEL_MAX_WORDS + 1) break;
                } else {
                    expect.back() += c;
                }
            }
            std::unique_ptr<char[]> buf(new char[len + 1]);
            memcpy(buf.get(), text.data(), len);
            buf[len] = 0;
            vexel::SplitLine s;
            vexel::splitLine(buf.get(), s);
            ASSERT_EQ(s.last, (int)expect.size() - 1) << text;
            for (size_t i = 0; i < expect.size(); i++) ASSERT_EQ(s.words[i], expect[i]) << text;
            for (int i = (int)expect.size(); i < VEXEL_MAX_WORDS; i++)
                ASSERT_STREQ(s.words[i], "") << text;
        }
}

// The 128th separator in each position of a 16-byte block: the byte after it
// is cut, whatever follows.
TEST(Split, CutAfter128SeparatorsAtEveryBlockPosition) {
    for (int lead = 0; lead < 20; lead++) {
        std::string line(lead, 'a');
        for (int i = 0; i < 128; i++) line += '/';
        line += "zz_yy";
        std::vector<char> buf(line.begin(), line.end());
        buf.push_back(0);
        vexel::SplitLine s;
        vexel::splitLine(buf.data(), s);
        EXPECT_EQ(s.last, 128) << lead;
        EXPECT_EQ(std::string(s.words[0]), std::string(lead, 'a'));
        EXPECT_STREQ(s.words[127], "") << lead;
        EXPECT_STREQ(s.words[128], "") << lead;
        EXPECT_EQ(buf[lead + 128], 0) << lead; // the z after the last separator
    }
}

// Names are found whole: never by a prefix or an extension, at the name
// lengths that matter to the index (up to 8 bytes, 8 to 16, more), in short
// and long lines.
TEST_F(Dispatch, NamesMatchOnlyWhole) {
    run("state_1_1");
    run("state1_2_1");
    run("stat_2_1");
    run("statestatestatestate_2_1");
    run("state");                          // the whole line is the name
    run("state\r\n");
    run("state_3_1_and_a_long_tail_of_words_to_make_it_span_blocks");
    run("mtu_1_1500");
    run("mtu\n_2_1500");                   // the line ends before the port
    std::vector<std::pair<int, int>> states{{1, 1}, {0, 0}, {0, 0}, {3, 1}};
    EXPECT_EQ(fakeHost.stateCalls, states);
    std::vector<std::pair<int, int>> mtus{{1, 1500}, {0, 0}};
    EXPECT_EQ(fakeHost.mtuCalls, mtus);
    // Every name, alone, inside a long line and with one byte more or less.
    for (int i = 0; i < vexel::commandCount(); i++) {
        std::string n = vexel::commandName(i);
        EXPECT_EQ(vexel::commandIndex(n.c_str()), i);
        EXPECT_EQ(vexel::commandIndex((n + "x").c_str()), -1) << n;
        // A shorter prefix is found only where it is a name of its own
        // ("inqos" of "inqos4").
        std::string shorter = n.substr(0, n.size() - 1);
        int own = -1;
        for (int j = 0; j < vexel::commandCount(); j++)
            if (shorter == vexel::commandName(j)) own = j;
        EXPECT_EQ(vexel::commandIndex(shorter.c_str()), own) << n;
    }
    EXPECT_EQ(vexel::commandIndex(""), -1);
    EXPECT_EQ(vexel::commandIndex("bridgepckoudp4xx"), -1);
    EXPECT_EQ(vexel::commandIndex("bridgepckoudp4xxx"), -1);
}

TEST_F(Dispatch, EchoShowsEveryWordQuoted) {
    printCmds = 1;
    testing::internal::CaptureStdout();
    run("state_1_1\r\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "rx: 'state' '1' '1' \n");

    std::string line;
    for (int i = 0; i < 130; i++) line += "_";
    testing::internal::CaptureStdout();
    run(line);
    std::string out = testing::internal::GetCapturedStdout();
    std::string expect = "rx: ";
    for (int i = 0; i < 129; i++) expect += "'' ";
    EXPECT_EQ(out, expect + "\n");
}

TEST_F(Dispatch, QuitAndUnknownLines) {
    EXPECT_EQ(run("quit"), 1);
    EXPECT_EQ(run("quit_now_please"), 1);
    EXPECT_EQ(run("quitter"), 0);
    EXPECT_EQ(run("QUIT"), 0);
    EXPECT_EQ(run(""), 0);
    EXPECT_EQ(run("___"), 0);
    EXPECT_EQ(run("nosuchcommand_add_1"), 0);
}

TEST_F(Dispatch, StateAndMtuReachTheHostForDataPortsOnly) {
    run("state_1_1");
    run("state 2");       // no state number reads as 0
    run("state_4_1");     // not a data port
    run("state_-1_1");
    run("mtu_3_1400");
    run("mtu_9_1400");
    run("state_x_1");     // non-numeric port reads as 0
    std::vector<std::pair<int, int>> states{{1, 1}, {2, 0}, {0, 1}};
    EXPECT_EQ(fakeHost.stateCalls, states);
    std::vector<std::pair<int, int>> mtus{{3, 1400}};
    EXPECT_EQ(fakeHost.mtuCalls, mtus);
}

// Words a line does not have read as empty, whatever the lines before it
// filled: here a line of 129 words, then lines of two and one.
TEST_F(Dispatch, MissingWordsAreEmptyAfterLongerLines) {
    std::string full = "state_3_7";
    for (int i = 0; i < 140; i++) full += "_9";
    run(full);
    run("state_1");
    run("state");
    run("mtu_2_1500_1_1_1_1");
    run("mtu_2");
    std::vector<std::pair<int, int>> states{{3, 7}, {1, 0}, {0, 0}};
    EXPECT_EQ(fakeHost.stateCalls, states);
    std::vector<std::pair<int, int>> mtus{{2, 1500}, {2, 0}};
    EXPECT_EQ(fakeHost.mtuCalls, mtus);
}

TEST_F(Dispatch, StatsAndXcvrsAnswersAreFramed) {
    fakeHost.statsText = "rx 5\r\n";
    run("stats_2");
    EXPECT_EQ(std::string(portStatsBuf), "stats_beg 2\r\nstats_txt 2 rx 5\r\nstats_end 2\r\n");
    EXPECT_EQ(portStatsLen, (int)strlen(portStatsBuf));
    run("xcvrs_1");
    EXPECT_EQ(std::string(portStatsBuf), "xcvrs_beg 1\r\nxcvrs_txt 1 rx 5\r\nxcvrs_end 1\r\n");
}

TEST_F(Dispatch, OutOfRangePortsLeaveTheAnswerAlone) {
    strcpy(portStatsBuf, "pending");
    portStatsLen = 7;
    for (const char *line : {"xcvrs_-1", "xcvrs_4", "stats_4", "stats_1000000"}) run(line);
    EXPECT_STREQ(portStatsBuf, "pending");
    EXPECT_EQ(portStatsLen, 7);
    EXPECT_TRUE(fakeHost.statsCalls.empty());
    EXPECT_TRUE(fakeHost.xcvrsCalls.empty());
}

TEST_F(Dispatch, AnswerStaysInsideTheBufferWhateverTheHostAppends) {
    fakeHost.statsText = std::string(1000, 'x') + "\r\n";
    fakeHost.statsRepeat = 100; // far more than the buffer holds
    run("stats_3");
    ASSERT_LT(portStatsLen, VEXEL_STATS_SIZE);
    EXPECT_EQ(portStatsBuf[portStatsLen], 0);
    std::string text(portStatsBuf);
    EXPECT_EQ(text.size(), (size_t)portStatsLen);
    EXPECT_EQ(text.substr(text.size() - 13), "stats_end 3\r\n");
}

// A name in two families' tables would run only the first family's
// handler.
TEST(Names, UniqueAcrossFamilies) {
    std::map<std::string, std::string> owner;
    for (const vexel::CommandFamily &family : vexel::commandFamilies())
        for (const vexel::CommandSpec &c : family.commands) {
            auto [at, fresh] = owner.emplace(c.name, family.title);
            EXPECT_TRUE(fresh) << c.name << " in " << at->second << " and " << family.title;
        }
    EXPECT_EQ((size_t)vexel::commandCount(), owner.size());
}

} // namespace
