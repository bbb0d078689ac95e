// Ingress: accounting, the exits, CPU-port frames, the receiving port's
// features and modes, VLAN/QinQ and PPPoE termination, the depth guard, and
// frames too short for what they claim.
#include <gtest/gtest.h>

#include "pipeline_fixture.h"

using namespace pt;

namespace {

struct Ingress : PipelineTest {
    // Ports 1 and 2 route in VRF 0; 10.1.0.0/16 goes to neighbour 5 on port 2.
    void routed() {
        cfg({"portvrf_add_1_0", "portvrf_add_2_0",
             "neigh4_add_5_10.9.9.9_02:11:22:33:44:55_0_02:66:77:88:99:aa_2",
             "route4_add_10.1.0.0_16_5_10.9.9.9_0"});
    }
    static Bytes udpPacket(int ttl = 64) {
        V4 v;
        v.ttl = ttl;
        return ipv4(v, udp(v.src, v.dst, 1000, 2000, pattern(18)));
    }
    static Bytes arp() { return pattern(28); }
    // What a routed udpPacket looks like on the wire towards neighbour 5.
    static Bytes routedOut(int ttl = 63) {
        V4 v;
        v.ttl = ttl;
        return macN + macR + be16(0x0800) + ipv4(v, udp(v.src, v.dst, 1000, 2000, pattern(18)));
    }
    // The punt of a packet seen on `port` at ethertype `type`.
    static Bytes punted(int port, uint32_t type, const Bytes &payload) {
        return be32((uint32_t)port) + macA + macB + be16(type) + payload;
    }
};

TEST_F(Ingress, EveryFrameIsCountedOnItsPort) {
    routed();
    rx(1, ether(0x0800, udpPacket()));
    rx(1, ether(0x0806, arp()));
    EXPECT_EQ(stat(1).rxPackets, 2);
    EXPECT_EQ(stat(1).rxBytes, (int64_t)(14 + udpPacket().size() + 14 + arp().size()));
    EXPECT_EQ(stat(1).ipv4Packets, 1);
    EXPECT_EQ(stat(1).ipv4Bytes, (int64_t)(14 + udpPacket().size()));
}

// The punt frame: port word, the MAC addresses, the ethertype, the payload;
// 4 bytes longer than the frame when nothing was consumed.
TEST_F(Ingress, PuntFrameFormat) {
    Bytes f = ether(0x0806, arp());
    rx(1, f);
    auto out = on(cpu);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], punted(1, 0x0806, arp()));
    EXPECT_EQ(out[0].size(), f.size() + 4);
    EXPECT_EQ(stat(cpu).txPackets, 1);
    EXPECT_EQ(stat(cpu).txBytes, (int64_t)f.size() + 4);
    EXPECT_EQ(0, memcmp(tc.ctx.hdr, (macA + macB).data(), 12));
}

// Punted ethertypes, unconditional and budgeted.
TEST_F(Ingress, PuntsByEthertype) {
    struct Case {
        uint32_t type;
        bool budgeted;
    } cases[] = {{0x0806, false}, {0x8863, false}, {0x8809, false}, {0x88CC, false},
                 {0x88E5, false}, {0x0042, false}, {0x05DB, false}, {0x05DC, true},
                 {0x0600, true},  {0x8909, true},  {0xFFFF, true}};
    for (bool withRecord : {false, true}) {
        if (withRecord) cfg({"portvrf_add_1_0"});
        for (const Case &c : cases) {
            clearSent();
            punts = -1;
            rx(1, ether(c.type, arp()));
            EXPECT_EQ(on(cpu).size(), c.budgeted ? 0u : 1u) << std::hex << c.type;
            punts = 5;
            rx(1, ether(c.type, arp()));
            EXPECT_EQ(on(cpu).size(), c.budgeted ? 1u : 2u) << std::hex << c.type;
            EXPECT_EQ(punts, c.budgeted ? 4 : 5);
        }
    }
}

// At most 11 budgeted punts pass per tick; the rest are counted drops.
TEST_F(Ingress, BudgetedPuntsStopAtTheBudget) {
    punts = 10;
    for (int i = 0; i < 14; i++)
        rx(1, ether(0x0600, arp()));
    EXPECT_EQ(on(cpu).size(), 11u);
    EXPECT_EQ(punts, -1);
    EXPECT_EQ(stat(1).dropPackets, 3);
    EXPECT_EQ(stat(1).dropBytes, 3 * (int64_t)arp().size());
}

