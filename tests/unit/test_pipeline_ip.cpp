// IP forwarding through processDataPacket: header handling, the policy
// stages, the destination route's kinds and the routed-egress step.
#include <gtest/gtest.h>

#include <algorithm>

#include "guard_page.h"
#include "pipeline/ip_forward.h"
#include "pipeline_fixture.h"
#include "table/test_hooks.h"

using namespace pt;

namespace {

// Rule words of an access list: protocol and destination port where a test
// cares (-1: any), everything else matching anything.
std::string ruleWords(bool v6, int seq, const char *act, int proto, int dport) {
    std::string any = v6 ? "::_::" : "0.0.0.0_0.0.0.0";
    auto vm = [](int v, int mask) {
        return v < 0 ? std::string("0_0") : std::to_string(v) + "_" + std::to_string(mask);
    };
    return std::to_string(seq) + "_" + act + "_" + vm(proto, 255) + "_" + any + "_" + any +
           "_0_0_" + vm(dport, 65535) + "_0_0_0_0_0_0";
}
std::string rule4(int seq = 10, const char *act = "permit", int proto = -1, int dport = -1) {
    return ruleWords(false, seq, act, proto, dport);
}
std::string rule6(int seq = 10, const char *act = "permit", int proto = -1, int dport = -1) {
    return ruleWords(true, seq, act, proto, dport);
}

struct Ip : PipelineTest {
    void SetUp() override {
        PipelineTest::SetUp();
        cfg({"portvrf_add_1_0", "portvrf_add_2_0",
             "neigh4_add_5_10.9.9.9_02:11:22:33:44:55_0_02:66:77:88:99:aa_2",
             "route4_add_10.1.0.0_16_5_10.9.9.9_0",
             "neigh6_add_6_2001:db8:ffff::9_02:11:22:33:44:55_0_02:66:77:88:99:aa_2",
             "route6_add_2001:db8::_32_6_x_0"});
    }
    V4 v;
    V6 v6;
    Bytes udp4(int sport = 1000, int dport = 2000) {
        return ipv4(v, udp(v.src, v.dst, sport, dport, pattern(18)));
    }
    Bytes udp6(int sport = 1000, int dport = 2000) {
        return ipv6(v6, udp(v6.src, v6.dst, sport, dport, pattern(18)));
    }
    void in4(const Bytes &ip) { rx(1, ether(0x0800, ip)); }
    void in6(const Bytes &ip) { rx(1, ether(0x86DD, ip)); }
    // The IP packets of one family that left towards the neighbours on port 2.
    std::vector<Bytes> out(uint32_t type = 0x0800) {
        std::vector<Bytes> r;
        for (const Bytes &f : on(2)) {
            if (get16(f, 12) != type) continue;
            EXPECT_EQ(slice(f, 0, 12), macN + macR);
            r.push_back(slice(f, 14));
        }
        return r;
    }
    Bytes lastOut(uint32_t type = 0x0800) {
        auto o = out(type);
        return o.empty() ? Bytes{} : o.back();
    }
    size_t punted() { return on(cpu).size(); }
    static Bytes withTtl(Bytes ip, int ttl) {
        ip[8] = (unsigned char)ttl;
        put16at(ip, 10, 0);
        put16at(ip, 10, ~fold(sum16(ip, 0, 20)) & 0xFFFF);
        return ip;
    }
};

TEST_F(Ip, RoutesIpv4AndCutsPadding) {
    v.ttl = 64;
    Bytes ip = udp4();
    rx(1, ether(0x0800, ip + filled(12, 0xEE))); // link-layer padding
    v.ttl = 63;
    EXPECT_EQ(out(), (std::vector<Bytes>{udp4()}));
    EXPECT_TRUE(ipv4HeaderOk(lastOut()));
    vrf2rib_entry *vrf = find<vrf2rib_entry>(vrf2rib4_table, {0});
    EXPECT_EQ(vrf->packets, 1);
    EXPECT_EQ(vrf->bytes, (int64_t)(14 + ip.size())); // the frame without its padding
    EXPECT_EQ(stat(1).ipv4Packets, 1);
    EXPECT_EQ(stat(2).txPackets, 1);
}

TEST_F(Ip, RoutesIpv6) {
    in6(udp6());
    v6.hops = 63;
    EXPECT_EQ(out(0x86DD), (std::vector<Bytes>{udp6()}));
    EXPECT_EQ(stat(1).ipv6Packets, 1);
}

// TTL (hop limit) 2 goes to the control plane within the budget; 3 leaves
// with 2.
TEST_F(Ip, TtlBelowThreeIsPunted) {
    for (int ttl : {0, 1, 2}) {
        v.ttl = ttl;
        in4(udp4());
        v6.hops = ttl;
        in6(udp6());
    }
    EXPECT_EQ(punted(), 6u);
    EXPECT_TRUE(on(2).empty());
    v.ttl = 3;
    in4(udp4());
    EXPECT_EQ(lastOut()[8], 2);
    EXPECT_TRUE(ipv4HeaderOk(lastOut()));
    punts = -1;
    v.ttl = 2;
    in4(udp4());
    EXPECT_EQ(punted(), 6u);
    EXPECT_EQ(stat(1).dropPackets, 1);
}

TEST_F(Ip, TtlSetOnIngressAndEgress) {
    cfg({"ttlset4in_add_1_64", "ttlset6in_add_1_64"});
    for (int ttl : {10, 64, 200, 255}) {
        v.ttl = ttl;
        in4(udp4());
        EXPECT_EQ(lastOut()[8], 64);
        EXPECT_TRUE(ipv4HeaderOk(lastOut()));
    }
    v6.hops = 9;
    in6(udp6());
    EXPECT_EQ(lastOut(0x86DD)[7], 64);
    cfg({"ttlset4out_add_2_100"});
    in4(udp4());
    EXPECT_EQ(out().back()[8], 100);
    EXPECT_TRUE(ipv4HeaderOk(out().back()));
}

TEST_F(Ip, VersionMustMatchTheEthertype) {
    Bytes ip = udp4();
    ip[0] = 0x65;
    in4(ip);
    Bytes ip6 = udp6();
    ip6[0] = 0x40;
    in6(ip6);
    EXPECT_EQ(stat(1).dropPackets, 2);
    EXPECT_TRUE(sent().empty());
}

TEST_F(Ip, PathMtuChecks) {
    int len = (int)udp4().size();
    cfg({"pmtud4in_add_1_" + std::to_string(len)});
    in4(udp4());
    EXPECT_EQ(on(2).size(), 1u);
    cfg({"pmtud4in_add_1_" + std::to_string(len - 1)});
    in4(udp4());
    EXPECT_EQ(punted(), 1u);
    cfg({"pmtud4in_add_1_0", "pmtud6out_add_2_" + std::to_string(udp6().size() - 1)});
    in6(udp6());
    EXPECT_EQ(punted(), 2u);
    v6.hops = 63; // the egress check comes after the hop limit
    EXPECT_EQ(on(cpu).back(), be32(1) + macA + macB + be16(0x86DD) + udp6());
}

TEST_F(Ip, MssClampOnIngressAndEgress) {
    Bytes mss1460 = {2, 4, 0x05, 0xB4, 1, 1, 4, 2};
    auto syn = [&](int flags) {
        v.proto = 6;
        return ipv4(v, tcp(v.src, v.dst, 1000, 80, flags, mss1460, {}));
    };
    cfg({"tcpmss4in_add_1_1400"});
    in4(syn(0x02));
    Bytes o = lastOut();
    EXPECT_EQ(get16(o, 20 + 22), 1400u);
    EXPECT_TRUE(l4ChecksumOk4(o, 6));
    in4(syn(0x10)); // not a SYN
    EXPECT_EQ(get16(lastOut(), 20 + 22), 1460u);
    cfg({"tcpmss4out_add_2_1300"});
    in4(syn(0x12));
    o = lastOut();
    EXPECT_EQ(get16(o, 20 + 22), 1300u);
    EXPECT_TRUE(l4ChecksumOk4(o, 6));
    // A later fragment holds no TCP header: its bytes stay as they are.
    v.frag = 100;
    Bytes later = syn(0x02);
    in4(later);
    EXPECT_EQ(slice(lastOut(), 20), slice(later, 20));
    // IPv6 alike.
    cfg({"tcpmss6in_add_1_1200"});
    v6.next = 6;
    in6(ipv6(v6, tcp(v6.src, v6.dst, 1000, 80, 0x02, mss1460, {})));
    o = lastOut(0x86DD);
    EXPECT_EQ(get16(o, 40 + 22), 1200u);
    EXPECT_TRUE(l4ChecksumOk6(o, 6));
}

TEST_F(Ip, SourceCheck) {
    cfg({"verify4_add_1_1"}); // loose: any route for the source
    in4(udp4());
    EXPECT_EQ(punted(), 1u); // 10.0.0.1 has no route
    cfg({"route4_add_10.0.0.0_8_5_x_0"});
    in4(udp4());
    EXPECT_EQ(on(2).size(), 1u);
    vrf2rib_entry *vrf = find<vrf2rib_entry>(vrf2rib4_table, {0});
    route4_entry key{};
    key.mask = 32;
    key.addr = v.src;
    auto *src = (route4_entry *)tree_lpm(&vrf->routes, &key);
    EXPECT_EQ(src->cnt3, 1);
    EXPECT_EQ(src->pack, 0);
    cfg({"verify4_add_1_2"}); // strict: the route must point back through port 1
    in4(udp4());
    EXPECT_EQ(punted(), 2u);
    cfg({"neigh4_add_7_10.0.0.9_02:00:00:00:00:07_0_02:00:00:00:00:01_1",
         "route4_add_10.0.0.0_8_7_x_0"});
    in4(udp4());
    EXPECT_EQ(on(2).size(), 2u);
    cfg({"droproute4_add_10.0.0.0_8_0"});
    in4(udp4());
    EXPECT_EQ(stat(1).dropPackets, 1);
}

TEST_F(Ip, InboundAcl) {
    struct Case {
        std::string rule;
        int frag;
        const char *want; // "out", "punt", "drop"
    } cases[] = {
        {rule4(10, "permit", 17, 2000), 0, "out"}, {rule4(10, "deny", 17, 2000), 0, "punt"},
        {rule4(10, "punt", 17, 2000), 0, "punt"},  {rule4(10, "permit", 6), 0, "punt"}, // no match
        {rule4(10, "permit"), 0x2000, "punt"}, // a fragment (MF)
        {rule4(10, "permit"), 3, "punt"},      // a fragment (offset)
    };
    for (const Case &c : cases) {
        SetUp();
        cfg({"inacl4_add_1_" + c.rule});
        v.frag = c.frag;
        in4(udp4());
        std::string got = !on(2).empty() ? "out" : punted() ? "punt" : "drop";
        EXPECT_EQ(got, c.want) << c.rule << " frag " << c.frag;
    }
    // The deny takes the budget; the punt action does not.
    SetUp();
    v.frag = 0;
    cfg({"inacl4_add_1_" + rule4(10, "punt", 17, 2000), "inacl4_add_1_" + rule4(20, "deny")});
    punts = -1;
    in4(udp4());
    in4(udp4(1000, 2001));
    EXPECT_EQ(punted(), 1u);
    EXPECT_EQ(stat(1).dropPackets, 1);
    // The rules count the IP length.
    acl4_entry *r = find<acl4_entry>(find<port2vrf_entry>(port2vrf_table, {1})->inacl4, {10});
    EXPECT_EQ(r->pack, 1);
    EXPECT_EQ(r->byte, (int64_t)udp4().size());
}

TEST_F(Ip, EmptyInboundListPuntsEverything) {
    cfg({"inacl4_add_1_" + rule4(), "inacl4_del_1_" + rule4()});
    in4(udp4());
    EXPECT_EQ(punted(), 1u);
}

// A received packet of an inspected session bypasses the inbound ACL; the
// egress side counts the session's sent packets with swapped ends.
TEST_F(Ip, SessionInspection) {
    cfg({"inacl4_add_1_" + rule4(10, "deny"), "inspect4_add_1_17_10.0.0.1_1000_10.1.2.3_2000"});
    in4(udp4());
    EXPECT_EQ(on(2).size(), 1u);
    auto *s = find<inspect4_entry>(find<port2vrf_entry>(port2vrf_table, {1})->inspect4,
                                   {1000, 2000, (int32_t)v.src, (int32_t)v.dst, 17});
    EXPECT_EQ(s->packRx, 1);
    EXPECT_EQ(s->byteRx, (int64_t)(14 + udp4().size()));
    in4(udp4(1001, 2000)); // another session: denied
    EXPECT_EQ(punted(), 1u);

    cfg({"outacl4_add_2_" + rule4(10, "deny"), "inspect4_add_2_17_10.1.2.3_2000_10.0.0.1_1000"});
    in4(udp4());
    EXPECT_EQ(on(2).size(), 2u);
    auto *t = find<inspect4_entry>(find<port2vrf_entry>(port2vrf_table, {2})->inspect4,
                                   {2000, 1000, (int32_t)v.dst, (int32_t)v.src, 17});
    EXPECT_EQ(t->packTx, 1);
    EXPECT_EQ(t->packRx, 0);
}

TEST_F(Ip, OutboundAcl) {
    cfg({"outacl6_add_2_" + rule6(10, "permit", 17, 2000)});
    in6(udp6());
    in6(udp6(1000, 2001));
    EXPECT_EQ(on(2).size(), 1u);
    EXPECT_EQ(punted(), 1u);
}

// QoS meters: a permit match pays its bytes; once the allowance is gone the
// rest of the tick is dropped; a deny match is not policed.
TEST_F(Ip, QosMetersWithinOneTick) {
    cfg({"inqos_add_3_1000_100", "inqos4_add_1_3_" + rule4(10, "permit", 17, 2000),
         "inqos4_add_1_3_" + rule4(20, "deny")});
    policer_entry *m = find<policer_entry>(policer_table, {0, dirInQos, 3});
    m->allowance = 60;
    int len = (int)udp4().size();
    for (int i = 0; i < 3; i++)
        in4(udp4());
    EXPECT_EQ(on(2).size(), 2u); // 60, then 60 - len > 0, then below zero
    EXPECT_EQ(m->allowance, 60 - 2 * len);
    in4(udp4(1000, 2001)); // the deny rule: unpoliced
    EXPECT_EQ(on(2).size(), 3u);
    EXPECT_EQ(stat(1).dropPackets, 1);

    // Egress: measured from the ethertype; a missing meter drops.
    cfg({"outqos6_add_2_4_" + rule6()});
    in6(udp6());
    EXPECT_EQ(on(2).size(), 3u);
    cfg({"outqos_add_4_1000_100"});
    policer_entry *o = find<policer_entry>(policer_table, {0, dirOutQos, 4});
    o->allowance = 500;
    in6(udp6());
    EXPECT_EQ(on(2).size(), 4u);
    EXPECT_EQ(o->allowance, 500 - (int64_t)udp6().size() - 2);
}

TEST_F(Ip, FlowspecChargesTheRuleMeter) {
    cfg({"flowspec4_add_0_x_1000_100_" + rule4(7, "permit", 17, 2000)});
    policer_entry *m = find<policer_entry>(policer_table, {0, dirFlowspec4, 7});
    ASSERT_NE(m, nullptr);
    in4(udp4()); // no allowance yet
    EXPECT_TRUE(on(2).empty());
    m->allowance = 1000;
    in4(udp4());
    in4(udp4(1000, 2001));
    EXPECT_EQ(on(2).size(), 2u);
    // Fragments are matched too.
    v.frag = 0x2000;
    m->allowance = 0;
    in4(udp4());
    EXPECT_EQ(on(2).size(), 2u);
    // A port with flowdis4 skips the list.
    cfg({"flowdis4_add_1_1"});
    in4(udp4());
    EXPECT_EQ(on(2).size(), 3u);
}

// An IPv6 fragment header names the protocol; the ports are read behind it.
TEST_F(Ip, Ipv6FragmentHeader) {
    cfg({"flowspec6_add_0_x_1000_100_" + rule6(7, "permit", 17, 2000)});
    auto fragmented = [&](int dport) {
        Bytes l4 = udp(v6.src, v6.dst, 1000, dport, pattern(8));
        V6 f = v6;
        f.next = 44;
        return ipv6(f, Bytes{17, 0, 0, 1, 0, 0, 0, 9} + l4);
    };
    in6(fragmented(2000)); // matched: the meter has nothing left
    in6(fragmented(2001));
    EXPECT_EQ(on(2).size(), 1u);
    EXPECT_EQ(stat(1).dropPackets, 1);
}

struct Nat : Ip {
    void SetUp() override {
        Ip::SetUp();
        cfg({"natcfg4_add_0_" + rule4(10, "deny"), "natcfg6_add_0_" + rule6(10, "deny")});
    }
};

TEST_F(Nat, TranslatesTcpUdpAndIcmp) {
    cfg({"nattrns4_add_0_6_10.0.0.1_1000_10.1.2.3_80_10.1.9.9_5000_10.1.2.3_8080",
         "nattrns4_add_0_17_10.0.0.1_1000_10.1.2.3_2000_10.1.7.7_1001_10.1.2.4_2002",
         "nattrns4_add_0_1_10.0.0.1_77_10.1.2.3_77_10.1.7.7_88_10.1.2.3_99"});
    v.proto = 6;
    in4(ipv4(v, tcp(v.src, v.dst, 1000, 80, 0x10, {}, pattern(9))));
    Bytes o = lastOut();
    EXPECT_EQ(get32(o, 12), ip4("10.1.9.9"));
    EXPECT_EQ(get16(o, 20), 5000u);
    EXPECT_EQ(get16(o, 22), 8080u);
    EXPECT_TRUE(ipv4HeaderOk(o));
    EXPECT_TRUE(l4ChecksumOk4(o, 6));

    v.proto = 17;
    in4(udp4());
    o = lastOut();
    EXPECT_EQ(get32(o, 12), ip4("10.1.7.7"));
    EXPECT_EQ(get32(o, 16), ip4("10.1.2.4"));
    EXPECT_EQ(get16(o, 20), 1001u);
    EXPECT_EQ(get16(o, 22), 2002u);
    EXPECT_TRUE(ipv4HeaderOk(o));
    EXPECT_TRUE(l4ChecksumOk4(o, 17));
    // Without a UDP checksum none is made up.
    in4(ipv4(v, udp(v.src, v.dst, 1000, 2000, pattern(18), false)));
    o = lastOut();
    EXPECT_EQ(get16(o, 26), 0u);
    EXPECT_TRUE(ipv4HeaderOk(o));

    v.proto = 1;
    in4(ipv4(v, icmp4(77, pattern(12))));
    o = lastOut();
    EXPECT_EQ(get32(o, 12), ip4("10.1.7.7"));
    EXPECT_EQ(get16(o, 24), 99u); // the identifier becomes the new destination port
    EXPECT_TRUE(ipv4HeaderOk(o));
    EXPECT_TRUE(l4ChecksumOk4(o, 1));

    auto *t = find<nat4_entry>(find<vrf2rib_entry>(vrf2rib4_table, {0})->natTrns,
                               {1000, 2000, (int32_t)v.src, (int32_t)v.dst, 17});
    EXPECT_EQ(t->pack, 2);
}

TEST_F(Nat, TranslatesIpv6) {
    cfg({"nattrns6_add_0_17_2001:db8::1_1000_2001:db8:1::2_2000_2001:db8:5::5_3000_2001:db8:1::2_"
         "2000",
         "nattrns6_add_0_58_2001:db8::1_9_2001:db8:1::2_9_2001:db8:5::5_9_2001:db8:1::2_11"});
    v6.src = Addr6{{0x20010db8, 0, 0, 1}};
    v6.dst = Addr6{{0x20010db8, 0x00010000, 0, 2}};
    in6(udp6());
    Bytes o = lastOut(0x86DD);
    EXPECT_EQ(get32(o, 8 + 4), 0x00050000u);
    EXPECT_EQ(get16(o, 40), 3000u);
    EXPECT_TRUE(l4ChecksumOk6(o, 17));
    v6.next = 58;
    in6(ipv6(v6, icmp6(v6.src, v6.dst, 9, pattern(8))));
    o = lastOut(0x86DD);
    EXPECT_EQ(get16(o, 44), 11u);
    EXPECT_TRUE(l4ChecksumOk6(o, 58));
}

// Without a translation a permit of the NAT list sends the packet to the
// control plane, whatever the budget; other outcomes leave it alone.
TEST_F(Nat, MissGoesToTheControlPlane) {
    cfg({"natcfg4_add_0_" + rule4(5, "permit", 17, 2000)});
    punts = -1;
    in4(udp4());
    EXPECT_EQ(on(cpu), (std::vector<Bytes>{be32(1) + macA + macB + be16(0x0800) + udp4()}));
    in4(udp4(1000, 2001));
    v.ttl = 63;
    EXPECT_EQ(out(), (std::vector<Bytes>{udp4(1000, 2001)}));
}

TEST_F(Ip, SamplingCopiesToTheCpu) {
    cfg({"sampler4_add_0_2"});
    for (int i = 0; i < 3; i++)
        in4(udp4());
    EXPECT_EQ(on(2).size(), 3u);
    v.ttl = 63;
    Bytes copy = be32(0x80000001u) + macA + macB + be16(0x0800) + udp4();
    EXPECT_EQ(on(cpu), (std::vector<Bytes>{copy, copy}));
    EXPECT_EQ(stat(cpu).txPackets, 2);
    // The copy needs its spare buffers; without them the packet is dropped.
    free(tc.ctx.spare[2]);
    tc.ctx.spare[2] = nullptr;
    tc.ctx.spareHandle[2] = nullptr;
    in4(udp4()); // the 4th: not sampled
    free(tc.ctx.spare[2]);
    tc.ctx.spare[2] = nullptr;
    tc.ctx.spareHandle[2] = nullptr;
    in4(udp4()); // the 5th: sampled, no spare
    EXPECT_EQ(on(2).size(), 4u);
    EXPECT_EQ(stat(1).dropPackets, 1);
}

TEST_F(Ip, PolicyRouting) {
    cfg({"portvrf_add_3_1", "neigh4_add_8_10.8.8.8_02:00:00:00:00:08_1_02:00:00:00:00:03_3",
         "route4_add_10.1.0.0_16_8_x_1", "pbr4vrf_add_0_1_0_" + rule4(10, "permit", 17, 2000),
         "pbr4hop_add_0_0_5_" + rule4(20, "permit", 17, 2001),
         "pbr4lab_add_0_0_5_777_" + rule4(30, "permit", 17, 2002),
         "pbr4hop_add_0_0_99_" + rule4(40, "permit", 17, 2003),
         "pbr4norm_add_0_0_0_" + rule4(50, "permit", 17, 2004)});
    in4(udp4());
    EXPECT_EQ(on(3).size(), 1u); // routed in VRF 1
    EXPECT_EQ(find<vrf2rib_entry>(vrf2rib4_table, {1})->packets, 1);
    v.dst = ip4("192.0.2.1"); // no route: the rule's neighbour all the same
    in4(udp4(1000, 2001));
    EXPECT_EQ(on(2).size(), 1u);
    in4(udp4(1000, 2002));
    v.ttl = 63;
    EXPECT_EQ(on(2).back(),
              macN + macR + be16(0x8847) + be32(777 << 12 | 0x100 | 63) + udp4(1000, 2002));
    in4(udp4(1000, 2003)); // the rule's neighbour does not exist
    EXPECT_EQ(stat(1).dropPackets, 1);
    in4(udp4(1000, 2004)); // normal routing: no route
    EXPECT_EQ(punted(), 1u);
}

TEST_F(Ip, ProtocolPunts) {
    punts = -1;
    v.proto = 46; // RSVP
    in4(ipv4(v, pattern(20)));
    v6.next = 0; // hop-by-hop options
    in6(ipv6(v6, pattern(16)));
    EXPECT_EQ(punted(), 2u);
}

TEST_F(Ip, NoRouteIsABudgetedPunt) {
    v.dst = ip4("192.0.2.1");
    in4(udp4());
    EXPECT_EQ(on(cpu),
              (std::vector<Bytes>{be32(1) + macA + macB + be16(0x0800) + withTtl(udp4(), 63)}));
    punts = -1;
    in4(udp4());
    EXPECT_EQ(punted(), 1u);
    EXPECT_EQ(stat(1).dropPackets, 1);
}

// Whichever way a packet received on a featureless routed port goes (to a
// plain neighbour, under a pushed label, into a tunnel neighbour, through an
// egress port with features, to the control plane without a route), the
// port, the VRF, the route and the neighbour count it exactly once and the
// TTL drops by one.
TEST_F(Ip, EveryWayCountsOnce) {
    cfg({"labroute4_add_10.2.0.0_16_5_x_0_777",
         "gre4_add_9_2_2_10.0.0.1_10.0.0.2_02:11:22:33:44:55_0_02:66:77:88:99:aa",
         "route4_add_10.3.0.0_16_9_x_0", "portvrf_add_4_0",
         "neigh4_add_10_10.9.9.10_02:11:22:33:44:55_0_02:66:77:88:99:aa_4", "ttlset4out_add_4_9",
         "route4_add_10.4.0.0_16_10_x_0"});
    struct Way {
        const char *dst;
        int neigh; // neighbour that sends it, 0: none
        int port;  // port it leaves on
        int ttlAt; // offset of the inner TTL in the sent frame
        int ttl;   // the TTL it leaves with
    };
    const Way ways[] = {
        {"10.1.0.1", 5, 2, 14 + 8, 63},          {"10.2.0.1", 5, 2, 18 + 8, 63},
        {"10.3.0.1", 9, 2, 14 + 20 + 4 + 8, 63}, {"10.4.0.1", 10, 4, 14 + 8, 9},
        {"192.0.2.1", 0, cpu, 18 + 8, 63},
    };
    int32_t vrf0 = 0;
    vrf2rib_entry *vrf = vexel::tableLookup<vrf2rib_entry>(&vrf2rib4_table, &vrf0);
    ASSERT_NE(vrf, nullptr);
    for (const Way &w : ways) {
        SCOPED_TRACE(w.dst);
        v.dst = ip4(w.dst);
        int32_t key[2] = {32, (int32_t)v.dst};
        auto *rt = (route4_entry *)tree_lpm(&vrf->routes, key);
        int32_t nid = w.neigh;
        neigh_entry *nb = w.neigh ? vexel::tableLookup<neigh_entry>(&neigh_table, &nid) : nullptr;
        int64_t rx = stat(1).ipv4Packets, vp = vrf->packets;
        int64_t rp = rt ? rt->pack : 0, np = nb ? nb->pack : 0;
        size_t sentBefore = on(w.port).size();
        in4(udp4());
        EXPECT_EQ(stat(1).ipv4Packets, rx + 1);
        EXPECT_EQ(vrf->packets, vp + 1);
        if (rt) {
            EXPECT_EQ(rt->pack, rp + 1);
        }
        if (nb) {
            EXPECT_EQ(nb->pack, np + 1);
        }
        ASSERT_EQ(on(w.port).size(), sentBefore + 1);
        EXPECT_EQ(on(w.port).back()[(size_t)w.ttlAt], w.ttl);
    }
}

TEST_F(Ip, RouteKinds) {
    cfg({"labroute4_add_10.2.0.0_16_5_x_0_777", "vpnroute4_add_10.3.0.0_16_5_x_0_100_200",
         "srvroute4_add_10.4.0.0_16_5_x_0_2001:db8::99",
         "polroute4_add_10.5.0.0_16_5_x_0_000102030405060708090a0b0c0d0e0f",
         "mpolroute4_add_10.6.0.0_16_5_x_0_f0e0d0c0b0a090807060504030201000",
         "droproute4_add_10.7.0.0_16_0", "route4_add_10.8.0.0_16_99_x_0",
         "srvroute6_add_2001:db8:2::_48_5_x_0_2001:db8::98"});
    auto send = [&](const char *dst) {
        v.dst = ip4(dst);
        v.ttl = 64;
        in4(udp4());
        v.ttl = 63;
        return udp4();
    };
    Bytes p = send("10.2.0.1");
    EXPECT_EQ(on(2).back(), macN + macR + be16(0x8847) + be32(777 << 12 | 0x100 | 63) + p);
    cfg({"mplsttl4_add_1_0"}); // labels get TTL 255
    p = send("10.3.0.1");
    EXPECT_EQ(on(2).back(), macN + macR + be16(0x8847) + be32(100 << 12 | 255) +
                                be32(200 << 12 | 0x100 | 255) + p);
    p = send("10.4.0.1");
    Bytes sid = be32(0x20010db8) + be32(0) + be32(0) + be32(0x99);
    EXPECT_EQ(on(2).back(), macN + macR + be16(0x86DD) + be32(0x60000000) +
                                be16((uint32_t)p.size()) + Bytes({4, 255}) + sid + sid + p);
    p = send("10.5.0.1");
    EXPECT_EQ(on(2).back(), macN + macR + be16(0x8842) + Bytes({0, 255}) + be16(0x0800) +
                                Bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}) + p);
    p = send("10.6.0.1");
    EXPECT_EQ(slice(on(2).back(), 14, 4), (Bytes{1, 255, 0x08, 0x00}));
    size_t n = on(2).size();
    send("10.7.0.1"); // drop route
    send("10.8.0.1"); // no such neighbour
    EXPECT_EQ(on(2).size(), n);
    EXPECT_EQ(stat(1).dropPackets, 2);
    v6.dst = Addr6{{0x20010db8, 0x00020000, 0, 1}};
    in6(udp6());
    v6.hops = 63;
    Bytes sid6 = be32(0x20010db8) + be32(0) + be32(0) + be32(0x98);
    EXPECT_EQ(on(2).back(), macN + macR + be16(0x86DD) + be32(0x60000000) +
                                be16((uint32_t)udp6().size()) + Bytes({41, 255}) + sid6 + sid6 +
                                udp6());
}

