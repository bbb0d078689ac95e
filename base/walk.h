// Walks over every record of a table or route tree, for the reports and
// the console.
#pragma once

#include "table/store.h"
#include "table/tree_blocks.h"

namespace vexel {

// Every record of a table in table order, through the reader's snapshot.
template <class T, class Fn> void forEachRecord(table_head *tab, Fn fn) {
    tableEach(tableView(tab), [&](unsigned char *rec) { fn(*(T *)rec); });
}

// Every record of a route tree in the tree's walk order (longest prefix
// first along every path, bit 0 before bit 1).
template <class T, class Fn> void treeEach(tree_head *tree, Fn fn) {
    rib::each(tree, [&](void *rec) { fn(*(T *)rec); });
}

} // namespace vexel
