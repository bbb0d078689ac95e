// Global tables and start-up: the fourteen tables, the port slots, the
// find-or-create operations for VRF and port records, the release of a
// port's lists, and the CRC-16 table builder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "fake_host.h"
#include "table/counters.h"
#include "table/reclaim.h"
#include "table/store.h"
#include "table/test_hooks.h"

namespace {

using namespace vexel;

struct Tables : ::testing::Test {
    void SetUp() override { freshEngine(3); }
};

TEST_F(Tables, StartUpGivesEveryTableRoomForOneRecord) {
    struct Case {
        const char *name;
        table_head *tab;
        int recordSize, keyWords;
    };
    for (Case c : std::vector<Case>{{"polkaPoly", &polkaPoly_table, sizeof(polkaPoly_entry), 1},
                                    {"mpolkaPoly", &mpolkaPoly_table, sizeof(polkaPoly_entry), 1},
                                    {"nsh", &nsh_table, sizeof(nsh_entry), 2},
                                    {"mpls", &mpls_table, sizeof(mpls_entry), 1},
                                    {"port2vrf", &port2vrf_table, sizeof(port2vrf_entry), 1},
                                    {"vrf2rib4", &vrf2rib4_table, sizeof(vrf2rib_entry), 1},
                                    {"vrf2rib6", &vrf2rib6_table, sizeof(vrf2rib_entry), 1},
                                    {"neigh", &neigh_table, sizeof(neigh_entry), 1},
                                    {"vlanin", &vlanin_table, sizeof(vlanin_entry), 2},
                                    {"vlanout", &vlanout_table, sizeof(vlanout_entry), 1},
                                    {"bridge", &bridge_table, sizeof(bridge_entry), 3},
                                    {"bundle", &bundle_table, sizeof(bundle_entry), 1},
                                    {"pppoe", &pppoe_table, sizeof(pppoe_entry), 2},
                                    {"policer", &policer_table, sizeof(policer_entry), 3}}) {
        EXPECT_EQ(c.tab->count, 0) << c.name;
        EXPECT_EQ(c.tab->capacity, 1) << c.name;
        EXPECT_NE(c.tab->storage, nullptr) << c.name;
        EXPECT_EQ(c.tab->recordSize, c.recordSize) << c.name;
        EXPECT_EQ(c.tab->keyWords, c.keyWords) << c.name;
    }
}

TEST_F(Tables, PortSlotsHoldACopyOfTheNameAndZeroCounters) {
    char name[] = "eth9";
    initIface(5, name);
    name[0] = 'X';
    EXPECT_STREQ(ifaceName[5], "eth9");
    EXPECT_STREQ(ifaceName[2], "port2");
    iface_counters zero{};
    ASSERT_NE(ifaceStat[5], nullptr);
    EXPECT_EQ(memcmp(ifaceStat[5], &zero, sizeof zero), 0);
    EXPECT_NE(ifaceStat[5], ifaceStat[2]);
}

vrf2rib_entry *vrf4(int vrf) {
    vrf2rib_entry tmpl{};
    tmpl.vrf = vrf;
    return vrf2rib_init(&vrf2rib4_table, &tmpl, sizeof(route4_entry), sizeof(nat4_entry),
                        sizeof(tunnel4_entry), sizeof(mroute4_entry), 5, 5, 2);
}

TEST_F(Tables, VrfRecordIsCreatedWithItsContainersOnce) {
    vrf2rib_entry *v = vrf4(3);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->vrf, 3);
    EXPECT_EQ(v->routes.recordSize, (int)sizeof(route4_entry));
    struct Case {
        table_head *tab;
        int recordSize, keyWords;
    };
    for (Case c : std::vector<Case>{{&v->natTrns, sizeof(nat4_entry), 5},
                                    {&v->tunnels, sizeof(tunnel4_entry), 5},
                                    {&v->mroutes, sizeof(mroute4_entry), 2},
                                    {&v->polkaIdx, sizeof(polkaIdx_entry), 1}}) {
        EXPECT_EQ(c.tab->recordSize, c.recordSize);
        EXPECT_EQ(c.tab->keyWords, c.keyWords);
        EXPECT_EQ(c.tab->capacity, 1);
        EXPECT_NE(c.tab->storage, nullptr);
    }
    for (table_head *rule : {&v->coppAcl, &v->flowspec, &v->pbrAcl, &v->natAcl})
        EXPECT_EQ(rule->storage, nullptr);
    EXPECT_EQ(v->sampler, 0);
    EXPECT_EQ(v->packets, 0);

