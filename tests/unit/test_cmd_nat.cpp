// NAT: selection lists and translations, and the checksum deltas checked
// against checksums computed before and after the rewrite.
#include <string>
#include <vector>

#include "cmd_fixture.h"

namespace {

// Feeds nattrns and natcfg lines to run and compares the records they leave with expected values.
// Stored deltas are mostly tested by effect: checksum works out a field from the old header words
// and again from the new ones, applyDelta moves the old field by the stored delta, and
// expectSameSum compares the results. Lists hang off a VRF record, kept in one table for IPv4 and
// another for IPv6; the lookup gives null until a command has created that VRF, so tests look it
// up after the command that makes it.
struct CmdNat : CommandTest {
    static vrf2rib_entry *vrf4(int v) { return find<vrf2rib_entry>(vrf2rib4_table, {v}); }
    static vrf2rib_entry *vrf6(int v) { return find<vrf2rib_entry>(vrf2rib6_table, {v}); }
};

// A checksum over 32-bit host-order fields as a receiver computes it: the
// ones' complement of the sum of the 16-bit wire words, here read
// little-end first as the packet path reads the checksum field. `rest`
// stands for the covered bytes that translation leaves alone.
uint32_t checksum(const std::vector<uint32_t> &fields, uint32_t rest) {
    uint64_t sum = rest;
    for (uint32_t v : fields) {
        unsigned char b[4] = {(unsigned char)(v >> 24), (unsigned char)(v >> 16),
                              (unsigned char)(v >> 8), (unsigned char)v};
        // The field is split high byte first, as on the wire, and each pair is then read low byte
        // first. Port 1000 is 0x03e8, so it adds 0xe803 = 59395, and its empty upper half adds 0.
        sum += b[0] + 256u * b[1] + b[2] + 256u * b[3];
    }
    // Folding can carry again, hence the loop: 0x1ffff becomes 0xffff + 1 = 0x10000, and a second
    // round makes that 1.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    // The complement also sets the bits above the low 16, so they are masked off.
    return (uint32_t)~sum & 0xffff;
}

// What the packet path does with a stored delta.
uint32_t applyDelta(uint32_t field, int32_t delta) {
    // The field holds a complement, so a sum that grows must make it smaller: the delta is
    // subtracted. The signed type lets y drop below zero.
    int32_t y = (int32_t)field - delta;
    // For a small negative y the shift gives -1, the borrow brought back around: field 0 with
    // delta 59395 gives y = -59395, then 6141 - 1 = 6140.
    y = (y & 0xffff) + (y >> 16);
    y = (y & 0xffff) + (y >> 16);
    return (uint32_t)y & 0xffff;
}

// 0 and 0xffff are the same ones'-complement value.
void expectSameSum(uint32_t a, uint32_t b, const std::string &what) {
    // The remainder turns 0xffff into 0 and leaves smaller values as they are, so nothing but the
    // two zeros is merged.
    EXPECT_EQ(a % 0xffff, b % 0xffff) << what << ": " << a << " vs " << b;
}

TEST_F(CmdNat, SourcePortExample) {
    run("nattrns4_add_1_6_10.0.0.1_1000_10.0.0.2_80_10.0.0.1_2000_10.0.0.2_80");
    nat4_entry *r = find<nat4_entry>(vrf4(1)->natTrns, {1000, 80, 0x0a000001, 0x0a000002, 6});
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->sum3, 0);
    // With their bytes swapped, port 1000 counts as 59395 and port 2000 as 53255. New minus old is
    // -6140, which in ones' complement is 65535 - 6140 = 59395; it equals the old port's value
    // because 2000 is twice 1000.
    EXPECT_EQ(r->sum4, 59395);
    EXPECT_EQ(r->nSrcAddr, 0x0a000001u);
    EXPECT_EQ(r->nDstAddr, 0x0a000002u);
    EXPECT_EQ(r->nSrcPort, 2000);
    EXPECT_EQ(r->nDstPort, 80);