// A local SID hands the inner packet to another VRF: IPv4 in IPv6, and
// IPv6 in IPv6.
TEST_F(Ip, SegmentRoutingEndPointsDecapsulate) {
    cfg({"portvrf_add_3_4", "neigh4_add_8_10.8.8.8_02:00:00:00:00:08_4_02:00:00:00:00:03_3",
         "route4_add_10.1.0.0_16_8_x_4", "mysrv4_add_0_2001:db8:ff::1_4",
         "neigh6_add_9_2001:db8:ffff::8_02:00:00:00:00:08_4_02:00:00:00:00:03_3",
         "route6_add_2001:db8::_32_9_x_4", "mysrv6_add_0_2001:db8:ff::2_4"});
    V6 outer;
    outer.dst = Addr6{{0x20010db8, 0x00ff0000, 0, 1}};
    outer.next = 4;
    Bytes inner = udp4();
    in6(ipv6(outer, inner));
    auto o = on(3);
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(slice(o[0], 12), be16(0x0800) + withTtl(inner, 63));
    outer.dst.w[3] = 2;
    outer.next = 41;
    Bytes inner6 = udp6();
    in6(ipv6(outer, inner6));
    o = on(3);
    ASSERT_EQ(o.size(), 2u);
    inner6[7] = 63;
    EXPECT_EQ(slice(o[1], 12), be16(0x86DD) + inner6);
    // A punt of the inner packet shows it at its own ethertype.
    outer.dst.w[3] = 1;
    outer.next = 4;
    V4 dead = v;
    dead.dst = ip4("192.0.2.1");
    in6(ipv6(outer, ipv4(dead, udp(dead.src, dead.dst, 1, 2, {}))));
    ASSERT_EQ(punted(), 1u);
    Bytes pu = on(cpu)[0];
    EXPECT_EQ(slice(pu, 0, 4), be32(1));
    EXPECT_EQ(slice(pu, 16, 2), be16(0x0800));
    EXPECT_EQ(pu.size(), 18u + 28u);
}

} // namespace

