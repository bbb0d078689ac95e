// Lookups of the packet path in the tables keyed by one dense word:
// neighbours, VRF records and port records.
#pragma once

#include <cstdint>
#include <cstring>

#include "table/store.h"
#include "table/tree_blocks.h"
#include "vexel.h"

namespace vexel {

// Lookup in a table keyed by one word whose keys come in dense runs, as
// neighbour ids, VRF numbers and port numbers do (tableDenseLookup in
// table/store.h: the key's leaf, the slot at the key's distance from the
// leaf's first key, then the search by halves).
template <class T, bool FewKeys = false> inline T *denseLookup(table_head *tab, int32_t key) {
    return (T *)tableDenseLookup<FewKeys>(tab, key, sizeof(T));
}

// tree_lpm of a 32-bit address.
inline void *treeLookup4(tree_head *tree, uint32_t addr) { return rib::lookup(tree, &addr, 4); }

inline neigh_entry *findNeigh(int32_t id) {
    return denseLookup<neigh_entry>(&neigh_table, id);
}

inline port2vrf_entry *findPort(int32_t port) {
    return denseLookup<port2vrf_entry>(&port2vrf_table, port);
}

} // namespace vexel