    // Counters are set by hand so that the "mod" below can be seen to reset them.
    r->pack = 3;
    r->byte = 300;
    run("nattrns4_mod_1_6_10.0.0.1_1000_10.0.0.2_80_10.9.9.9_3000_10.0.0.2_80");
    // The key is made of the original ports, addresses and protocol, so the same key still finds
    // the record after its new side has changed.
    r = find<nat4_entry>(vrf4(1)->natTrns, {1000, 80, 0x0a000001, 0x0a000002, 6});
    EXPECT_EQ(r->nSrcAddr, 0x0a090909u);
    EXPECT_EQ(r->pack, 0);
    EXPECT_EQ(r->byte, 0);
    EXPECT_EQ(vrf4(1)->natTrns.count, 1);

    // Source port 1001 differs from the key, so this delete must miss.
    run("nattrns4_del_1_6_10.0.0.1_1001_10.0.0.2_80");
    EXPECT_EQ(vrf4(1)->natTrns.count, 1);
    run("nattrns4_del_1_6_10.0.0.1_1000_10.0.0.2_80");
    EXPECT_EQ(vrf4(1)->natTrns.count, 0);
}

// IPv4: the header checksum covers the addresses (sum3); TCP and UDP cover
// the addresses and ports; ICMP covers only the identifier, which the
// packet path rewrites to the new destination port.
TEST_F(CmdNat, Deltas4MatchRecomputedChecksums) {
    struct Case {
        int proto;
        const char *oSrc, *oDst, *nSrc, *nDst;
        int oSp, oDp, nSp, nDp;
    } cases[] = {
        {6, "10.0.0.1", "10.0.0.2", "10.0.0.1", "10.0.0.2", 1000, 80, 2000, 80},
        {17, "192.168.1.10", "8.8.8.8", "203.0.113.5", "8.8.8.8", 53000, 53, 1024, 53},
        {6, "1.2.3.4", "5.6.7.8", "255.255.255.255", "0.0.0.0", 65535, 1, 0, 65535},
        {1, "192.168.1.10", "8.8.8.8", "203.0.113.5", "8.8.8.8", 7, 7, 4242, 4242},
        {1, "10.0.0.1", "10.0.0.2", "10.0.0.1", "10.0.0.2", 65535, 65535, 1, 1},
    };
    for (auto &c : cases) {
        SetUp();
        std::string line = "nattrns4_add_0_" + std::to_string(c.proto) + "_" + c.oSrc + "_" +
                           std::to_string(c.oSp) + "_" + c.oDst + "_" + std::to_string(c.oDp) +
                           "_" + c.nSrc + "_" + std::to_string(c.nSp) + "_" + c.nDst + "_" +
                           std::to_string(c.nDp);
        run(line);
        ASSERT_EQ(vrf4(0)->natTrns.count, 1) << line;
        // With a count of 1, position 0 is this case's record, which saves building a key from the
        // address strings.
        nat4_entry *r = (nat4_entry *)vexel::tableRecordAt(&vrf4(0)->natTrns, 0);
        uint32_t oS = r->oSrcAddr, oD = r->oDstAddr, nS = r->nSrcAddr, nD = r->nDstAddr;
        // A delta must hold whatever the untouched bytes add up to; 0xfffe starts the sum just
        // below the point where it wraps.
        for (uint32_t rest : {0u, 0x1234u, 0xfffeu}) {
            expectSameSum(applyDelta(checksum({oS, oD}, rest), r->sum3), checksum({nS, nD}, rest),
                          line + " ip");
            uint32_t before, after;
            if (c.proto == 1) {
                before = checksum({(uint32_t)c.oDp}, rest);
                after = checksum({(uint32_t)c.nDp}, rest);
            } else {
                before = checksum({oS, oD, (uint32_t)c.oSp, (uint32_t)c.oDp}, rest);
                after = checksum({nS, nD, (uint32_t)c.nSp, (uint32_t)c.nDp}, rest);
            }
            expectSameSum(applyDelta(before, r->sum4), after, line + " transport");
        }
    }
}

