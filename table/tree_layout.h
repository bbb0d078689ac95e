// The parts of a route tree's layout that readers outside the tree code
// use: the stride header in front of every node array, and through the
// tree root's header the direct table of a large IPv4 tree.
#pragma once

#include <cstdint>

#include "table/store.h"
#include "vexel.h"

namespace vexel {

struct FastSlot {
    void *best;
    FastSlot *next; // fast array of the slot's node, emptyFast when it has no cache
};

constexpr int strideSlots = 256;

// In front of every node array.
struct StrideHeader {
    tree_node *owner; // the stride root
    FastSlot *fast;   // the stride's fast slots: its own, or a flat table section
    FastSlot *flat;   // tree root only: the flat table, once the tree is large
    FastSlot *upper;  // a depth-8 stride of a flat tree: the root's slot above it
    void **direct;    // IPv4 trees with a direct table: the tree root's table,
                      // a depth-8 stride's 65 536 entries, a depth-16 stride's 256
    FastSlot *above;  // a depth-16 stride of a direct tree: its flat table slot
    union {
        void *inherited;  // a depth-24 stride of a direct tree: the record above it
        intptr_t deep;    // tree root only: strides at depth 24 so far
    };
    int32_t strides;  // tree root only: strides at depth 8 so far
    int16_t wide;     // tree root only: a prefix longer than 32 bits was added
    int16_t building; // the arrays are not linked yet: no reader sees them
};
static_assert(sizeof(StrideHeader) == 64);

inline StrideHeader *headerOf(tree_node **cache) { return (StrideHeader *)cache - 1; }

// The direct table of a large tree: 2^24 entries indexed by the first
// three address bytes, each a route record or, with its low bit set, the
// fast slots of the depth-24 stride below (whose header holds the record
// of the three bytes). Null while the tree has none.
inline void **treeDirect(tree_head *tree) {
    tree_node **cache = acquireLoad(tree->root.cache);
    if (cache == nullptr) return nullptr;
    return acquireLoad(headerOf(cache)->direct);
}

} // namespace vexel
