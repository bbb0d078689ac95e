// Access lists as the packet path reads them: the tests of one rule and the
// first-match walk.
#pragma once

#include <cstddef>

#include "base/family.h"
#include "table/store.h"
#include "vexel.h"

namespace vexel {

// The eight value/mask tests of a rule, in the order they are tried; 0 when
// the packet key passes them all. A value bit outside its mask never passes.
template <class A> inline int aclMatch(const A &key, const A &rule) {
    if ((key.protoVal & rule.protoMask) != rule.protoVal) return 1;
    if ((key.srcPortVal & rule.srcPortMask) != rule.srcPortVal) return 1;
    if ((key.dstPortVal & rule.dstPortMask) != rule.dstPortVal) return 1;
    if ((key.tosVal & rule.tosMask) != rule.tosVal) return 1;
    if ((key.flowVal & rule.flowMask) != rule.flowVal) return 1;
    if ((key.sgtVal & rule.sgtMask) != rule.sgtVal) return 1;
    constexpr int n = sizeof(rule.srcAddr) / sizeof(uint32_t);
    const uint32_t *ks = (const uint32_t *)&key.srcAddr;
    const uint32_t *rs = (const uint32_t *)&rule.srcAddr;
    const uint32_t *rsm = (const uint32_t *)&rule.srcMask;
    for (int i = 0; i < n; i++)
        if ((ks[i] & rsm[i]) != rs[i]) return 1;
    const uint32_t *kd = (const uint32_t *)&key.dstAddr;
    const uint32_t *rd = (const uint32_t *)&rule.dstAddr;
    const uint32_t *rdm = (const uint32_t *)&rule.dstMask;
    for (int i = 0; i < n; i++)
        if ((kd[i] & rdm[i]) != rd[i]) return 1;
    return 0;
}

// Both rule records begin with seq, act, pack and byte at the same places,
// so one walk serves both.
static_assert(offsetof(acl4_entry, act) == offsetof(acl6_entry, act));
static_assert(offsetof(acl4_entry, pack) == offsetof(acl6_entry, pack));
static_assert(offsetof(acl4_entry, byte) == offsetof(acl6_entry, byte));

// First match in ascending seq order over a lock-free snapshot of the list;
// only the matching rule is counted. Null when nothing matches.
template <class Match>
inline unsigned char *aclWalk(table_head *list, const void *key, Match match, int bytes) {
    unsigned char *rec =
        tableEachUntil(tableView(list), [&](unsigned char *r) { return match(key, r) == 0; });
    if (rec == nullptr) return nullptr;
    cntAdd(*(int64_t *)(rec + offsetof(acl4_entry, pack)), 1);
    cntAdd(*(int64_t *)(rec + offsetof(acl4_entry, byte)), bytes);
    return rec;
}

// The walk with the matcher of the key's family inlined, for the packet path.
template <class A> inline A *aclSearch(table_head *list, const A &key, int bytes) {
    auto match = [](const void *k, const void *r) {
        return aclMatch(*(const A *)k, *(const A *)r);
    };
    return (A *)aclWalk(list, &key, match, bytes);
}

} // namespace vexel