TEST_F(CmdNat, IcmpDeltaIgnoresAddresses) {
    run("nattrns4_add_0_1_10.0.0.1_7_10.0.0.2_7_10.0.0.1_9_10.0.0.2_9");
    run("nattrns4_add_0_1_10.0.0.3_7_10.0.0.2_7_172.16.5.5_9_10.0.0.2_9");
    // Both lookups come after both adds, so neither pointer is held across an insertion.
    auto *a = find<nat4_entry>(vrf4(0)->natTrns, {7, 7, 0x0a000001, 0x0a000002, 1});
    auto *b = find<nat4_entry>(vrf4(0)->natTrns, {7, 7, 0x0a000003, 0x0a000002, 1});
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The identifier goes from 7 to 9 in both rules, while only the second also changes an
    // address; that change may show in sum3 alone.
    EXPECT_EQ(a->sum4, b->sum4);
    EXPECT_EQ(a->sum3, 0);
    EXPECT_NE(b->sum3, 0);
    // Only the identifier's new value counts, not the source port word.
    int32_t want = a->sum4;
    // The new source port word is 1 here instead of 9. The expected delta was copied out
    // beforehand, so the check does not read through a after this insertion.
    run("nattrns4_add_0_1_10.0.0.4_7_10.0.0.2_7_10.0.0.4_1_10.0.0.2_9");
    EXPECT_EQ(find<nat4_entry>(vrf4(0)->natTrns, {7, 7, 0x0a000004, 0x0a000002, 1})->sum4, want);
}

// IPv6: no header checksum (sum3 still the address delta); TCP, UDP and
// ICMPv6 all cover the pseudo-header, ICMPv6 only the identifier besides.
TEST_F(CmdNat, Deltas6MatchRecomputedChecksums) {
    struct Case {
        int proto;
        const char *oSrc, *oDst, *nSrc, *nDst;
        int oSp, oDp, nSp, nDp;
    } cases[] = {
        {6, "2001:db8::1", "2001:db8::2", "2001:db8:ffff::99", "2001:db8::2", 1000, 443, 2000, 443},
        {17, "fe80::1", "ff02::fb", "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 5353, 5353, 1,
         65535},
        {58, "2001:db8::1", "2001:db8::2", "2001:db8::100", "2001:db8::2", 7, 7, 4242, 4242},
        {58, "2001:db8::1", "2001:db8::2", "2001:db8::1", "2001:db8::3", 3, 3, 1, 9},
    };
    for (auto &c : cases) {
        SetUp();
        std::string line = "nattrns6_add_2_" + std::to_string(c.proto) + "_" + c.oSrc + "_" +
                           std::to_string(c.oSp) + "_" + c.oDst + "_" + std::to_string(c.oDp) +
                           "_" + c.nSrc + "_" + std::to_string(c.nSp) + "_" + c.nDst + "_" +
                           std::to_string(c.nDp);
        run(line);
        ASSERT_NE(vrf6(2), nullptr);
        ASSERT_EQ(vrf6(2)->natTrns.count, 1) << line;
        // An IPv6 command must not create the VRF in the IPv4 table.
        EXPECT_EQ(vrf4(2), nullptr);
        nat6_entry *r = (nat6_entry *)vexel::tableRecordAt(&vrf6(2)->natTrns, 0);
        EXPECT_EQ(r->proto, c.proto);
        EXPECT_EQ(r->oSrcPort, c.oSp);
        auto addrs = [](const uint32_t *s, const uint32_t *d) {
            return std::vector<uint32_t>{s[0], s[1], s[2], s[3], d[0], d[1], d[2], d[3]};
        };
        std::vector<uint32_t> o = addrs(r->oSrcAddr, r->oDstAddr);
        std::vector<uint32_t> n = addrs(r->nSrcAddr, r->nDstAddr);
        for (uint32_t rest : {0u, 0xabcdu}) {
            expectSameSum(applyDelta(checksum(o, rest), r->sum3), checksum(n, rest), line + " ip");
            std::vector<uint32_t> before = o, after = n;
            // For protocol 58 the source port words stay out of the sum. The last case changes 3
            // to 1 there and 3 to 9 in the destination port, and just the second change may count.
            if (c.proto == 58) {
                before.push_back((uint32_t)c.oDp);
                after.push_back((uint32_t)c.nDp);
            } else {
                before.insert(before.end(), {(uint32_t)c.oSp, (uint32_t)c.oDp});
                after.insert(after.end(), {(uint32_t)c.nSp, (uint32_t)c.nDp});
            }
            expectSameSum(applyDelta(checksum(before, rest), r->sum4), checksum(after, rest),
                          line + " transport");
        }
    }
}

