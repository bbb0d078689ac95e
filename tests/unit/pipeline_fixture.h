// Fixture for the pipeline suites: records made by control lines, frames
// built byte by byte and handed to processDataPacket as a host would, and
// checks of what the fake host was given.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "cmd_fixture.h"

namespace pt {

using Bytes = std::vector<unsigned char>;

inline Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline Bytes be16(uint32_t v) { return {(unsigned char)(v >> 8), (unsigned char)v}; }
inline Bytes be32(uint32_t v) {
    return {(unsigned char)(v >> 24), (unsigned char)(v >> 16), (unsigned char)(v >> 8),
            (unsigned char)v};
}
inline Bytes filled(size_t n, unsigned char b) { return Bytes(n, b); }
inline Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = (unsigned char)(0x30 + i * 11);
    return b;
}
inline Bytes slice(const Bytes &b, size_t from, size_t n = std::string::npos) {
    if (from >= b.size()) return {};
    size_t e = n == std::string::npos || from + n > b.size() ? b.size() : from + n;
    return Bytes(b.begin() + (long)from, b.begin() + (long)e);
}
inline uint32_t get16(const Bytes &b, size_t at) { return (uint32_t)b[at] << 8 | b[at + 1]; }
inline uint32_t get32(const Bytes &b, size_t at) { return get16(b, at) << 16 | get16(b, at + 2); }

// The Internet checksum: the one's-complement sum of big-endian words.
inline uint32_t sum16(const Bytes &b, size_t from, size_t n, uint32_t s = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) s += get16(b, from + i);
    if (n & 1) s += (uint32_t)b[from + n - 1] << 8;
    return s;
}
inline uint32_t fold(uint32_t s) {
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return s;
}
inline void put16at(Bytes &b, size_t at, uint32_t v) {
    b[at] = (unsigned char)(v >> 8);
    b[at + 1] = (unsigned char)v;
}

// Addresses: IPv4 as one word, IPv6 as four.
struct Addr6 {
    uint32_t w[4];
};
inline Bytes bytesOf(uint32_t a) { return be32(a); }
inline Bytes bytesOf(const Addr6 &a) {
    return be32(a.w[0]) + be32(a.w[1]) + be32(a.w[2]) + be32(a.w[3]);
}
inline uint32_t ip4(const char *text) {
    unsigned a, b, c, d;
    sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d);
    return a << 24 | b << 16 | c << 8 | d;
}

// Pseudo-header sums for transport checksums.
inline uint32_t pseudo(uint32_t src, uint32_t dst, int proto, size_t len) {
    Bytes p = be32(src) + be32(dst);
    return sum16(p, 0, p.size(), (uint32_t)proto + (uint32_t)len);
}
inline uint32_t pseudo(const Addr6 &src, const Addr6 &dst, int proto, size_t len) {
    Bytes p = bytesOf(src) + bytesOf(dst);
    return sum16(p, 0, p.size(), (uint32_t)proto + (uint32_t)len);
}

// Transport headers with their checksums (the checksum field at `ckAt`).
inline Bytes withChecksum(Bytes l4, size_t ckAt, uint32_t pseudoSum, bool zeroOk) {
    put16at(l4, ckAt, 0);
    uint32_t ck = ~fold(sum16(l4, 0, l4.size(), pseudoSum)) & 0xFFFF;
    if (ck == 0 && !zeroOk) ck = 0xFFFF;
    put16at(l4, ckAt, ck);
    return l4;
}
template <class A>
Bytes udp(const A &src, const A &dst, int sport, int dport, const Bytes &payload,
          bool checksum = true) {
    Bytes l4 = be16(sport) + be16(dport) + be16((uint32_t)(8 + payload.size())) + be16(0) + payload;
    if (!checksum) return l4;
    return withChecksum(l4, 6, pseudo(src, dst, 17, l4.size()), false);
}
template <class A>
Bytes tcp(const A &src, const A &dst, int sport, int dport, int flags, const Bytes &options,
          const Bytes &payload) {
    size_t hl = 20 + options.size();
    Bytes l4 = be16(sport) + be16(dport) + be32(1000) + be32(0) +
               Bytes{(unsigned char)((hl / 4) << 4), (unsigned char)flags} + be16(8192) + be16(0) +
               be16(0) + options + payload;
    return withChecksum(l4, 16, pseudo(src, dst, 6, l4.size()), true);
}
// ICMP echo (IPv4: no pseudo-header) and ICMPv6 echo.
inline Bytes icmp4(int id, const Bytes &payload) {
    Bytes l4 = Bytes{8, 0} + be16(0) + be16(id) + be16(1) + payload;
    return withChecksum(l4, 2, 0, true);
}
inline Bytes icmp6(const Addr6 &src, const Addr6 &dst, int id, const Bytes &payload) {
    Bytes l4 = Bytes{128, 0} + be16(0) + be16(id) + be16(1) + payload;
    return withChecksum(l4, 2, pseudo(src, dst, 58, l4.size()), true);
}

