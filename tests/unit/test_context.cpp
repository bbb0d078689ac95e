// Packet contexts: initialisation, refill, and the shift that lends spare
// buffers to a nested context.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_host.h"

namespace {

// Two ports, so that the shift test can use the counters of port 1.
struct Context : ::testing::Test {
    void SetUp() override { freshEngine(2); }
};

TEST_F(Context, InitAllocatesSixBuffersAndStopsAtTheFirstFailure) {
    TestContext tc;
    // Four spares, data and hdr make six.
    EXPECT_EQ(fakeHost.allocCalls, 6);
    for (int i = 0; i < 4; i++) EXPECT_NE(tc.ctx.spare[i], nullptr);
    EXPECT_NE(tc.ctx.data, nullptr);
    EXPECT_NE(tc.ctx.hdr, nullptr);

    fakeHost.reset();
    // The first two allocations succeed and the third fails, so spares 0 and 1 are set and the
    // rest stays null.
    fakeHost.failAllocAfter = 2;
    packet_context c{};
    EXPECT_EQ(initContext(&c), 1);
    EXPECT_EQ(fakeHost.allocCalls, 3); // the later ones are not attempted
    EXPECT_NE(c.spare[1], nullptr);
    EXPECT_EQ(c.spare[2], nullptr);
    EXPECT_EQ(c.data, nullptr);
    // A failed initContext leaves the buffers it already got to the caller, and this plain context
    // has no TestContext to free them.
    free(c.spare[0]);
    free(c.spare[1]);
}

TEST_F(Context, RefillReplacesOnlyMissingSpares) {
    TestContext tc;
    fakeHost.allocCalls = 0;
    EXPECT_EQ(refillContext(&tc.ctx), 0);
    EXPECT_EQ(fakeHost.allocCalls, 0);
    free(tc.ctx.spare[1]);
    tc.ctx.spare[1] = nullptr;
    EXPECT_EQ(refillContext(&tc.ctx), 0);
    EXPECT_EQ(fakeHost.allocCalls, 1);
    EXPECT_NE(tc.ctx.spare[1], nullptr);
    free(tc.ctx.spare[3]);
    tc.ctx.spare[3] = nullptr;
    // The limit equals the calls made so far, so the next allocation fails.
    fakeHost.failAllocAfter = fakeHost.allocCalls;
    EXPECT_EQ(refillContext(&tc.ctx), 1);
}

TEST_F(Context, ShiftLendsSparesAndUnshiftGivesThemBack) {
    TestContext tc;
    packet_context &o = tc.ctx;
    o.stat = ifaceStat[1];
    o.hash = 77;
    o.sgt = -1;
    // A copy of the pointers and handles, to compare with after the buffers came back.
    packet_context before = o;
    packet_context in{};
    ASSERT_EQ(shiftContext(&in, &o), 0);
    EXPECT_EQ(in.stat, o.stat);
    EXPECT_EQ(in.hash, 77u);
    EXPECT_EQ(in.sgt, -1);
    EXPECT_EQ(in.hdr, o.hdr);
    // The outer spare 3 becomes the inner data buffer and the other spares move up by one, which
    // leaves the inner spare 0 empty.
    EXPECT_EQ(in.data, o.spare[3]);
    EXPECT_EQ(in.dataHandle, o.spareHandle[3]);
    EXPECT_EQ(in.spare[0], nullptr);
    for (int i = 1; i < 4; i++) EXPECT_EQ(in.spare[i], o.spare[i - 1]);
    unshiftContext(&in, &o);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(o.spare[i], before.spare[i]);
        EXPECT_EQ(o.spareHandle[i], before.spareHandle[i]);
    }
}

TEST_F(Context, ShiftNeedsSpareTwoAndAllocatesSpareThree) {
    TestContext tc;
    packet_context &o = tc.ctx;
    // Kept so that the buffer can be put back instead of being lost.
    unsigned char *two = o.spare[2];
    o.spare[2] = nullptr;
    packet_context in{};
    in.hash = 5;
    EXPECT_EQ(shiftContext(&in, &o), 1);
    EXPECT_EQ(in.hash, 5u); // untouched
    o.spare[2] = two;

    free(o.spare[3]);
    o.spare[3] = nullptr;
    fakeHost.failAllocAfter = fakeHost.allocCalls;
    EXPECT_EQ(shiftContext(&in, &o), 1);
    EXPECT_EQ(o.spare[3], nullptr);
    fakeHost.failAllocAfter = -1;
    EXPECT_EQ(shiftContext(&in, &o), 0);
    EXPECT_NE(in.data, nullptr);
    // A nested send took the buffer: the outer spare 3 stays empty until the
    // next refill.
    free(in.data);
    // unshiftContext hands the inner data pointer back as spare 3, so a buffer that is gone must
    // be null here.
    in.data = nullptr;
    in.dataHandle = nullptr;
    unshiftContext(&in, &o);
    EXPECT_EQ(o.spare[3], nullptr);
    EXPECT_EQ(refillContext(&o), 0);
    EXPECT_NE(o.spare[3], nullptr);
}

TEST_F(Context, AtMostThreeShiftsStack) {
    TestContext tc;
    packet_context a{}, b{}, c{}, d{};
    ASSERT_EQ(shiftContext(&a, &tc.ctx), 0);
    ASSERT_EQ(shiftContext(&b, &a), 0);
    ASSERT_EQ(shiftContext(&c, &b), 0);
    // Each shift moves the spares up by one. After three, c holds a single buffer, in spare 3, and
    // its empty spare 2 makes the fourth shift fail.
    EXPECT_EQ(shiftContext(&d, &c), 1);
    // Undone in reverse order, since each context returns its buffers to the one it borrowed them
    // from.
    unshiftContext(&c, &b);
    unshiftContext(&b, &a);
    unshiftContext(&a, &tc.ctx);
    for (int i = 0; i < 4; i++) EXPECT_NE(tc.ctx.spare[i], nullptr);
}

} // namespace