// A drop counts the bytes from the parse position to the frame end.
TEST_F(Ingress, DropCountsBytesBehindTheEthertype) {
    cfg({"portvrf_add_1_0"});
    rx(1, ether(0x8847, pattern(40))); // MPLS not accepted on the port
    EXPECT_EQ(stat(1).dropPackets, 1);
    EXPECT_EQ(stat(1).dropBytes, 40);
    rx(2, ether(0x0800, pattern(30))); // no port record
    EXPECT_EQ(stat(2).dropPackets, 1);
    EXPECT_EQ(stat(2).dropBytes, 30);
    EXPECT_TRUE(sent().empty());
}

TEST_F(Ingress, NothingIsPuntedWithoutAValidCpuPort) {
    for (int bad : {-1, ports}) {
        cpuPort = bad;
        rx(1, ether(0x0806, arp()));
    }
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(stat(1).dropPackets, 0);
}

// Frames from the CPU port: the first 4 bytes select the output port; the
// frame is neither counted per ethertype nor dispatched.
TEST_F(Ingress, CpuPortFramesGoOutUnchanged) {
    cfg({"portvrf_add_7_0", "rateout_add_2_1_100", "sgttag_add_2"});
    Bytes frame = macN + macR + be16(0x0800) + udpPacket();
    rx(cpu, be32(2) + frame);
    auto out = on(2);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], frame); // no SGT header, no meter
    EXPECT_EQ(stat(cpu).rxPackets, 1);
    EXPECT_EQ(stat(cpu).ipv4Packets, 0);
    EXPECT_EQ(tc.ctx.sgt, -1);
    EXPECT_EQ(tc.ctx.hash, get32(frame, 0) ^ get32(frame, 4) ^ get32(frame, 8));
    rx(cpu, be32(2) + Bytes(13, 0)); // shorter than port word, MACs and ethertype
    EXPECT_EQ(on(2).size(), 1u);
    EXPECT_EQ(stat(cpu).dropPackets, 1);
}

TEST_F(Ingress, VlanAndQinqTerminate) {
    routed();
    cfg({"portvlan_add_10_1_100", "portvrf_add_10_0", "portqinq_add_20_1_10_100_200",
         "portvrf_add_20_0"});
    rx(1, ether(0x8100, be16(0x2064) + be16(0x0800) + udpPacket())); // priority bits ignored
    rx(1, ether(0x8100, be16(100) + tag(200) + be16(0x0800) + udpPacket()));
    EXPECT_EQ(on(2), (std::vector<Bytes>{routedOut(), routedOut()}));
    EXPECT_EQ(stat(1).vlanPackets, 3);
    vlanin_entry *outer = find<vlanin_entry>(vlanin_table, {100, 1});
    vlanin_entry *inner = find<vlanin_entry>(vlanin_table, {200, 10});
    EXPECT_EQ(outer->pack, 2);
    EXPECT_EQ(inner->pack, 1);
    EXPECT_EQ(inner->byte, (int64_t)(18 + 4 + udpPacket().size()));
    // A punt on the QinQ sub-interface names it and shows the inner layer.
    rx(1, ether(0x8100, be16(100) + tag(200) + be16(0x0806) + arp()));
    EXPECT_EQ(on(cpu), (std::vector<Bytes>{punted(20, 0x0806, arp())}));
    // Unknown VLAN: dropped.
    rx(1, ether(0x8100, be16(101) + be16(0x0800) + udpPacket()));
    EXPECT_EQ(stat(1).dropPackets, 1);
}

TEST_F(Ingress, VlanTerminatesWithoutAPortRecord) {
    cfg({"portvlan_add_10_3_100"});
    rx(3, ether(0x8100, be16(100) + be16(0x0806) + arp()));
    EXPECT_EQ(on(cpu), (std::vector<Bytes>{punted(10, 0x0806, arp())}));
    // Without a record IPv4, IPv6, MPLS, NSH, PolKA and TEB frames drop.
    for (uint32_t t : {0x0800, 0x86DD, 0x8847, 0x894F, 0x8842, 0x6558})
        rx(3, ether(t, pattern(60)));
    EXPECT_EQ(stat(3).dropPackets, 6);
    EXPECT_EQ(on(cpu).size(), 1u);
}

