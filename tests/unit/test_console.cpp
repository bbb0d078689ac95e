// The operator console: every display's header and rows after real control
// lines, the help, the unknown-command message and the exit; the console
// served to a client on a socket.
#include "cmd_fixture.h"
#include "console/console.h"

#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Hands consoleWord a temporary file in place of a client's stream and reads the whole file back,
// so a test can compare the complete output, spaces and line ends included.
std::string said(const char *word) {
    FILE *f = tmpfile();
    vexel::consoleWord(word, f);
    // The same stream is written and then read, and C requires a flush or a reposition between the
    // two. The rewind also puts the read position back to the first byte.
    fflush(f);
    rewind(f);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

// In the neighbour and pppoe lines below mac1 comes first and mac2 second. The nexthop table
// prints them the other way round: mac2 under smac, mac1 under dmac.
const std::string mac1 = "00:11:22:33:44:55", mac2 = "66:77:88:99:aa:bb";

// Compared as a whole, so a new command letter, a changed wording or another order of the lines
// must be repeated here.
const char *const help = "commands:\n"
                         "h - this help\n"
                         "x - exit process\n"
                         "i - interface counters\n"
                         "p - display portvrf table\n"
                         "b - display bridge table\n"
                         "m - display mpls table\n"
                         "4 - display ipv4 table\n"
                         "6 - display ipv6 table\n"
                         "n - display nexthop table\n"
                         "q - display qos table\n"
                         "o - display pppoe table\n"
                         "v - display vlan table\n";

// The names rx, tx and drop stand twice because the first three columns count packets and the last
// three bytes.
const std::string ifaceHeader = "                           iface         rx         tx       drop"
                                "         rx         tx       drop\n";
// Shared by the display test and the socket test, so both expect the same columns.
const std::string route4Header =
    "            addr msk        vrf cmd    nexthop     label1     label2\n";
const std::string route6Header = "                                    addr msk        vrf cmd    "
                                 "nexthop     label1     label2\n";

// Runs the control lines in order and ignores their results: a line that was refused shows up
// later as a missing row.
struct Console : CommandTest {
    void cfg(const std::vector<std::string> &lines) {
        for (const auto &l : lines)
            run(l);
    }
};

TEST_F(Console, HelpAndUnknownWords) {
    // Only the first character counts.
    for (const char *w : {"help", "h", "H", "?", "hello", "?x"})
        EXPECT_EQ(said(w), help) << w;
    // "exit" starts with e, which is no command letter, so it is reported as unknown and the
    // process goes on. The message quotes the whole word, not just the character that was looked
    // at.
    for (const char *w : {"exit", "zzz", "5", "-"})
        EXPECT_EQ(said(w), std::string("unknown command '") + w + "', try ?\n") << w;
}

// The columns do not follow the word order of the control lines. For example portvlan_add_10_1_100
// gives id 10, vlan 100, port 1, and pppoe_add_50_2_7_3_1234 gives session 1234, port 2, aclport
// 50, neighbor 7. An empty table still prints its header.
TEST_F(Console, DisplaysShowHeaderAndRows) {
    // clang-format off
    struct Case {
        // The word typed at the console, the control lines run before it, and the complete text
        // expected.
        const char *word;
        std::vector<std::string> lines;
        std::string want;
    } cases[] = {
        {"p", {}, "      port cmd        vrf     bridge\n"},
        {"P", {"portbridge_add_7_9", "portvrf_add_5_3"},
         "      port cmd        vrf     bridge\n"
         "         5   1          3          0\n"
         "         7   2          0          9\n"},
        {"b", {"bridgemac_add_5_00:11:22:33:44:55_6"},
         "    bridge               mac       port    nexthop\n"
         "         5 00:11:22:33:44:55          6          0\n"},
        {"m", {"label4_add_100_5_x_200", "mylabel4_add_16_5"},
         "     label ip        vrf cmd       swap    nexthop\n"
         "        16  4          5   1          0          0\n"
         "       100  4          0   3        200          5\n"},
        {"4", {}, route4Header},
        // The lower VRF's routes first, whatever the order they came in.
        {"4", {"route4_add_10.1.0.0/16_6_x_3", "route4_add_10.0.0.0/8_5_x_2"},
         route4Header +
         "        10.0.0.0   8          2   1          5          0          0\n"
         "        10.1.0.0  16          3   1          6          0          0\n"},
        {"6", {"route6_add_2001:db8::/32_5_x_3"},
         route6Header +
         "                              2001:db8::  32          3   1          5          0          0\n"},
        {"n", {"neigh4_add_7_10.0.0.7_" + mac1 + "_0_" + mac2 + "_3"},
         "        id        vrf       port    aclport              smac              dmac\n"
         "         7          0          3          3 66:77:88:99:aa:bb 00:11:22:33:44:55\n"},
        {"q", {"ratein_add_1_1000_100"},
         "       vrf      meter dir       rate\n"
         "         0          1   5       1000\n"},
        {"o", {"pppoe_add_50_2_7_3_1234_" + mac1 + "_" + mac2},
         "   session       port    aclport   neighbor\n"
         "      1234          2         50          7\n"},
        {"v", {"portvlan_add_10_1_100"},
         "        id       vlan       port\n"
         "        10        100          1\n"},
    };
    // clang-format on
    for (auto &c : cases) {
        // The framework calls SetUp once per test, so the loop calls it again: the expected tables
        // list just the rows that come from the case's own lines.
        SetUp();
        cfg(c.lines);
        EXPECT_EQ(said(c.word), c.want) << c.word << " after " << c.lines.size() << " lines";
    }
}

TEST_F(Console, InterfaceCountersOneRowPerPort) {
    // Two ports give two rows. Port 1 is left untouched and must still appear, with zeros.
    freshEngine(2);
    iface_counters *c = ifaceStat[0];
    // Six different values, so that two swapped columns cannot go unnoticed.
    c->rxPackets = 1, c->txPackets = 2, c->dropPackets = 3;
    c->rxBytes = 100, c->txBytes = 200, c->dropBytes = 300;
    EXPECT_EQ(said("i"), ifaceHeader +
                             "                           port0          1          2          3"
                             "        100        200        300\n"
                             "                           port1          0          0          0"
                             "          0          0          0\n");
}

// The row printers are called directly with a record, and the expected text has no header because
// they print the row alone.
TEST_F(Console, RowPrintersWriteToStandardOutput) {
    cfg({"route4_add_10.0.0.0/8_5_x_2", "portvlan_add_10_1_100"});
    int32_t vrf = 2;
    vrf2rib_entry *v = vexel::tableLookup<vrf2rib_entry>(&vrf2rib4_table, &vrf);
    // The key is the prefix length followed by the address as a 32-bit number, here the /8 route
    // added above.
    uint32_t key[2] = {8, 0x0a000000};
    void *route = tree_lpm(&v->routes, key);
    ASSERT_NE(route, nullptr);
    testing::internal::CaptureStdout();
    // The VRF is passed next to the record, and the row shows it in the vrf column.
    doConsoleCommand_ipv4(route, 2);
    doConsoleCommand_vlan(vexel::tableRecordAt(&vlanin_table, 0), 0);
    // The capture works on the file descriptor, so text still held in the stdio buffer has to be
    // pushed out first.
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "        10.0.0.0   8          2   1          5          0          0\n"
              "        10        100          1\n");
}

