// Fixture for the egress suites: records configured by control lines, a
// frame laid into the context the way the pipeline hands it to egress, and
// the frames the fake host was given.
#pragma once

#include <vector>

#include "base/bytes.h"
#include "cmd_fixture.h"

using Bytes = std::vector<unsigned char>;

inline Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes be16(uint32_t v) {
    return {(unsigned char)(v >> 8), (unsigned char)v};
}
inline Bytes be32(uint32_t v) {
    return {(unsigned char)(v >> 24), (unsigned char)(v >> 16), (unsigned char)(v >> 8),
            (unsigned char)v};
}
inline Bytes zeros(size_t n) {
    return Bytes(n, 0);
}

// Payload bytes with a recognisable pattern.
inline Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (unsigned char)(0xA0 + i * 7);
    return b;
}

struct EgressTest : CommandTest {
    static constexpr int ports = 16;
    const Bytes dst{0x02, 0xdd, 0xdd, 0xdd, 0xdd, 0x01};
    const Bytes src{0x02, 0x55, 0x55, 0x55, 0x55, 0x02};

    void SetUp() override {
        CommandTest::SetUp();
        freshEngine(ports);
        // The context was built before the fake host was reset: a test
        // before this one may have left the host refusing buffers.
        packet_context &c = tc.ctx;
        refillContext(&c);
        if (c.data == nullptr) allocPack(&c.dataHandle, &c.data, VEXEL_PACKET_SIZE, c.scar);
        if (c.hdr == nullptr) allocPack(&c.hdrHandle, &c.hdr, VEXEL_HEADER_SIZE, c.scar);
        tc.ctx.stat = ifaceStat[0];
        tc.ctx.hash = 0;
        tc.ctx.sgt = 0;
    }

    // The ethertype and payload at offset 512 of data (bufP 512, the frame
    // end 512 + bufS) and the MAC addresses in hdr. Returns bufS.
    int load(uint32_t ethtyp, const Bytes &payload) {
        // A buffer the host took on the last send is replaced, as the host
        // does between frames.
        if (tc.ctx.data == nullptr)
            allocPack(&tc.ctx.dataHandle, &tc.ctx.data, VEXEL_PACKET_SIZE, tc.ctx.scar);
        Bytes f = be16(ethtyp) + payload;
        memcpy(tc.ctx.data + VEXEL_HEADER_SIZE, f.data(), f.size());
        memcpy(tc.ctx.hdr, dst.data(), 6);
        memcpy(tc.ctx.hdr + 6, src.data(), 6);
        return (int)f.size();
    }

    int out(int port, uint32_t ethtyp, const Bytes &payload) {
        int bufS = load(ethtyp, payload);
        return send2subif(&tc.ctx, port, VEXEL_HEADER_SIZE, bufS, (int)ethtyp);
    }

    // The frame the host would see for a plain send of that payload.
    Bytes plain(uint32_t ethtyp, const Bytes &payload) const {
        return dst + src + be16(ethtyp) + payload;
    }

    policer_entry *meter(int32_t dir, int32_t id) {
        return find<policer_entry>(policer_table, {0, dir, id});
    }
    port2vrf_entry *portRec(int32_t port) { return find<port2vrf_entry>(port2vrf_table, {port}); }
    const std::vector<SentFrame> &sent() const { return fakeHost.sent; }
};