TEST_F(Ingress, PppoeSessionsTerminate) {
    routed();
    cfg({"pppoe_add_30_1_9_0_17_02:00:00:00:00:01_02:00:00:00:00:02", "portvrf_add_30_0"});
    auto session = [](int id, uint32_t proto, const Bytes &payload) {
        return Bytes{0x11, 0x00} + be16((uint32_t)id) + be16((uint32_t)(2 + payload.size())) +
               be16(proto) + payload;
    };
    rx(1, ether(0x8864, session(17, 0x0021, udpPacket())));
    EXPECT_EQ(on(2), (std::vector<Bytes>{routedOut()}));
    EXPECT_EQ(stat(1).pppoePackets, 1);
    EXPECT_EQ(find<pppoe_entry>(pppoe_table, {1, 17})->pack, 1);
    // LCP: punted as seen on the physical port, PPPoE header and all.
    Bytes lcp = session(17, 0xC021, pattern(10));
    rx(1, ether(0x8864, lcp));
    EXPECT_EQ(on(cpu), (std::vector<Bytes>{punted(1, 0x8864, lcp)}));
    // Unknown session and unmapped protocol: dropped.
    rx(1, ether(0x8864, session(18, 0x0021, udpPacket())));
    rx(1, ether(0x8864, session(17, 0x0001, udpPacket())));
    EXPECT_EQ(stat(1).dropPackets, 2);
    // An ARP-like frame behind a mapped protocol re-enters on the session:
    // 0x0053 is MACsec, punted on port 30.
    rx(1, ether(0x8864, session(17, 0x0053, pattern(8))));
    EXPECT_EQ(on(cpu).back(), punted(30, 0x88E5, pattern(8)));
}

// The payload of a dispatched layer must start at 1024 or before.
TEST_F(Ingress, DepthGuardEndsDeepTagStacks) {
    cfg({"portvlan_add_101_1_5"});
    for (int i = 102; i < 240; i++)
        cfg({"portvlan_add_" + std::to_string(i) + "_" + std::to_string(i - 1) + "_5"});
    auto stacked = [](int tags) {
        Bytes b;
        for (int i = 1; i < tags; i++)
            b = b + be16(5) + be16(0x8100);
        return ether(0x8100, b + be16(5) + be16(0x0806) + pattern(28));
    };
    rx(1, stacked(124)); // ARP payload at 526 + 4 * 124 = 1022
    ASSERT_EQ(on(cpu).size(), 1u);
    EXPECT_EQ(slice(on(cpu)[0], 0, 4), be32(224));
    rx(1, stacked(125)); // 1026
    EXPECT_EQ(on(cpu).size(), 1u);
    EXPECT_EQ(stat(1).dropPackets, 1);
}

TEST_F(Ingress, SecurityGroupTags) {
    routed();
    Bytes sgtHeader = be16(0x8909) + Bytes{1, 1, 0, 1};
    // Deny everything but group 77.
    cfg({"sgttag_add_1", "inacl4_add_1_10_permit_0_0_0.0.0.0_0.0.0.0_0.0.0.0_0.0.0.0_0_0_0_0_0_0_0_"
                         "0_77_65535"});
    rx(1, ether(0x0800, udpPacket())); // no header: drop
    rx(1, ether(0x8909, Bytes{1, 1, 0, 2} + be16(77) + be16(0x0800) + udpPacket())); // bad option
    EXPECT_EQ(stat(1).dropPackets, 2);
    rx(1, macA + macB + sgtHeader + be16(77) + be16(0x0800) + udpPacket());
    EXPECT_EQ(on(2).size(), 1u);
    EXPECT_EQ(tc.ctx.sgt, 77);
    rx(1, macA + macB + sgtHeader + be16(78) + be16(0x0800) + udpPacket()); // group 78: punt
    EXPECT_EQ(on(2).size(), 1u);
    EXPECT_EQ(on(cpu).size(), 1u);
    // sgtset overrides a received tag.
    cfg({"sgtset_add_1_77"});
    rx(1, macA + macB + sgtHeader + be16(78) + be16(0x0800) + udpPacket());
    EXPECT_EQ(on(2).size(), 2u);
    EXPECT_EQ(tc.ctx.sgt, 77);
    // A punt shows the packet behind the tag.
    rx(1, macA + macB + sgtHeader + be16(5) + be16(0x0806) + arp());
    EXPECT_EQ(on(cpu).back(), punted(1, 0x0806, arp()));
}

TEST_F(Ingress, RateInLimitsWithinATick) {
    routed();
    cfg({"ratein_add_1_1000_100"});
    policer_entry *m = find<policer_entry>(policer_table, {0, dirRateIn, 1});
    ASSERT_NE(m, nullptr);
    rx(1, ether(0x0800, udpPacket())); // no allowance before the first refill
    EXPECT_EQ(on(2).size(), 0u);
    m->allowance = 40;
    rx(1, ether(0x0800, udpPacket())); // passes, allowance goes below zero
    EXPECT_EQ(m->allowance, 40 - (int64_t)udpPacket().size());
    rx(1, ether(0x0800, udpPacket()));
    EXPECT_EQ(on(2).size(), 1u);
    EXPECT_EQ(stat(1).dropPackets, 2);
    // A port naming a meter that does not exist drops everything.
    find<port2vrf_entry>(port2vrf_table, {1})->ratein = 9;
    m->allowance = 10000;
    rx(1, ether(0x0800, udpPacket()));
    EXPECT_EQ(stat(1).dropPackets, 3);
}

