// Commands that change a live record (port settings and kinds, a VRF's
// sampling, a bundle member, a label's local delivery or bit string, a
// multicast route's local flag) publish a changed copy in its place: a
// reader still holding the record sees it whole as it was, the table shows
// the new one, and nothing else of the record changed.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "cmd_fixture.h"

namespace {

// Drives every case through one loop: setup lines build a record, the test keeps its raw pointer
// and a byte snapshot, one more line runs, and the record is looked up again. Records travel as
// unsigned char pointers so that ports, VRFs, bundles, labels and multicast routes can share the
// loop. The real type comes back only inside each case's own check, so a case's lookup, size and
// check must all name the same record type.
struct CmdPublish : CommandTest {};

struct Case {
    const char *what;
    std::vector<const char *> before; // lines that make the record
    const char *line;                 // the line that changes it
    // A callable rather than a pointer, because the loop calls it before and after the changing
    // line and the two results must be able to differ.
    std::function<unsigned char *()> record;
    // Bounds both the snapshot and the memcmp, so it has to be the sizeof of the type the lookup
    // returns.
    size_t size;
    // The changed copy's own check.
    std::function<bool(const unsigned char *)> changed;
};

unsigned char *portRec(int32_t port) {
    return (unsigned char *)vexel::tableLookup<port2vrf_entry>(&port2vrf_table, &port);
}

// An unchecked cast: nothing ties T to the record the pointer really came from.
template <class T> const T &as(const unsigned char *p) {
    return *(const T *)p;
}

TEST_F(CmdPublish, ChangesOfLiveRecordsPublishAWholeCopy) {
    auto port1 = [] { return portRec(1); };
    auto vrf1 = [] {
        int32_t v = 1;
        return (unsigned char *)vexel::tableLookup<vrf2rib_entry>(&vrf2rib4_table, &v);
    };
    auto label100 = [] {
        int32_t l = 100;
        return (unsigned char *)vexel::tableLookup<mpls_entry>(&mpls_table, &l);
    };
    auto bundle20 = [] {
        int32_t b = 20;
        return (unsigned char *)vexel::tableLookup<bundle_entry>(&bundle_table, &b);
    };
    // Index 0 suffices because the setup line adds the only route. VRF 1 must already exist when
    // this runs, which the same line ensures.
    auto mroute = [] {
        int32_t v = 1;
        vrf2rib_entry *vrf = vexel::tableLookup<vrf2rib_entry>(&vrf2rib4_table, &v);
        return vexel::tableRecordAt(&vrf->mroutes, 0);
    };
    using P = port2vrf_entry;
    // The second line gives the port a setting that the kind change must carry over.
    const char *routed[] = {"portvrf_add_1_1", "tcpmss4in_add_1_1200"};
    std::vector<Case> cases = {
        {"port kind",
         {routed[0], routed[1]},
         "portbridge_add_1_7",
         port1,
         sizeof(P),
         [](const unsigned char *p) {
             // The kind change clears VRF 1 to 0 and sets bridge 7, while the 1200 written earlier
             // has to survive in the copy.
             return as<P>(p).command == portBridged && as<P>(p).bridge == 7 && as<P>(p).vrf == 0 &&
                    as<P>(p).tcpmss4in == 1200;
         }},
        {"port setting",
         {routed[0]},
         "tcpmss4in_add_1_1300",
         port1,
         sizeof(P),
         [](const unsigned char *p) {
             return as<P>(p).tcpmss4in == 1300 && as<P>(p).command == portRouted;
         }},
        {"monitor",
         {routed[0]},
         "monitor_add_1_2_9_9_10_64",
         port1,
         sizeof(P),
         [](const unsigned char *p) {
             return as<P>(p).monitorPort == 2 && as<P>(p).monitorSample == 10 &&
                    as<P>(p).monitorTruncate == 64;
         }},
        {"security tag",
         {routed[0]},
         "sgtset_add_1_5",
         port1,
         sizeof(P),
         [](const unsigned char *p) { return as<P>(p).sgtset == 5; }},
        {"rate",
         {routed[0]},
         "ratein_add_1_1000_100",
         port1,
         sizeof(P),
         [](const unsigned char *p) { return as<P>(p).ratein == 1; }},
        {"cross-connect",
         {routed[0]},
         "xconnect_add_1_x_2_3_100_4",
         port1,
         sizeof(P),
         [](const unsigned char *p) {
             // Word 6, the 100, is the local label and belongs to the label table, so the port
             // holds only 2, 3 and 4.
             return as<P>(p).command == portXconnect && as<P>(p).nexthop == 2 &&
                    as<P>(p).label1 == 3 && as<P>(p).label2 == 4;
         }},
        {"VRF sampling",
         {"route4_add_10.0.0.0_8_5_10.0.0.1_1"},
         "sampler4_add_1_100",
         vrf1,
         sizeof(vrf2rib_entry),
         [](const unsigned char *p) { return as<vrf2rib_entry>(p).sampler == 100; }},
        {"bundle member",
         {"portbundle_add_20_0_1"},
         "portbundle_add_20_3_5",
         bundle20,
         sizeof(bundle_entry),
         [](const unsigned char *p) {
             // Slot 3 is new; slot 0 comes from the setup line and shows that the copy began from
             // the old members.
             return as<bundle_entry>(p).members[3] == 5 && as<bundle_entry>(p).members[0] == 1;
         }},
        {"label local delivery",
         {"duplabel4_add_0_x_100_7_200"},
         "duplabloc4_add_0_x_100",
         label100,
         sizeof(mpls_entry),
         [](const unsigned char *p) {
             // Only swap changes: the command and the flood list's storage come from the duplicate
             // line and must be carried over.
             return as<mpls_entry>(p).swap == 1 && as<mpls_entry>(p).cmd == labelDuplicate &&
                    as<mpls_entry>(p).flood.storage != nullptr;
         }},
        {"label bit string",
         {"duplabel4_add_0_x_100_7_200"},
         "bierlabloc4_add_0_x_100_8_7_6_5_4_3_2_1",
         label100,
         sizeof(mpls_entry),
         [](const unsigned char *p) {
             // The eight words fill the array in order, 8 at index 0 and 1 at index 7, so a
             // reversed fill would fail here.
             return as<mpls_entry>(p).cmd == labelBier && as<mpls_entry>(p).bierLocal[0] == 8 &&
                    as<mpls_entry>(p).bierLocal[7] == 1;
         }},
        {"multicast local",
         {"mroute4_add_1_x_232.1.1.1_10.0.0.9_3_x_2_02:00:00:00:00:01_01:00:5e:01:01:01"},
         "mlocal4_add_1_x_232.1.1.1_10.0.0.9_3",
         mroute,
         sizeof(mroute4_entry),
         [](const unsigned char *p) {
             return as<mroute4_entry>(p).local == 1 && as<mroute4_entry>(p).ingress == 3;
         }},
    };
    for (const Case &c : cases) {
        // The framework calls this once per test, not per case, and several cases reuse port 1 or
        // label 100.
        SetUp();
        for (const char *l : c.before)
            run(l);
        unsigned char *held = c.record();
        ASSERT_NE(held, nullptr) << c.what;
        // A shallow copy: for nested lists it captures the table heads, not the entries they point
        // to.
        std::vector<unsigned char> was(held, held + c.size);
        run(c.line);
        unsigned char *now = c.record();
        ASSERT_NE(now, nullptr) << c.what;
        // The held copy is untouched (its block waits out its grace period).
        EXPECT_EQ(memcmp(held, was.data(), c.size), 0) << c.what;
        // Equal addresses would mean the record was edited in place, under a reader's eyes.
        EXPECT_NE(now, held) << c.what;
        EXPECT_TRUE(c.changed(now)) << c.what;
    }
}

} // namespace