TEST_F(CmdNat, Nat6KeyAndExportedDeltas) {
    run("nattrns6_add_0_17_2001:db8::1_10_2001:db8::2_20_2001:db8::9_30_2001:db8::2_20");
    // The key runs in the order source port, destination port, four source words, four destination
    // words, protocol.
    nat6_entry *r =
        find<nat6_entry>(vrf6(0)->natTrns, {10, 20, 0x20010db8, 0, 0, 1, 0x20010db8, 0, 0, 2, 17});
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->nSrcAddr[3], 9u);
    // Clearing the sums in a copy shows that natDeltas6 rebuilds them from the record's own
    // fields.
    nat6_entry copy = *r;
    copy.sum3 = copy.sum4 = 0;
    natDeltas6(&copy);
    EXPECT_EQ(copy.sum3, r->sum3);
    EXPECT_EQ(copy.sum4, r->sum4);
    // In this zeroed record the old and new addresses match, as do the destination ports, so the
    // change from 1000 to 2000 alone gives the same 59395 as the command did.
    nat4_entry four{};
    four.proto = 6;
    four.oSrcPort = 1000;
    four.nSrcPort = 2000;
    natDeltas4(&four);
    EXPECT_EQ(four.sum3, 0);
    EXPECT_EQ(four.sum4, 59395);
}

TEST_F(CmdNat, SelectionLists) {
    run("natcfg4_add_3_10_permit_6_255_10.0.0.0_255.0.0.0_0.0.0.0_0.0.0.0");
    run("natcfg6_add_3_10_deny_17_255_2001:db8::_ffff::_::_::");
    run("natcfg6_add_3_5_punt");
    acl4_entry *r4 = find<acl4_entry>(vrf4(3)->natAcl, {10});
    ASSERT_NE(r4, nullptr);
    EXPECT_EQ(r4->srcMask, 0xff000000u);
    EXPECT_EQ(r4->act, aclPermit);
    EXPECT_EQ(vrf4(3)->natAcl.recordSize, (int)sizeof(acl4_entry));
    // The short "punt" rule, which ends after its action, is stored as well.
    EXPECT_EQ(vrf6(3)->natAcl.count, 2);
    EXPECT_EQ(vrf6(3)->natAcl.recordSize, (int)sizeof(acl6_entry));
    EXPECT_EQ(find<acl6_entry>(vrf6(3)->natAcl, {10})->srcMask[0], 0xffff0000u);
    // Filling one list of a VRF must leave its other lists without storage.
    EXPECT_EQ(vrf4(3)->coppAcl.storage, nullptr);
    run("natcfg6_del_3_5");
    EXPECT_EQ(vrf6(3)->natAcl.count, 1);
    // VRF 8 does not exist yet: "del" creates it, with nothing in its list.
    run("natcfg4_del_8_5");
    ASSERT_NE(vrf4(8), nullptr);
    EXPECT_EQ(vrf4(8)->natAcl.count, 0);
}

} // namespace
