// What the burst hints' IPv6 walks found, for the packet thread's own
// lookups of the same destinations a burst or two later: a walk of three
// or four blocks, side by side for the whole burst, is done once instead of
// three times (the route record's hint, the neighbour's hint, the lookup).
//
// A remembered walk holds while no route tree has changed since it was
// made (rib::routeChanges, read before the walk): the lookup would then
// find the same. It names its tree by the tree's flat table, which stays
// the tree's own while the count stands (a tree gets or gives up its flat
// table only in an update), so that a VRF record copied to a new place of
// the VRF table keeps its walks. Each packet thread has its own slots,
// indexed by a hash of the address; a walk whose slot another took is
// simply done again.
#pragma once

#include <cstdint>
#include <cstring>

#include "table/atomics.h"
#include "table/tree_blocks.h"

namespace vexel {

struct RouteMemo {
    const void *flat = nullptr; // the tree's flat table; null: an empty slot
    uint64_t changes = 0;       // rib::routeChanges before the walk
    uint32_t addr[4] = {};      // the destination
    rib::RecRef best = 0;       // the walk's record, 0 for none
};
constexpr int routeMemoSlots = 256;
extern thread_local RouteMemo routeMemo[routeMemoSlots] __attribute__((tls_model("initial-exec")));

inline RouteMemo &memoSlot(const uint32_t *addr) {
    uint32_t h = (addr[0] ^ addr[1] * 0x9E3779B1u ^ addr[2] * 0x85EBCA77u ^ addr[3]) * 0xC2B2AE3Du;
    return routeMemo[h >> 24];
}

inline void memoPut(const void *flat, uint64_t changes, const uint32_t *addr, rib::RecRef best) {
    RouteMemo &m = memoSlot(addr);
    m.flat = flat;
    m.changes = changes;
    memcpy(m.addr, addr, sizeof m.addr);
    m.best = best;
}

// True, and `best` set, when a walk of this tree for this address is
// remembered and still holds.
inline bool memoGet(const void *flat, const uint32_t *addr, rib::RecRef &best) {
    const RouteMemo &m = memoSlot(addr);
    if (m.flat != flat || flat == nullptr || memcmp(m.addr, addr, sizeof m.addr) != 0) return false;
    if (m.changes != acquireLoad(rib::routeChanges)) return false;
    best = m.best;
    return true;
}

} // namespace vexel
