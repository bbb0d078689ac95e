// Access lists: the rule words, the port filter lists, the matchers and the
// first-match evaluators.
#include <string>
#include <vector>

#include "cmd_fixture.h"
#include "commands/acls.h"

namespace {

using P = port2vrf_entry;

struct CmdAcls : CommandTest {
    static P *port(int p) { return find<P>(port2vrf_table, {p}); }
    // Walks the list by position instead of by key, so the result shows the order in which the
    // records are stored. The cast reads each record as an acl4_entry, so pass IPv4 lists.
    static std::vector<int32_t> seqs(table_head &list) {
        std::vector<int32_t> out;
        for (int i = 0; i < list.count; i++)
            out.push_back(((acl4_entry *)vexel::tableRecordAt(&list, i))->seq);
        return out;
    }
};

// The eighteen rule words in their order, with every field distinct.
const char *rule4 = "10_permit_6_255_10.1.0.0_255.255.0.0_192.168.1.1_255.255.255.255_"
                    "1000_65535_80_65534_16_252_4660_65533_99_65532";

// The expected values follow the words of rule4 one by one. Its port, flow and sgt masks run
// 65535, 65534, 65533, 65532, so two swapped fields show up as a mismatch. The counters and the
// fields that no word sets must be zero. ASSERT_NE leaves only this helper on a null record; the
// calling test goes on.
void expectRule4(const acl4_entry *r, const std::string &what) {
    ASSERT_NE(r, nullptr) << what;
    EXPECT_EQ(r->seq, 10) << what;
    EXPECT_EQ(r->act, aclPermit) << what;
    EXPECT_EQ(r->protoVal, 6) << what;
    EXPECT_EQ(r->protoMask, 255) << what;
    EXPECT_EQ(r->srcAddr, 0x0a010000u) << what;
    EXPECT_EQ(r->srcMask, 0xffff0000u) << what;
    EXPECT_EQ(r->dstAddr, 0xc0a80101u) << what;
    EXPECT_EQ(r->dstMask, 0xffffffffu) << what;
    EXPECT_EQ(r->srcPortVal, 1000) << what;
    EXPECT_EQ(r->srcPortMask, 65535) << what;
    EXPECT_EQ(r->dstPortVal, 80) << what;
    EXPECT_EQ(r->dstPortMask, 65534) << what;
    EXPECT_EQ(r->tosVal, 16) << what;
    EXPECT_EQ(r->tosMask, 252) << what;
    EXPECT_EQ(r->flowVal, 4660) << what;
    EXPECT_EQ(r->flowMask, 65533) << what;
    EXPECT_EQ(r->sgtVal, 99) << what;
    EXPECT_EQ(r->sgtMask, 65532) << what;
    EXPECT_EQ(r->pack, 0) << what;
    EXPECT_EQ(r->byte, 0) << what;
    EXPECT_EQ(r->cmd, 0) << what;
    EXPECT_EQ(r->vrf, 0) << what;
    EXPECT_EQ(r->nexthop, 0) << what;
    EXPECT_EQ(r->label, 0) << what;
}

// Each filter command fills its own list of the port and no other.
TEST_F(CmdAcls, EachFilterCommandFillsItsList) {
    struct Case {
        const char *cmd;
        // A pointer to member, so that a case can name its list before the port record exists; it
        // is applied to the record the command creates.
        table_head P::*list;
        bool v6;
    } cases[] = {
        {"inacl4", &P::inacl4, false},
        {"inacl6", &P::inacl6, true},
        {"outacl4", &P::outacl4, false},
        {"outacl6", &P::outacl6, true},
    };
    // Besides the four lists under test these are six that no case fills, so a command that writes
    // to a neighbouring list is caught.
    table_head P::*all[] = {&P::inacl4, &P::inacl6,  &P::outacl4, &P::outacl6,  &P::inqos4,
                            &P::inqos6, &P::outqos4, &P::outqos6, &P::inspect4, &P::inspect6};
    for (auto &c : cases) {
        // Called again by hand for each case: the tables start fresh, so a rule left on port 2 by
        // the previous case cannot add to the counts below.
        SetUp();
        bool v6 = c.v6;
        run(std::string(c.cmd) + "_add_2_" +
            (v6 ? "10_deny_17_255_2001:db8::1_ffff:ffff::_::_::_0_0_0_0_0_0_0_0_0_0" : rule4));
        P *p = port(2);
        ASSERT_NE(p, nullptr) << c.cmd;
        for (auto l : all)
            EXPECT_EQ((p->*l).count, l == c.list ? 1 : 0) << c.cmd;
        if (v6) {
            acl6_entry *r = find<acl6_entry>(p->*c.list, {10});
            ASSERT_NE(r, nullptr) << c.cmd;
            // The record size tells the two families apart: an IPv6 list has to be laid out for
            // acl6_entry before its records can be read as such.
            EXPECT_EQ((p->*c.list).recordSize, (int)sizeof(acl6_entry));
            EXPECT_EQ(r->act, aclDeny);
            EXPECT_EQ(r->protoVal, 17);
            // Address words are in host order, most significant first: 2001:db8::1 becomes
            // 20010db8, 0, 0, 1 and the mask ffff:ffff:: sets the first word only.
            uint32_t src[4] = {0x20010db8, 0, 0, 1}, mask[4] = {0xffffffff, 0, 0, 0};
            for (int i = 0; i < 4; i++) {
                EXPECT_EQ(r->srcAddr[i], src[i]) << c.cmd << i;
                EXPECT_EQ(r->srcMask[i], mask[i]) << c.cmd << i;
                EXPECT_EQ(r->dstAddr[i], 0u);
            }
        } else {
            EXPECT_EQ((p->*c.list).recordSize, (int)sizeof(acl4_entry));
            expectRule4(find<acl4_entry>(p->*c.list, {10}), c.cmd);
        }
    }
}

TEST_F(CmdAcls, RuleWordEdgeCases) {
    struct Case {
        const char *words; // from the sequence number on
        int32_t seq, act, proto;
        uint32_t src, dstMask;
        int32_t sgtMask;
    } cases[] = {
        {"5_punt_1", 5, aclPunt, 1, 0, 0, 0},
        {"5_Permit", 5, aclDeny, 0, 0, 0, 0},
        {"5_permitx", 5, aclDeny, 0, 0, 0, 0},
        {"5_PERMIT", 5, aclDeny, 0, 0, 0, 0},
        {"5_", 5, aclDeny, 0, 0, 0, 0},
        {"-7_permit_4294967302", -7, aclPermit, 6, 0, 0, 0},
        {"5_permit_6x_0_10.0.0.256_0_0_1.2.3", 5, aclPermit, 6, 0, 0, 0},
        {"5_permit_0_0_::1_0_0_255.0.0.0_0_0_0_0_0_0_0_0_0_-1", 5, aclPermit, 0, 0, 0xff000000, -1},
    };
    for (auto &c : cases) {
        SetUp();
        run(std::string("inacl4_add_1_") + c.words);
        P *p = port(1);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(p->inacl4.count, 1) << c.words;
        // Fetched by position, not by key, so a misread sequence number fails the seq check with
        // its value instead of giving a null record.
        acl4_entry *r = (acl4_entry *)vexel::tableRecordAt(&p->inacl4, 0);
        EXPECT_EQ(r->seq, c.seq) << c.words;
        EXPECT_EQ(r->act, c.act) << c.words;
        EXPECT_EQ(r->protoVal, c.proto) << c.words;
        EXPECT_EQ(r->srcAddr, c.src) << c.words;
        EXPECT_EQ(r->dstMask, c.dstMask) << c.words;
        EXPECT_EQ(r->sgtMask, c.sgtMask) << c.words;
    }
}

TEST_F(CmdAcls, ListOrderReplaceAndDelete) {
    // The line stops after the addresses; the port, tos, flow and sgt words left out read as zero,
    // which matches any packet.
    auto add = [&](const std::string &seq, const char *act) {
        run("inacl4_add_1_" + seq + "_" + act + "_0_0_0.0.0.0_0.0.0.0_0.0.0.0_0.0.0.0");
    };
    add("20", "permit");
    add("10", "deny");
    add("30", "punt");
    add("-5", "deny");
    P *p = port(1);
    // Added as 20, 10, 30, -5 and stored ascending; -5 in front shows that the sequence number is
    // compared as signed.
    EXPECT_EQ(seqs(p->inacl4), (std::vector<int32_t>{-5, 10, 20, 30}));

    acl4_entry *r = find<acl4_entry>(p->inacl4, {10});
    // Counters are planted so that the next add can be seen to replace the whole record, not just
    // to change its action.
    r->pack = 5;
    r->byte = 500;
    add("10", "permit");
    // Looked up again, so the checks do not depend on the old pointer outliving the replacement.
    r = find<acl4_entry>(p->inacl4, {10});
    EXPECT_EQ(r->act, aclPermit);
    EXPECT_EQ(r->pack, 0);
    EXPECT_EQ(r->byte, 0);

    // Deleting a sequence number that is not in the list leaves the list as it was.
    run("inacl4_del_1_99");
    EXPECT_EQ(seqs(p->inacl4), (std::vector<int32_t>{-5, 10, 20, 30}));
    // Rule -5 was stored as deny, yet this line says permit: a delete goes by the sequence number
    // alone and ignores the words after it.
    run("inacl4_del_1_-5_permit");
    EXPECT_EQ(seqs(p->inacl4), (std::vector<int32_t>{10, 20, 30}));

    // A "del" for a port without a record creates it with an empty list.
    run("outacl6_del_3_10");
    P *fresh = port(3);
    ASSERT_NE(fresh, nullptr);
    // Storage without records marks a list that a command has named; inacl4 of the same port was
    // not named and has none.
    EXPECT_NE(fresh->outacl6.storage, nullptr);
    EXPECT_EQ(fresh->outacl6.count, 0);
    EXPECT_EQ(fresh->inacl4.storage, nullptr);
    EXPECT_EQ(fresh->monitorPort, -1);
}

// The matchers on hand-filled packet keys.
TEST(AclMatch, EachTestAndMasks4) {
    // Each case edits a zeroed rule and a zeroed key, so only the fields it sets matter; want is 0
    // for a match and 1 for a miss.
    struct Case {
        const char *what;
        void (*rule)(acl4_entry &);
        void (*key)(acl4_entry &);
        int want;
    } cases[] = {
        {"all zero matches anything", [](acl4_entry &) {},
         [](acl4_entry &k) {
             k.protoVal = 6, k.srcAddr = 0x01020304, k.sgtVal = -1, k.flowVal = 77;
         },
         0},
        {"proto value outside mask", [](acl4_entry &r) { r.protoVal = 6; },
         [](acl4_entry &k) { k.protoVal = 6; }, 1},
        {"proto match", [](acl4_entry &r) { r.protoVal = 6, r.protoMask = 255; },
         [](acl4_entry &k) { k.protoVal = 6; }, 0},
        {"proto miss", [](acl4_entry &r) { r.protoVal = 6, r.protoMask = 255; },
         [](acl4_entry &k) { k.protoVal = 17; }, 1},
        {"src port masked", [](acl4_entry &r) { r.srcPortVal = 0x100, r.srcPortMask = 0xff00; },
         [](acl4_entry &k) { k.srcPortVal = 0x1ff; }, 0},
        {"src port miss", [](acl4_entry &r) { r.srcPortVal = 0x100, r.srcPortMask = 0xff00; },
         [](acl4_entry &k) { k.srcPortVal = 0x2ff; }, 1},
        {"dst port miss", [](acl4_entry &r) { r.dstPortVal = 80, r.dstPortMask = 65535; },
         [](acl4_entry &k) { k.dstPortVal = 81, k.srcPortVal = 80; }, 1},
        {"tos match", [](acl4_entry &r) { r.tosVal = 0xb8, r.tosMask = 0xfc; },
         [](acl4_entry &k) { k.tosVal = 0xb9; }, 0},
        {"tos miss", [](acl4_entry &r) { r.tosVal = 0xb8, r.tosMask = 0xfc; },
         [](acl4_entry &k) { k.tosVal = 0x28; }, 1},
        {"flow miss", [](acl4_entry &r) { r.flowVal = 1, r.flowMask = 1; },
         [](acl4_entry &k) { k.flowVal = 2; }, 1},
        {"sgt match negative", [](acl4_entry &r) { r.sgtVal = -1, r.sgtMask = -1; },
         [](acl4_entry &k) { k.sgtVal = -1; }, 0},
        {"sgt miss", [](acl4_entry &r) { r.sgtVal = 5, r.sgtMask = 0xffff; },
         [](acl4_entry &k) { k.sgtVal = 6; }, 1},
        {"src prefix", [](acl4_entry &r) { r.srcAddr = 0x0a000000, r.srcMask = 0xff000000; },
         [](acl4_entry &k) { k.srcAddr = 0x0a090807; }, 0},
        {"src prefix miss", [](acl4_entry &r) { r.srcAddr = 0x0a000000, r.srcMask = 0xff000000; },
         [](acl4_entry &k) { k.srcAddr = 0x0b000000; }, 1},
        {"address value outside mask",
         [](acl4_entry &r) { r.dstAddr = 0x0a000001, r.dstMask = 0xff000000; },
         [](acl4_entry &k) { k.dstAddr = 0x0a000001; }, 1},
        {"dst miss", [](acl4_entry &r) { r.dstAddr = 0x0a000001, r.dstMask = 0xffffffff; },
         [](acl4_entry &k) { k.dstAddr = 0x0a000002, k.srcAddr = 0x0a000001; }, 1},
        // The key's own masks are never read.
        {"key masks ignored", [](acl4_entry &r) { r.protoVal = 6, r.protoMask = 255; },
         [](acl4_entry &k) { k.protoVal = 6, k.protoMask = 0, k.srcMask = 1; }, 0},
    };
    // The mask is applied to the key but not to the rule's value. A tos of 0xb9 under mask 0xfc
    // gives 0xb8 and matches a rule of 0xb8, while protocol 6 under mask 0 gives 0, which differs
    // from the rule's 6, so that rule matches no packet with any protocol.
    for (auto &c : cases) {
        acl4_entry rule{}, key{};
        c.rule(rule);
        c.key(key);
        // The packet key goes first and the rule second; swapped, the key's masks would be used in
        // place of the rule's.
        EXPECT_EQ(acl4_matcher(&key, &rule), c.want) << c.what;
    }
}

TEST(AclMatch, EveryAddressWordWithItsOwnMask6) {
    // Words 0 to 3 are the source address and 4 to 7 the destination, so each round tests one word
    // with its own mask and leaves the other seven masks at zero.
    for (int word = 0; word < 8; word++) {
        acl6_entry rule{}, hit{}, miss{};
        uint32_t *rv = word < 4 ? &rule.srcAddr[word] : &rule.dstAddr[word - 4];
        uint32_t *rm = word < 4 ? &rule.srcMask[word] : &rule.dstMask[word - 4];
        *rv = 0x12340000;
        *rm = 0xffff0000;
        uint32_t *hv = word < 4 ? &hit.srcAddr[word] : &hit.dstAddr[word - 4];
        *hv = 0x1234abcd;
        // Every other word of the key differs: its mask is 0.
        for (int i = 0; i < 4; i++) {
            // With all bits set in the other words, a matcher that paired a word with the wrong
            // mask would miss here.
            if (i != word) hit.srcAddr[i] = 0xffffffff;
            if (i + 4 != word) hit.dstAddr[i] = 0xffffffff;
        }
        // Copied after the other words are filled, so that miss differs from hit in the tested
        // word alone: 0x1235abcd masks to 0x12350000, not 0x12340000.
        miss = hit;
        *(word < 4 ? &miss.srcAddr[word] : &miss.dstAddr[word - 4]) = 0x1235abcd;
        EXPECT_EQ(acl6_matcher(&hit, &rule), 0) << word;
        EXPECT_EQ(acl6_matcher(&miss, &rule), 1) << word;
        // The rule value now has a bit its mask clears. The key masks to 0x12340000, which can
        // never equal 0x12340001.
        acl6_entry outside = rule;
        *(word < 4 ? &outside.srcAddr[word] : &outside.dstAddr[word - 4]) = 0x12340001;
        EXPECT_EQ(acl6_matcher(&hit, &outside), 1) << word;
    }
    acl6_entry rule{}, key{};
    // A flow label has 20 bits, and the mask covers them all; the second key differs from the rule
    // in the lowest bit only.
    rule.flowVal = 0xabcde;
    rule.flowMask = 0xfffff;
    key.flowVal = 0xabcde;
    EXPECT_EQ(acl6_matcher(&key, &rule), 0);
    key.flowVal = 0xabcdf;
    EXPECT_EQ(acl6_matcher(&key, &rule), 1);
}

TEST_F(CmdAcls, FirstMatchCountsOnlyTheMatch) {
    // -5 punts ICMP, 10 denies UDP, 20 permits anything, 30 is never reached.
    run("inacl4_add_1_20_permit_0_0_0.0.0.0_0.0.0.0_0.0.0.0_0.0.0.0");
    run("inacl4_add_1_30_deny_0_0_0.0.0.0_0.0.0.0_0.0.0.0_0.0.0.0");
    run("inacl4_add_1_10_deny_17_255_0.0.0.0_0.0.0.0_0.0.0.0_0.0.0.0");
    run("inacl4_add_1_-5_punt_1_255_0.0.0.0_0.0.0.0_0.0.0.0_0.0.0.0");
    // Taken once every rule is in. The rules were added out of order, so the walk has to follow
    // the sequence numbers and not the order of arrival.
    table_head *list = &port(1)->inacl4;
    struct Case {
        int32_t proto;
        int bytes;
        int32_t wantSeq, wantAct;
    } cases[] = {{6, 100, 20, aclPermit},
                 {1, 60, -5, aclPunt},
                 {17, 1500, 10, aclDeny},
                 {6, 40, 20, aclPermit}};
    // Expected totals, built up beside the calls. Each case is evaluated three times and every
    // evaluation counts, so rule 20, hit by the 100 and the 40 byte packet, ends with 6 packets
    // and 420 bytes, and rule 30 stays at zero.
    int64_t pack[4] = {}, byte[4] = {}; // -5, 10, 20, 30
    // Maps a sequence number to its place in the totals: -5 to 0, 10 to 1, 20 to 2.
    auto slot = [](int32_t seq) { return seq < 0 ? 0 : seq / 10; };
    for (auto &c : cases) {
        acl4_entry key{};
        key.protoVal = c.proto;
        EXPECT_EQ(apply_acl(list, &key, acl4_matcher, c.bytes), c.wantAct) << c.proto;
        pack[slot(c.wantSeq)]++;
        byte[slot(c.wantSeq)] += c.bytes;
        acl4_entry *hit = (acl4_entry *)search_ace(list, &key, acl4_matcher, c.bytes);
        ASSERT_NE(hit, nullptr);
        EXPECT_EQ(hit->seq, c.wantSeq);
        // The inlined walk finds the same rule.
        EXPECT_EQ(vexel::aclSearch(list, key, c.bytes), hit);
        // Two more hits, one from search_ace and one from aclSearch; the one from apply_acl was
        // added above.
        pack[slot(c.wantSeq)] += 2;
        byte[slot(c.wantSeq)] += 2 * c.bytes;
    }
    int32_t order[4] = {-5, 10, 20, 30};
    for (int i = 0; i < 4; i++) {
        acl4_entry *r = find<acl4_entry>(*list, {order[i]});
        EXPECT_EQ(r->pack, pack[i]) << order[i];
        EXPECT_EQ(r->byte, byte[i]) << order[i];
    }
}

TEST_F(CmdAcls, NoMatchAndEmptyLists) {
    table_head none{}; // a list no command has named: no storage
    // The delete finds nothing to remove but sets the list up, which gives the second kind of
    // empty list: storage present, count zero.
    run("inacl6_del_1_1");
    table_head *empty = &port(1)->inacl6;
    acl6_entry key6{};
    EXPECT_EQ(search_ace(&none, &key6, acl6_matcher, 10), nullptr);
    // Without a match the search returns null and apply_acl answers deny, so an empty list lets
    // nothing through.
    EXPECT_EQ(apply_acl(&none, &key6, acl6_matcher, 10), aclDeny);
    EXPECT_EQ(search_ace(empty, &key6, acl6_matcher, 10), nullptr);
    EXPECT_EQ(apply_acl(empty, &key6, acl6_matcher, 10), aclDeny);

    run("inacl6_add_1_1_permit_6_255_::_::_::_::");
    acl6_entry *r = find<acl6_entry>(*empty, {1});
    // The only rule permits protocol 6. A packet of protocol 17 falls through to the implicit
    // deny, and the rule's counters must not move.
    key6.protoVal = 17;
    EXPECT_EQ(search_ace(empty, &key6, acl6_matcher, 10), nullptr);
    EXPECT_EQ(apply_acl(empty, &key6, acl6_matcher, 10), aclDeny);
    EXPECT_EQ(r->pack, 0);
    key6.protoVal = 6;
    EXPECT_EQ(apply_acl(empty, &key6, acl6_matcher, 10), aclPermit);
    // One packet of 10 bytes: the two misses before it left no trace.
    EXPECT_EQ(r->pack, 1);
    EXPECT_EQ(r->byte, 10);
}

// An ICMP echo key carries the identifier in both ports, so rules on either
// port field match it.
TEST_F(CmdAcls, IcmpIdentifierMatchesEitherPort) {
    // The same rule twice, with identifier 7 under a full mask first as the source port, then as
    // the destination port.
    const char *rules[] = {
        "inacl4_add_1_1_permit_1_255_0.0.0.0_0.0.0.0_0.0.0.0_0.0.0.0_7_65535_0_0",
        "inacl4_add_1_1_permit_1_255_0.0.0.0_0.0.0.0_0.0.0.0_0.0.0.0_0_0_7_65535",
    };
    for (const char *line : rules) {
        SetUp();
        run(line);
        acl4_entry key{};
        key.protoVal = 1;
        key.srcPortVal = key.dstPortVal = 7;
        EXPECT_EQ(apply_acl(&port(1)->inacl4, &key, acl4_matcher, 64), aclPermit) << line;
        // Identifier 8 fails the port test, and with no further rule the answer is the implicit
        // deny.
        key.srcPortVal = key.dstPortVal = 8;
        EXPECT_EQ(apply_acl(&port(1)->inacl4, &key, acl4_matcher, 64), aclDeny) << line;
    }
}

} // namespace
