// Neighbour output: every encapsulation byte for byte, the drops that still
// count the neighbour, the egress hook of a separate logical interface, the
// headroom checks and the neighbour-send step.
#include "egress/egress.h"
#include "egress_fixture.h"

namespace {

// The same bytes as macs and macs2 below, which the control lines carry as text. The outer pair is
// spelled out in the pseudowire lines.
const Bytes innerD{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const Bytes innerS{0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb};
const Bytes outerD{0x02, 0x00, 0x00, 0x00, 0x00, 0xd2};
const Bytes outerS{0x02, 0x00, 0x00, 0x00, 0x00, 0x52};
// The first address in a control line becomes the destination of the frame, the second the source.
const char *const macs = "00:11:22:33:44:55";
const char *const macs2 = "66:77:88:99:aa:bb";

// RFC 1071 sum over the written header, independent of the builder's
// pre-added constants.
uint32_t ipChecksum(const Bytes &h) {
    uint32_t sum = 0;
    // Adds big-endian 16-bit words. A last odd byte would be left out, which does not matter for
    // the 20-byte headers built here.
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        sum += (uint32_t)h[i] << 8 | h[i + 1];
    // One fold can carry again: 0x2FFFE becomes 0x10000 and only then 1, so this has to be a loop.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return ~sum & 0xFFFF;
}

// Builds a 20-byte header with TTL 255 and zero identification and fragment fields. The total
// counts this header too: GRE around 100 bytes gives 20 + 4 + 100 = 124.
Bytes ip4(int total, int proto, uint32_t s, uint32_t d) {
    Bytes h = Bytes{0x45, 0x00} + be16(total) + zeros(4) + Bytes{0xFF, (unsigned char)proto} +
              zeros(2) + be32(s) + be32(d);
    // The sum is taken while the checksum field is still zero and then stored into bytes 10 and
    // 11.
    Bytes sum = be16(ipChecksum(h));
    h[10] = sum[0];
    h[11] = sum[1];
    return h;
}

const Bytes v6src = Bytes{0x20, 0x01, 0x0d, 0xb8} + zeros(11) + Bytes{1};
const Bytes v6dst = Bytes{0x20, 0x01, 0x0d, 0xb8} + zeros(11) + Bytes{2};

// Unlike in ip4, the length leaves out the header itself: GRE around 100 bytes gives 4 + 100 =
// 104.
Bytes ip6(int payload, int proto) {
    return be32(0x60000000) + be16(payload) + Bytes{(unsigned char)proto, 0xFF} + v6src + v6dst;
}

// The length includes these 8 bytes, and the checksum is expected to be zero, over IPv6 as well.
Bytes udp(int sport, int dport, int len) {
    return be16(sport) + be16(dport) + be16(len) + zeros(2);
}

// The label takes the upper 20 bits, then come three zero bits, the bottom-of-stack bit and TTL
// 255. Label 200 at the bottom is 00 0C 81 FF.
Bytes label(uint32_t v, bool bottom) {
    return {(unsigned char)(v >> 12), (unsigned char)(v >> 4),
            (unsigned char)((v & 0xF) << 4 | (bottom ? 1 : 0)), 0xFF};
}

constexpr uint32_t a4src = 0x0A000001, a4dst = 0x0A000002; // 10.0.0.1, 10.0.0.2

struct Neigh : EgressTest {
    // Looks the entry up anew on each call, so that no pointer is kept across freshEngine.
    neigh_entry *neigh(int32_t id) { return find<neigh_entry>(neigh_table, {id}); }
    // Sends the payload to neighbour `id` as the pipeline would.
    void toNeigh(int32_t id, uint32_t ethtyp, const Bytes &payload) {
        // load returns the length counted from VEXEL_HEADER_SIZE, where the ethertype stands. It
        // includes those two bytes: 102 for a payload of 100.
        int bufS = load(ethtyp, payload);
        send2neigh(&tc.ctx, neigh(id), VEXEL_HEADER_SIZE, bufS, (int)ethtyp);
    }
};

// Each neighbour kind, configured by its control line, given a 100-byte
// IPv4 packet (or the payload named): the port, the MAC addresses and
// everything after them.
TEST_F(Neigh, EveryEncapsulationByteForByte) {
    // The length fields below follow from these 100 bytes. PPPoE counts 2 bytes of PPP protocol
    // and the payload, 102. L2TP over UDP counts 8 + 10 + 2 + 100 = 120, and GTP-U has 100, or
    // 0x64, in its own header and 116 in the UDP header.
    const Bytes P = pattern(100);
    // 60 bytes, sent with ethertype 0x6558. The PPP forms put protocol 0x0031 and two more bytes
    // in front, so the PPPoE length is 2 + 2 + 60 = 64.
    const Bytes eth = innerD + innerS + be16(0x0800) + pattern(46); // a bridged frame
    // The words that the tunnel lines share after the neighbour id. The 3 is the output port, and
    // the first IP address becomes the source of the outer header.
    std::string tun4 = std::string("_9_3_10.0.0.1_10.0.0.2_") + macs + "_0_" + macs2;
    std::string tun6 = std::string("_9_3_2001:db8::1_2001:db8::2_") + macs + "_0_" + macs2;
    // Some line words are easier to follow in hex. Session 74565 is 0x12345 and is cut to 0x2345,
    // 65538 is 0x00010002 and splits into tunnel 1 and session 2, and 2864434397 is 0xAABBCCDD.
    // For labels the word before the list is the count, with 10 as the limit. The last label taken
    // is sent first, and the first one has the bottom bit unless the payload is itself labelled.
    struct Case {
        const char *name;
        std::string line;
        int32_t id;
        uint32_t ethtyp;
        // Starts behind the payload's own ethertype, which load writes from ethtyp.
        Bytes payload;
        Bytes macs;
        // What follows the MAC addresses, from the outermost ethertype to the end of the frame.
        Bytes after;
    } cases[] = {
        {"plain", std::string("neigh4_add_7_10.0.0.1_") + macs + "_0_" + macs2 + "_3", 7, 0x0800, P,
         innerD + innerS, be16(0x0800) + P},
        {"pppoe, session cut to 16 bits",
         std::string("pppoe_add_40_3_7_0_74565_") + macs + "_" + macs2, 7, 0x0800, P,
         innerD + innerS,
         be16(0x8864) + Bytes{0x11, 0x00, 0x23, 0x45} + be16(102) + be16(0x0021) + P},
        {"pppoe, bridged frame", std::string("pppoe_add_40_3_7_0_5_") + macs + "_" + macs2, 7,
         0x6558, eth, innerD + innerS,
         be16(0x8864) + Bytes{0x11, 0x00, 0x00, 0x05} + be16(64) + be16(0x0031) + be16(1) + eth},
        {"gre over ipv4", "gre4_add_7" + tun4, 7, 0x0800, P, innerD + innerS,
         be16(0x0800) + ip4(124, 47, a4src, a4dst) + be16(0) + be16(0x0800) + P},
        {"gre over ipv6", "gre6_add_7" + tun6, 7, 0x86DD, P, innerD + innerS,
         be16(0x86DD) + ip6(104, 47) + be16(0) + be16(0x86DD) + P},
        {"l2tp, tunnel id 1 session 2", "l2tp4_add_7" + tun4 + "_1701_1702_65538", 7, 0x0800, P,
         innerD + innerS,
         be16(0x0800) + ip4(140, 17, a4src, a4dst) + udp(1701, 1702, 120) +
             Bytes{0x02, 0x02, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0xFF, 0x03} + be16(0x0021) + P},
        {"l2tp, bridged frame", "l2tp6_add_7" + tun6 + "_1701_1702_65538", 7, 0x6558, eth,
         innerD + innerS,
         be16(0x86DD) + ip6(8 + 10 + 4 + 60, 17) + udp(1701, 1702, 82) +
             Bytes{0x02, 0x02, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0xFF, 0x03} + be16(0x0031) +
             be16(1) + eth},
        {"ip in ipv6", "ipip6_add_7" + tun6, 7, 0x0800, P, innerD + innerS,
         be16(0x86DD) + ip6(100, 4) + P},
        {"ipv6 in ipv4", "ipip4_add_7" + tun4, 7, 0x86DD, P, innerD + innerS,
         be16(0x0800) + ip4(120, 41, a4src, a4dst) + P},
        {"amt", "amt4_add_7" + tun4 + "_2268_2269", 7, 0x0800, P, innerD + innerS,
         be16(0x0800) + ip4(130, 17, a4src, a4dst) + udp(2268, 2269, 110) + be16(0x0600) + P},
        {"gtp-u", "gtp4_add_7" + tun4 + "_2152_2153_2864434397", 7, 0x0800, P, innerD + innerS,
         be16(0x0800) + ip4(136, 17, a4src, a4dst) + udp(2152, 2153, 116) +
             Bytes{0x30, 0xFF, 0x00, 0x64, 0xAA, 0xBB, 0xCC, 0xDD} + P},
        {"l2tpv3", "l3tp6_add_7" + tun6 + "_16909060", 7, 0x0800, P, innerD + innerS,
         be16(0x86DD) + ip6(106, 115) + be32(0x01020304) + be16(0x0021) + P},
        {"tmux", "tmux4_add_7" + tun4 + "_5", 7, 0x0800, P, innerD + innerS,
         be16(0x0800) + ip4(124, 18, a4src, a4dst) + Bytes{0x00, 0x68, 0x04, 0x00 ^ 0x68 ^ 0x04} +
             P},
        {"pseudowire head end",
         std::string("pwhenei4_add_7_10.0.0.9_") + macs + "_0_" + macs2 +
             "_3_3_02:00:00:00:00:d2_02:00:00:00:00:52_100_200",
         7, 0x0800, P, outerD + outerS,
         be16(0x8847) + label(100, false) + label(200, true) + innerD + innerS + be16(0x0800) + P},
        {"pppoe over pseudowire",
         std::string("pppwhe_add_40_3_2_7_0_9_") + macs + "_" + macs2 +
             "_02:00:00:00:00:d2_02:00:00:00:00:52_1048575_16",
         7, 0x86DD, P, outerD + outerS,
         be16(0x8847) + label(1048575, false) + label(16, true) + innerD + innerS + be16(0x8864) +
             Bytes{0x11, 0x00, 0x00, 0x09} + be16(102) + be16(0x0057) + P},
        {"three labels, ipv4 payload",
         std::string("labsnei_add_7_") + macs + "_0_" + macs2 +
             "_3_3_3_16_17_18_19_20_21_22_23_24_25",
         7, 0x0800, P, innerD + innerS,
         be16(0x8847) + label(18, false) + label(17, false) + label(16, true) + P},
        {"three labels, labelled payload",
         std::string("labsnei_add_7_") + macs + "_0_" + macs2 + "_3_3_3_16_17_18", 7, 0x8847, P,
         innerD + innerS,
         be16(0x8847) + label(18, false) + label(17, false) + label(16, false) + P},
        {"twelve labels are ten",
         std::string("labsnei_add_7_") + macs + "_0_" + macs2 +
             "_3_3_12_16_17_18_19_20_21_22_23_24_25_26_27",
         7, 0x0800, P, innerD + innerS,
         be16(0x8847) + label(25, false) + label(24, false) + label(23, false) + label(22, false) +
             label(21, false) + label(20, false) + label(19, false) + label(18, false) +
             label(17, false) + label(16, true) + P},
        {"no labels", std::string("labsnei_add_7_") + macs + "_0_" + macs2 + "_3_3_0_16", 7, 0x86DD,
         P, innerD + innerS, be16(0x86DD) + P},
    };
    // The cases share neighbour id 7, so the engine is rebuilt each time. One frame and a packet
    // count of 1 then belong to this case alone.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        freshEngine(ports);
        // Port 0 plays the receiving port.
        tc.ctx.stat = ifaceStat[0];
        ASSERT_EQ(run(c.line), 0);
        ASSERT_NE(neigh(c.id), nullptr);
        toNeigh(c.id, c.ethtyp, c.payload);
        ASSERT_EQ(sent().size(), 1u);
        EXPECT_EQ(sent()[0].port, 3);
        EXPECT_EQ(sent()[0].bytes, c.macs + c.after);
        EXPECT_EQ(neigh(c.id)->pack, 1);
        // The neighbour counts the payload and its ethertype, without what the encapsulation adds:
        // 102 for the 100-byte packet.
        EXPECT_EQ(neigh(c.id)->byte, (int64_t)c.payload.size() + 2);
        // The port counts the frame as it left, with MAC addresses and all headers: 114 for the
        // plain neighbour.
        EXPECT_EQ(ifaceStat[3]->txBytes, (int64_t)sent()[0].bytes.size());
    }
}

// Payloads an encapsulation cannot carry and kinds that send nothing are
// dropped after the neighbour counted them.
TEST_F(Neigh, UncarriedPayloadsAndUnknownKindsDropAfterCounting) {
    std::string tun4 = std::string("_9_3_10.0.0.1_10.0.0.2_") + macs + "_0_" + macs2;
    // Pairs a valid neighbour with an ethertype its encapsulation has no protocol number for, such
    // as ARP, 0x0806, in an IP tunnel.
    struct Case {
        std::string line;
        uint32_t ethtyp;
    } cases[] = {
        {"ipip4_add_7" + tun4, 0x8842},
        {"ipip4_add_7" + tun4, 0x0806},
        {"tmux4_add_7" + tun4 + "_1", 0x8842},
        {"l2tp4_add_7" + tun4 + "_1_2_3", 0x0806},
        {"l3tp4_add_7" + tun4 + "_3", 0x1234},
        {std::string("pppoe_add_40_3_7_0_5_") + macs + "_" + macs2, 0x0806},
        {std::string("pppwhe_add_40_3_2_7_0_9_") + macs + "_" + macs2 + "_" + macs + "_" + macs2 +
             "_1_2",
         0x0806},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        freshEngine(ports);
        run(c.line);
        toNeigh(7, c.ethtyp, pattern(40));
        EXPECT_TRUE(sent().empty());
        EXPECT_EQ(neigh(7)->pack, 1);
        // 40 bytes of payload and 2 of ethertype: the count is taken before the encapsulation
        // gives the packet up.
        EXPECT_EQ(neigh(7)->byte, 42);
    }
    // These entries are put into the table directly, so that cmd can hold numbers without going
    // through a control line.
    for (int32_t kind : {0, 6, 7, 8, 16, -1}) {
        freshEngine(ports);
        neigh_entry n{};
        n.id = 7;
        n.cmd = kind;
        // Port and logical interface are the same, so the separate interface hook plays no part in
        // the drop.
        n.port = n.aclport = 3;
        table_add(&neigh_table, &n);
        toNeigh(7, 0x0800, pattern(40));
        EXPECT_TRUE(sent().empty()) << kind;
        EXPECT_EQ(neigh(7)->pack, 1) << kind;
    }
}

// A neighbour whose logical interface differs from its port: the meter and
// tag of the interface apply before the encapsulation, those of the port in
// sub-interface output after it.
TEST_F(Neigh, LogicalInterfaceHookRunsBeforeTheEncapsulation) {
    // Port 3 with logical interface 20, so each can have its own meter and tag setting.
    run(std::string("pwhenei4_add_7_10.0.0.9_") + macs + "_0_" + macs2 +
        "_3_20_02:00:00:00:00:d2_02:00:00:00:00:52_100_200");
    run("rateout_add_20_1000_100"); // no allowance yet
    // The empty meter of interface 20 drops the packet, yet the neighbour has already counted it.
    toNeigh(7, 0x0800, pattern(40));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(neigh(7)->pack, 1);

    meter(dirRateOut, 20)->allowance = 1000;
    run("sgttag_add_20");
    // Tagging is now on for the interface and for the port, so the frame is expected to carry the
    // tag twice.
    run("sgttag_add_3");
    tc.ctx.sgt = 0x77;
    toNeigh(7, 0x0800, pattern(40));
    ASSERT_EQ(sent().size(), 1u);
    // The tag header is 8 bytes long: its ethertype, four fixed bytes and the tag value.
    const Bytes sgt = be16(0x8909) + Bytes{1, 1, 0, 1} + be16(0x77);
    // From the outside in: outer addresses, the port's tag, the labels, inner addresses, the
    // interface's tag and then the payload. Swapping the hook and the encapsulation would move the
    // inner tag.
    EXPECT_EQ(sent()[0].bytes, outerD + outerS + sgt + be16(0x8847) + label(100, false) +
                                   label(200, true) + innerD + innerS + sgt + be16(0x0800) +
                                   pattern(40));
    // The meter is charged 42 bytes, ethertype and payload, so policing runs before the 8 bytes of
    // tag and the encapsulation are added.
    EXPECT_EQ(meter(dirRateOut, 20)->allowance, 1000 - 42);

    // Over PPPoE the interface's tag header travels as PPP protocol 0x004A.
    freshEngine(ports);
    // Interface 20 again, on port 3, this time as neighbour 8.
    run(std::string("pppoe_add_20_3_8_0_5_") + macs + "_" + macs2);
    run("sgttag_add_20");
    tc.ctx.sgt = 0x77;
    toNeigh(8, 0x0800, pattern(40));
    ASSERT_EQ(sent().size(), 1u);
    // The PPPoE length is 50: 2 for the PPP protocol, 6 for the rest of the tag header and 42 for
    // the ethertype and payload.
    const Bytes session = Bytes{0x11, 0x00, 0x00, 0x05} + be16(2 + 6 + 42);
    const Bytes tagRest = Bytes{1, 1, 0, 1} + be16(0x77);
    // Protocol 0x004A takes the place of the tag's ethertype, while the payload's own ethertype
    // stays behind the tag.
    EXPECT_EQ(sent()[0].bytes, innerD + innerS + be16(0x8864) + session + be16(0x004A) + tagRest +
                                   be16(0x0800) + pattern(40));
}

// Every push checks its room: a packet whose headers would reach in front
// of the buffer is dropped, the neighbour still counts it.
TEST_F(Neigh, HeadersThatDoNotFitTheHeadroomDrop) {
    std::string tun6 = std::string("_9_3_2001:db8::1_2001:db8::2_") + macs + "_0_" + macs2;
    // For GRE over IPv6 the need is 2 + 40 + 2 + 12 = 56. GRE has 4 bytes, but its last two are
    // the payload's ethertype, which is already in place at bufP. IP in IP and labels overwrite
    // that ethertype, hence the 40 - 2.
    struct Case {
        std::string line;
        uint32_t ethtyp;
        int need; // smallest bufP that fits: headers in front of E, ethertype, MACs
    } cases[] = {
        {"gre6_add_7" + tun6, 0x0800, 2 + 40 + 2 + 12},
        {"l2tp6_add_7" + tun6 + "_1_2_3", 0x6558, 2 + 10 + 8 + 40 + 2 + 12},
        {"gtp6_add_7" + tun6 + "_1_2_3", 0x0800, 6 + 8 + 40 + 2 + 12},
        {"ipip6_add_7" + tun6, 0x0800, 40 - 2 + 2 + 12},
        {std::string("pppwhe_add_40_3_2_7_0_9_") + macs + "_" + macs2 + "_" + macs + "_" + macs2 +
             "_1_2",
         0x6558, 2 + 6 + 2 + 12 + 8 + 2 + 12},
        {std::string("labsnei_add_7_") + macs + "_0_" + macs2 + "_3_3_10_1", 0x0800,
         40 - 2 + 2 + 12},
        {std::string("neigh4_add_7_10.0.0.1_") + macs + "_0_" + macs2 + "_3", 0x0800, 12},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // The exact fit, one byte less, no room at all, and an offset in front of the buffer.
        for (int bufP : {c.need, c.need - 1, 0, -100}) {
            freshEngine(ports);
            run(c.line);
            load(c.ethtyp, {});
            // Puts the frame end behind each offset tried, so that a drop comes from the missing
            // headroom.
            int bufS = 300;
            // The offset is held at 0 or more for this write, because the test itself must stay
            // inside the buffer for -100.
            vexel::put16(tc.ctx.data + (bufP > 0 ? bufP : 0), c.ethtyp);
            send2neigh(&tc.ctx, neigh(7), bufP, bufS, (int)c.ethtyp);
            EXPECT_EQ(sent().size(), bufP == c.need ? 1u : 0u) << bufP;
            EXPECT_EQ(neigh(7)->pack, 1);
            if (bufP == c.need) {
                // With an exact fit the frame starts at offset 0, so its length equals the offset
                // of its end.
                EXPECT_EQ((int)sent()[0].bytes.size(), VEXEL_HEADER_SIZE + bufS);
            }
        }
    }
    // An ethertype offset behind the frame end, or a frame end beyond the
    // buffer, sends nothing.
    freshEngine(ports);
    run(std::string("neigh4_add_7_10.0.0.1_") + macs + "_0_" + macs2 + "_3");
    load(0x0800, {});
    // The offset 600 lies behind the frame end here. The next call has a good offset but an end
    // one byte past VEXEL_PACKET_SIZE.
    send2neigh(&tc.ctx, neigh(7), 600, 80, 0x0800);
    send2neigh(&tc.ctx, neigh(7), VEXEL_HEADER_SIZE + 12, VEXEL_PACKET_SIZE - VEXEL_HEADER_SIZE + 1,
               0x0800);
    EXPECT_TRUE(sent().empty());
}

TEST_F(Neigh, NeighbourSendStepWritesTheEthertypeOrDrops) {
    run(std::string("neigh4_add_7_10.0.0.1_") + macs + "_0_" + macs2 + "_3");
    // The buffer starts with ethertype 0x1111, so 0x86DD in the sent frame shows that the step
    // wrote it.
    int bufS = load(0x1111, pattern(40));
    // Offset 514 is where the payload starts. The ethertype goes into the two bytes before it.
    vexel::neighSend(&tc.ctx, 514, 0x86DD, 7, bufS);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].bytes, innerD + innerS + be16(0x86DD) + pattern(40));

    // A missing neighbour: dropped and counted on the receiving port.
    bufS = load(0x0800, pattern(40));
    // Neighbour 8 was not configured.
    vexel::neighSend(&tc.ctx, 514, 0x0800, 8, bufS);
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(ifaceStat[0]->dropPackets, 1);
    // The drop counts from the payload start, 40 bytes, whereas the neighbour's own counter would
    // include the ethertype.
    EXPECT_EQ(ifaceStat[0]->dropBytes, 40);
    // So is a start without room for the ethertype and MAC addresses.
    vexel::neighSend(&tc.ctx, 13, 0x0800, 7, bufS);
    // Offset 13 is one byte short of the 14 needed in front of the payload: 2 for the ethertype
    // and 12 for the addresses. The neighbour exists this time, so the lack of room alone causes
    // the drop.
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(ifaceStat[0]->dropPackets, 2);
}

} // namespace