struct V4 {
    uint32_t src = 0x0A000001, dst = 0x0A010203;
    int proto = 17, ttl = 64, tos = 0, id = 0x1234, frag = 0;
};
inline Bytes ipv4(const V4 &v, const Bytes &l4) {
    Bytes h = Bytes{0x45, (unsigned char)v.tos} + be16((uint32_t)(20 + l4.size())) + be16(v.id) +
              be16(v.frag) + Bytes{(unsigned char)v.ttl, (unsigned char)v.proto} + be16(0) +
              be32(v.src) + be32(v.dst);
    put16at(h, 10, ~fold(sum16(h, 0, 20)) & 0xFFFF);
    return h + l4;
}
struct V6 {
    Addr6 src{{0x20010db8, 0, 0, 1}}, dst{{0x20010db8, 1, 0, 2}};
    int next = 17, hops = 64, tclass = 0, flow = 0;
};
inline Bytes ipv6(const V6 &v, const Bytes &l4) {
    uint32_t w0 = 0x60000000u | (uint32_t)v.tclass << 20 | (uint32_t)v.flow;
    return be32(w0) + be16((uint32_t)l4.size()) +
           Bytes{(unsigned char)v.next, (unsigned char)v.hops} + bytesOf(v.src) + bytesOf(v.dst) +
           l4;
}

// Checks on an IP packet as it came out.
inline bool ipv4HeaderOk(const Bytes &ip) { return fold(sum16(ip, 0, (ip[0] & 15) * 4)) == 0xFFFF; }
inline bool l4ChecksumOk4(const Bytes &ip, int proto) {
    size_t hl = (ip[0] & 15) * 4;
    size_t len = get16(ip, 2) - hl;
    uint32_t ps = proto == 1 ? 0 : pseudo(get32(ip, 12), get32(ip, 16), proto, len);
    return fold(sum16(ip, hl, len, ps)) == 0xFFFF;
}
inline bool l4ChecksumOk6(const Bytes &ip, int proto) {
    Addr6 s, d;
    for (int i = 0; i < 4; i++) {
        s.w[i] = get32(ip, 8 + 4 * i);
        d.w[i] = get32(ip, 24 + 4 * i);
    }
    size_t len = get16(ip, 4);
    return fold(sum16(ip, 40, len, pseudo(s, d, proto, len))) == 0xFFFF;
}

const Bytes macA{0x02, 0xaa, 0xaa, 0xaa, 0xaa, 0x01}; // the router's port
const Bytes macB{0x02, 0xbb, 0xbb, 0xbb, 0xbb, 0x02}; // the sender
const Bytes macN{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}; // the neighbour
const Bytes macR{0x02, 0x66, 0x77, 0x88, 0x99, 0xaa}; // the router towards it

inline Bytes ether(uint32_t type, const Bytes &payload) { return macA + macB + be16(type) + payload; }
inline Bytes tag(int vid) { return be16(0x8100) + be16((uint32_t)vid); }

} // namespace pt

struct PipelineTest : CommandTest {
    static constexpr int ports = 8;
    static constexpr int cpu = 7;

    void SetUp() override {
        CommandTest::SetUp();
        freshEngine(ports);
        cpuPort = cpu;
        punts = 10;
    }

    // Runs control lines; every one must be accepted.
    void cfg(std::initializer_list<std::string> lines) {
        for (const auto &l : lines) ASSERT_EQ(run(l), 0) << l;
    }

    // Hands a received frame to the pipeline the way a host does: at offset
    // 512 of a data buffer (a fresh one when the last send took it), the
    // port's counters in stat, spares refilled afterwards.
    void rx(int port, const pt::Bytes &frame) {
        packet_context &c = tc.ctx;
        if (c.data == nullptr) allocPack(&c.dataHandle, &c.data, VEXEL_PACKET_SIZE, c.scar);
        memcpy(c.data + VEXEL_HEADER_SIZE, frame.data(), frame.size());
        c.stat = ifaceStat[port];
        processDataPacket(&c, (int)frame.size(), port);
        refillContext(&c);
    }

    const std::vector<SentFrame> &sent() const { return fakeHost.sent; }
    void clearSent() { fakeHost.sent.clear(); }
    iface_counters &stat(int port) { return *ifaceStat[port]; }

    // The frames sent on one port.
    std::vector<pt::Bytes> on(int port) const {
        std::vector<pt::Bytes> r;
        for (const auto &f : fakeHost.sent)
            if (f.port == port) r.push_back(f.bytes);
        return r;
    }
};