using ConsoleDeath = Console;

TEST_F(ConsoleDeath, ExitEndsTheProcess) {
    // This style starts the test program anew for the child process instead of going on from a
    // plain fork, which matters when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a child process, so the exit does not end the test run. The exit code
    // must be 1 and the message must appear on standard error.
    EXPECT_EXIT(said("x"), testing::ExitedWithCode(1), "exit requested");
    EXPECT_EXIT(said("X"), testing::ExitedWithCode(1), "exit requested");
}

} // namespace

namespace {

// Everything a console client gets until the console closes its end.
std::string served(const std::string &typed, bool clientLeaves = false) {
    // sv[0] is the console's end and sv[1] the client's.
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    if (clientLeaves) {
        close(sv[1]); // gone before the first prompt: nothing may kill the process
        serveConsole(sv[0]);
        close(sv[0]);
        return "";
    }
    // One thread plays both sides, so the whole input is written before the console runs. This
    // works while the text fits into the socket buffer.
    EXPECT_EQ(write(sv[1], typed.data(), typed.size()), (ssize_t)typed.size());
    // Closing just the sending direction gives the console an end of input after the typed text,
    // while its answers can still be read. Without it serveConsole would wait for more input and
    // the test would hang.
    shutdown(sv[1], SHUT_WR);
    serveConsole(sv[0]);
    // With this end closed, the read loop below gets the remaining answers and then 0, which ends
    // it.
    close(sv[0]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(sv[1], buf, sizeof(buf))) > 0)
        out.append(buf, (size_t)n);
    close(sv[1]);
    return out;
}

} // namespace

TEST_F(Console, ServedOnASocketUntilTheClientEnds) {
    // The prefix length is split off with an underscore here and with a slash in the tests above.
    // Both forms give the same route.
    cfg({"route4_add_10.0.0.0_8_5_10.0.0.1_3"});
    // Words are answered one by one, even two on one line: "4", "zz" and "?" give three answers
    // and four prompts, the last one written before the end of input is seen.
    EXPECT_EQ(served("4 zz\n?\n"), "> " + route4Header +
                                       "        10.0.0.0   8          3   1          5          0"
                                       "          0\n> unknown command 'zz', try ?\n> " +
                                       help + "> ");
    EXPECT_EQ(served(""), "> ");
    // There is nothing to compare: the check is that serveConsole returns and the process is still
    // alive.
    served("", true);
}
