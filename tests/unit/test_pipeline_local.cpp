// Local delivery through processDataPacket: every tunnel kind terminated
// over IPv4 and IPv6 outer headers, the decoders' checks on short and bad
// headers, multicast routes with their ingress check and local flag, and
// control-plane policing with and without a list.
#include <gtest/gtest.h>

#include "pipeline_fixture.h"

using namespace pt;

namespace {

const char *const tunMacs[2] = {"02:11:22:33:44:55", "02:66:77:88:99:aa"};

Bytes udpHeader(int sport, int dport, const Bytes &rest) {
    return be16(sport) + be16(dport) + be16((uint32_t)(8 + rest.size())) + be16(0) + rest;
}

// The packets the tunnels carry.
const Bytes in4 = ipv4(V4{0xC0000201, 0xC6336407, 17, 64, 0, 7, 0},
                       udp(0xC0000201u, 0xC6336407u, 1234, 5678, pattern(24)));
const Bytes in6 = ipv6(V6{}, udp(V6{}.src, V6{}.dst, 1234, 5678, pattern(24)));
const Bytes eth = macN + macR + be16(0x0800) + in4;
const Bytes labelled = Bytes{0x00, 0x06, 0x41, 0x3F} + in4; // label 100, S=1
const Bytes nsh = Bytes{0x0F, 0xC2, 0x02, 0x01} + be32(0x00006403) + in4;
const Bytes tagged = Bytes{0x01, 0x01, 0x00, 0x01} + be16(0x0123) + be16(0x0800) + in4;

Bytes tmux(int proto, const Bytes &inner) {
    uint32_t len = (uint32_t)(4 + inner.size());
    return be16(len) +
           Bytes{(unsigned char)proto,
                 (unsigned char)((len >> 8) ^ (len & 0xFF) ^ (uint32_t)proto)} +
           inner;
}
Bytes l2tpData(uint32_t ppp) {
    return Bytes{0x02, 0x02} + be32(0x00010002) + be16(0) + be16(0xFF03) + be16(ppp);
}
Bytes gtpHeader(size_t len) {
    return Bytes{0x30, 0xFF} + be16((uint32_t)len) + be32(0xAABBCCDD);
}
Bytes eoipHeader(size_t len) {
    return Bytes{0x20, 0x01, 0x64, 0x00} + be16((uint32_t)len) + Bytes{0x34, 0x12};
}

// One tunnel kind: the control line that makes its record (with {L} the
// local and {R} the remote address, {A} the VRF address words), the outer
// protocol and UDP ports of a received packet, the tunnel header in front of
// the inner packet, and what the inner packet is dispatched as.
struct Kind {
    const char *name;
    std::string line;
    int proto;
    int sport, dport; // UDP: remote and local port
    Bytes header;
    Bytes inner;
    uint32_t type;
};

// Test names carry the kind; gtest need not dump the record's bytes.
void PrintTo(const Kind &k, std::ostream *os) {
    *os << k.name;
}

// Logical port 20 is a cross-connect to port 3: the inner packet leaves
// there from its ethertype on, behind the received frame's MAC addresses.
std::string tunnelLine(const char *cmd, const std::string &extra = "") {
    return std::string(cmd) + "_add_9_20_2_{L}_{R}_" + tunMacs[0] + "_0_" + tunMacs[1] + extra;
}
std::string bridgeLine(const char *cmd, const std::string &words) {
    return std::string(cmd) + "_add_3_00:00:00:00:00:01_{L}_{R}_" + words;
}

const std::vector<Kind> &kinds() {
    static const std::vector<Kind> k = {
        {"gre_ipv4", tunnelLine("gre{A}"), 47, 0, 0, be16(0) + be16(0x0800), in4, 0x0800},
        {"gre_ipv6", tunnelLine("gre{A}"), 47, 0, 0, be16(0) + be16(0x86DD), in6, 0x86DD},
        {"gre_mpls", tunnelLine("gre{A}"), 47, 0, 0, be16(0) + be16(0x8847), labelled, 0x8847},
        {"l2tp_ipv4", tunnelLine("l2tp{A}", "_1701_1702_65538"), 17, 1702, 1701, l2tpData(0x0021),
         in4, 0x0800},
        {"l2tp_ipv6", tunnelLine("l2tp{A}", "_1701_1702_65538"), 17, 1702, 1701, l2tpData(0x0057),
         in6, 0x86DD},
        {"l2tp_mpls", tunnelLine("l2tp{A}", "_1701_1702_65538"), 17, 1702, 1701, l2tpData(0x0281),
         labelled, 0x8847},
        {"l2tp_nsh", tunnelLine("l2tp{A}", "_1701_1702_65538"), 17, 1702, 1701, l2tpData(0x004B),
         nsh, 0x894F},
        {"l2tp_polka", tunnelLine("l2tp{A}", "_1701_1702_65538"), 17, 1702, 1701, l2tpData(0x004D),
         in4, 0x8842},
        {"l2tp_sgt", tunnelLine("l2tp{A}", "_1701_1702_65538"), 17, 1702, 1701, l2tpData(0x004A),
         tagged, 0x8909},
        {"l2tp_macsec", tunnelLine("l2tp{A}", "_1701_1702_65538"), 17, 1702, 1701, l2tpData(0x0053),
         in4, 0x88E5},
        {"l2tp_bridged", tunnelLine("l2tp{A}", "_1701_1702_65538"), 17, 1702, 1701,
         l2tpData(0x0031) + be16(0x0001), eth, 0x6558},
        {"vxlan", bridgeLine("bridgevxlan{A}", "9_100_0_20_4789_4790"), 17, 4790, 4789,
         Bytes{0x08, 0, 0, 0, 0, 0, 0x64, 0}, eth, 0x6558},
        {"ipip_ipv4", tunnelLine("ipip{A}"), 4, 0, 0, {}, in4, 0x0800},
        {"ipip_ipv6", tunnelLine("ipip{A}"), 41, 0, 0, {}, in6, 0x86DD},
        {"ipip_mpls", tunnelLine("ipip{A}"), 137, 0, 0, {}, labelled, 0x8847},
        {"ipip_ethernet", tunnelLine("ipip{A}"), 143, 0, 0, {}, eth, 0x6558},
        {"ipip_nsh", tunnelLine("ipip{A}"), 145, 0, 0, {}, nsh, 0x894F},
        {"ipip_sgt", tunnelLine("ipip{A}"), 57, 0, 0, {}, tagged, 0x8909},
        {"ipip_macsec", tunnelLine("ipip{A}"), 53, 0, 0, {}, in4, 0x88E5},
        {"etherip", bridgeLine("bridgeetherip{A}", "9_0_20"), 97, 0, 0, Bytes{0x30, 0x00}, eth,
         0x6558},
        {"pckoudp",
         bridgeLine("bridgepckoudp{A}", "4000_4001_9_0_20"),
         17,
         4001,
         4000,
         {},
         eth,
         0x6558},
        {"amt_ipv4", tunnelLine("amt{A}", "_2268_2269"), 17, 2269, 2268, Bytes{0x06, 0x00}, in4,
         0x0800},
        {"amt_ipv6", tunnelLine("amt{A}", "_2268_2269"), 17, 2269, 2268, Bytes{0x06, 0x00}, in6,
         0x86DD},
        {"gtp_ipv4", tunnelLine("gtp{A}", "_2152_2153_7"), 17, 2153, 2152, gtpHeader(in4.size()),
         in4, 0x0800},
        {"gtp_ipv6", tunnelLine("gtp{A}", "_2152_2153_7"), 17, 2153, 2152, gtpHeader(in6.size()),
         in6, 0x86DD},
        {"l3tp_ipv4", tunnelLine("l3tp{A}", "_16909060"), 115, 0, 0,
         be32(0x01020304) + be16(0x0021), in4, 0x0800},
        {"l3tp_bridged", tunnelLine("l3tp{A}", "_16909060"), 115, 0, 0,
         be32(0x01020304) + be16(0x0031) + be16(0x0001), eth, 0x6558},
        {"tmux_ipv4", tunnelLine("tmux{A}", "_5"), 18, 0, 0, slice(tmux(4, in4), 0, 4), in4,
         0x0800},
        {"tmux_ipv6", tunnelLine("tmux{A}", "_5"), 18, 0, 0, slice(tmux(41, in6), 0, 4), in6,
         0x86DD},
        {"tmux_ethernet", tunnelLine("tmux{A}", "_5"), 18, 0, 0, slice(tmux(143, eth), 0, 4), eth,
         0x6558},
        {"eoip", bridgeLine("bridgeeoip{A}", "9_4660_0_20"), 47, 0, 0, eoipHeader(eth.size()), eth,
         0x6558},
        {"sreth", bridgeLine("bridgesreth{A}", "9_0_20"), 143, 0, 0, {}, eth, 0x6558},
    };
    return k;
}

std::string replaceAll(std::string s, const std::string &from, const std::string &to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// Local and remote tunnel ends, and the router's own address, per family.
const uint32_t local4 = 0x0A000001, remote4 = 0x0A000002;
const Addr6 local6{{0x20010db8, 0, 0, 1}}, remote6{{0x20010db8, 0, 0, 2}};

struct Local : PipelineTest {
    void SetUp() override {
        PipelineTest::SetUp();
        cfg({"portvrf_add_1_0", "portvrf_add_2_0", "myaddr4_add_10.0.0.1_32_x_0",
             "myaddr6_add_2001:db8::1_128_x_0", "myaddr4_add_232.0.0.0_8_x_0",
             "myaddr6_add_ff3e::_16_x_0", "loconnifc_add_20_3"});
    }

    // An outer packet from the remote end to the local one with protocol
    // `proto` and the given transport bytes.
    // `remoteLow` replaces the low byte of the remote address.
    static Bytes outer(bool v6, int proto, const Bytes &l4, int frag = 0, int remoteLow = 2) {
        if (v6) {
            V6 v;
            v.src = remote6;
            v.src.w[3] = (uint32_t)remoteLow;
            v.dst = local6;
            v.next = proto;
            if (frag == 0) return ipv6(v, l4);
            // A fragment header in front of the transport bytes.
            v.next = 44;
            return ipv6(v, Bytes{(unsigned char)proto, 0} + be16(1) + be32(99) + l4);
        }
        V4 v;
        v.src = (remote4 & ~0xFFu) | (uint32_t)remoteLow;
        v.dst = local4;
        v.proto = proto;
        v.frag = frag;
        return ipv4(v, l4);
    }
    static Bytes transport(const Kind &k) {
        Bytes t = k.header + k.inner;
        return k.proto == 17 ? udpHeader(k.sport, k.dport, t) : t;
    }
    void configure(const Kind &k, bool v6) {
        std::string line = replaceAll(k.line, "{A}", v6 ? "6" : "4");
        line = replaceAll(line, "{L}", v6 ? "2001:db8::1" : "10.0.0.1");
        line = replaceAll(line, "{R}", v6 ? "2001:db8::2" : "10.0.0.2");
        cfg({line});
    }
    void in(bool v6, const Bytes &ip) { rx(1, ether(v6 ? 0x86DD : 0x0800, ip)); }

    static vrf2rib_entry *vrf(bool v6, int32_t id = 0) {
        return find<vrf2rib_entry>(v6 ? vrf2rib6_table : vrf2rib4_table, {id});
    }
    // The tunnel record a packet of this kind belongs to.
    static int64_t *tunnelCounters(bool v6, const Kind &k) {
        if (v6) {
            int32_t key[11] = {k.sport, k.dport};
            for (int i = 0; i < 4; i++) {
                key[2 + i] = (int32_t)remote6.w[i];
                key[6 + i] = (int32_t)local6.w[i];
            }
            key[10] = k.proto;
            auto *t = vexel::tableLookup<tunnel6_entry>(&vrf(true)->tunnels, key);
            return t ? &t->pack : nullptr;
        }
        int32_t key[5] = {k.sport, k.dport, (int32_t)remote4, (int32_t)local4, k.proto};
        auto *t = vexel::tableLookup<tunnel4_entry>(&vrf(false)->tunnels, key);
        return t ? &t->pack : nullptr;
    }
    // An outer packet as the steps before the lookup leave it: the TTL (hop
    // limit) one lower, the IPv4 checksum updated.
    static Bytes ttlDown(bool v6, Bytes ip) {
        ip[v6 ? 7 : 8]--;
        if (!v6) {
            put16at(ip, 10, 0);
            put16at(ip, 10, ~fold(sum16(ip, 0, 20)) & 0xFFFF);
        }
        return ip;
    }
    // The frame the CPU port gets for a punt on port P.
    static Bytes puntFrame(int P, uint32_t type, const Bytes &payload) {
        return be32((uint32_t)P) + macA + macB + be16(type) + payload;
    }
};

struct Tunnel : Local, ::testing::WithParamInterface<std::tuple<Kind, bool>> {};

std::string kindName(const ::testing::TestParamInfo<std::tuple<Kind, bool>> &p) {
    return std::string(std::get<0>(p.param).name) +
           (std::get<1>(p.param) ? "_over_ipv6" : "_over_ipv4");
}

// The inner packet re-enters on the tunnel's logical port with the ethertype
// its encapsulation names, unchanged; the record counts the outer frame.
TEST_P(Tunnel, TerminatesOnTheLogicalPort) {
    auto [k, v6] = GetParam();
    configure(k, v6);
    Bytes ip = outer(v6, k.proto, transport(k));
    in(v6, ip + filled(6, 0xEE)); // padding behind the outer packet is not carried
    EXPECT_EQ(on(3), (std::vector<Bytes>{macA + macB + be16(k.type) + k.inner}));
    int64_t *cnt = tunnelCounters(v6, k);
    ASSERT_NE(cnt, nullptr);
    EXPECT_EQ(cnt[0], 1);
    EXPECT_EQ(cnt[1], (int64_t)(14 + ip.size()));
    EXPECT_EQ(stat(1).dropPackets, 0);
    EXPECT_TRUE(on(cpu).empty());
}

// Every cut of the headers in front of the inner packet is dropped, and
// nothing is sent; a cut that still reaches the record counts on it.
TEST_P(Tunnel, ShortHeadersAreDropped) {
    auto [k, v6] = GetParam();
    configure(k, v6);
    Bytes full = transport(k);
    size_t head = full.size() - k.inner.size();
    int reached = 0;
    for (size_t n = 0; n < head; n++) {
        in(v6, outer(v6, k.proto, slice(full, 0, n)));
        if (k.proto != 17 || n >= 4) reached++;
    }
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(stat(1).dropPackets, (int64_t)head);
    if (head > 0) {
        ASSERT_NE(tunnelCounters(v6, k), nullptr);
        EXPECT_EQ(tunnelCounters(v6, k)[0], reached);
    }
}

// A fragment of tunnel traffic goes to the control plane within the budget,
// as received, and is not decapsulated.
TEST_P(Tunnel, FragmentsTakeTheBudgetedPunt) {
    auto [k, v6] = GetParam();
    configure(k, v6);
    Bytes ip = outer(v6, k.proto, transport(k), 0x2000); // more fragments
    in(v6, ip);
    EXPECT_EQ(on(cpu), (std::vector<Bytes>{puntFrame(1, v6 ? 0x86DD : 0x0800, ttlDown(v6, ip))}));
    EXPECT_TRUE(on(3).empty());
    EXPECT_EQ(punts, 9);
    punts = -1;
    in(v6, ip);
    EXPECT_EQ(on(cpu).size(), 1u);
    EXPECT_EQ(stat(1).dropPackets, 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Tunnel,
                         ::testing::Combine(::testing::ValuesIn(kinds()), ::testing::Bool()),
                         kindName);

const Kind &kindNamed(const char *name) {
    for (const Kind &k : kinds())
        if (std::string(k.name) == name) return k;
    throw std::runtime_error(name);
}

// Packets that reach a tunnel record but carry what the decoder refuses or
// hands to the control plane, for both outer families.
TEST_F(Local, DecodersDropOrPuntWhatTheyDoNotCarry) {
    struct Case {
        const char *kind;
        Bytes header; // replaces the kind's header
        Bytes inner;  // replaces the inner packet
        bool punted;  // else dropped
        const char *why;
    } cases[] = {
        {"l2tp_ipv4",
         Bytes{0xC8, 0x02} + be16(20) + be32(0x00010000) + be16(1) + be16(0),
         {},
         true,
         "L2TP control message (T bit)"},
        {"l2tp_ipv4", l2tpData(0xC021), pattern(10), true, "LCP inside L2TP"},
        {"l2tp_ipv4", l2tpData(0x8021), pattern(10), true, "IPCP inside L2TP"},
        {"l2tp_ipv4", l2tpData(0x0023), in4, false, "PPP protocol we do not carry"},
        {"l3tp_ipv4", be32(1) + be16(0xC021), pattern(10), true, "LCP inside L2TPv3"},
        {"l3tp_ipv4", be32(1) + be16(0x0099), in4, false, "L2TPv3 protocol we do not carry"},
        {"amt_ipv4", Bytes{0x03, 0x00}, pattern(20), true, "AMT membership query"},
        {"amt_ipv4", Bytes{0x06, 0x00}, Bytes{0x50} + slice(in4, 1), false, "AMT data, version 5"},
        {"gtp_ipv4", gtpHeader(in4.size()), Bytes{0x20} + slice(in4, 1), false, "GTP-U, version 2"},
        {"tmux_ipv4", be16(3) + Bytes{4, 7}, in4, false, "TMux length 3"},
        {"tmux_ipv4", be16((uint32_t)(4 + in4.size() + 1)) + Bytes{4, 0}, in4, false,
         "TMux length beyond the packet"},
        {"tmux_ipv4", be16((uint32_t)(4 + in4.size())) + Bytes{99, 0}, in4, false,
         "TMux protocol we do not carry"},
        {"eoip", Bytes{0x20, 0x01, 0x88, 0x47} + be16((uint32_t)eth.size()) + Bytes{0x34, 0x12},
         eth, false, "EoIP with another GRE protocol"},
        {"eoip", eoipHeader(eth.size() + 1), eth, false, "EoIP length beyond the packet"},
    };
    for (bool v6 : {false, true}) {
        for (const Case &c : cases) {
            SetUp();
            const Kind &k = kindNamed(c.kind);
            configure(k, v6);
            Kind bad = k;
            bad.header = c.header;
            bad.inner = c.inner;
            Bytes ip = outer(v6, k.proto, transport(bad));
            in(v6, ip);
            EXPECT_TRUE(on(3).empty()) << c.why;
            if (c.punted) {
                // As received: the outer packet on the physical port.
                EXPECT_EQ(on(cpu),
                          (std::vector<Bytes>{puntFrame(1, v6 ? 0x86DD : 0x0800, ttlDown(v6, ip))}))
                    << c.why;
                EXPECT_EQ(stat(1).dropPackets, 0) << c.why;
            } else {
                EXPECT_TRUE(on(cpu).empty()) << c.why;
                EXPECT_EQ(stat(1).dropPackets, 1) << c.why;
            }
            EXPECT_EQ(tunnelCounters(v6, k)[0], 1) << c.why;
        }
    }
}

// TMux and EoIP lengths shorter than the received data cut the inner packet.
TEST_F(Local, InnerLengthFieldsCutThePacket) {
    for (bool v6 : {false, true}) {
        SetUp();
        configure(kindNamed("tmux_ipv4"), v6);
        configure(kindNamed("eoip"), v6);
        Bytes extra = filled(9, 0xEE);
        in(v6, outer(v6, 18, tmux(4, in4) + extra));
        in(v6, outer(v6, 47, eoipHeader(eth.size()) + eth + extra));
        EXPECT_EQ(on(3), (std::vector<Bytes>{macA + macB + be16(0x0800) + in4,
                                             macA + macB + be16(0x6558) + eth}));
        // A length of exactly the header is an empty inner packet, which the
        // logical port's dispatch refuses to route.
        cfg({"portvrf_add_20_0"});
        in(v6, outer(v6, 18, be16(4) + Bytes{4, 0} + in4));
        EXPECT_EQ(on(3).size(), 2u);
        EXPECT_EQ(stat(1).dropPackets, 1);
    }
}

// A record whose kind has no decoder, or an IP-in-IP record for a protocol
// that carries nothing we forward, drops what reaches it.
TEST_F(Local, KindsWithoutADecoderDrop) {
    vrf2rib_entry *v = vrf(false);
    for (int32_t kind : {0, 7, 8, 9, 16, -1}) {
        tunnel4_entry t{};
        t.srcAddr = remote4;
        t.dstAddr = local4;
        t.proto = 99;
        t.kind = kind;
        t.aclport = 20;
        table_add(&v->tunnels, &t);
        in(false, outer(false, 99, in4));
    }
    tunnel4_entry t{};
    t.srcAddr = remote4;
    t.dstAddr = local4;
    t.proto = 98;
    t.kind = 4;
    t.aclport = 20;
    table_add(&v->tunnels, &t);
    in(false, outer(false, 98, in4));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(stat(1).dropPackets, 7);
}

// Tunnel traffic is recognised by the whole 5-tuple: another remote port,
// remote address or protocol is ordinary local traffic for the control plane.
TEST_F(Local, OnlyTheExactTupleIsTunnelTraffic) {
    const Kind &l2tp = kindNamed("l2tp_ipv4");
    const Kind &gre = kindNamed("gre_ipv4");
    for (bool v6 : {false, true}) {
        SetUp();
        configure(l2tp, v6);
        configure(gre, v6);
        Kind other = l2tp;
        other.sport = 1703;
        Bytes wrongPort = outer(v6, 17, transport(other));
        in(v6, wrongPort);
        Bytes noRecord = outer(v6, 47, transport(gre), 0, 3); // another remote address
        in(v6, noRecord);
        uint32_t type = v6 ? 0x86DD : 0x0800;
        EXPECT_EQ(on(cpu), (std::vector<Bytes>{puntFrame(1, type, ttlDown(v6, wrongPort)),
                                               puntFrame(1, type, ttlDown(v6, noRecord))}));
        EXPECT_TRUE(on(3).empty());
        EXPECT_EQ(tunnelCounters(v6, l2tp)[0], 0);
        EXPECT_EQ(tunnelCounters(v6, gre)[0], 0);
    }
}

// A UDP tunnel configured with the standard port on both ends takes packets
// from peers that pick their source port per flow; a record that names an
// exact peer port still takes that port alone, and wins over the standard
// one where both exist.
TEST_F(Local, StandardPortTunnelsTakeAnyPeerPort) {
    for (const char *name : {"vxlan", "l2tp_ipv4", "gtp_ipv4", "amt_ipv4", "pckoudp"}) {
        for (bool v6 : {false, true}) {
            SCOPED_TRACE(std::string(name) + (v6 ? " over IPv6" : " over IPv4"));
            SetUp();
            Kind k = kindNamed(name);
            std::string exact = std::to_string(k.sport);
            std::string standard = std::to_string(k.dport);
            // The same record with the local port as the remote one too.
            Kind std1 = k;
            std1.line =
                replaceAll(k.line, "_" + standard + "_" + exact, "_" + standard + "_" + standard);
            std1.line = replaceAll(std1.line, "_" + exact + "_" + standard,
                                   "_" + standard + "_" + standard);
            ASSERT_NE(std1.line, k.line);
            configure(std1, v6);
            std1.sport = k.dport;
            Kind peer = k;
            peer.sport = 49321; // a port the peer picked for this flow
            in(v6, outer(v6, k.proto, transport(peer)));
            EXPECT_EQ(on(3), (std::vector<Bytes>{macA + macB + be16(k.type) + k.inner}));
            EXPECT_EQ(tunnelCounters(v6, std1)[0], 1);
            EXPECT_TRUE(on(cpu).empty());
            // With the exact record beside it, its port goes to it.
            configure(k, v6);
            in(v6, outer(v6, k.proto, transport(k)));
            EXPECT_EQ(tunnelCounters(v6, k)[0], 1);
            EXPECT_EQ(tunnelCounters(v6, std1)[0], 1);
        }
    }
}

// The inner packet is processed with the logical port's features: routed in
// its VRF, punted as seen there, refused where the port does not bridge.
TEST_F(Local, InnerPacketTakesTheLogicalPortsFeatures) {
    cfg({"gre4_add_9_21_2_10.0.0.1_10.0.0.2_02:11:22:33:44:55_0_02:66:77:88:99:aa",
         "portvrf_add_21_1", "neigh4_add_5_10.9.9.9_02:11:22:33:44:55_1_02:66:77:88:99:aa_2",
         "route4_add_198.51.100.0_24_5_10.9.9.9_1"});
    in(false, outer(false, 47, be16(0) + be16(0x0800) + in4));
    Bytes routed = in4;
    routed[8] = 63;
    put16at(routed, 10, 0);
    put16at(routed, 10, ~fold(sum16(routed, 0, 20)) & 0xFFFF);
    EXPECT_EQ(on(2), (std::vector<Bytes>{macN + macR + be16(0x0800) + routed}));
    EXPECT_EQ(find<vrf2rib_entry>(vrf2rib4_table, {1})->packets, 1);

    // ARP inside the tunnel is punted as received on the logical port.
    Bytes arp = be16(1) + be16(0x0800) + Bytes{6, 4} + be16(1) + pattern(20);
    in(false, outer(false, 47, be16(0) + be16(0x0806) + arp));
    EXPECT_EQ(on(cpu), (std::vector<Bytes>{puntFrame(21, 0x0806, arp)}));

    // A transparent Ethernet payload on a routed logical port is dropped.
    in(false, outer(false, 47, be16(0) + be16(0x6558) + eth));
    EXPECT_EQ(stat(1).dropPackets, 1);
    EXPECT_EQ(stat(1).tebPackets, 1);
    EXPECT_EQ(on(2).size(), 1u);
}

// Tunnels inside tunnels terminate layer by layer while the payload stays
// inside the depth guard's window; a deeper nesting is dropped there.
TEST_F(Local, NestedTunnelsStopAtTheDepthGuard) {
    const Kind &k = kindNamed("ipip_ipv4");
    // The first IP header is at 526; layer n's payload at 526 + 20 n, which
    // the guard allows up to 1024: 24 layers pass, the 25th does not.
    for (int layers : {24, 25}) {
        SetUp();
        cfg({"ipip4_add_9_22_2_10.0.0.1_10.0.0.2_02:11:22:33:44:55_0_02:66:77:88:99:aa",
             "portvrf_add_22_0"});
        Bytes p = in4;
        for (int i = 0; i < layers; i++)
            p = outer(false, 4, p);
        in(false, p);
        EXPECT_EQ(tunnelCounters(false, k)[0], layers);
        if (layers == 24) {
            // The innermost packet has no route in VRF 0: punted as seen on
            // the logical port.
            ASSERT_EQ(on(cpu).size(), 1u);
            EXPECT_EQ(get32(on(cpu)[0], 0), 22u);
            EXPECT_EQ(slice(on(cpu)[0], 18), ttlDown(false, in4));
        } else {
            EXPECT_TRUE(sent().empty());
            EXPECT_EQ(stat(1).dropPackets, 1);
        }
    }
}

// Multicast: the route accepts its ingress port only, counts what it
// replicates, and with the local flag also punts it.
struct Multicast : Local {
    Bytes group(bool v6, int ttl = 9) {
        if (v6) {
            V6 v;
            v.dst = Addr6{{0xff3e0000, 0, 0, 0x1234}};
            v.src = Addr6{{0x20010db8, 0, 0, 5}};
            v.hops = ttl;
            return ipv6(v, udp(v.src, v.dst, 1, 2, pattern(30)));
        }
        V4 v;
        v.dst = 0xE8010101; // 232.1.1.1
        v.src = 0x0A000005;
        v.ttl = ttl;
        return ipv4(v, udp(v.src, v.dst, 1, 2, pattern(30)));
    }
    std::string route(bool v6, const char *cmd, const std::string &rest) {
        std::string g = v6 ? "ff3e::1234_2001:db8::5" : "232.1.1.1_10.0.0.5";
        return std::string(cmd) + (v6 ? "6" : "4") + "_add_0_x_" + g + "_1" + rest;
    }
    int64_t *counters(bool v6) {
        if (v6) {
            int32_t key[8] = {(int32_t)0xff3e0000, 0, 0, 0x1234, 0x20010db8, 0, 0, 5};
            auto *m = vexel::tableLookup<mroute6_entry>(&vrf(true)->mroutes, key);
            return m ? &m->pack : nullptr;
        }
        int32_t key[2] = {(int32_t)0xE8010101, 0x0A000005};
        auto *m = vexel::tableLookup<mroute4_entry>(&vrf(false)->mroutes, key);
        return m ? &m->pack : nullptr;
    }
};

TEST_F(Multicast, IngressCheckCountersAndLocalFlag) {
    for (bool v6 : {false, true}) {
        SetUp();
        cfg({route(v6, "mroute", "_x_3_02:00:00:00:00:33_01:00:5e:01:01:01")});
        Bytes ip = group(v6);
        in(v6, ip);
        EXPECT_EQ(counters(v6)[0], 1);
        EXPECT_EQ(counters(v6)[1], (int64_t)(14 + ip.size()));
        EXPECT_TRUE(on(cpu).empty()) << "no local flag: nothing for the control plane";
        EXPECT_EQ(stat(1).dropPackets, 0);

        // From any other port: dropped, not counted on the route.
        cfg({"portvrf_add_4_0"});
        rx(4, ether(v6 ? 0x86DD : 0x0800, ip));
        EXPECT_EQ(counters(v6)[0], 1);
        EXPECT_EQ(stat(4).dropPackets, 1);
        EXPECT_TRUE(on(cpu).empty());

        // With the local flag the packet also goes to the control plane,
        // unbudgeted, as received.
        cfg({route(v6, "mlocal", "")});
        punts = -1;
        in(v6, ip);
        EXPECT_EQ(counters(v6)[0], 2);
        Bytes seen = ttlDown(v6, ip); // the TTL was handled before the lookup
        EXPECT_EQ(on(cpu), (std::vector<Bytes>{puntFrame(1, v6 ? 0x86DD : 0x0800, seen)}));
    }
}

// A group without a multicast route is local traffic for control-plane
// policing; an empty route (no flood records) still counts and drops
// nothing.
TEST_F(Multicast, WithoutARouteTheGroupGoesToCopp) {
    for (bool v6 : {false, true}) {
        SetUp();
        in(v6, group(v6));
        EXPECT_EQ(on(cpu).size(), 1u);
        cfg({replaceAll(route(v6, "mlocal", ""), "_add_", "_del_")});
        in(v6, group(v6));
        EXPECT_EQ(counters(v6)[0], 1);
        EXPECT_EQ(on(cpu).size(), 1u);
        EXPECT_EQ(stat(1).dropPackets, 0);
    }
}

// The copies themselves come from the replicator: one per flood record,
// the original packet, and label copies with the control word of bottom of
// stack and the packet's TTL (255 with mplsttl4). Enable once doFlood
// replicates.
TEST_F(Multicast, CopiesLeaveForEveryFloodRecord) {
    for (bool v6 : {false, true}) {
        SetUp();
        cfg({route(v6, "mroute", "_x_3_02:00:00:00:00:33_01:00:5e:01:01:01"),
             route(v6, "mroute", "_x_4_02:00:00:00:00:44_01:00:5e:01:01:02"),
             "neigh4_add_5_10.9.9.9_02:11:22:33:44:55_0_02:66:77:88:99:aa_2",
             route(v6, "mlabroute", "_x_5_100"), route(v6, "mlocal", "")});
        Bytes ip = group(v6, 9);
        in(v6, ip);
        Bytes seen = ttlDown(v6, ip);
        uint32_t type = v6 ? 0x86DD : 0x0800;
        const Bytes d3{0x01, 0x00, 0x5e, 0x01, 0x01, 0x01}, s3{0x02, 0, 0, 0, 0, 0x33};
        const Bytes d4{0x01, 0x00, 0x5e, 0x01, 0x01, 0x02}, s4{0x02, 0, 0, 0, 0, 0x44};
        EXPECT_EQ(on(3), (std::vector<Bytes>{d3 + s3 + be16(type) + seen}));
        EXPECT_EQ(on(4), (std::vector<Bytes>{d4 + s4 + be16(type) + seen}));
        EXPECT_EQ(on(2), (std::vector<Bytes>{macN + macR + be16(0x8847) +
                                             Bytes{0x00, 0x06, 0x41, 8} + seen}));
        EXPECT_EQ(on(cpu), (std::vector<Bytes>{puntFrame(1, type, seen)}));
        cfg({"mplsttl4_add_1_0", "mplsttl6_add_1_0"});
        clearSent();
        in(v6, ip);
        EXPECT_EQ(on(2), (std::vector<Bytes>{macN + macR + be16(0x8847) +
                                             Bytes{0x00, 0x06, 0x41, 255} + seen}));
    }
}

// Control-plane policing: everything goes to the control plane without a
// list, unbudgeted; with one, a permit match is punted unbudgeted, a deny
// match, a miss and an empty list drop; fragments take the budgeted punt.
std::string coppRule(bool v6, int seq, const char *act, int proto) {
    std::string any = v6 ? "::_::" : "0.0.0.0_0.0.0.0";
    return std::string("copp") + (v6 ? "6" : "4") + "_add_0_" + std::to_string(seq) + "_" + act +
           "_" + std::to_string(proto) + "_255_" + any + "_" + any + "_0_0_0_0_0_0_0_0_0_0";
}

TEST_F(Local, ControlPlanePolicing) {
    for (bool v6 : {false, true}) {
        SetUp();
        uint32_t type = v6 ? 0x86DD : 0x0800;
        auto pkt = [&](int proto, int frag = 0) {
            Bytes l4 =
                proto == 6 ? tcp(0u, 0u, 1000, 179, 0x02, {}, {}) : udpHeader(1000, 53, pattern(4));
            return outer(v6, proto, l4, frag);
        };
        Bytes seenTcp = ttlDown(v6, pkt(6)), seenUdp = ttlDown(v6, pkt(17));
        punts = -1;
        in(v6, pkt(17));
        EXPECT_EQ(on(cpu), (std::vector<Bytes>{puntFrame(1, type, seenUdp)}));

        cfg({coppRule(v6, 10, "permit", 6), coppRule(v6, 20, "deny", 17)});
        clearSent();
        in(v6, pkt(6));
        in(v6, pkt(17));
        in(v6, pkt(1));
        EXPECT_EQ(on(cpu), (std::vector<Bytes>{puntFrame(1, type, seenTcp)}));
        EXPECT_EQ(stat(1).dropPackets, 2);
        table_head &list = vrf(v6)->coppAcl;
        auto rule = [&](int32_t seq) {
            return v6 ? &find<acl6_entry>(list, {seq})->pack : &find<acl4_entry>(list, {seq})->pack;
        };
        EXPECT_EQ(rule(10)[0], 1);
        EXPECT_EQ(rule(10)[1], (int64_t)seenTcp.size());
        EXPECT_EQ(rule(20)[0], 1);

        // Fragments: within the budget only, whatever the list says.
        clearSent();
        in(v6, pkt(6, 0x2000));
        EXPECT_TRUE(on(cpu).empty());
        punts = 5;
        in(v6, pkt(6, 0x2000));
        EXPECT_EQ(on(cpu).size(), 1u);
        EXPECT_EQ(punts, 4);

        // An empty list drops everything.
        cfg({replaceAll(coppRule(v6, 10, "permit", 6), "_add_", "_del_"),
             replaceAll(coppRule(v6, 20, "deny", 17), "_add_", "_del_")});
        clearSent();
        in(v6, pkt(6));
        EXPECT_TRUE(on(cpu).empty());
        EXPECT_EQ(stat(1).dropPackets, 4);
    }
}

} // namespace
