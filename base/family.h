// What IPv4 and IPv6 share: one address-family trait each, so that every
// "4"/"6" twin is one template. The command side adds its text readers
// (commands/family.h), the packet side its header fields (pipeline/inet.h).
#pragma once

#include <cstdint>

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
    using route = route4_entry;
    using nat = nat4_entry;
    using tunnel = tunnel4_entry;
    using mroute = mroute4_entry;
    using acl = acl4_entry;
    using inspect = inspect4_entry;
    static constexpr int natKeys = 5, tunnelKeys = 5, mrouteKeys = 2, inspectKeys = 5;
    static table_head &vrfTable() { return vrf2rib4_table; }
};

struct Inet6 {
    static constexpr int family = 6;
    static constexpr int addrWords = 4;
    static constexpr int hostBits = 128;
    using route = route6_entry;
    using nat = nat6_entry;
    using tunnel = tunnel6_entry;
    using mroute = mroute6_entry;
    using acl = acl6_entry;
    using inspect = inspect6_entry;
    static constexpr int natKeys = 11, tunnelKeys = 11, mrouteKeys = 8, inspectKeys = 11;
    static table_head &vrfTable() { return vrf2rib6_table; }
};

} // namespace vexel
