// The per-VRF route tree's entry points: the record-level operations, the
// node-level ones on the node every tree keeps (its root), the command
// thread's update hints, and the hooks of tests and benchmarks. How the
// tree keeps its prefixes is in tree_blocks.h; the writer in tree_write.cpp.
#include <cstring>

#include "table/store.h"
#include "table/tree_alloc.h"
#include "table/tree_blocks.h"

namespace vexel {
namespace {

// The head a root node is embedded in.
inline tree_head *headOf(tree_node *root) {
    return (tree_head *)((char *)root - offsetof(tree_head, root));
}

// Hint for an update `ahead` updates after the current one: the lines the
// update reads first, a level further down the nearer it is.
void hintUpdate(const tree_head *constTree, const int32_t *key, int ahead) {
    tree_head *tree = const_cast<tree_head *>(constTree);
    int n = key[0];
    if (n <= 0 || n > 128) return;
    const uint32_t *addr = (const uint32_t *)key + 1;
    int levels = (n - 1) / 8 + 1;
    rib::FlatEntry *flat = rib::flatOf(tree);
    if (ahead >= 3) {
        if (flat == nullptr) return;
        prefetchLine(&flat[addr[0] >> 16]);
        // The first direct entry the update rewrites.
        uint32_t *direct = acquireLoad(rib::headOf(flat)->direct);
        if (direct != nullptr && n <= 32) prefetchLine(&direct[addr[0] >> 8]);
        return;
    }
    rib::Block *blk;
    int level = 0;
    if (flat != nullptr && levels > 2) {
        rib::Ref kid = (rib::Ref)(acquireLoad(flat[addr[0] >> 16]) >> 32);
        blk = kid != 0 ? rib::blockAt(kid) : nullptr;
        level = 2;
    } else {
        blk = rib::topOf(tree);
    }
    if (blk == nullptr) return;
    if (ahead == 2) {
        prefetchLine(blk);
        prefetchLine((const char *)blk + 64);
        return;
    }
    // The block the update changes, whole: it is copied into its successor.
    rib::RecRef ignored = 0;
    for (; level < levels - 1; level++) {
        rib::Ref next = rib::step(blk, rib::byteOf(addr, 8 * level), ignored);
        if (next == 0) break;
        blk = rib::blockAt(next);
    }
    size_t bytes = blk->bytes();
    for (size_t off = 0; off < bytes; off += 64)
        prefetchLine((const char *)blk + off);
}

} // namespace

void treeHint(const tree_head *tree, const void *key, int ahead) {
    hintUpdate(tree, (const int32_t *)key, ahead);
}

void treeHints(const tree_head *const trees[3], const int32_t *const keys[3]) {
    for (int i = 0; i < 3; i++)
        if (trees[i] != nullptr) hintUpdate(trees[i], keys[i], 3 - i);
}

// Benchmarks only: forgets every block and record of every tree at once
// (blocks still waiting for their grace period included).
void treeReleaseAllNodes() {
    rib::releaseAllForBenchmarks();
    releaseAllRecordPools();
}

// Blocks and flat tables mapped (records not included).
size_t treeMappedBytes() {
    return rib::mappedBytes();
}

// Tests only: removed records of this size waiting in their pool for reuse.
int treePooledRecords(int recordSize) {
    return (int)poolFor((size_t)recordSize)->freeCount();
}

// Tests only: 2 when the tree has its direct table, 1 its flat table alone.
int treeWholeTableArrays(tree_head *tree) {
    return rib::hasDirect(tree) ? 2 : rib::hasFlat(tree) ? 1 : 0;
}

int treeFlatAfterForTests(int prefixes) {
    return rib::flatAfterForTests(prefixes);
}
int treeDirectAfterForTests(int prefixes) {
    return rib::directAfterForTests(prefixes);
}

} // namespace vexel

using namespace vexel;

extern "C" {

void tree_init(tree_head *tree, int recordSize) {
    tree->recordSize = recordSize;
    rib::init(tree);
}

void tree_deinit(tree_head *tree) {
    tree->recordSize = 0;
}

void tree_add(tree_head *tree, void *record) {
    rib::add(tree, record);
}

void tree_del(tree_head *tree, void *key) {
    rib::del(tree, key);
}

// Almost every lookup is of a whole IPv4 or IPv6 address: those first.
void *tree_lpm(tree_head *tree, void *key) {
    const uint32_t *k = (const uint32_t *)key;
    if (__builtin_expect(k[0] == 32 && tree->recordSize >= 8, 1))
        return rib::lookup(tree, k + 1, 4);
    return rib::lpm(tree, key);
}

void tree_walk(tree_head *tree, table_walker walker, int arg) {
    rib::walk(tree, walker, arg);
}

// The node a tree keeps is its root: a walk from it is the tree's walk.
void tree_walkNode(tree_node *node, table_walker walker, int arg) {
    if (node != nullptr) rib::walk(headOf(node), walker, arg);
}

// Rebuilds the lookup blocks and the flat table of the tree of root
// `strideRoot` from its prefixes.
void tree_cache(tree_node *strideRoot) {
    if (strideRoot != nullptr) rib::rebuildAll(headOf(strideRoot));
}

// The step of tree_cache for one stride root: the blocks carry their own
// arrays, so the step is the whole rebuild of that root's tree; `array`,
// `inherited` and the slot range are not needed.
void tree_cacheNode(tree_node **array, tree_node *node, void *inherited, int lo, int hi) {
    (void)array;
    (void)inherited;
    (void)lo;
    (void)hi;
    tree_cache(node);
}

} // extern "C"
