// Lookups of the packet path in the tables keyed by one dense word:
// neighbours, VRF records and port records.
#pragma once

#include <cstdint>
#include <cstring>

#include "table/store.h"
#include "vexel.h"

namespace vexel {

// The part of denseLookup that is not taken for a key inside the run of
// keys that starts at the first record: the slot counted back from the last
// record, then the binary search.
__attribute__((noinline)) inline unsigned char *denseLookupRest(table_head *tab, unsigned char *records, int32_t count,
                                      size_t size, int32_t key) {
    int32_t last, k;
    memcpy(&last, records + (size_t)(count - 1) * size, 4);
    uint32_t at = (uint32_t)(count - 1) - ((uint32_t)last - (uint32_t)key);
    if (at < (uint32_t)count) {
        unsigned char *r = records + (size_t)at * size;
        memcpy(&k, r, 4);
        if (k == key) return r;
    }
    TableView v{records, count, (int32_t)size, relaxedLoad(tab->keyWords)};
    int i = tableSearch(v, &key);
    return i < 0 ? nullptr : records + (size_t)i * size;
}

// Lookup in a table keyed by one word whose keys come in dense runs, as
// neighbour ids, VRF numbers and port numbers do: the slot that the key
// would hold if the keys from the first (or up to the last) record had no
// gaps is tried first, the binary search only when it holds another key.
// The count read is bounded by the storage block read, as in tableView.
template <class T> inline T *denseLookup(table_head *tab, int32_t key) {
    unsigned char *records = acquireLoad(tab->storage);
    int32_t count = acquireLoad(tab->count);
    if (records == nullptr) return nullptr;
    int32_t cap = blockCapacity(records);
    if (count > cap) count = cap;
    const size_t size = (size_t)relaxedLoad(tab->recordSize);
    // Every storage block holds at least one record (zeroed while the table
    // is empty), so the first key can be read before the count is looked
    // at. The unsigned distance puts a key below the first beyond any count.
    int32_t first, k;
    memcpy(&first, records, 4);
    uint32_t at = (uint32_t)key - (uint32_t)first;
    if ((int64_t)at < (int64_t)count) {
        unsigned char *r = records + (size_t)at * size;
        memcpy(&k, r, 4);
        if (k == key) return (T *)r;
    }
    if (count <= 0) return nullptr;
    return (T *)denseLookupRest(tab, records, count, size, key);
}

inline neigh_entry *findNeigh(int32_t id) {
    return denseLookup<neigh_entry>(&neigh_table, id);
}

inline port2vrf_entry *findPort(int32_t port) {
    return denseLookup<port2vrf_entry>(&port2vrf_table, port);
}

} // namespace vexel
