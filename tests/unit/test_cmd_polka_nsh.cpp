// PolKA polynomial tables and indexes, NSH service path entries.
#include "cmd_fixture.h"

namespace {

struct CmdPolkaNsh : CommandTest {
    static nsh_entry *nsh(int sp, int si) { return find<nsh_entry>(nsh_table, {sp, si}); }
};

// The handler reads the polynomial as a decimal word and builds its table
// once; unicast and multicast tables are apart.
TEST_F(CmdPolkaNsh, PolynomialTables) {
    run("polkapoly_add_3_4129");
    polkaPoly_entry *p = find<polkaPoly_entry>(polkaPoly_table, {3});
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->tab[0], 0u);
    EXPECT_EQ(p->tab[1], 0x1021u);
    EXPECT_EQ(p->tab[0x80], 0x9188u);
    EXPECT_EQ(p->tab[0xff], 0x1ef0u);
    EXPECT_EQ(mpolkaPoly_table.count, 0);

    run("mpolkapoly_add_3_32773"); // 0x8005
    polkaPoly_entry *m = find<polkaPoly_entry>(mpolkaPoly_table, {3});
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->tab[1], 0x8005u);
    EXPECT_EQ(polkaPoly_table.count, 1);
    EXPECT_EQ(find<polkaPoly_entry>(polkaPoly_table, {3})->tab[1], 0x1021u);

    // Polynomial 0 (or a word that is no number): an all-zero table, and
    // the re-add restarts the counters.
    p = find<polkaPoly_entry>(polkaPoly_table, {3});
    p->pack = 5;
    p->byte = 50;
    run("polkapoly_mod_3_0x1021");
    p = find<polkaPoly_entry>(polkaPoly_table, {3});
    EXPECT_EQ(p->pack + p->byte, 0);
    for (int i = 0; i < 256; i++)
        EXPECT_EQ(p->tab[i], 0u) << i;

    run("polkapoly_del_3_4129");
    EXPECT_EQ(polkaPoly_table.count, 0);
    EXPECT_EQ(mpolkaPoly_table.count, 1);
    run("mpolkapoly_del_3");
    EXPECT_EQ(mpolkaPoly_table.count, 0);
}

// Unicast indexes in the IPv4 VRF record, multicast ones in the IPv6 one;
// the VRF is found or created on "del" too.
TEST_F(CmdPolkaNsh, Indexes) {
    struct Case {
        const char *line;
        bool v6;
        int vrf, index, count;
        int nexthop; // -1: the index is absent
    } cases[] = {
        {"polkaidx_add_5_0_9", false, 0, 5, 1, 9},   {"mpolkaidx_add_5_0_9", true, 0, 5, 1, 9},
        {"polkaidx_mod_5_0_11", false, 0, 5, 1, 11}, {"polkaidx_add_6_0_12", false, 0, 6, 2, 12},
        {"polkaidx_del_5_0_0", false, 0, 5, 1, -1},  {"mpolkaidx_del_5_7_9", true, 7, 5, 0, -1},
        {"polkaidx_del_1_8_9", false, 8, 1, 0, -1},
    };
    for (auto &c : cases) {
        run(c.line);
        vrf2rib_entry *v = find<vrf2rib_entry>(c.v6 ? vrf2rib6_table : vrf2rib4_table, {c.vrf});
        ASSERT_NE(v, nullptr) << c.line;
        EXPECT_EQ(v->polkaIdx.count, c.count) << c.line;
        polkaIdx_entry *x = find<polkaIdx_entry>(v->polkaIdx, {c.index});
        if (c.nexthop < 0) {
            EXPECT_EQ(x, nullptr) << c.line;
            continue;
        }
        ASSERT_NE(x, nullptr) << c.line;
        EXPECT_EQ(x->nexthop, c.nexthop) << c.line;
        EXPECT_EQ(x->pack + x->byte, 0) << c.line;
    }
    // The multicast index of VRF 0 stayed in the IPv6 record.
    vrf2rib_entry *v6 = find<vrf2rib_entry>(vrf2rib6_table, {0});
    ASSERT_NE(v6, nullptr);
    EXPECT_EQ(v6->polkaIdx.count, 1);
}