namespace {

// Frames that lie about their headers: each takes the drop exit, nothing is
// sent and nothing outside the frame is read (the frame is copied to the end
// of what the test gives, so a read past it sees the bytes of the previous
// frame, which the checks here would show as a forwarded packet).
TEST_F(Ip, MalformedHeadersAreDropped) {
    V4 tcpv = v;
    tcpv.proto = 6;
    Bytes ok = udp4();
    auto with = [](Bytes b, size_t at, std::initializer_list<unsigned char> bytes) {
        for (unsigned char x : bytes)
            b[at++] = x;
        return b;
    };
    V6 frag = v6;
    frag.next = 44;
    struct Case {
        const char *what;
        uint32_t type;
        Bytes ip;
    } cases[] = {
        {"IPv4 header cut short", 0x0800, slice(ok, 0, 19)},
        {"IPv4 header length 4 words", 0x0800, with(ok, 0, {0x44})},
        {"IPv4 total length beyond the frame", 0x0800,
         with(ok, 2, {0, (unsigned char)(ok.size() + 1)})},
        {"IPv4 total length inside the header", 0x0800, with(ok, 2, {0, 19})},
        {"IPv4 options beyond the total length", 0x0800, with(ok, 0, {0x4F})},
        {"UDP without its ports", 0x0800, ipv4(v, {0x03, 0xE8})},
        {"ICMP without its identifier", 0x0800,
         [&] {
             V4 i = v;
             i.proto = 1;
             return ipv4(i, {8, 0, 0, 0});
         }()},
        {"TCP without its ports", 0x0800, ipv4(tcpv, {0x03})},
        {"IPv6 header cut short", 0x86DD, slice(udp6(), 0, 39)},
        {"IPv6 payload beyond the frame", 0x86DD, with(udp6(), 4, {0x01, 0x00})},
        {"IPv6 fragment header cut short", 0x86DD, ipv6(frag, {17, 0, 0, 1})},
    };
    for (const Case &c : cases) {
        int64_t drops = stat(1).dropPackets;
        rx(1, ether(c.type, c.ip));
        EXPECT_EQ(stat(1).dropPackets, drops + 1) << c.what;
    }
    EXPECT_TRUE(sent().empty());
}

// A translated TCP packet must hold the checksum the translation corrects;
// a packet that ends before it is dropped rather than written past its end.
TEST_F(Nat, ShortTransportHeaderIsNotTranslated) {
    cfg({"nattrns4_add_0_6_10.0.0.1_1000_10.1.2.3_80_10.1.9.9_5000_10.1.2.3_8080"});
    v.proto = 6;
    in4(ipv4(v, be16(1000) + be16(80) + filled(8, 0)));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(stat(1).dropPackets, 1);
    auto *t = find<nat4_entry>(find<vrf2rib_entry>(vrf2rib4_table, {0})->natTrns,
                               {1000, 80, (int32_t)v.src, (int32_t)v.dst, 6});
    EXPECT_EQ(t->pack, 0);
}

// The sampled copy is built apart from the packet: on a VLAN sub-interface
// the bytes in front of the IP header are the tag, and a later punt of the
// same packet still carries the received MAC addresses.
TEST_F(Ip, SampledCopyLeavesThePacketIntact) {
    cfg({"portvlan_add_100_1_10", "portvrf_add_100_0", "sampler4_add_0_1"});
    v.dst = ip4("192.0.2.1"); // no route: punted after the copy
    Bytes ip = udp4();
    rx(1, macA + macB + tag(10) + be16(0x0800) + ip);
    auto cpuFrames = on(cpu);
    ASSERT_EQ(cpuFrames.size(), 2u);
    Bytes routed = withTtl(ip, 63);
    EXPECT_EQ(cpuFrames[0], be32(0x80000064u) + macA + macB + be16(0x0800) + routed);
    EXPECT_EQ(cpuFrames[1], be32(100) + macA + macB + be16(0x0800) + routed);
}

// With no CPU port the sampled packet is not forwarded either, and nothing
// is sent anywhere.
TEST_F(Ip, SamplingWithoutACpuPortEndsThePacket) {
    cfg({"sampler4_add_0_1"});
    cpuPort = -1;
    in4(udp4());
    EXPECT_TRUE(sent().empty());
}

// A TCP SYN whose options run past the header or the packet is not
// clamped beyond it.
TEST_F(Ip, MssClampStaysInsideTheHeader) {
    cfg({"tcpmss4in_add_1_1000"});
    v.proto = 6;
    // The MSS option's value would lie behind the 24-byte header.
    Bytes opt = {1, 1, 1, 2};
    Bytes ip = ipv4(v, tcp(v.src, v.dst, 1000, 80, 0x02, opt, {0x05, 0xB4}));
    in4(ip);
    EXPECT_EQ(slice(lastOut(), 20), slice(ip, 20));
    // A data offset beyond the packet end: the header is not searched.
    Bytes cut = ipv4(v, tcp(v.src, v.dst, 1000, 80, 0x02, {2, 4, 0x05, 0xB4}, {}));
    cut[20 + 12] = 0xF0;
    in4(cut);
    EXPECT_EQ(get16(lastOut(), 20 + 22), 1460u);
}

// Lookups in tables of one-word keys that come in runs: every present key
// is found and every absent one is not, wherever the runs and gaps lie.
struct KeyValue {
    int32_t key, value;
};

TEST(DenseLookup, FindsExactlyThePresentKeys) {
    std::vector<std::vector<int32_t>> sets = {
        {},
        {5},
        {0, 1, 2, 3},
        {1000, 1001, 1002, 3000, 3001, 3002, 3003},
        {-7, -6, 0, 1, 100, 2147483647},
        {-2147483647 - 1, -1, 0, 2147483647},
        {2, 4, 6, 8, 10, 12},
    };
    for (const auto &keys : sets) {
        table_head tab{};
        table_init(&tab, sizeof(KeyValue), 1);
        for (int32_t k : keys) {
            int32_t rec[2] = {k, k ^ 0x5555};
            table_add(&tab, rec);
        }
        std::vector<int32_t> probes = {-2147483647 - 1,
                                       -8,
                                       -7,
                                       -1,
                                       0,
                                       1,
                                       3,
                                       4,
                                       5,
                                       99,
                                       100,
                                       999,
                                       1000,
                                       1003,
                                       2999,
                                       3000,
                                       3003,
                                       3004,
                                       2147483647};
        for (int32_t k : keys)
            probes.push_back(k);
        for (int32_t p : probes) {
            // As neighbour ids are looked up, and as VRF numbers are.
            KeyValue *found[2] = {vexel::denseLookup<KeyValue>(&tab, p),
                                  vexel::denseLookup<KeyValue, true>(&tab, p)};
            bool present = std::find(keys.begin(), keys.end(), p) != keys.end();
            for (KeyValue *r : found) {
                ASSERT_EQ(r != nullptr, present) << p;
                if (r != nullptr) {
                    EXPECT_EQ(r->key, p);
                    EXPECT_EQ(r->value, p ^ 0x5555);
                }
            }
        }
    }
}

} // namespace