TEST_F(Ingress, MirrorSamplesAndTruncates) {
    routed();
    cfg({"monitor_add_1_3_0_0_2_20"});
    for (int i = 0; i < 4; i++)
        rx(1, ether(0x0800, udpPacket()));
    Bytes copy = macA + macB + slice(be16(0x0800) + udpPacket(), 0, 20);
    EXPECT_EQ(on(3), (std::vector<Bytes>{copy, copy}));
    EXPECT_EQ(on(2).size(), 4u); // the frames themselves go on
    EXPECT_EQ(find<port2vrf_entry>(port2vrf_table, {1})->monitorCount, 4);
    // A copy longer than the frame is the whole frame.
    cfg({"monitor_add_1_3_0_0_1_1000"});
    rx(1, ether(0x0806, arp()));
    EXPECT_EQ(on(3).back(), ether(0x0806, arp()));
    // Without a spare for the copy the frame itself is dropped.
    free(tc.ctx.spare[2]);
    tc.ctx.spare[2] = nullptr;
    tc.ctx.spareHandle[2] = nullptr;
    rx(1, ether(0x0800, udpPacket()));
    EXPECT_EQ(on(2).size(), 4u);
    EXPECT_EQ(stat(1).dropPackets, 1);
}

TEST_F(Ingress, PortModes) {
    routed();
    Bytes f = ether(0x0800, udpPacket());
    // Pseudowire: the whole frame behind the transport and pseudowire labels.
    cfg({"xconnect_add_1_0_5_100_200_300"});
    rx(1, f);
    EXPECT_EQ(on(2).back(), macN + macR + be16(0x8847) + be32(100 << 12 | 255) +
                                be32(300 << 12 | 0x100 | 255) + f);
    // Cross-connect to a port: unchanged.
    cfg({"loconnifc_add_1_3"});
    rx(1, f);
    EXPECT_EQ(on(3), (std::vector<Bytes>{f}));
    // Cross-connect to a neighbour: its MAC addresses, the frame's own
    // ethertype.
    cfg({"loconnnei_add_1_5"});
    rx(1, ether(0x0806, arp()));
    EXPECT_EQ(on(2).back(), macN + macR + be16(0x0806) + arp());
    // Mode 0 (settings only): IPv4 is not routed, ARP is punted.
    cfg({"portvrf_del_1_0", "tcpmss4in_add_1_1300"});
    rx(1, f);
    EXPECT_EQ(stat(1).dropPackets, 1);
    rx(1, ether(0x0806, arp()));
    EXPECT_EQ(on(cpu).size(), 1u);
}

// Frames that end before what they claim take the drop exit, whatever the
// layer; nothing is sent.
TEST_F(Ingress, TruncatedFramesDrop) {
    routed();
    cfg({"route6_add_2001:db8:1::_48_6_x_0", "portvlan_add_10_1_100", "portvrf_add_10_0",
         "mplspack_add_1_1", "nshpack_add_1_1",
         "pppoe_add_30_1_9_0_17_02:00:00:00:00:01_02:00:00:00:00:02", "portvrf_add_30_0"});
    V4 v;
    Bytes ip = udpPacket();
    V6 v6;
    Bytes ip6 = ipv6(v6, udp(v6.src, v6.dst, 1, 2, pattern(8)));
    Bytes bad6frag = ip6;
    bad6frag[6] = 44;
    put16at(bad6frag, 4, 4); // fragment header cut short
    Bytes shortUdp = ipv4(v, Bytes{0, 1, 0});
    V4 icmpv = v;
    icmpv.proto = 1;
    Bytes shortIcmp = ipv4(icmpv, Bytes{8, 0, 0, 0, 0});
    Bytes ihl4 = ip;
    ihl4[0] = 0x44;
    Bytes tooLong = ip;
    put16at(tooLong, 2, (uint32_t)ip.size() + 1);
    Bytes belowHeader = ip;
    put16at(belowHeader, 2, 19);
    Bytes v6long = ip6;
    put16at(v6long, 4, 1000);
    Bytes cases[] = {
        macA + macB,                                            // no ethertype
        macA + macB + Bytes{0x08},                              // half an ethertype
        ether(0x8100, Bytes{0}),                                // half a tag
        ether(0x8864, Bytes{0x11, 0, 0, 17, 0, 2, 0}),          // PPPoE header cut
        ether(0x8864, Bytes{0x11, 0, 0, 17, 0, 4, 0, 0x31, 0}), // bridged PPP cut
        ether(0x0800, slice(ip, 0, 19)),                        // IPv4 header cut
        ether(0x0800, ihl4),                                    // header length 4 words
        ether(0x0800, tooLong),                                 // longer than the frame
        ether(0x0800, belowHeader),                             // shorter than its header
        ether(0x0800, shortUdp),                                // UDP ports cut
        ether(0x0800, shortIcmp),                               // echo identifier cut
        ether(0x86DD, slice(ip6, 0, 39)),                       // IPv6 header cut
        ether(0x86DD, v6long),                                  // payload beyond the frame
        ether(0x86DD, bad6frag),                                // fragment header cut
        ether(0x8100, be16(100) + be16(0x0800) + slice(ip, 0, 10)),
    };
    int n = 0;
    for (const Bytes &f : cases) {
        rx(1, f);
        n++;
        EXPECT_EQ(stat(1).dropPackets, n) << "case " << n - 1;
    }
    EXPECT_TRUE(sent().empty());
}