    route4_entry r{};
    r.mask = 8;
    r.addr = 0x0a000000;
    tree_add(&v->routes, &r);
    v->packets = 77;
    v->sampler = 5;

    vrf2rib_entry other{};
    other.vrf = 3;
    other.sampler = 99;
    vrf2rib_entry *again = vrf2rib_init(&vrf2rib4_table, &other, 1, 1, 1, 1, 1, 1, 1);
    EXPECT_EQ(again, v);
    EXPECT_EQ(again->packets, 77);
    EXPECT_EQ(again->sampler, 5);
    EXPECT_EQ(again->routes.recordSize, (int)sizeof(route4_entry));
    int32_t key[2] = {32, 0x0a010203};
    EXPECT_NE(tree_lpm(&again->routes, key), nullptr);
    EXPECT_EQ(vrf2rib4_table.count, 1);
    EXPECT_EQ(vrf2rib6_table.count, 0);
}

port2vrf_entry *port(int p) {
    port2vrf_entry tmpl{};
    tmpl.port = p;
    return port2vrf_init(&tmpl);
}

TEST_F(Tables, NewPortRecordMirrorsNothingAndTagsNothing) {
    port2vrf_entry *p = port(5);
    ASSERT_NE(p, nullptr);
    port2vrf_entry want{};
    want.port = 5;
    want.monitorPort = -1;
    want.sgtset = -1;
    EXPECT_EQ(memcmp(p, &want, sizeof want), 0);
    p->tcpmss4in = 1300;
    EXPECT_EQ(port(5), p);
    EXPECT_EQ(p->tcpmss4in, 1300);
    EXPECT_EQ(port2vrf_table.count, 1);
}

TEST_F(Tables, PortDeinitReleasesTheListsAfterTheGracePeriod) {
    port2vrf_entry key{};
    key.port = 9;
    port2vrf_deinit(&key); // no record: nothing changes
    EXPECT_EQ(port2vrf_table.count, 0);

    port(4);
    port2vrf_entry *p = port(9);
    acl4init(&p->inacl4);
    acl6init(&p->outacl6);
    table_init(&p->inspect4, sizeof(inspect4_entry), 5);
    int before = reclaimPending();
    port2vrf_deinit(&key);
    EXPECT_EQ(port2vrf_table.count, 1);
    EXPECT_EQ(((port2vrf_entry *)vexel::tableRecordAt(&port2vrf_table, 0))->port, 4);
    // Queued, not freed yet: each list's one leaf, and the port table's
    // leaf that held the record.
    EXPECT_EQ(reclaimPending(), before + 3 + 1);
    std::this_thread::sleep_for(std::chrono::microseconds(graceStorageUs + 2000));
    reclaimSweep();
    EXPECT_EQ(reclaimPending(), 0);

    p = port(9); // a fresh record
    EXPECT_EQ(p->inacl4.storage, nullptr);
    EXPECT_EQ(p->monitorPort, -1);
}

