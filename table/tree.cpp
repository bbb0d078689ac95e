// The per-VRF route tree's entry points: the record-level operations, the
// node-level ones on the node every tree keeps (its root), the command
// thread's update hints, and the hooks of tests and benchmarks. How the
// tree keeps its prefixes is in tree_blocks.h; the writer in tree_write.cpp.
#include <cstring>

#include "table/prefetch_line.h"
#include "table/store.h"
#include "table/test_hooks.h"
#include "table/tree_alloc.h"
#include "table/tree_blocks.h"
#include "table/tree_hints.h"

namespace vexel {
namespace {

// The head a root node is embedded in.
inline tree_head *headOf(tree_node *root) {
    return (tree_head *)((char *)root - offsetof(tree_head, root));
}

// The lines of a block that can be told from its first line: all of a
// compact or bare block; a dense block's bitmaps and its references, up to
// its tail, where its count of own prefixes is.
size_t knownBytes(rib::Block *blk) {
    if (rib::isChain(blk)) return rib::chainBytes;
    if (blk->compact()) return blk->bytes();
    return rib::Block::denseBytes(blk->nRuns(), blk->nKids(), 0);
}

// All of a block's lines; a chain's one.
size_t allBytes(rib::Block *blk) {
    return rib::isChain(blk) ? rib::chainBytes : blk->bytes();
}

void prefetchBytes(const void *at, size_t bytes) {
    for (size_t off = 0; off < bytes; off += 64)
        prefetchLine((const char *)at + off);
}

// Hint for an update `ahead` updates after the current one: the first line
// its walk reads (the flat entry, or the top block) treeHintDepth updates
// ahead, then one block further down its path with each update nearer, the
// blocks above read from the cache, where the hints before put them. Once
// the walk has reached the block the update changes, each hint fetches
// what the line before it made readable: the block's first line, then its
// references up to its tail, then the rest of it. For an update below the
// flat table, the block above that block (whose reference the update
// replaces) is fetched too, first its bitmaps, then the line of that
// reference. One update ahead: the direct entry it rewrites.
void hintUpdate(const tree_head *constTree, const int32_t *key, int ahead) {
    tree_head *tree = const_cast<tree_head *>(constTree);
    int n = key[0];
    if (n <= 0 || n > 128 || ahead < 1 || ahead > treeHintDepth) return;
    const uint32_t *addr = (const uint32_t *)key + 1;
    int levels = (n - 1) / 8 + 1;
    rib::FlatEntry *flat = rib::flatOf(tree);
    rib::Block *blk;
    int level = 0;
    if (ahead == treeHintDepth) {
        if (flat != nullptr) {
            prefetchLine(&flat[addr[0] >> 16]);
        } else if ((blk = rib::topOf(tree)) != nullptr) {
            prefetchLine(blk);
        }
        return;
    }
    rib::Block *top = rib::topOf(tree);
    if (flat != nullptr && levels > 2) {
        rib::Ref kid = (rib::Ref)(acquireLoad(flat[addr[0] >> 16]) >> 32);
        blk = kid != 0 ? rib::blockAt(kid) : nullptr;
        level = 2;
        // The block at depth 8 above it, found from the top block (which
        // every update reads, so that it is in the cache).
        if (top != nullptr && ahead >= treeHintDepth - 2) {
            rib::Ref mid = rib::below(top, rib::byteOf(addr, 0));
            if (mid != 0 && ahead == treeHintDepth - 1) {
                prefetchLine(rib::blockAt(mid));
            } else if (mid != 0) {
                rib::Ref *ref = rib::blockAt(mid)->kidRef(rib::byteOf(addr, 8));
                if (ref != nullptr) prefetchWrite(ref);
            }
        }
    } else {
        blk = top;
    }
    if (blk == nullptr) return;
    // The blocks the hints before fetched, then the next one; one update
    // ahead, down to the deepest block the path has. `extra`: the hints
    // since the one that fetched the first line of the block the update
    // changes.
    int budget = ahead == 1 ? levels : treeHintDepth - 1 - ahead, taken = 0;
    bool last = false;
    for (;;) {
        if (level == levels - 1) {
            last = true;
            break;
        }
        if (taken == budget) break;
        rib::Ref next = rib::below(blk, rib::byteOf(addr, 8 * level));
        if (next == 0) {
            last = true;
            break;
        }
        blk = rib::blockAt(next);
        level++;
        taken++;
        if (rib::isChain(blk)) {
            // Its line holds its block: the block is the one the update
            // changes unless the path goes on below it.
            rib::Chain *c = (rib::Chain *)blk;
            if (level + c->len >= levels - 1 || !c->matches(addr[c->word], addr[c->word + 1])) {
                last = true;
                break;
            }
            blk = c->block();
            level += c->len;
        }
    }
    int extra = last ? budget - taken : 0;
    if (ahead > 1) {
        if (extra == 0)
            prefetchLine(blk);
        else if (extra == 1)
            prefetchBytes(blk, knownBytes(blk));
        else
            prefetchBytes(blk, allBytes(blk));
        return;
    }
    prefetchBytes(blk, allBytes(blk));
    uint32_t *direct = flat != nullptr ? acquireLoad(rib::headOf(flat)->direct) : nullptr;
    if (direct != nullptr && levels <= 4) prefetchWrite(&direct[addr[0] >> 8]);
}

} // namespace

void treeHint(const tree_head *tree, const void *key, int ahead) {
    hintUpdate(tree, (const int32_t *)key, ahead);
}

void treeHints(const tree_head *const trees[treeHintDepth],
               const int32_t *const keys[treeHintDepth]) {
    for (int i = 0; i < treeHintDepth; i++)
        if (trees[i] != nullptr) hintUpdate(trees[i], keys[i], treeHintDepth - i);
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

uint64_t rib::routeChanges = 0;

namespace {
// An update published: the count readers check their remembered lookups by.
void counted() {
    releaseStore(rib::routeChanges, rib::routeChanges + 1);
}
} // namespace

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
    counted();
}

void tree_del(tree_head *tree, void *key) {
    rib::del(tree, key);
    counted();
}

// Almost every lookup is of a whole IPv4 or IPv6 address: those first.
void *tree_lpm(tree_head *tree, void *key) {
    const uint32_t *k = (const uint32_t *)key;
    if (__builtin_expect(k[0] == 32 && tree->recordSize >= 8, 1))
        return rib::lookup(tree, k + 1, 4);
    if (k[0] == 128 && tree->recordSize >= 20) return rib::lookup(tree, k + 1, 16);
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
    if (strideRoot == nullptr) return;
    rib::rebuildAll(headOf(strideRoot));
    counted();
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
