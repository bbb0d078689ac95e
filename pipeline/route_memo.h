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

// An IPv6 address as the memo keeps it: its address words 0 and 1, and 2
// and 3, each pair as one 64-bit read of the words in memory gives it.
// The hints make it from the header's bytes, the lookups from the words
// they parsed, with no conversion of their own.
struct MemoKey {
    uint64_t lo = 0, hi = 0;
};
inline MemoKey memoKey(const uint32_t *addr) {
    MemoKey k;
    memcpy(&k.lo, addr, 8);
    memcpy(&k.hi, addr + 2, 8);
    return k;
}
inline uint64_t wordsOfBytes(const unsigned char *p) {
    uint64_t v;
    memcpy(&v, p, 8);
    v = __builtin_bswap64(v); // word 0 high, word 1 low
    return v << 32 | v >> 32;
}
inline MemoKey memoKeyOfBytes(const unsigned char *p) {
    return MemoKey{wordsOfBytes(p), wordsOfBytes(p + 8)};
}

struct RouteMemo {
    const void *flat = nullptr; // the tree's flat table; null: an empty slot
    uint64_t changes = 0;       // rib::routeChanges before the walk
    MemoKey key;                // the destination
    rib::RecRef best = 0;       // the walk's record, 0 for none
};
// A walk must outlast the walks of the next burst, put before its lookup
// comes: with 2 048 slots about one in a hundred is overwritten first (one
// in eleven with 256). Only the slots of the bursts in flight are in the
// cache at any time.
constexpr int routeMemoBits = 11, routeMemoSlots = 1 << routeMemoBits;
extern thread_local RouteMemo routeMemo[routeMemoSlots] __attribute__((tls_model("initial-exec")));

inline RouteMemo &memoSlot(const MemoKey &k) {
    return routeMemo[((k.lo ^ k.hi * 0x9E3779B97F4A7C15u) * 0xC2B2AE3D27D4EB4Fu) >>
                     (64 - routeMemoBits)];
}

inline void memoPut(const void *flat, uint64_t changes, const MemoKey &key, rib::RecRef best) {
    RouteMemo &m = memoSlot(key);
    m.flat = flat;
    m.changes = changes;
    m.key = key;
    m.best = best;
}

// True, and `best` set, when a walk of this tree for this address is
// remembered and still holds.
inline bool memoGet(const void *flat, const MemoKey &key, rib::RecRef &best) {
    const RouteMemo &m = memoSlot(key);
    if (((m.key.lo ^ key.lo) | (m.key.hi ^ key.hi)) != 0 || m.flat != flat || flat == nullptr)
        return false;
    if (m.changes != acquireLoad(rib::routeChanges)) return false;
    best = m.best;
    return true;
}

} // namespace vexel