TEST_F(Tables, AclInitOnlyInitialisesAnEmptyDescriptor) {
    table_head a{}, b{};
    acl4init(&a);
    acl6init(&b);
    EXPECT_EQ(a.recordSize, (int)sizeof(acl4_entry));
    EXPECT_EQ(b.recordSize, (int)sizeof(acl6_entry));
    EXPECT_EQ(a.keyWords, 1);
    acl4_entry r{};
    r.seq = 10;
    table_add(&a, &r);
    unsigned char *storage = a.storage;
    acl4init(&a);
    EXPECT_EQ(a.storage, storage);
    EXPECT_EQ(a.count, 1);
}

TEST(Crc16, TablesOfKnownPolynomials) {
    uint32_t tab[256];
    crc16mktab(tab, 0);
    for (uint32_t v : tab)
        ASSERT_EQ(v, 0u);
    crc16mktab(tab, 0x1021);
    EXPECT_EQ(tab[0], 0u);
    EXPECT_EQ(tab[1], 0x1021u);
    EXPECT_EQ(tab[0x80], 0x9188u);
    EXPECT_EQ(tab[0xff], 0x1ef0u);
    for (uint32_t poly : {0x8005u, 0x3d65u, 0x18005u}) {
        crc16mktab(tab, poly);
        EXPECT_EQ(tab[0], 0u);
        EXPECT_EQ(tab[1], poly & 0xffff);
        for (uint32_t v : tab)
            ASSERT_LE(v, 0xffffu);
    }
}

} // namespace

// A packet thread's gathered counters: nothing reaches the shared counters
// before the flush but what a full set had to give up to other counters, and
// after it every increment has, whether counters shared a slot or not;
// other threads' increments go straight through.
TEST(GatheredCounters, ReachTheSharedCountersWhole) {
    std::vector<int64_t> shared(4096, 0), added(4096, 0);
    auto add = [&](size_t i, int64_t v) {
        cntAddHot(shared[i], v);
        added[i] += v;
    };
    ASSERT_EQ(gatherCounters(1), 0);
    for (int i = 0; i < 10; i++) {
        add(0, 1);
        add(1, 100);
    }
    EXPECT_EQ(shared[0], 0);
    EXPECT_EQ(shared[1], 0);
    // Other counters, each raised as often as a busy one, push counter 0 out
    // of its set: its ten go out at once.
    size_t clash = 2;
    for (; clash < shared.size() && shared[0] == 0; clash++)
        for (int n = 0; n < CounterCache::ways; n++)
            add(clash, 5);
    ASSERT_LT(clash, shared.size());
    EXPECT_EQ(shared[0], 10);
    add(0, 2);
    int64_t before = shared[1];
    std::thread other([&] { cntAddHot(shared[1], 1); });
    other.join();
    added[1] += 1;
    EXPECT_EQ(shared[1], before + 1);
    // The thread itself sees its own gathered increments.
    EXPECT_EQ(hotCount(shared[0]), added[0]);
    EXPECT_EQ(hotCount(shared[1]), added[1]);
    flushCounters();
    EXPECT_EQ(shared, added);
    flushCounters(); // nothing twice
    EXPECT_EQ(shared, added);
    ASSERT_EQ(gatherCounters(0), 0);
    cntAddHot(shared[0], 1);
    EXPECT_EQ(shared[0], 13);
}

// A thread with gathered increments stays inside its frame, for the
// reclamation, until it flushes them: no record they point into is released
// before they reach it.
TEST(GatheredCounters, HoldTheFrameOpenUntilFlushed) {
    int64_t counter = 0;
    ASSERT_EQ(gatherCounters(1), 0);
    {
        ReaderPass pass;
        cntAddHot(counter, 1);
    }
    ASSERT_NE(readerSelf, nullptr);
    EXPECT_EQ(readerSelf->passes.load() & 1, 1u);
    flushCounters();
    EXPECT_EQ(readerSelf->passes.load() & 1, 0u);
    EXPECT_EQ(counter, 1);
    {
        ReaderPass pass; // nothing gathered: the frame ends with the pass
    }
    EXPECT_EQ(readerSelf->passes.load() & 1, 0u);
    ASSERT_EQ(gatherCounters(0), 0);
}