// Each counted ethertype adds the whole frame to its own counter of the
// receiving port, and to no other.
TEST_F(Ingress, EthertypeCounters) {
    cfg({"portvrf_add_1_0", "mplspack_add_1_1", "nshpack_add_1_1", "portvlan_add_10_1_5"});
    using C = int64_t iface_counters::*;
    struct Case {
        uint32_t type;
        C bytes, packets;
    } cases[] = {
        {0x0800, &iface_counters::ipv4Bytes, &iface_counters::ipv4Packets},
        {0x86DD, &iface_counters::ipv6Bytes, &iface_counters::ipv6Packets},
        {0x8100, &iface_counters::vlanBytes, &iface_counters::vlanPackets},
        {0x8864, &iface_counters::pppoeBytes, &iface_counters::pppoePackets},
        {0x8847, &iface_counters::mplsBytes, &iface_counters::mplsPackets},
        {0x894F, &iface_counters::nshBytes, &iface_counters::nshPackets},
        {0x6558, &iface_counters::tebBytes, &iface_counters::tebPackets},
    };
    Bytes body = pattern(50);
    for (const Case &c : cases) {
        iface_counters before = stat(1);
        rx(1, ether(c.type, body));
        for (const Case &o : cases) {
            int64_t grew = stat(1).*o.packets - before.*o.packets;
            EXPECT_EQ(grew, o.type == c.type ? 1 : 0) << std::hex << c.type << " " << o.type;
            EXPECT_EQ(stat(1).*o.bytes - before.*o.bytes, grew * 64) << std::hex << c.type;
        }
    }
    // Refused before counting: MPLS and NSH without their settings, IPv4 on a
    // port that does not route.
    cfg({"mplspack_add_1_0", "nshpack_add_1_0", "portbridge_add_2_3"});
    for (uint32_t t : {0x8847, 0x894F})
        rx(1, ether(t, body));
    rx(2, ether(0x6558, slice(body, 0, 10))); // counted, then too short for the inner MACs
    EXPECT_EQ(stat(1).mplsPackets + stat(1).nshPackets, 2);
    EXPECT_EQ(stat(2).tebPackets, 1);
    EXPECT_EQ(stat(2).dropPackets, 1);
}

// Every mapped PPP protocol is written over the protocol field as its
// ethertype (bridged Ethernet over the two bytes behind it) and the packet
// is dispatched on the session's port.
TEST_F(Ingress, PppProtocolMap) {
    routed();
    cfg({"pppoe_add_30_1_9_0_17_02:00:00:00:00:01_02:00:00:00:00:02", "portvrf_add_30_0",
         "mplspack_add_30_1", "nshpack_add_30_1"});
    fakeHost.takeBuffers = false; // the buffer still holds the frame afterwards
    using C = int64_t iface_counters::*;
    struct Case {
        uint32_t proto, type;
        int at; // offset of the written ethertype behind the PPPoE header start
        C counter;
    } cases[] = {
        {0x0021, 0x0800, 6, &iface_counters::ipv4Packets},
        {0x0057, 0x86DD, 6, &iface_counters::ipv6Packets},
        {0x0281, 0x8847, 6, &iface_counters::mplsPackets},
        {0x0031, 0x6558, 8, &iface_counters::tebPackets},
        {0x004A, 0x8909, 6, nullptr},
        {0x004B, 0x894F, 6, &iface_counters::nshPackets},
        {0x004D, 0x8842, 6, nullptr},
        {0x0053, 0x88E5, 6, nullptr},
    };
    for (const Case &c : cases) {
        Bytes payload = c.proto == 0x0021 ? udpPacket() : pattern(48);
        Bytes session = Bytes{0x11, 0x00} + be16(17) + be16((uint32_t)(2 + payload.size())) +
                        be16(c.proto) + payload;
        int64_t before = c.counter ? stat(1).*c.counter : 0;
        rx(1, ether(0x8864, session));
        EXPECT_EQ(get16(Bytes(tc.ctx.data + 526 + c.at, tc.ctx.data + 528 + c.at), 0), c.type)
            << std::hex << c.proto;
        if (c.counter) {
            EXPECT_EQ(stat(1).*c.counter - before, 1) << std::hex << c.proto;
        }
    }
    EXPECT_EQ(find<pppoe_entry>(pppoe_table, {1, 17})->pack, 8);
    EXPECT_EQ(on(2).size(), 1u); // the IPv4 packet was routed
    // 0x8909 on a port without tag header takes the budgeted punt, 0x88E5
    // the plain one; both as seen on the session's port.
    auto out = on(cpu);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], punted(30, 0x8909, pattern(48)));
    EXPECT_EQ(out[1], punted(30, 0x88E5, pattern(48)));
    EXPECT_EQ(punts, 9);
}

