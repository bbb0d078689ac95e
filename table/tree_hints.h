#pragma once

#include "vexel.h"

namespace vexel {

// A hint from the command thread for an insertion or removal of `key`
// (a record or a key: length word, address words) `ahead` updates after
// the current one, 1 to treeHintDepth: it fetches the lines of that
// update's path, one block deeper the nearer the update is, and at 1 the
// whole block it changes.
constexpr int treeHintDepth = 6;
void treeHint(const tree_head *tree, const void *key, int ahead);
// The hints for treeHintDepth updates at once: trees[i] with keys[i]
// treeHintDepth - i updates ahead; a null tree is skipped.
void treeHints(const tree_head *const trees[treeHintDepth],
               const int32_t *const keys[treeHintDepth]);

} // namespace vexel
