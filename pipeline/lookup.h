// Lookups of the packet path in the tables keyed by one dense word:
// neighbours, VRF records and port records.
#pragma once

#include <cstdint>
#include <cstring>

#include "table/store.h"
#include "table/tree_blocks.h"
#include "vexel.h"

namespace vexel {

// The relaxed atomic load of relaxedLoad in its builtin form, for the
// settings the packet path tests: GCC keeps these in registers where the
// generic form sometimes goes through the stack.
template <class T> inline T loadRelaxed(T &x) {
    return __atomic_load_n(&x, __ATOMIC_RELAXED);
}

// The part of denseLookup that is not taken when the slot of the key's
// distance from the first key (`at`, at most count - 1) holds another key. Keys
// are distinct and ascending, so a slot holding key k > key leaves the slots
// from at - (k - key) to at - 1: the lowest of them is tried (it holds the
// key when the gaps all lie in front of it), the rest searched by halves.
__attribute__((noinline)) inline unsigned char *
denseLookupRest(unsigned char *records, int32_t count, size_t size, int32_t key) {
    auto keyAt = [&](int32_t slot) {
        int32_t k;
        memcpy(&k, records + (size_t)slot * size, 4);
        return k;
    };
    if (count <= 0) return nullptr;
    int32_t first = keyAt(0);
    if (key < first) return nullptr;
    // A key beyond the run starts from the last slot.
    int64_t dist = (int64_t)key - first;
    int32_t at = dist < count ? (int32_t)dist : count - 1;
    int32_t k = keyAt(at);
    if (k == key) return records + (size_t)at * size;
    if (k < key) return nullptr; // `at` is the last slot: the key is past it
    int32_t hi = at - 1;
    int64_t low = (int64_t)at - ((int64_t)k - key);
    int32_t lo = low > 0 ? (int32_t)low : 0;
    // From the last slot that lowest slot is the one of a dense run at the
    // end.
    if (lo > hi) return nullptr;
    k = keyAt(lo);
    if (k == key) return records + (size_t)lo * size;
    if (k > key) return nullptr;
    lo++;
    while (lo <= hi) {
        int32_t mid = (lo + hi) >> 1;
        k = keyAt(mid);
        if (k < key)
            lo = mid + 1;
        else if (k > key)
            hi = mid - 1;
        else
            return records + (size_t)mid * size;
    }
    return nullptr;
}

// The rest of denseLookup out of line: the table as a reader sees it, the
// slot a key below a gap lands in, then the search by halves.
__attribute__((noinline)) inline unsigned char *denseLookupSlow(table_head *tab, int32_t key,
                                                                size_t size) {
    unsigned char *records = acquireLoad(tab->storage);
    int32_t count = acquireLoad(tab->count);
    if (records == nullptr) return nullptr;
    int32_t cap = blockCapacity(records);
    if (count > cap) count = cap;
    int32_t first, k;
    memcpy(&first, records, 4);
    uint32_t at = (uint32_t)key - (uint32_t)first;
    if ((int64_t)at < (int64_t)count) {
        unsigned char *r = records + (size_t)at * size;
        memcpy(&k, r, 4);
        if (k == key) return r;
        // A slot holding a greater key: with the gaps all in front of the
        // key, it is that many slots further down.
        uint32_t below = at - ((uint32_t)k - (uint32_t)key);
        if (k > key && below < at) {
            r = records + (size_t)below * size;
            memcpy(&k, r, 4);
            if (k == key) return r;
        }
    }
    return denseLookupRest(records, count, size, key);
}

// Lookup in a table keyed by one word whose keys come in dense runs, as
// neighbour ids, VRF numbers and port numbers do: the slot that the key
// would hold if the keys from the first record had no gaps is tried first,
// denseLookupRest only when it holds another key. The count read is bounded
// by the storage block read, as in tableView.
template <class T> inline T *denseLookup(table_head *tab, int32_t key) {
    // The table's address once, in a register, for all the loads below.
    asm("" : "+r"(tab));
    unsigned char *records = acquireLoad(tab->storage);
    int32_t count = acquireLoad(tab->count);
    if (__builtin_expect(records != nullptr, 1)) {
        // Every storage block holds at least one record (zeroed while the
        // table is empty), so the first key can be read before the count is
        // looked at. The unsigned distance puts a key below the first beyond
        // any count; the count is bounded by the block read (a count that is
        // not yet the block's, or a negative one, goes to the full search).
        int32_t first, k;
        memcpy(&first, records, 4);
        uint32_t at = (uint32_t)key - (uint32_t)first;
        if (at < (uint32_t)count && at < (uint32_t)blockCapacity(records)) {
            // Every table searched here is made with records of its type.
            // The size goes through a register: one multiply is fewer
            // instructions than the shifts and adds GCC makes of most
            // record sizes.
            size_t size = sizeof(T);
            asm("" : "+r"(size));
            unsigned char *r = records + (size_t)at * size;
            memcpy(&k, r, 4);
            if (__builtin_expect(k == key, 1)) return (T *)r;
        }
    }
    return (T *)denseLookupSlow(tab, key, sizeof(T));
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
