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

// The record at a table position remembered from the last search, when it
// carries the key; else the search, which updates the position. Tables
// keyed by one word only.
template <class T> T *hintedLookup(table_head *tab, std::atomic<int> &lastAt, int32_t key) {
    TableView v = tableView(tab);
    int at = lastAt.load(std::memory_order_relaxed);
    if (at < v.count) {
        T *e = (T *)(v.records + (size_t)at * (size_t)v.recordSize);
        if (*(const int32_t *)e == key) return e;
    }
    at = tableSearch(v, &key);
    if (at < 0) return nullptr;
    lastAt.store(at, std::memory_order_relaxed);
    return (T *)(v.records + (size_t)at * (size_t)v.recordSize);
}

// Finds or creates the VRF record of a family, with all its containers.
// Lines name the same VRF one after another, so the position it was found at
// last is tried first: a record there that carries the VRF's number is the
// VRF's record (keys are unique), whatever the table did in between.
template <class F> vrf2rib_entry *vrfRecord(int vrf) {
    static std::atomic<int> lastAt{0};
    if (vrf2rib_entry *v = hintedLookup<vrf2rib_entry>(&F::vrfTable(), lastAt, vrf)) return v;
    vrf2rib_entry tmpl{};
    tmpl.vrf = vrf;
    return vrf2rib_init(&F::vrfTable(), &tmpl, sizeof(typename F::route), sizeof(typename F::nat),
                        sizeof(typename F::tunnel), sizeof(typename F::mroute), F::natKeys,
                        F::tunnelKeys, F::mrouteKeys);
}

// Finds or creates a port record.
inline port2vrf_entry *portRecord(int port) {
    static std::atomic<int> lastAt{0};
    if (port2vrf_entry *p = hintedLookup<port2vrf_entry>(&port2vrf_table, lastAt, port)) return p;
    port2vrf_entry tmpl{};
    tmpl.port = port;
    return port2vrf_init(&tmpl);
}

} // namespace vexel
