// Sorted record tables: one block of fixed-size records in ascending key
// order, searched by lock-free readers while the command thread changes it.
//
// A storage block starts blockPrefix bytes before `storage` with its own
// capacity, so that a reader that picked up an old block bounds its count
// by that block. Replaced blocks are queued and freed after their grace
// period; the writer never sleeps.
#include <cstdlib>
#include <cstring>

#include "table/store.h"

namespace vexel {
namespace {

unsigned char *newBlock(int32_t capacity, int32_t recordSize) {
    size_t bytes = blockPrefix + (size_t)capacity * (size_t)(recordSize > 0 ? recordSize : 0);
    unsigned char *block = (unsigned char *)calloc(1, bytes);
    if (block == nullptr) fatal("error allocating memory");
    int64_t cap = capacity;
    memcpy(block, &cap, sizeof(cap));
    return block + blockPrefix;
}

void dropBlock(unsigned char *storage) {
    if (storage != nullptr) deferFree(storage - blockPrefix, graceStorageUs);
}

unsigned char *slot(table_head *tab, int i) {
    return tab->storage + (size_t)i * (size_t)tab->recordSize;
}

} // namespace
} // namespace vexel

using namespace vexel;

extern "C" {

void table_init(table_head *tab, int recordSize, int keyWords) {
    reclaimSweep();
    unsigned char *storage = newBlock(1, recordSize);
    relaxedStore(tab->recordSize, (int32_t)recordSize);
    relaxedStore(tab->keyWords, (int32_t)keyWords);
    releaseStore(tab->count, 0);
    releaseStore(tab->storage, storage);
    relaxedStore(tab->capacity, 1);
}

int table_find(table_head *tab, void *key) {
    return tableSearch(tableView(tab), (const int32_t *)key);
}

void table_resize(table_head *tab, int n) {
    reclaimSweep();
    // Never below the records held: a smaller block could not take them.
    if (n < tab->count) n = tab->count;
    int32_t cap = tab->capacity;
    if (!(n > cap || n + 512 < cap)) return;
    int32_t newCap = n + 256;
    unsigned char *old = tab->storage;
    unsigned char *fresh = newBlock(newCap, tab->recordSize);
    if (old != nullptr && tab->count > 0)
        memcpy(fresh, old, (size_t)tab->count * (size_t)tab->recordSize);
    releaseStore(tab->storage, fresh);
    releaseStore(tab->capacity, newCap);
    dropBlock(old);
}

void *table_add(table_head *tab, void *record) {
    reclaimSweep();
    int i = table_find(tab, record);
    size_t size = (size_t)tab->recordSize;
    if (i >= 0) {
        memcpy(slot(tab, i), record, size);
        return slot(tab, i);
    }
    int p = ~i;
    int32_t count = tab->count;
    table_resize(tab, count + 1);
    if (count > p) memmove(slot(tab, p + 1), slot(tab, p), (size_t)(count - p) * size);
    memcpy(slot(tab, p), record, size);
    releaseStore(tab->count, count + 1);
    return slot(tab, p);
}

void table_del(table_head *tab, void *key) {
    reclaimSweep();
    int i = table_find(tab, key);
    if (i < 0) return;
    int32_t count = tab->count;
    size_t size = (size_t)tab->recordSize;
    if (count - 1 > i) memmove(slot(tab, i), slot(tab, i + 1), (size_t)(count - 1 - i) * size);
    releaseStore(tab->count, count - 1);
    table_resize(tab, count - 1);
}

void table_walk(table_head *tab, table_walker walker, int arg) {
    TableView v = tableView(tab);
    for (int32_t i = 0; i < v.count; i++)
        walker(v.records + (size_t)i * v.recordSize, arg);
}

void table_deinit(table_head *tab) {
    reclaimSweep();
    unsigned char *old = tab->storage;
    releaseStore(tab->count, 0);
    releaseStore(tab->storage, (unsigned char *)nullptr);
    relaxedStore(tab->recordSize, 0);
    relaxedStore(tab->keyWords, 0);
    dropBlock(old);
}

void hasht_init(table_head *tab, int recordSize, int keyWords) {
    table_init(tab, recordSize, keyWords);
}

void *hasht_find(table_head *tab, void *key) {
    return tableLookup<void>(tab, key);
}

void *hasht_add(table_head *tab, void *record) {
    return table_add(tab, record);
}

void hasht_del(table_head *tab, void *key) {
    table_del(tab, key);
}

void hasht_walk(table_head *tab, table_walker walker, int arg) {
    table_walk(tab, walker, arg);
}

void hasht_deinit(table_head *tab) {
    table_deinit(tab);
}

void *hasht_addinited(table_head *tab, void *record, table_head *inner, int innerRecordSize,
                      int innerKeyWords) {
    void *found = hasht_find(tab, record);
    if (found != nullptr) return found;
    table_init(inner, innerRecordSize, innerKeyWords);
    return table_add(tab, record);
}

} // extern "C"
