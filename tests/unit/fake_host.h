// A small in-process host for the unit tests: buffers from the heap, frames
// that the engine sends are recorded, and every answer can be scripted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vexel.h"

struct SentFrame {
    int port;
    std::vector<unsigned char> bytes;
};

struct FakeHost {
    int allocCalls = 0;
    int failAllocAfter = -1;  // allocations allowed before every further one fails; -1 never fails
    bool takeBuffers = true;  // sendPack result: host takes the buffer
    std::vector<SentFrame> sent;
    std::vector<std::pair<int, int>> stateCalls;
    std::vector<std::pair<int, int>> mtuCalls;
    std::vector<int> statsCalls, xcvrsCalls;
    std::string statsText = "line\r\n"; // appended after the prefix by getStats/getXcvrs
    int statsRepeat = 1;
    int stateAnswer = 1;
    void reset() { *this = FakeHost(); }
};

extern FakeHost fakeHost;

// A context whose buffers come from the fake host.
struct TestContext {
    packet_context ctx{};
    TestContext();
    ~TestContext();
};

// Fresh tables and ports for a test: `ports` data ports named port0.. .
void freshEngine(int ports = 4);
