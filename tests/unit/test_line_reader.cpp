// The command thread's line reader gives exactly the lines fgets gives into
// the line buffer, however the bytes arrive, except that a line too long for
// the buffer is dropped whole; it names only complete lines ahead of the
// current one.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "control/line_reader.h"

namespace {

// What fgets gives into the line buffer, without the lines it would have
// to cut: those that hold no newline in the buffer's room and go on.
std::vector<std::string> wholeLines(const std::string &bytes) {
    std::vector<std::string> out;
    const size_t room = VEXEL_LINE_SIZE - 1;
    for (size_t at = 0; at < bytes.size();) {
        size_t nl = bytes.find('\n', at);
        size_t end = nl == std::string::npos ? bytes.size() : nl + 1;
        // Seen as the C string it is in the buffer: up to a NUL inside.
        if (end - at <= room) out.push_back(bytes.substr(at, end - at).c_str());
        at = end;
    }
    return out;
}

// The stream sent in pieces of random sizes, then the connection closed.
std::vector<std::string> readerLines(const std::string &bytes, unsigned seed,
                                     unsigned long *discarded = nullptr) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::thread writer([&] {
        std::mt19937 rng(seed);
        for (size_t at = 0; at < bytes.size();) {
            size_t n = std::min(bytes.size() - at, (size_t)(rng() % 3000 + 1));
            ssize_t w = write(fds[1], bytes.data() + at, n);
            if (w <= 0) break;
            at += (size_t)w;
        }
        close(fds[1]);
    });
    std::vector<std::string> out;
    auto *reader = new vexel::LineReader(fds[0]);
    static unsigned char line[VEXEL_LINE_SIZE];
    while (reader->next(line)) {
        // Whatever is named ahead is a whole line, the same one next() gives
        // for it later (checked by the caller through the order).
        size_t len = 0;
        if (reader->ahead(1, &len) != nullptr) {
            EXPECT_TRUE(len > 0 && len <= sizeof line - 1);
        }
        out.emplace_back((const char *)line);
    }
    writer.join();
    close(fds[0]);
    if (discarded != nullptr) *discarded = reader->discarded();
    delete reader;
    return out;
}

TEST(LineReader, GivesTheLinesFgetsGivesAndDropsOverlongOnes) {
    std::string longLine(40000, 'x');
    // A line that, cut at the buffer's size, would run its tail as a command.
    std::string hidden = std::string(16383, ' ') + "route4 add 0.0.0.0/0 1 0.0.0.0 0\n";
    struct Stream {
        std::string bytes;
        unsigned long discarded;
    };
    std::vector<Stream> streams = {
        {"", 0},
        {"one\n", 0},
        {"route4 add 1.2.3.0/24 1 0.0.0.0 0\nroute4 del 1.2.3.0/24 1 0.0.0.0 0\n", 0},
        {"no newline at the end", 0},
        {"\n\n\nempty lines\n\n", 0},
        // The longest lines that fit, with and without their newline.
        {std::string(16382, 'y') + "\n" + std::string(16383, 'w'), 0},
        {longLine + "\nshort\n" + std::string(16383, 'y') + "\n" + std::string(16384, 'z'), 3},
        {"before\n" + hidden + "after\n" + hidden, 2},
        {std::string("bytes\0inside\n", 13) + "crlf\r\n", 0},
    };
    std::string many;
    std::mt19937 rng(3);
    for (int i = 0; i < 20000; i++)
        many += "route4 add 10." + std::to_string(rng() % 256) + ".0.0/16 " + std::to_string(i) +
                " 0.0.0.0 0\n";
    streams.push_back({many, 0});
    for (size_t s = 0; s < streams.size(); s++) {
        for (unsigned seed : {1u, 2u}) {
            unsigned long discarded = 0;
            EXPECT_EQ(readerLines(streams[s].bytes, seed, &discarded), wholeLines(streams[s].bytes))
                << "stream " << s;
            EXPECT_EQ(discarded, streams[s].discarded) << "stream " << s;
        }
    }
}

// ahead(k) is the k-th complete line after the current one, and nothing
// while that line has not arrived whole.
TEST(LineReader, NamesOnlyCompleteLinesAhead) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const char text[] = "a\nbb\nccc\ndddd";
    ASSERT_EQ(write(fds[1], text, sizeof text - 1), (ssize_t)(sizeof text - 1));
    auto *reader = new vexel::LineReader(fds[0]);
    static unsigned char line[VEXEL_LINE_SIZE];
    ASSERT_TRUE(reader->next(line));
    EXPECT_STREQ((const char *)line, "a\n");
    size_t len = 0;
    const unsigned char *p = reader->ahead(1, &len);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string((const char *)p, len), "bb\n");
    p = reader->ahead(2, &len);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string((const char *)p, len), "ccc\n");
    EXPECT_EQ(reader->ahead(3, &len), nullptr); // "dddd" is not complete
    close(fds[1]);
    for (const char *want : {"bb\n", "ccc\n", "dddd"}) {
        ASSERT_TRUE(reader->next(line));
        EXPECT_STREQ((const char *)line, want);
    }
    EXPECT_FALSE(reader->next(line));
    close(fds[0]);
    delete reader;
}

} // namespace