TEST_F(Ingress, PppoeTerminatesWithoutAPortRecord) {
    cfg({"pppoe_add_30_3_9_0_17_02:00:00:00:00:01_02:00:00:00:00:02"});
    rx(3, ether(0x8864, Bytes{0x11, 0} + be16(17) + be16(30) + be16(0x0053) + arp()));
    EXPECT_EQ(on(cpu), (std::vector<Bytes>{punted(30, 0x88E5, arp())}));
    EXPECT_EQ(stat(3).pppoePackets, 1);
}

// Bridged ports: IPv4 and IPv6 are checked and filtered by the inbound
// list, padding is cut off; everything else is bridged as it is.
struct BridgedPort : Ingress {
    void SetUp() override {
        Ingress::SetUp();
        cfg({"portbridge_add_1_5", "bridgemac_add_5_02:bb:bb:bb:bb:02_1",
             "bridgemac_add_5_02:aa:aa:aa:aa:01_3"});
        fakeHost.takeBuffers = false;
    }
    // The bytes behind the ethertype that the bridge stage was handed, seen
    // by what it did with them: sent on port 3, or counted as dropped.
    int64_t handedOn(const Bytes &frame) {
        int64_t dropped = stat(1).dropBytes;
        size_t sentBefore = on(3).size();
        int budget = punts;
        rx(1, frame);
        EXPECT_EQ(punts, budget) << "filtered";
        if (on(3).size() > sentBefore) return (int64_t)on(3).back().size() - 14;
        return stat(1).dropBytes - dropped;
    }
    // Taken by the filter: a budgeted punt.
    void filtered(const Bytes &frame) {
        int budget = punts;
        rx(1, frame);
        EXPECT_EQ(punts, budget - 1);
        EXPECT_EQ(get16(on(cpu).back(), 0), 0u);
        EXPECT_EQ(get16(on(cpu).back(), 2), 1u);
    }
    acl4_entry *rule4(int seq) {
        return find<acl4_entry>(find<port2vrf_entry>(port2vrf_table, {1})->inacl4, {seq});
    }
};

TEST_F(BridgedPort, FramesWithoutListAreBridgedCutToTheIpEnd) {
    Bytes ip = udpPacket();
    EXPECT_EQ(handedOn(ether(0x0800, ip + filled(12, 0))), (int64_t)ip.size());
    V6 v6;
    Bytes ip6 = ipv6(v6, udp(v6.src, v6.dst, 1, 2, pattern(8)));
    EXPECT_EQ(handedOn(ether(0x86DD, ip6 + filled(5, 0))), (int64_t)ip6.size());
    // Other frames go on unchanged, padding and tags included.
    Bytes tagged = tag(9) + be16(0x0800) + ip + filled(4, 0);
    EXPECT_EQ(handedOn(ether(0x0806, arp())), (int64_t)arp().size());
    EXPECT_EQ(handedOn(macA + macB + tagged), (int64_t)tagged.size() - 2);
    EXPECT_EQ(stat(1).ipv4Packets, 0);
}

