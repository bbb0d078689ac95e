// The global tables, the port slots, start-up, and the find-or-create
// operations through which every command reaches a port or VRF record.
#include <cstdlib>
#include <cstring>

#include "table/fatal.h"
#include "table/store.h"

using namespace vexel;

extern "C" {

// Sets up process-wide state: per-port name and counter slots indexed by port number, and one
// table head per kind of forwarding record. initTables gives each head its record size before the
// find-or-create functions search it. Those look the key up first and add a record only on a miss,
// so repeating a call returns the existing record. The ACL initialisers and the CRC table builder
// work on storage the caller passes in.
char *ifaceName[VEXEL_MAX_PORTS];
iface_counters *ifaceStat[VEXEL_MAX_PORTS];
int dataPorts;
int cpuPort;

table_head polkaPoly_table;
table_head mpolkaPoly_table;
table_head nsh_table;
table_head mpls_table;
table_head port2vrf_table;
table_head vrf2rib4_table;
table_head vrf2rib6_table;
table_head neigh_table;
table_head vlanin_table;
table_head vlanout_table;
table_head bridge_table;
table_head bundle_table;
table_head pppoe_table;
table_head policer_table;

// `port` indexes both arrays directly, so the caller must keep it within 0 to VEXEL_MAX_PORTS - 1.
// The name is duplicated, which leaves the caller free to reuse its buffer.
void initIface(int port, char *name) {
    char *copy = strdup(name);
    iface_counters *stat = (iface_counters *)calloc(1, sizeof(iface_counters));
    if (copy == nullptr || stat == nullptr) fatal("error allocating memory");
    // Both slots are filled only after both allocations succeeded; the counters start at zero
    // through calloc.
    ifaceName[port] = copy;
    ifaceStat[port] = stat;
}

int initTables(void) {
    table_init(&polkaPoly_table, sizeof(polkaPoly_entry), 1);
    table_init(&mpolkaPoly_table, sizeof(polkaPoly_entry), 1);
    table_init(&nsh_table, sizeof(nsh_entry), 2);
    table_init(&mpls_table, sizeof(mpls_entry), 1);
    table_init(&port2vrf_table, sizeof(port2vrf_entry), 1);
    table_init(&vrf2rib4_table, sizeof(vrf2rib_entry), 1);
    table_init(&vrf2rib6_table, sizeof(vrf2rib_entry), 1);
    table_init(&neigh_table, sizeof(neigh_entry), 1);
    table_init(&vlanin_table, sizeof(vlanin_entry), 2);
    table_init(&vlanout_table, sizeof(vlanout_entry), 1);
    table_init(&bridge_table, sizeof(bridge_entry), 3);
    table_init(&bundle_table, sizeof(bundle_entry), 1);
    table_init(&pppoe_table, sizeof(pppoe_entry), 2);
    table_init(&policer_table, sizeof(policer_entry), 3);
    return 0;
}

// One function serves the IPv4 and IPv6 tables, since the caller supplies the record sizes and key
// counts. On a hit these arguments are ignored and `ntry` stays untouched; on a miss its embedded
// heads are overwritten.
vrf2rib_entry *vrf2rib_init(table_head *tab, vrf2rib_entry *ntry, int routeSize, int natSize,
                            int tunSize, int mcstSize, int natKeys, int tunKeys, int mcstKeys) {
    vrf2rib_entry *found = tableLookup<vrf2rib_entry>(tab, ntry);
    if (found != nullptr) return found;
    // The nested tree and tables are set up before table_add, so a record is never findable with
    // unprepared heads.
    tree_init(&ntry->routes, routeSize);
    table_init(&ntry->natTrns, natSize, natKeys);
    table_init(&ntry->tunnels, tunSize, tunKeys);
    table_init(&ntry->mroutes, mcstSize, mcstKeys);
    table_init(&ntry->polkaIdx, sizeof(polkaIdx_entry), 1);
    return (vrf2rib_entry *)table_add(tab, ntry);
}

port2vrf_entry *port2vrf_init(port2vrf_entry *ntry) {
    port2vrf_entry *found = tableLookup<port2vrf_entry>(&port2vrf_table, ntry);
    if (found != nullptr) return found;
    // The record is complete before readers can find it: no packet sees a
    // new port mirroring to port 0 or tagging with group 0.
    port2vrf_entry fresh = *ntry;
    // Port 0 is a real port, so -1 stands for no mirroring.
    fresh.monitorPort = -1;
    fresh.sgtset = -1;
    return (port2vrf_entry *)table_add(&port2vrf_table, &fresh);
}

void port2vrf_deinit(port2vrf_entry *ntry) {
    port2vrf_entry *found = tableLookup<port2vrf_entry>(&port2vrf_table, ntry);
    if (found == nullptr) return;
    // Each list's block waits out the storage grace period in the queue:
    // packet threads may still be walking it.
    table_head *lists[] = {&found->inspect4, &found->inspect6, &found->inacl4, &found->inacl6,
                           &found->outacl4,  &found->outacl6,  &found->inqos4, &found->inqos6,
                           &found->outqos4,  &found->outqos6};
    for (table_head *list : lists)
        table_deinit(list);
    // Comes last because the list heads lie inside the record and are reached through `found`.
    table_del(&port2vrf_table, ntry);
}

// A null `storage` marks a head not yet set up, so a repeated call keeps the entries.
void acl4init(table_head *tab) {
    if (tab->storage == nullptr) table_init(tab, sizeof(acl4_entry), 1);
}

void acl6init(table_head *tab) {
    if (tab->storage == nullptr) table_init(tab, sizeof(acl6_entry), 1);
}

// Fills 256 entries, high bit first. With poly 0x1021, i = 1 starts at 0x100, reaches 0x8000 after
// seven shifts, and the eighth gives 0x11021, stored as 0x1021.
void crc16mktab(uint32_t *tab, uint32_t poly) {
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t r = i << 8;
        for (int b = 0; b < 8; b++)
            r = (r & 0x8000) ? (r << 1) ^ poly : r << 1;
        // Bits shifted past bit 15 pile up in `r` without affecting the test, so one mask at the
        // end suffices.
        tab[i] = r & 0xffff;
    }
}

} // extern "C"
