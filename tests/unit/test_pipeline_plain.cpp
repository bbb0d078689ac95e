// The plain routed path against the general steps: the same frames on the
// same fresh state, once with the plain path on and once with it off, must
// send the same frames and leave every counter the same.
#include <gtest/gtest.h>

#include "pipeline/stages.h"
#include "pipeline_fixture.h"
#include "tests/hosts/engine_state.h"

using namespace pt;

namespace {

// Ports: 1 and 2 routed in VRF 1, both without features; 3 in VRF 1 with an
// outbound ACL; 4 in VRF 2 setting the TTL above any received one; 5 in VRF
// 3, which samples; 6 in VRF 1 with a rate limit out. Sub-interfaces: 20
// (VLAN 100 on port 1) in VRF 2, 21 (VLAN 200 on port 2) in VRF 1.
const std::initializer_list<std::string> config = {
    "portvrf_add_1_1",
    "portvrf_add_2_1",
    "portvrf_add_3_1",
    "portvrf_add_4_2",
    "portvrf_add_5_3",
    "portvrf_add_6_1",
    "portvlan_add_20_1_100",
    "portvrf_add_20_2",
    "portvlan_add_21_2_200",
    "portvrf_add_21_1",
    "ttlset4in_add_4_200",
    "ttlset6in_add_4_200",
    "sampler4_add_3_2",
    "sampler6_add_3_2",
    "rateout_add_6_1000000_100000",
    "outacl4_add_3_10_permit_0_0_0.0.0.0_0.0.0.0_0.0.0.0_0.0.0.0_0_0_0_0_0_0_0_0_0_0",
    "outacl6_add_3_10_permit_0_0_::_::_::_::_0_0_0_0_0_0_0_0_0_0",
    // Neighbours: on a plain port, behind the ACL, on a sub-interface,
    // behind the rate limit; in VRF 2 and 3.
    "neigh4_add_10_10.0.2.1_02:00:00:00:02:01_1_02:00:00:00:02:02_2",
    "neigh4_add_11_10.0.3.1_02:00:00:00:03:01_1_02:00:00:00:03:02_3",
    "neigh4_add_12_10.0.21.1_02:00:00:00:21:01_1_02:00:00:00:21:02_21",
    "neigh4_add_13_10.0.6.1_02:00:00:00:06:01_1_02:00:00:00:06:02_6",
    "neigh4_add_14_10.0.2.2_02:00:00:00:02:11_2_02:00:00:00:02:12_2",
    "neigh4_add_15_10.0.2.3_02:00:00:00:02:21_3_02:00:00:00:02:22_2",
    "neigh6_add_20_2001:db8:ff::2_02:00:00:00:62:01_1_02:00:00:00:62:02_2",
    "neigh6_add_21_2001:db8:ff::3_02:00:00:00:63:01_1_02:00:00:00:63:02_3",
    "neigh6_add_22_2001:db8:ff::21_02:00:00:00:64:01_1_02:00:00:00:64:02_21",
    "neigh6_add_23_2001:db8:ff::6_02:00:00:00:66:01_1_02:00:00:00:66:02_6",
    "neigh6_add_24_2001:db8:fe::2_02:00:00:00:62:11_2_02:00:00:00:62:12_2",
    "neigh6_add_25_2001:db8:fd::2_02:00:00:00:62:21_3_02:00:00:00:62:22_2",
    // Routes of every kind the plain path meets.
    "route4_add_10.1.0.0_16_10_10.0.2.1_1",
    "route4_add_10.2.0.0_16_11_10.0.3.1_1",
    "route4_add_10.3.0.0_16_12_10.0.21.1_1",
    "route4_add_10.4.0.0_16_13_10.0.6.1_1",
    "route4_add_10.5.0.0_16_99_10.0.9.9_1",
    "droproute4_add_10.6.0.0_16_1",
    "labroute4_add_10.7.0.0_16_10_10.0.2.1_1_777",
    "myaddr4_add_10.9.0.1_32_-1_1",
    "route4_add_10.1.0.0_16_14_10.0.2.2_2",
    "route4_add_10.1.0.0_16_15_10.0.2.3_3",
    "route6_add_2001:db8:1::_48_20_2001:db8:ff::2_1",
    "route6_add_2001:db8:2::_48_21_2001:db8:ff::3_1",
    "route6_add_2001:db8:3::_48_22_2001:db8:ff::21_1",
    "route6_add_2001:db8:4::_48_23_2001:db8:ff::6_1",
    "route6_add_2001:db8:5::_48_99_2001:db8:ff::99_1",
    "droproute6_add_2001:db8:6::_48_1",
    "labroute6_add_2001:db8:7::_48_20_2001:db8:ff::2_1_778",
    "myaddr6_add_2001:db8:9::1_128_-1_1",
    "route6_add_2001:db8:1::_48_24_2001:db8:fe::2_2",
    "route6_add_2001:db8:1::_48_25_2001:db8:fd::2_3",
};

// The IPv4 header checksum over the header's length, after a change.
Bytes resum4(Bytes ip) {
    put16at(ip, 10, 0);
    size_t hl = (ip[0] & 15) * 4;
    if (hl > ip.size()) hl = ip.size() & ~(size_t)1;
    put16at(ip, 10, ~fold(sum16(ip, 0, hl)) & 0xFFFF);
    return ip;
}

// IPv4 packets to `dst`: every transport, the TTLs around the punt limit,
// options, fragments, and malformed and truncated headers.
std::vector<Bytes> packets4(uint32_t dst) {
    std::vector<Bytes> r;
    V4 v;
    v.dst = dst;
    auto udp4 = [&](const V4 &h, size_t n = 18) {
        return ipv4(h, udp(h.src, h.dst, 1000, 2000, pattern(n)));
    };
    r.push_back(udp4(v));
    {
        V4 t = v;
        t.proto = 6;
        r.push_back(ipv4(t, tcp(t.src, t.dst, 1000, 80, 0x02, {}, pattern(6))));
        t.proto = 1;
        r.push_back(ipv4(t, icmp4(7, pattern(8))));
        t.proto = 46; // RSVP
        r.push_back(ipv4(t, pattern(12)));
        t.proto = 47;
        r.push_back(ipv4(t, pattern(2)));
    }
    for (int ttl : {255, 4, 3, 2, 1, 0}) {
        V4 t = v;
        t.ttl = ttl;
        r.push_back(udp4(t));
    }
    // Header checksums at the edges of the one's-complement arithmetic.
    for (uint32_t ck : {0x0000u, 0xFFFFu, 0xFEFFu, 0x00FFu, 0x1234u}) {
        Bytes ip = udp4(v);
        put16at(ip, 10, ck);
        r.push_back(ip);
    }
    // Options: 4 and 40 bytes of no-operation.
    for (size_t opt : {4u, 40u}) {
        Bytes ip = udp4(v);
        Bytes o = slice(ip, 0, 20) + filled(opt, 1) + slice(ip, 20);
        o[0] = (unsigned char)(0x40 | (20 + opt) / 4);
        put16at(o, 2, (uint32_t)o.size());
        r.push_back(resum4(o));
    }
    // Fragments: the first, a later one, a later one without ports.
    for (int frag : {0x2000, 0x0010, 0x2010}) {
        V4 t = v;
        t.frag = frag;
        r.push_back(udp4(t));
        Bytes ip = udp4(t);
        ip.resize(22);
        put16at(ip, 2, 22);
        r.push_back(resum4(ip));
    }
    // Malformed: header length 4 and 15 words, version 6, total length
    // short of the header, past the frame, padding behind the packet, too
    // few transport bytes for the ports.
    {
        Bytes ip = udp4(v);
        ip[0] = 0x44;
        r.push_back(resum4(ip));
        ip[0] = 0x4F;
        r.push_back(ip);
        ip[0] = 0x65;
        r.push_back(resum4(ip));
        ip = udp4(v);
        put16at(ip, 2, 19);
        r.push_back(resum4(ip));
        put16at(ip, 2, (uint32_t)ip.size() + 1);
        r.push_back(resum4(ip));
        r.push_back(udp4(v) + filled(10, 0xEE));
        ip = udp4(v);
        ip.resize(22);
        put16at(ip, 2, 22);
        r.push_back(resum4(ip));
        V4 t = v;
        t.proto = 1;
        ip = ipv4(t, icmp4(7, {}));
        ip.resize(25);
        put16at(ip, 2, 25);
        r.push_back(resum4(ip));
        // Truncated: inside the fixed header, and an empty payload.
        r.push_back(slice(udp4(v), 0, 19));
        r.push_back({});
    }
    return r;
}

// 2001:db8:n::m
Addr6 addr6(uint32_t n, uint32_t m) {
    return Addr6{{0x20010db8, n << 16, 0, m}};
}

// The same for IPv6: hop limits, hop-by-hop options, fragment headers,
// lengths.
std::vector<Bytes> packets6(const Addr6 &dst) {
    std::vector<Bytes> r;
    V6 v;
    v.dst = dst;
    auto udp6 = [&](const V6 &h) { return ipv6(h, udp(h.src, h.dst, 1000, 2000, pattern(18))); };
    r.push_back(udp6(v));
    {
        V6 t = v;
        t.next = 6;
        r.push_back(ipv6(t, tcp(t.src, t.dst, 1000, 80, 0x02, {}, pattern(6))));
        t.next = 58;
        r.push_back(ipv6(t, icmp6(t.src, t.dst, 7, pattern(8))));
        t.next = 0; // hop-by-hop options
        r.push_back(ipv6(t, Bytes{17, 0, 1, 4, 0, 0, 0, 0} + pattern(8)));
        t.next = 59;
        r.push_back(ipv6(t, {}));
    }
    for (int hops : {255, 4, 3, 2, 1, 0}) {
        V6 t = v;
        t.hops = hops;
        r.push_back(udp6(t));
    }
    // Fragment headers: the first fragment, a later one, one cut short.
    for (uint32_t off : {0x0001u, 0x0100u}) {
        V6 t = v;
        t.next = 44;
        r.push_back(ipv6(t, Bytes{17, 0} + be16(off) + be32(9) + pattern(12)));
    }
    {
        V6 t = v;
        t.next = 44;
        r.push_back(ipv6(t, Bytes{17, 0, 0, 1}));
        // Version 4, payload past the frame, padding, too few ports bytes.
        Bytes ip = udp6(v);
        ip[0] = 0x40;
        r.push_back(ip);
        ip = udp6(v);
        put16at(ip, 4, (uint32_t)(ip.size() - 40 + 1));
        r.push_back(ip);
        r.push_back(udp6(v) + filled(10, 0xEE));
        ip = udp6(v);
        ip.resize(42);
        put16at(ip, 4, 2);
        r.push_back(ip);
        r.push_back(slice(udp6(v), 0, 39));
    }
    return r;
}

// One received frame: port and bytes.
struct Rx {
    int port;
    Bytes frame;
};

std::vector<Rx> frames() {
    std::vector<Rx> r;
    // VRF 1 from port 1: every route kind; VRF 2 from port 4 and from the
    // VLAN sub-interface, VRF 3 from port 5: the plain route and none.
    const uint32_t dst4[] = {ip4("10.1.2.3"), ip4("10.2.2.3"), ip4("10.3.2.3"),
                             ip4("10.4.2.3"), ip4("10.5.2.3"), ip4("10.6.2.3"),
                             ip4("10.7.2.3"), ip4("10.9.0.1"), ip4("172.16.0.1")};
    const Addr6 dst6[] = {addr6(1, 3), addr6(2, 3), addr6(3, 3), addr6(4, 3),    addr6(5, 3),
                          addr6(6, 3), addr6(7, 3), addr6(9, 1), addr6(0x100, 1)};
    for (uint32_t d : dst4)
        for (const Bytes &ip : packets4(d))
            r.push_back({1, ether(0x0800, ip)});
    for (const Addr6 &d : dst6)
        for (const Bytes &ip : packets6(d))
            r.push_back({1, ether(0x86DD, ip)});
    for (uint32_t d : {ip4("10.1.2.3"), ip4("10.2.2.3")})
        for (const Bytes &ip : packets4(d)) {
            r.push_back({4, ether(0x0800, ip)});
            r.push_back({5, ether(0x0800, ip)});
            r.push_back({1, macA + macB + tag(100) + be16(0x0800) + ip});
        }
    for (const Addr6 &d : {addr6(1, 3), addr6(2, 3)})
        for (const Bytes &ip : packets6(d)) {
            r.push_back({4, ether(0x86DD, ip)});
            r.push_back({5, ether(0x86DD, ip)});
            r.push_back({1, macA + macB + tag(100) + be16(0x86DD) + ip});
        }
    return r;
}

// What one frame did: the frames sent, every counter afterwards, the flow
// hash it left in the context.
struct Outcome {
    std::vector<SentFrame> sent;
    std::string counters;
    uint32_t hash;
};

struct PlainPath : PipelineTest {
    std::vector<Outcome> runAll(const std::vector<Rx> &in, bool plainOff) {
        freshEngine(ports);
        cpuPort = cpu;
        for (const auto &l : config)
            EXPECT_EQ(run(l), 0) << l;
        vexel::plainPathOff = plainOff ? 1 : 0;
        std::vector<Outcome> r;
        for (const Rx &f : in) {
            punts = 10;
            clearSent();
            rx(f.port, f.frame);
            r.push_back({sent(), engineCounters(), tc.ctx.hash});
        }
        vexel::plainPathOff = 0;
        return r;
    }
};

std::string hex(const Bytes &b) {
    std::string s;
    char x[4];
    for (unsigned char c : b) {
        snprintf(x, sizeof(x), "%02x", c);
        s += x;
    }
    return s;
}

TEST_F(PlainPath, SameFramesAndCountersEitherWay) {
    const std::vector<Rx> in = frames();
    const std::vector<Outcome> on = runAll(in, false);
    const std::vector<Outcome> off = runAll(in, true);
    ASSERT_EQ(on.size(), in.size());
    ASSERT_EQ(off.size(), in.size());
    int taken[2] = {0, 0};
    for (size_t i = 0; i < in.size(); i++) {
        SCOPED_TRACE("frame " + std::to_string(i) + " on port " + std::to_string(in[i].port) +
                     ": " + hex(in[i].frame));
        ASSERT_EQ(on[i].sent.size(), off[i].sent.size());
        for (size_t k = 0; k < on[i].sent.size(); k++) {
            EXPECT_EQ(on[i].sent[k].port, off[i].sent[k].port);
            EXPECT_EQ(hex(on[i].sent[k].bytes), hex(off[i].sent[k].bytes));
        }
        ASSERT_EQ(on[i].counters, off[i].counters);
        // The plain path leaves the flow hash, which only the general steps
        // read, as processDataPacket set it: a frame it sent all the way
        // has hash 0, where the general steps mix its addresses in.
        if (on[i].hash == 0 && off[i].hash != 0) {
            EXPECT_EQ(on[i].sent.size(), 1u);
            taken[get16(in[i].frame, 12) == 0x86DD]++;
        }
    }
    EXPECT_GE(taken[0], 30);
    EXPECT_GE(taken[1], 12);
}

} // namespace