namespace {

// The TTL update keeps the checksum field what the one's-complement rule
// makes of it, for checksums all over the range and for new TTLs below,
// equal to and above the old one.
TEST_F(Ip, ChecksumFollowsTheTtlExactly) {
    auto expected = [](uint32_t sum, int delta) {
        int32_t x = (int32_t)sum + delta;
        x = (x & 0xFFFF) + (x >> 16);
        x = (x & 0xFFFF) + (x >> 16);
        return (uint32_t)x & 0xFFFF;
    };
    for (int set : {0, 1, 64, 255}) {
        if (set > 0) cfg({"ttlset4in_add_1_" + std::to_string(set)});
        for (int ttl : {3, 64, 255}) {
            v.ttl = ttl;
            for (int id = 0; id < 0x10000; id += 251) {
                v.id = id;
                Bytes ip = udp4();
                in4(ip);
                Bytes o = lastOut();
                int nt = set > 0 ? set : ttl - 1;
                ASSERT_EQ(o[8], nt);
                ASSERT_EQ(get16(o, 10), expected(get16(ip, 10), (ttl - nt) * 256))
                    << "ttl " << ttl << " set " << set << " id " << id;
                ASSERT_TRUE(ipv4HeaderOk(o));
            }
            clearSent();
        }
    }
}

// The packet path's IPv4 route lookup must find exactly what tree_lpm finds,
// in trees with and without the flat table, with prefixes longer than 16
// bits (below the flat table) and without a route.
TEST(TreeLookup4, FindsWhatTreeLpmFinds) {
    int flatWas = vexel::treeFlatAfterForTests(1000);
    int directWas = vexel::treeDirectAfterForTests(1000);
    for (int large : {0, 1}) {
        tree_head t{};
        tree_init(&t, sizeof(route4_entry));
        uint32_t seed = 12345;
        auto rnd = [&] {
            seed = seed * 1103515245u + 12345u;
            return seed >> 8 ^ seed << 13;
        };
        std::vector<uint32_t> probes;
        int count = large ? 4000 : 20;
        for (int i = 0; i < count; i++) {
            route4_entry r{};
            int lens[] = {8, 12, 16, 20, 24, 25, 28, 32};
            r.mask = lens[rnd() % 8];
            uint32_t a = rnd();
            // First bytes from a wide spread.
            a = (a & 0x00FFFFFFu) | (uint32_t)(i % (large ? 200 : 3) + 1) << 24;
            r.addr = r.mask == 32 ? a : a & ~(0xFFFFFFFFu >> r.mask);
            r.cmd = routeNexthop;
            r.nexthop = i;
            tree_add(&t, &r);
            probes.push_back(a);
            probes.push_back(a ^ 1);
            probes.push_back(a ^ 0x80);
            probes.push_back(a ^ 0x8000);
        }
        for (int i = 0; i < 2000; i++)
            probes.push_back(rnd());
        ASSERT_EQ(vexel::treeWholeTableArrays(&t) == 2, large == 1);
        for (uint32_t a : probes) {
            int32_t key[2] = {32, (int32_t)a};
            ASSERT_EQ(vexel::treeLookup4(&t, a), tree_lpm(&t, key)) << std::hex << a;
        }
    }
    vexel::treeFlatAfterForTests(flatWas);
    vexel::treeDirectAfterForTests(directWas);
}

// The prefetch hints read no byte past a frame, for every length, and do
// nothing for frames the plain path does not take: the frame ends at the
// end of a readable page, the next one is not mapped. The VRF's trees have
// their direct tables, so every step reads what it reads on a full table:
// the entry, the blocks of an IPv6 walk, the route record, the neighbour.
TEST_F(Ip, PrefetchHintsStayInsideTheFrame) {
    int flatWas = vexel::treeFlatAfterForTests(20);
    int directWas = vexel::treeDirectAfterForTests(20);
    for (int first = 20; first < 60; first++) {
        cfg({"route4_add_" + std::to_string(first) + ".1.0.0_16_5_10.9.9.9_0"});
        cfg({"route6_add_2001:db8:" + std::to_string(first) + "::_48_6_x_0"});
    }
    vexel::treeFlatAfterForTests(flatWas);
    vexel::treeDirectAfterForTests(directWas);
    vrf2rib_entry *vrf = vexel::findVrf<vexel::Ip4>(0);
    ASSERT_NE(vrf, nullptr);
    ASSERT_EQ(vexel::treeWholeTableArrays(&vrf->routes), 2);
    vrf2rib_entry *vrf6 = vexel::findVrf<vexel::Ip6>(0);
    ASSERT_NE(vrf6, nullptr);
    ASSERT_EQ(vexel::treeWholeTableArrays(&vrf6->routes), 2);
    GuardPage guard;
    for (Bytes f : {ether(0x0800, udp4()), ether(0x86DD, udp6())})
        for (int len = 0; len <= (int)f.size(); len++) {
            unsigned char *at = guard.place(f.data(), (size_t)len);
            unsigned char *frames[] = {at, nullptr, at};
            int lens[] = {len, 64, len};
            for (int port : {1, 2, 7, -1}) {
                prefetchDataPacket(port, at, len);
                prefetchDataRoute(port, at, len);
                prefetchDataFrames(port, at, len, at, len);
                for (int step : {0, 1, 2, 3, 4})
                    prefetchDataBurst(port, step, frames, lens, 3);
            }
        }
    prefetchDataPacket(1, nullptr, 64);
    prefetchDataRoute(1, nullptr, 64);
    prefetchDataFrames(1, nullptr, 64, nullptr, 64);
    prefetchDataBurst(1, 3, nullptr, nullptr, 0);
    // Hints change nothing: the frames are forwarded as before.
    in4(udp4());
    EXPECT_EQ(out().size(), 1u);
    in6(udp6());
    EXPECT_EQ(out(0x86DD).size(), 1u);
}

// The hints name a destination by its header bytes, the lookups by the
// words they parsed from them: both must come to the same memo key, or no
// lookup ever finds a hint's walk.
TEST(RouteMemo, HeaderBytesAndParsedWordsMakeOneKey) {
    const unsigned char dst[16] = {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78,
                                   0x9a, 0xbc, 0xde, 0xf0, 0x0f, 0x1e, 0x2d, 0x3c};
    uint32_t words[4];
    for (int w = 0; w < 4; w++)
        words[w] = vexel::get32(dst + 4 * w);
    vexel::MemoKey a = vexel::memoKeyOfBytes(dst), b = vexel::memoKey(words);
    EXPECT_EQ(a.lo, b.lo);
    EXPECT_EQ(a.hi, b.hi);
    EXPECT_EQ(&vexel::memoSlot(a), &vexel::memoSlot(b));
}

// The burst hints walk an IPv6 tree for each destination once, and the
// frame's own lookup takes what the walk found; a route added or removed
// in between sends the frame by the table as it is then.
TEST_F(Ip, HintedIpv6LookupsFollowRouteChanges) {
    // The tree keeps its flat and direct tables all through.
    struct Early {
        int flatWas = vexel::treeFlatAfterForTests(20);
        int directWas = vexel::treeDirectAfterForTests(20);
        ~Early() {
            vexel::treeFlatAfterForTests(flatWas);
            vexel::treeDirectAfterForTests(directWas);
        }
    } early;
    for (int first = 20; first < 60; first++)
        cfg({"route6_add_2001:db8:" + std::to_string(first) + "::_48_6_x_0"});
    cfg({"portvrf_add_3_0",
         "neigh6_add_7_2001:db8:ffff::7_02:11:22:33:44:57_0_02:66:77:88:99:ab_3"});
    Bytes frame = ether(0x86DD, udp6());
    auto hinted = [&] {
        unsigned char *frames[] = {frame.data()};
        int lens[] = {(int)frame.size()};
        for (int step : {1, 2, 3})
            prefetchDataBurst(1, step, frames, lens, 1);
    };
    struct Case {
        const char *change; // between the hints and the frame
        size_t port2, port3;
    } cases[] = {
        {"", 1, 0},
        {"route6_add_2001:db8:0:1::_64_7_x_0", 0, 1},
        {"", 0, 1},
        {"route6_del_2001:db8:0:1::_64_7_x_0", 1, 0},
    };
    for (const Case &c : cases) {
        clearSent();
        hinted();
        if (*c.change != 0) cfg({c.change});
        rx(1, frame);
        EXPECT_EQ(on(2).size(), c.port2) << c.change;
        EXPECT_EQ(on(3).size(), c.port3) << c.change;
    }
}

} // namespace
