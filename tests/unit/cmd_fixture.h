// Fixture for the command-family suites: fresh tables, then control lines
// through the real dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fake_host.h"
#include "table/store.h"

// Resets the engine and the fake host before the context takes its buffers,
// so that a test that left the host refusing buffers cannot starve the next.
struct FreshEngine {
    FreshEngine() { freshEngine(4); }
};

struct CommandTest : ::testing::Test, FreshEngine {
    TestContext tc;
    void SetUp() override {
        freshEngine(4);
        printCmds = 0;
    }
    // Runs one control line; returns the dispatcher's result.
    int run(const std::string &text) {
        static unsigned char line[VEXEL_LINE_SIZE];
        memset(line, 0, sizeof(line));
        memcpy(line, text.data(), text.size() < sizeof(line) - 1 ? text.size() : sizeof(line) - 1);
        return doOneCommand(&tc.ctx, line);
    }
    // A record of a table by key, or null.
    template <class T> static T *find(table_head &tab, std::initializer_list<int32_t> key) {
        int32_t k[16] = {};
        int i = 0;
        for (int32_t v : key) k[i++] = v;
        return vexel::tableLookup<T>(&tab, k);
    }
};
