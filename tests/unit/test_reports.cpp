// The full report and the per-record report operations: the exact lines of
// every kind of record, made through real control lines.
#include "cmd_fixture.h"
#include "control/report.h"

#include <cstdio>
#include <functional>
#include <sstream>
#include <vector>

namespace {

// Everything a writer put into a stream.
std::string captured(const std::function<void(FILE *)> &write) {
    // A temporary file stands in for the control stream, so the writer can use its ordinary FILE
    // output. tmpfile opens it for update in binary, which keeps every CR LF as written, and
    // fclose also deletes it.
    FILE *f = tmpfile();
    write(f);
    // Writing and then reading the same stream needs a flush or a reposition in between. After
    // rewind the reads start at the writer's first byte.
    fflush(f);
    rewind(f);
    std::string out;
    char buf[4096];
    size_t n;
    // fread returns less than a full buffer at the end of the file and then 0, which ends the
    // loop. Only n bytes are appended, so leftovers of an earlier round never get in.
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

// Lines joined with CR LF, each one ended.
std::string crlf(std::initializer_list<std::string> lines) {
    // An empty list gives an empty string, the same as a report that wrote nothing.
    std::string out;
    for (const auto &l : lines)
        out += l + "\r\n";
    return out;
}

// Drops the lines that start with a prefix.
std::string without(const std::string &text, const std::string &prefix) {
    // Each line is kept or dropped together with its line end, so the CR LF of the remaining lines
    // stays exact for the comparison.
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // Here end is one past the LF, or the end of the text for a last line without one. It is
        // larger than at in both cases, so the loop always moves on.
        end = end == std::string::npos ? text.size() : end + 1;
        // The prefix is compared only at the start of a line. The same word further along a line
        // does not drop it.
        if (text.compare(at, prefix.size(), prefix) != 0) out += text.substr(at, end - at);
        at = end;
    }
    return out;
}

const std::string mac1 = "00:11:22:33:44:55", mac2 = "66:77:88:99:aa:bb";
// A rule: sequence, action, then the protocol, addresses and ports matching anything.
std::string rule4(int seq) {
    // Only the sequence number varies. Tests give each table its own number, so a report line
    // shows which table its rule came from: rule4(21) can only appear as 21 in the policy line.
    return std::to_string(seq) + "_permit_0_0_0.0.0.0_0.0.0.0_0.0.0.0_0.0.0.0_0_0_0_0_0_0_0_0_0_0";
}
// It has the same layout as rule4, with the four addresses written as :: instead of 0.0.0.0.
std::string rule6(int seq) {
    return std::to_string(seq) + "_permit_0_0_::_::_::_::_0_0_0_0_0_0_0_0_0_0";
}

// Shared helpers for the report tests: control lines build the tables, vrf and first reach into
// them to set counters, and tables returns the resulting text.
struct Reports : CommandTest {
    // The lines run in the given order. This matters where one builds on another.
    void cfg(const std::vector<std::string> &lines) {
        for (const auto &l : lines)
            run(l);
    }
    // Callers use the result without checking it, so a control line must have made the VRF before.
    // The table passed in decides between the IPv4 and the IPv6 VRF of that number.
    static vrf2rib_entry *vrf(table_head &tab, int32_t id) {
        return vexel::tableLookup<vrf2rib_entry>(&tab, &id);
    }
    // The first record of an embedded table.
    template <class T> static T *first(table_head &tab) {
        // Record 0 is the first in key order, not the first one added: after PolKA indexes 5 and 4
        // are added, it is index 4. The cast is unchecked, so T has to be the record type of that
        // table.
        return (T *)vexel::tableRecordAt(&tab, 0);
    }
    // The full report less the per-port ethertype lines.
    static std::string tables() {
        // Every port writes eight ethertype lines whatever the tables hold. Leaving them out lets
        // a case list just the lines of its own records, and lets an empty engine compare equal to
        // an empty string.
        return without(captured([](FILE *f) { vexel::fullReport(f); }), "ethertype ");
    }
};

// Each case builds records by control lines, sets counters directly in them and compares the whole
// text, so a missing, extra or misplaced line fails. Counters in one record get different values
// where possible, which makes swapped columns visible. Records left at zero check that a count
// does not leak into a neighbouring line.
TEST_F(Reports, EveryRecordKindWritesItsLines) {
    // clang-format off
    struct Case {
        const char *what;
        std::vector<std::string> lines;
        std::function<void()> count; // raises counters to values the lines must show
        std::string want;
    } cases[] = {
        {"nothing", {}, [] {}, ""},
        {"a VRF made by one route: its line and the route's",
         {"route4_add_10.0.0.0/8_5_10.0.0.1_3"},
         [] {
             vrf2rib_entry *v = vrf(vrf2rib4_table, 3);
             v->packets = 7, v->bytes = 700;
             uint32_t key[2] = {8, 0x0a000000};
             route4_entry *r = (route4_entry *)tree_lpm(&v->routes, key);
             // Four different values end the line as 1 2 3 4, which pins down the order in which
             // the route counters are printed.
             r->pack = 1, r->byte = 2, r->cnt3 = 3, r->cnt4 = 4;
         },
         crlf({"vrf4_cnt 3 7 700", "route4_cnt 3 10.0.0.0 8 1 2 3 4"})},
        {"routes in walk order: longest prefix first along each path",
         {"route4_add_0.0.0.0/0_5_x_0", "route4_add_10.0.0.0/8_5_x_0",
          "route4_add_192.168.0.0/16_5_x_0", "route4_add_10.1.0.0/16_5_x_0",
          "route4_add_10.1.2.0/24_5_x_0"},
         [] {},
         crlf({"vrf4_cnt 0 0 0", "route4_cnt 0 10.1.2.0 24 0 0 0 0",
               "route4_cnt 0 10.1.0.0 16 0 0 0 0", "route4_cnt 0 10.0.0.0 8 0 0 0 0",
               "route4_cnt 0 192.168.0.0 16 0 0 0 0", "route4_cnt 0 0.0.0.0 0 0 0 0 0"})},
        {"IPv6 routes in the compressed text form, after every IPv4 VRF",
         {"route6_add_2001:db8::/32_5_x_3", "route6_add_::ffff:0:0/96_5_x_3",
          "route4_add_10.0.0.0/8_5_x_9"},
         [] {},
         crlf({"vrf4_cnt 9 0 0", "route4_cnt 9 10.0.0.0 8 0 0 0 0", "vrf6_cnt 3 0 0",
               "route6_cnt 3 ::ffff:0.0.0.0 96 0 0 0 0",
               "route6_cnt 3 2001:db8:: 32 0 0 0 0"})},
        {"NAT translations: original addresses and ports",
         {"nattrns4_add_1_6_10.0.0.1_1000_10.0.0.2_80_10.9.9.1_2000_10.0.0.2_80",
          "nattrns6_add_1_17_2001:db8::1_10_2001:db8::2_20_2001:db8::9_30_2001:db8::2_20"},
         [] {
             first<nat4_entry>(vrf(vrf2rib4_table, 1)->natTrns)->pack = 5;
             first<nat4_entry>(vrf(vrf2rib4_table, 1)->natTrns)->byte = 500;
         },
         crlf({"vrf4_cnt 1 0 0", "nattrns4_cnt 1 6 10.0.0.1 10.0.0.2 1000 80 5 500",
               "vrf6_cnt 1 0 0", "nattrns6_cnt 1 17 2001:db8::1 2001:db8::2 10 20 0 0"})},
        {"a tunnel and the counter line of its logical port",
         {"gre4_add_5_10_2_10.0.0.1_10.0.0.2_" + mac1 + "_3_" + mac2},
         [] {
             tunnel4_entry *t = first<tunnel4_entry>(vrf(vrf2rib4_table, 3)->tunnels);
             t->pack = 11, t->byte = 1100;
             // Neighbour 5 carries what the tunnel sends, so its counters appear twice: in its own
             // neigh_cnt line and as the sent pair of logical port 10, after the tunnel's received
             // pair 11 1100.
             find<neigh_entry>(neigh_table, {5})->pack = 22;
             find<neigh_entry>(neigh_table, {5})->byte = 2200;
         },
         crlf({"neigh_cnt 5 22 2200", "vrf4_cnt 3 0 0",
               "tunnel4_cnt 3 47 10.0.0.2 10.0.0.1 0 0 11 1100",
               "counter 10 11 1100 22 2200 0 0"})},
        {"a tunnel whose neighbour is gone: no counter line",
         {"l2tp6_add_5_10_2_2001:db8::1_2001:db8::2_" + mac1 + "_3_" + mac2 + "_1701_1702_77"},
         [] { first<tunnel6_entry>(vrf(vrf2rib6_table, 3)->tunnels)->nexthop = 99; },
         crlf({"neigh_cnt 5 0 0", "vrf6_cnt 3 0 0",
               "tunnel6_cnt 3 17 2001:db8::2 2001:db8::1 1702 1701 0 0"})},
        {"multicast routes: source, then group",
         {"mroute4_add_2_x_232.1.1.1_10.0.0.1_3_x_5_" + mac2 + "_" + mac1,
          "mroute6_add_2_x_ff3e::1_2001:db8::1_3_x_5_" + mac2 + "_" + mac1},
         [] {
             // Only the IPv6 route is counted, so the IPv4 line has to stay at 0 0 although both
             // routes are in VRF 2 of their family.
             first<mroute6_entry>(vrf(vrf2rib6_table, 2)->mroutes)->pack = 3;
             first<mroute6_entry>(vrf(vrf2rib6_table, 2)->mroutes)->byte = 33;
         },
         crlf({"vrf4_cnt 2 0 0", "mroute4_cnt 2 10.0.0.1 232.1.1.1 0 0", "vrf6_cnt 2 0 0",
               "mroute6_cnt 2 2001:db8::1 ff3e::1 3 33"})},
        {"PolKA indexes: polka_cnt for IPv4, mpolka_cnt for IPv6",
         {"polkaidx_add_5_0_9", "polkaidx_add_4_0_9", "mpolkaidx_add_30_0_77"},
         [] { first<polkaIdx_entry>(vrf(vrf2rib4_table, 0)->polkaIdx)->pack = 8; },
         crlf({"vrf4_cnt 0 0 0", "polka_cnt 0 4 8 0", "polka_cnt 0 5 0 0", "vrf6_cnt 0 0 0",
               "mpolka_cnt 0 30 0 0"})},
        {"the four rule tables of a VRF, in their order",
         {"flowspec4_add_3_99_1000_100_" + rule4(7), "copp4_add_3_" + rule4(5),
          "pbr4norm_add_3_9_8_" + rule4(21), "natcfg4_add_3_" + rule4(10),
          "natcfg4_add_3_" + rule4(11), "flowspec6_add_3_99_1000_100_" + rule6(7),
          "copp6_add_3_" + rule6(5), "pbr6norm_add_3_9_8_" + rule6(21), "natcfg6_add_3_" + rule6(10)},
         [] {
             // The flowspec rule was added first but is reported last: the order comes from the
             // tables of the VRF, not from the order of the commands. This rule is found in the
             // coppacl4_cnt line by its sequence 5.
             acl4_entry *a = first<acl4_entry>(vrf(vrf2rib4_table, 3)->coppAcl);
             a->pack = 4, a->byte = 400;
         },
         crlf({"vrf4_cnt 3 0 0", "natacl4_cnt 3 10 0 0", "natacl4_cnt 3 11 0 0",
               "pbracl4_cnt 3 21 0 0", "coppacl4_cnt 3 5 4 400", "flowspec4_cnt 3 7 0 0",
               "vrf6_cnt 3 0 0", "natacl6_cnt 3 10 0 0", "pbracl6_cnt 3 21 0 0",
               "coppacl6_cnt 3 5 0 0", "flowspec6_cnt 3 7 0 0"})},
        {"a port record with no rules and no sessions writes nothing", {"portvrf_add_1_0"},
         [] {}, ""},
        {"inspected sessions of a port",
         {"inspect4_add_1_6_192.0.2.9_443_10.0.0.1_40000",
          "inspect6_add_1_17_2001:db8::9_53_2001:db8::1_5000"},
         [] {
             // No portvrf command ran in this case, so the inspect commands themselves must have
             // made the record of port 1.
             port2vrf_entry *p = find<port2vrf_entry>(port2vrf_table, {1});
             inspect4_entry *s = first<inspect4_entry>(p->inspect4);
             // The line ends with the received pair and then the sent pair, 1 10 2 20. Both
             // addresses come before both ports, unlike in the command, where each address is
             // followed by its port.
             s->packRx = 1, s->byteRx = 10, s->packTx = 2, s->byteTx = 20;
         },
         crlf({"inspect4_cnt 1 6 192.0.2.9 10.0.0.1 443 40000 1 10 2 20",
               "inspect6_cnt 1 17 2001:db8::9 2001:db8::1 53 5000 0 0 0 0"})},
        {"the eight rule tables of a port, in their order",
         {"outqos6_add_2_3_" + rule6(80), "outqos4_add_2_3_" + rule4(70),
          "inqos6_add_2_3_" + rule6(60), "inqos4_add_2_3_" + rule4(50),
          "outacl6_add_2_" + rule6(40), "outacl4_add_2_" + rule4(30), "inacl6_add_2_" + rule6(20),
          "inacl4_add_2_" + rule4(10)},
         [] {
             // The commands add the tables in exactly the reverse of the report order, and the
             // sequences 10 to 80 rise in report order. Only the last line, rule 80, may show 9
             // 90.
             acl6_entry *a = first<acl6_entry>(find<port2vrf_entry>(port2vrf_table, {2})->outqos6);
             a->pack = 9, a->byte = 90;
         },
         crlf({"inacl4_cnt 2 10 0 0", "inacl6_cnt 2 20 0 0", "outacl4_cnt 2 30 0 0",
               "outacl6_cnt 2 40 0 0", "inqos4_cnt 2 50 0 0", "inqos6_cnt 2 60 0 0",
               "outqos4_cnt 2 70 0 0", "outqos6_cnt 2 80 9 90"})},
        {"a PPPoE session: its counters as received, its neighbour's as sent",
         {"pppoe_add_50_2_7_3_1234_" + mac1 + "_" + mac2},
         [] {
             // The session is keyed by port and session number, 2 and 1234, while the report line
             // names its logical port 50.
             find<pppoe_entry>(pppoe_table, {2, 1234})->pack = 6;
             find<pppoe_entry>(pppoe_table, {2, 1234})->byte = 60;
             find<neigh_entry>(neigh_table, {7})->pack = 3;
             find<neigh_entry>(neigh_table, {7})->byte = 30;
         },
         crlf({"counter 50 6 60 3 30 0 0", "neigh_cnt 7 3 30"})},
        {"a PPPoE session without its neighbour is not reported",
         {"pppoe_add_50_2_7_3_1234_" + mac1 + "_" + mac2},
         [] {
             // table_del takes a pointer to the key, so the number needs a variable. With
             // neighbour 7 gone, the session has no source for its sent counters and its line is
             // left out, as is the neigh_cnt line.
             int32_t id = 7;
             table_del(&neigh_table, &id);
         },
         ""},
        {"service paths, labels, neighbours",
         {"nshifc_add_100_255_2_" + mac1 + "_" + mac2 + "_100_254", "label4_add_100_5_x_200",
          "mylabel4_add_16_0", "neigh4_add_7_10.0.0.7_" + mac1 + "_0_" + mac2 + "_3"},
         [] {
             // Service paths are keyed by path and index together, here 100 and 255.
             find<nsh_entry>(nsh_table, {100, 255})->pack = 1;
             find<nsh_entry>(nsh_table, {100, 255})->byte = 100;
             // Label 100 was added before label 16, yet 16 is reported first because the table is
             // walked in key order.
             find<mpls_entry>(mpls_table, {100})->pack = 2;
             find<mpls_entry>(mpls_table, {100})->byte = 200;
             find<neigh_entry>(neigh_table, {7})->pack = 3;
         },
         // The neighbour command also made its host route.
         crlf({"nsh_cnt 100 255 1 100", "mpls_cnt 16 0 0", "mpls_cnt 100 2 200",
               "neigh_cnt 7 3 0", "vrf4_cnt 0 0 0", "route4_cnt 0 10.0.0.7 32 0 0 0 0"})},
        // Key order is signed: 0xba987654 sorts before 0x22334455.
        {"bridge entries with their MAC text",
         {"bridgemac_add_5_00:11:22:33:44:55_6", "bridgemac_add_5_fe:dc:ba:98:76:54_6"},
         [] {
             // The key holds the bridge number, then the last four bytes of the MAC address, then
             // its first two: 00:11:22:33:44:55 becomes 0x22334455 and 0x0011.
             bridge_entry *b = find<bridge_entry>(bridge_table, {5, 0x22334455, 0x0011});
             b->packrx = 1, b->byterx = 2, b->packtx = 3, b->bytetx = 4;
         },
         crlf({"bridge_cnt 5 fe:dc:ba:98:76:54 0 0 0 0", "bridge_cnt 5 00:11:22:33:44:55 1 2 3 4"})},
    };
    // clang-format on
    for (auto &c : cases) {
        // The framework runs SetUp once per test, not once per case. The expected texts count on
        // empty tables, so it is called again here.
        SetUp();
        cfg(c.lines);
        // This has to follow the control lines, since the counters belong to records those lines
        // create.
        c.count();
        EXPECT_EQ(tables(), c.want) << c.what;
    }
}

// Each counter pair has its own value, so the test ties every ethertype number to its counter:
// 34887 is MPLS, 33024 VLAN, 2048 IPv4, 34525 IPv6, 34916 PPPoE, 25944 bridged Ethernet, 34882
// PolKA and 35151 NSH.
TEST_F(Reports, EightEthertypeLinesPerPortInTheirOrder) {
    freshEngine(2);
    // Only port 1 counts anything. The eight zero lines of port 0 show that ports without traffic
    // are reported too, and that ports come in ascending order.
    iface_counters *c = ifaceStat[1];
    c->mplsPackets = 1, c->mplsBytes = 10, c->vlanPackets = 2, c->vlanBytes = 20;
    c->ipv4Packets = 3, c->ipv4Bytes = 30, c->ipv6Packets = 4, c->ipv6Bytes = 40;
    c->pppoePackets = 5, c->pppoeBytes = 50, c->tebPackets = 6, c->tebBytes = 60;
    c->polkaPackets = 7, c->polkaBytes = 70, c->nshPackets = 8, c->nshBytes = 80;
    EXPECT_EQ(captured([](FILE *f) { vexel::fullReport(f); }),
              crlf({"ethertype 0 34887 0 0", "ethertype 0 33024 0 0", "ethertype 0 2048 0 0",
                    "ethertype 0 34525 0 0", "ethertype 0 34916 0 0", "ethertype 0 25944 0 0",
                    "ethertype 0 34882 0 0", "ethertype 0 35151 0 0", "ethertype 1 34887 1 10",
                    "ethertype 1 33024 2 20", "ethertype 1 2048 3 30", "ethertype 1 34525 4 40",
                    "ethertype 1 34916 5 50", "ethertype 1 25944 6 60", "ethertype 1 34882 7 70",
                    "ethertype 1 35151 8 80"}));
}

TEST_F(Reports, FullReportOrderAcrossKinds) {
    freshEngine(1);
    // The records are added in an order unlike that of the report. All of them use VRF 0, because
    // a second VRF would bring vrf4_cnt back after route4_cnt and lengthen the list of heads.
    cfg({"bridgemac_add_5_00:11:22:33:44:55_6", "portvrf_add_1_0", "inacl4_add_1_" + rule4(10),
         "route6_add_2001:db8::/32_5_x_0", "route4_add_10.0.0.0/8_5_x_0", "label4_add_100_5_x_200",
         "neigh4_add_7_10.0.0.7_" + mac1 + "_0_" + mac2 + "_0",
         "nshifc_add_100_255_0_" + mac1 + "_" + mac2 + "_100_254",
         "pppoe_add_50_0_7_0_1234_" + mac1 + "_" + mac2});
    std::string all = captured([](FILE *f) { vexel::fullReport(f); });
    std::vector<std::string> heads;
    std::istringstream in(all);
    std::string line;
    while (std::getline(in, line)) {
        std::string head = line.substr(0, line.find(' '));
        // Runs of one kind shrink to a single entry, such as the eight ethertype lines of the port
        // or the two IPv4 routes. A kind that came back later would be listed again and fail the
        // comparison.
        if (heads.empty() || heads.back() != head) heads.push_back(head);
    }
    EXPECT_EQ(heads, (std::vector<std::string>{"counter", "ethertype", "nsh_cnt", "mpls_cnt",
                                               "neigh_cnt", "bridge_cnt", "vrf4_cnt", "route4_cnt",
                                               "vrf6_cnt", "route6_cnt", "inacl4_cnt"}));
}

// The exported operations write the same lines to the control channel.
struct ReportOps : Reports {
    // The operations write to the global commandTx instead of taking a stream, so the fixture
    // keeps the original pointer to put back.
    FILE *saved = nullptr;
    void SetUp() override {
        Reports::SetUp();
        saved = commandTx;
    }
    void TearDown() override { commandTx = saved; }
    // The channel is restored inside the lambda because captured closes the temporary file on
    // return, and commandTx must not keep pointing at it.
    std::string toChannel(const std::function<void()> &op) {
        return captured([&](FILE *f) {
            commandTx = f;
            op();
            commandTx = saved;
        });
    }
};

// The second argument means different things. Route 2001:db8::/32 of VRF 3 passed with 4 prints 4,
// so there it is the number to print. The VRF operation passed with 6 still prints VRF 3 from its
// record and uses 6 for the IP version. An empty rule table writes nothing.
TEST_F(ReportOps, PerRecordOperations) {
    cfg({"route4_add_10.0.0.0/8_5_x_3", "route6_add_2001:db8::/32_5_x_3",
         "nattrns4_add_3_6_10.0.0.1_1000_10.0.0.2_80_10.9.9.1_2000_10.0.0.2_80",
         "gre6_add_5_10_2_2001:db8::1_2001:db8::2_" + mac1 + "_3_" + mac2,
         "mroute4_add_3_x_232.1.1.1_10.0.0.1_3_x_5_" + mac2 + "_" + mac1, "polkaidx_add_5_3_9",
         "inspect6_add_1_17_2001:db8::9_53_2001:db8::1_5000", "inacl6_add_1_" + rule6(10),
         "portbundle_add_20_0_1", "bridgemac_add_5_00:11:22:33:44:55_6"});
    vrf2rib_entry *v4 = vrf(vrf2rib4_table, 3), *v6 = vrf(vrf2rib6_table, 3);
    port2vrf_entry *p1 = find<port2vrf_entry>(port2vrf_table, {1});
    uint32_t key4[2] = {8, 0x0a000000};
    // The IPv6 key is the prefix length and four 32-bit words, the highest first, so 2001:db8::/32
    // fills just the first word.
    uint32_t key6[5] = {32, 0x20010db8, 0, 0, 0};
    void *rou4 = tree_lpm(&v4->routes, key4), *rou6 = tree_lpm(&v6->routes, key6);
    // The cases hand these pointers straight to the operations, so a failed lookup has to stop the
    // test here.
    ASSERT_NE(rou4, nullptr);
    ASSERT_NE(rou6, nullptr);
    struct Case {
        std::function<void()> op;
        std::string want;
    } cases[] = {
        {[&] { doStatRound_rou4(rou4, 3); }, crlf({"route4_cnt 3 10.0.0.0 8 0 0 0 0"})},
        {[&] { doStatRound_rou6(rou6, 4); }, crlf({"route6_cnt 4 2001:db8:: 32 0 0 0 0"})},
        {[&] { doStatRound_nat4(first<nat4_entry>(v4->natTrns), 3); },
         crlf({"nattrns4_cnt 3 6 10.0.0.1 10.0.0.2 1000 80 0 0"})},
        {[&] { doStatRound_tun6(first<tunnel6_entry>(v6->tunnels), 3); },
         crlf({"tunnel6_cnt 3 47 2001:db8::2 2001:db8::1 0 0 0 0", "counter 10 0 0 0 0 0 0"})},
        {[&] { doStatRound_mcst4(first<mroute4_entry>(v4->mroutes), 3); },
         crlf({"mroute4_cnt 3 10.0.0.1 232.1.1.1 0 0"})},
        {[&] { doStatRound_polka4(first<polkaIdx_entry>(v4->polkaIdx), 3); },
         crlf({"polka_cnt 3 5 0 0"})},
        {[&] { doStatRound_polka6(first<polkaIdx_entry>(v4->polkaIdx), 3); },
         crlf({"mpolka_cnt 3 5 0 0"})},
        {[&] { doStatRound_insp6(first<inspect6_entry>(p1->inspect6), 1); },
         crlf({"inspect6_cnt 1 17 2001:db8::9 2001:db8::1 53 5000 0 0 0 0"})},
        {[&] { doStatRound_acl("inacl6_cnt", 1, &p1->inacl6); }, crlf({"inacl6_cnt 1 10 0 0"})},
        {[&] { doStatRound_acl("outacl4_cnt", 1, &p1->outacl4); }, ""},
        {[&] { doStatRound_port(p1, 0); },
         crlf(
             {"inspect6_cnt 1 17 2001:db8::9 2001:db8::1 53 5000 0 0 0 0", "inacl6_cnt 1 10 0 0"})},
        {[&] { doStatRound_vrf(v6, 6); },
         crlf({"vrf6_cnt 3 0 0", "route6_cnt 3 2001:db8:: 32 0 0 0 0",
               "tunnel6_cnt 3 47 2001:db8::2 2001:db8::1 0 0 0 0", "counter 10 0 0 0 0 0 0"})},
        {[&] { doStatRound_bundle(first<bundle_entry>(bundle_table), 0); },
         crlf({"counter 20 0 0 0 0 0 0"})},
        {[&] { doStatRound_bridge(first<bridge_entry>(bridge_table), 0); },
         crlf({"bridge_cnt 5 00:11:22:33:44:55 0 0 0 0"})},
        {[&] { doStatRound_neigh(first<neigh_entry>(neigh_table), 0); }, crlf({"neigh_cnt 5 0 0"})},
    };
    // There is no new set-up between cases. The port and VRF cases repeat lines of earlier
    // single-record cases and expect the same zero counts.
    for (auto &c : cases)
        EXPECT_EQ(toChannel(c.op), c.want);
}

} // namespace
