// Hooks for tests and benchmarks only: what they look into or reset.
#pragma once

#include <cstddef>

#include "vexel.h"

namespace vexel {

// Blocks still waiting (for tests).
int reclaimPending();
// Frees everything at once, ignoring the grace periods (tests only).
void reclaimDrainForTests();

// Route trees (tests only): 2 when a tree has its direct table of the first
// 24 address bits, 1 its flat table of the first 16 alone, 0 neither.
int treeWholeTableArrays(tree_head *tree);
// Route trees (tests only): the prefixes at which a tree gets its flat
// table and its direct table; return the numbers they replace.
int treeFlatAfterForTests(int prefixes);
int treeDirectAfterForTests(int prefixes);
// Route trees (tests only): removed records of this size back in their pool,
// ready for reuse.
int treePooledRecords(int recordSize);

// Benchmarks: every tree block and record given back at once, and what the
// trees have mapped.
void treeReleaseAllNodes();
size_t treeMappedBytes();

} // namespace vexel