TEST_F(BridgedPort, InboundListFilters) {
    // Permit UDP to port 2000, deny the rest of UDP.
    cfg({"inacl4_add_1_10_permit_17_255_0.0.0.0_0.0.0.0_0.0.0.0_0.0.0.0_0_0_2000_65535_0_0_0_0_0_0",
         "inacl4_add_1_20_deny_17_255_0.0.0.0_0.0.0.0_0.0.0.0_0.0.0.0_0_0_0_0_0_0_0_0_0_0"});
    V4 v;
    Bytes ok = ipv4(v, udp(v.src, v.dst, 1000, 2000, pattern(18)));
    Bytes other = ipv4(v, udp(v.src, v.dst, 1000, 2001, pattern(18)));
    V4 t = v;
    t.proto = 6;
    Bytes tcpPacket = ipv4(t, tcp(t.src, t.dst, 1, 2, 0x10, {}, {}));
    V4 fv = v;
    fv.frag = 0x2000; // more fragments
    Bytes frag = ipv4(fv, udp(v.src, v.dst, 1000, 2000, pattern(18)));
    EXPECT_EQ(handedOn(ether(0x0800, ok)), (int64_t)ok.size());
    EXPECT_EQ(rule4(10)->pack, 1);
    EXPECT_EQ(rule4(10)->byte, (int64_t)ok.size());
    filtered(ether(0x0800, other));     // denied
    filtered(ether(0x0800, tcpPacket)); // no rule matches
    filtered(ether(0x0800, frag));      // fragments are not filtered here
    EXPECT_EQ(rule4(10)->pack, 1);
    EXPECT_EQ(rule4(20)->pack, 1);
    EXPECT_EQ(on(cpu).back(), punted(1, 0x0800, frag));

    // IPv6: a fragment header is the fragment test.
    V6 v6;
    Bytes ip6 = ipv6(v6, udp(v6.src, v6.dst, 1, 2, pattern(8)));
    cfg({"inacl6_add_1_10_permit_17_255_::_::_::_::_0_0_2_65535_0_0_0_0_0_0"});
    EXPECT_EQ(handedOn(ether(0x86DD, ip6)), (int64_t)ip6.size());
    V6 f6 = v6;
    f6.next = 44;
    Bytes frag6 = ipv6(f6, Bytes{17, 0, 0, 1, 0, 0, 0, 1} + udp(v6.src, v6.dst, 1, 2, pattern(8)));
    filtered(ether(0x86DD, frag6));
}

TEST_F(BridgedPort, HeaderChecksMtuAndMss) {
    cfg({"inacl4_add_1_10_permit_0_0_0.0.0.0_0.0.0.0_0.0.0.0_0.0.0.0_0_0_0_0_0_0_0_0_0_0"});
    Bytes ip = udpPacket();
    Bytes ihl4 = ip;
    ihl4[0] = 0x44;
    Bytes tooLong = ip;
    put16at(tooLong, 2, (uint32_t)ip.size() + 1);
    for (const Bytes &bad : {ihl4, tooLong, slice(ip, 0, 19)}) {
        int64_t drops = stat(1).dropPackets;
        rx(1, ether(0x0800, bad));
        EXPECT_EQ(stat(1).dropPackets, drops + 1);
    }
    EXPECT_EQ(rule4(10)->pack, 0);
    EXPECT_TRUE(sent().empty());
    // The ingress MTU: larger packets go to the control plane.
    cfg({"pmtud4in_add_1_" + std::to_string(ip.size() - 1)});
    filtered(ether(0x0800, ip));
    cfg({"pmtud4in_add_1_" + std::to_string(ip.size())});
    handedOn(ether(0x0800, ip));
    EXPECT_EQ(rule4(10)->pack, 1);
    // A SYN's MSS is clamped before it is bridged.
    cfg({"tcpmss4in_add_1_1300"});
    V4 t;
    t.proto = 6;
    Bytes syn = ipv4(t, tcp(t.src, t.dst, 1, 2, 0x02, Bytes{2, 4, 0x05, 0xb4}, {}));
    handedOn(ether(0x0800, syn));
    EXPECT_EQ(get16(Bytes(tc.ctx.data + 526 + 40, tc.ctx.data + 526 + 44), 2), 1300u);
}

// NSH connect: the frame behind an NSH header with TTL 63, length 2, MD
// type 2, next protocol Ethernet, the port's service path and index, an NSH
// ethertype in front; the header is not counted as received NSH.
TEST_F(Ingress, NshConnectWrapsTheFrame) {
    cfg({"nshconn_add_1_100_5"});
    Bytes f = ether(0x0806, arp());
    rx(1, f); // no service path record: dropped
    EXPECT_EQ(stat(1).dropPackets, 1);
    EXPECT_EQ(stat(1).nshPackets, 0);
    int N = VEXEL_HEADER_SIZE + 12 - 20;
    Bytes built(tc.ctx.data + N - 2, tc.ctx.data + VEXEL_HEADER_SIZE + f.size());
    Bytes header{0x0F, 0xC2, 0x02, 0x03};
    EXPECT_EQ(built, be16(0x894F) + header + be32(100 << 8 | 5) + f);
    EXPECT_EQ(0, memcmp(tc.ctx.hdr, (macA + macB).data(), 12));
    EXPECT_TRUE(sent().empty());
}

