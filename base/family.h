// What IPv4 and IPv6 commands share: one address-family trait each, so that
// every "4"/"6" twin is one template.
#pragma once

#include <atomic>

#include "commands/words.h"
#include "table/store.h"
#include "vexel.h"

namespace vexel {

// The words of an address field, whether it is one word (IPv4) or four.
inline uint32_t *addrWords(uint32_t &a) { return &a; }
inline uint32_t *addrWords(uint32_t (&a)[4]) { return a; }

struct Inet4 {
    static constexpr int family = 4;
    static constexpr int addrWords = 1;
    static constexpr int hostBits = 32;
    static constexpr int ipver = 1; // outer header kind in tunnel records
    using route = route4_entry;
    using nat = nat4_entry;
    using tunnel = tunnel4_entry;
    using mroute = mroute4_entry;
    using acl = acl4_entry;
    using inspect = inspect4_entry;
    static constexpr int natKeys = 5, tunnelKeys = 5, mrouteKeys = 2, inspectKeys = 5;
    static table_head &vrfTable() { return vrf2rib4_table; }
    static void readAddr(const char *word, uint32_t *out) { out[0] = readAddr4(word); }
};

struct Inet6 {
    static constexpr int family = 6;
    static constexpr int addrWords = 4;
    static constexpr int hostBits = 128;
    static constexpr int ipver = 2;
    using route = route6_entry;
    using nat = nat6_entry;
    using tunnel = tunnel6_entry;
    using mroute = mroute6_entry;
    using acl = acl6_entry;
    using inspect = inspect6_entry;
    static constexpr int natKeys = 11, tunnelKeys = 11, mrouteKeys = 8, inspectKeys = 11;
    static table_head &vrfTable() { return vrf2rib6_table; }
    static void readAddr(const char *word, uint32_t *out) { readAddr6(word, out); }
};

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