nsh_entry nshImage(int sp, int si, int cmd, int port, int vrf, uint32_t trg,
                   std::initializer_list<unsigned char> dmac,
                   std::initializer_list<unsigned char> smac) {
    nsh_entry n{};
    n.sp = sp;
    n.si = si;
    n.cmd = cmd;
    n.port = port;
    n.vrf = vrf;
    n.trg = trg;
    int i = 0;
    for (unsigned char b : dmac)
        n.dmac[i++] = b;
    i = 0;
    for (unsigned char b : smac)
        n.smac[i++] = b;
    return n;
}

void expectNsh(const nsh_entry *n, const nsh_entry &w, const char *line) {
    ASSERT_NE(n, nullptr) << line;
    EXPECT_EQ(n->cmd, w.cmd) << line;
    EXPECT_EQ(n->port, w.port) << line;
    EXPECT_EQ(n->vrf, w.vrf) << line;
    EXPECT_EQ(n->trg, w.trg) << line << ": trg " << std::hex << n->trg;
    EXPECT_EQ(memcmp(n->dmac, w.dmac, 6), 0) << line;
    EXPECT_EQ(memcmp(n->smac, w.smac, 6), 0) << line;
    EXPECT_EQ(n->pack + n->byte, 0) << line;
}

TEST_F(CmdPolkaNsh, ServicePathEntries) {
    struct Case {
        const char *line;
        nsh_entry want;
    } cases[] = {
        // The source MAC comes first.
        {"nshifc_add_100_255_4_00:00:00:00:00:01_00:00:00:00:00:02_100_254",
         nshImage(100, 255, nshToIfc, 4, 0, 0x64FE, {0, 0, 0, 0, 0, 2}, {0, 0, 0, 0, 0, 1})},
        {"nshnei_add_100_255_9_101_253", nshImage(100, 255, nshToNei, 9, 0, 0x65FD, {}, {})},
        // The index is not masked: above 255 it spills into the path.
        {"nshnei_add_100_255_9_2_256", nshImage(100, 255, nshToNei, 9, 0, 0x300, {}, {})},
        {"nshnei_add_100_255_9_0_-1", nshImage(100, 255, nshToNei, 9, 0, 0xffffffff, {}, {})},
        {"nshnei_add_100_255_9_16777216_1", nshImage(100, 255, nshToNei, 9, 0, 1, {}, {})},
        {"nshloc_add_100_255_3", nshImage(100, 255, nshLocal, 0, 3, 0, {}, {})},
        // MAC words that do not parse leave the bytes they did not reach 0.
        {"nshifc_add_100_255_4_aa:bb_junk_1_2",
         nshImage(100, 255, nshToIfc, 4, 0, 0x102, {}, {0xaa, 0xbb})},
    };
    for (auto &c : cases) {
        freshEngine(4);
        run(c.line);
        EXPECT_EQ(nsh_table.count, 1) << c.line;
        expectNsh(nsh(100, 255), c.want, c.line);
    }
}

TEST_F(CmdPolkaNsh, ServicePathReplaceAndDelete) {
    run("nshifc_add_100_255_4_00:00:00:00:00:01_00:00:00:00:00:02_100_254");
    run("nshnei_add_100_254_9_101_253");
    run("nshloc_add_101_255_3");
    nsh(100, 255)->pack = 8;
    // A change of kind replaces the entry whole.
    run("nshloc_mod_100_255_6");
    expectNsh(nsh(100, 255), nshImage(100, 255, nshLocal, 0, 6, 0, {}, {}), "nshloc_mod");
    EXPECT_EQ(nsh_table.count, 3);
    // "del" by path and index, whatever the kind.
    run("nshloc_del_100_254_0");
    EXPECT_EQ(nsh(100, 254), nullptr);
    run("nshifc_del_100_255");
    EXPECT_EQ(nsh(100, 255), nullptr);
    run("nshnei_del_7_7");
    EXPECT_EQ(nsh_table.count, 1);
    EXPECT_NE(nsh(101, 255), nullptr);
}

} // namespace