// A service path that ends locally in an Ethernet frame hands the frame
// back to the NSH-connect port at the same offset, which wraps it again:
// after a few such re-dispatches the frame is dropped.
TEST_F(Ingress, NshConnectLoopIsBounded) {
    cfg({"nshconn_add_1_100_5", "nshloc_add_100_5_0"});
    rx(1, ether(0x0806, arp()));
    EXPECT_EQ(stat(1).dropPackets, 1);
    EXPECT_TRUE(sent().empty());
    EXPECT_LE(find<nsh_entry>(nsh_table, {100, 5})->pack, 9);
    rx(1, ether(0x0806, arp())); // the next frame is processed afresh
    EXPECT_EQ(stat(1).dropPackets, 2);
}

// Port modes act on the logical port where the frame arrived, with the tags
// already consumed.
TEST_F(Ingress, PortModesOnSubInterfaces) {
    routed();
    cfg({"portvlan_add_10_1_100", "xconnect_add_10_0_5_100_200_300", "portvlan_add_11_1_101",
         "loconnifc_add_11_3"});
    Bytes inner = be16(0x0800) + udpPacket();
    rx(1, macA + macB + tag(100) + inner);
    EXPECT_EQ(on(2), (std::vector<Bytes>{macN + macR + be16(0x8847) + be32(100 << 12 | 255) +
                                         be32(300 << 12 | 0x100 | 255) + macA + macB + inner}));
    rx(1, macA + macB + tag(101) + inner);
    EXPECT_EQ(on(3), (std::vector<Bytes>{macA + macB + inner}));
    // The receiving port's features apply before its mode.
    cfg({"ratein_add_11_1000_100"});
    rx(1, macA + macB + tag(101) + inner);
    EXPECT_EQ(on(3).size(), 1u);
    EXPECT_EQ(stat(1).dropPackets, 1);
}

TEST_F(Ingress, MirrorEdgeCases) {
    routed();
    cfg({"portvlan_add_10_1_100", "portvrf_add_10_0"});
    fakeHost.takeBuffers = false; // the received frame keeps its buffer
    // A sample interval of 0 mirrors every frame.
    cfg({"monitor_add_1_3_0_0_0_1000"});
    rx(1, ether(0x0806, arp()));
    rx(1, ether(0x0806, arp()));
    EXPECT_EQ(on(3).size(), 2u);
    // A sub-interface mirrors what it received: the frame behind the tag.
    cfg({"monitor_del_1_3_0_0_0_1000", "monitor_add_10_3_0_0_1_1000"});
    rx(1, ether(0x8100, be16(100) + be16(0x0806) + arp()));
    EXPECT_EQ(on(3).back(), ether(0x0806, arp()));
    EXPECT_EQ(on(3).size(), 3u);
    // No buffer for the copy: the frame itself is dropped.
    free(tc.ctx.spare[3]);
    tc.ctx.spare[3] = nullptr;
    tc.ctx.spareHandle[3] = nullptr;
    fakeHost.failAllocAfter = fakeHost.allocCalls;
    rx(1, ether(0x8100, be16(100) + be16(0x0806) + arp()));
    EXPECT_EQ(on(3).size(), 3u);
    EXPECT_EQ(on(cpu).size(), 3u);
    EXPECT_EQ(stat(1).dropPackets, 1);
}

// Every frame from a data port starts with hash and tag 0; the VLAN ids and
// the PPPoE session it passes are folded into the hash.
TEST_F(Ingress, HashAndTagStartAfreshPerFrame) {
    cfg({"portvlan_add_10_1_100", "portqinq_add_20_1_10_100_200",
         "pppoe_add_30_1_9_0_17_02:00:00:00:00:01_02:00:00:00:00:02"});
    struct Case {
        Bytes frame;
        uint32_t hash;
    } cases[] = {
        {ether(0x0806, arp()), 0},
        {ether(0x8100, be16(100) + be16(0x0806) + arp()), 100},
        {ether(0x8100, be16(100) + tag(200) + be16(0x0806) + arp()), 100 ^ 200},
        {ether(0x8864, Bytes{0x11, 0} + be16(17) + be16(30) + be16(0xC021) + arp()), 17},
    };
    for (const Case &c : cases) {
        rx(cpu, be32(3) + ether(0x0806, arp())); // leaves hash and tag set
        ASSERT_EQ(tc.ctx.sgt, -1);
        rx(1, c.frame);
        EXPECT_EQ(tc.ctx.hash, c.hash);
        EXPECT_EQ(tc.ctx.sgt, 0);
    }
    EXPECT_EQ(on(cpu).size(), 4u);
}

} // namespace
