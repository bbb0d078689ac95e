// What IPv4 and IPv6 commands share: the family traits (base/family.h), the
// address reader of each family, and the records a command finds or creates.
#pragma once

#include "base/family.h"
#include "commands/words.h"
#include "table/store.h"
#include "vexel.h"

namespace vexel {

// The `ipver` of tunnel and bridge records for an address family (4 or 6):
// 1 for an IPv4 outer header, 2 for IPv6.
constexpr int ipverOf(int family) {
    return family == 4 ? 1 : 2;
}

// An address word into the address words of family F.
template <class F> inline void readAddr(const char *word, uint32_t *out) {
    if constexpr (F::family == 4)
        out[0] = readAddr4(word);
    else
        readAddr6(word, out);
}

// The record remembered from the last search, when the table still holds
// the very leaf it was found in (a leaf is never changed once published)
// and it carries the key; else the search, which updates the memory.
// Tables keyed by one word only; the command thread's own.
template <class T> T *hintedLookup(table_head *tab, TableSpot &last, int32_t key) {
    if (unsigned char *rec = tableStillAt(tab, last, key)) return (T *)rec;
    last = tableLocate(tab, &key);
    return (T *)last.record;
}

// Finds or creates the VRF record of a family, with all its containers.
// Lines name the same VRF one after another, so the record found last is
// tried first while its leaf is still the table's.
template <class F> vrf2rib_entry *vrfRecord(int vrf) {
    static TableSpot last{};
    if (vrf2rib_entry *v = hintedLookup<vrf2rib_entry>(&F::vrfTable(), last, vrf)) return v;
    vrf2rib_entry tmpl{};
    tmpl.vrf = vrf;
    return vrf2rib_init(&F::vrfTable(), &tmpl, sizeof(typename F::route), sizeof(typename F::nat),
                        sizeof(typename F::tunnel), sizeof(typename F::mroute), F::natKeys,
                        F::tunnelKeys, F::mrouteKeys);
}

// Finds or creates a port record.
inline port2vrf_entry *portRecord(int port) {
    static TableSpot last{};
    if (port2vrf_entry *p = hintedLookup<port2vrf_entry>(&port2vrf_table, last, port)) return p;
    port2vrf_entry tmpl{};
    tmpl.port = port;
    return port2vrf_init(&tmpl);
}

// Changes a port record as a whole: a copy, changed by fn(copy), replaces
// the published record (which readers keep seeing whole until then).
template <class Fn> inline port2vrf_entry *updatePort(int port, Fn fn) {
    return tableReplace(&port2vrf_table, portRecord(port), fn);
}

// The same for the VRF record of a family.
template <class F, class Fn> inline vrf2rib_entry *updateVrf(int vrf, Fn fn) {
    return tableReplace(&F::vrfTable(), vrfRecord<F>(vrf), fn);
}

} // namespace vexel
