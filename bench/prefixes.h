// Internet-like route sets for the benchmarks, the same for every engine
// measured: prefixes with the length mix of a full table, and lookup
// addresses drawn from those prefixes with random host bits.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <unordered_set>
#include <vector>

namespace prefixgen {

struct Prefix4 {
    uint32_t addr; // host order, host bits zero
    int len;
};

struct Prefix6 {
    uint32_t addr[4]; // host order words, most significant first
    int len;
};

struct Share {
    int len;
    double weight;
};

inline int pickLength(std::mt19937_64 &rng, const std::vector<Share> &mix) {
    double total = 0;
    for (auto &s : mix)
        total += s.weight;
    double r = std::uniform_real_distribution<double>(0, total)(rng);
    for (auto &s : mix) {
        if (r < s.weight) return s.len;
        r -= s.weight;
    }
    return mix.back().len;
}

inline uint32_t maskOf(int len) {
    return len <= 0 ? 0 : len >= 32 ? ~0u : ~0u << (32 - len);
}

// A full IPv4 table: about 60 % /24, then /22, /23, /21, /20, /19, /18,
// /16, /17, a few /8../15 and a few longer than /24, spread over the
// unicast space (first byte 1..223 without 10 and 127) with the density of
// the real one (nearly every routable /16 holds some prefixes).
inline std::vector<Prefix4> ipv4(size_t count, uint64_t seed = 1) {
    std::vector<Share> mix = {{24, 60.5}, {22, 10.0}, {23, 9.5},  {21, 5.5},  {20, 4.5},
                              {19, 3.2},  {18, 2.2},  {16, 1.6},  {17, 1.3},  {15, 0.25},
                              {14, 0.15}, {13, 0.1},  {12, 0.06}, {11, 0.03}, {10, 0.02},
                              {9, 0.01},  {8, 0.01},  {25, 0.3},  {26, 0.2},  {27, 0.12},
                              {28, 0.12}, {29, 0.12}, {30, 0.1},  {32, 0.1}};
    std::mt19937_64 rng(seed);
    std::unordered_set<uint64_t> seen;
    std::vector<Prefix4> out;
    out.reserve(count);
    while (out.size() < count) {
        int len = pickLength(rng, mix);
        uint32_t first;
        do
            first = 1 + (uint32_t)(rng() % 223);
        while (first == 10 || first == 127);
        uint32_t a = (first << 24 | ((uint32_t)rng() & 0xffffff)) & maskOf(len);
        if (!seen.insert((uint64_t)a << 8 | (uint64_t)len).second) continue;
        out.push_back({a, len});
    }
    return out;
}

// The prefix of the first `len` bits of p's address.
inline Prefix6 cut6(const Prefix6 &p, int len) {
    Prefix6 q{};
    q.len = len;
    for (int w = 0; w < 4; w++)
        q.addr[w] = p.addr[w] & maskOf(len - 32 * w);
    return q;
}

// A set of IPv6 prefixes: by length and address words.
struct Prefix6Hash {
    size_t operator()(const Prefix6 &p) const {
        uint64_t h = (uint64_t)p.len;
        for (uint32_t w : p.addr)
            h = (h ^ w) * 0x9e3779b97f4a7c15ull;
        return (size_t)(h ^ h >> 29);
    }
};
struct Prefix6Eq {
    bool operator()(const Prefix6 &a, const Prefix6 &b) const {
        return a.len == b.len && std::equal(a.addr, a.addr + 4, b.addr);
    }
};
using Prefix6Set = std::unordered_set<Prefix6, Prefix6Hash, Prefix6Eq>;

// A full IPv6 table: mostly /48, then /32, /44, /40, /36, /56, /64 and a
// sprinkle of /29../47, under some 40 000 allocations (/32) inside the
// regional registries' /12 blocks.
inline std::vector<Prefix6> ipv6(size_t count, uint64_t seed = 2) {
    std::vector<Share> mix = {{48, 52}, {32, 12}, {44, 9}, {40, 8},   {36, 3},   {56, 3}, {64, 2},
                              {29, 2},  {46, 2},  {47, 2}, {45, 1.5}, {42, 1.5}, {33, 1}, {34, 1}};
    static const uint32_t blocks[] = {
        0x2001, 0x2400, 0x2401, 0x2402, 0x2403, 0x2600, 0x2602, 0x2604, 0x2605, 0x2607,
        0x2610, 0x2620, 0x2800, 0x2801, 0x2803, 0x2a00, 0x2a01, 0x2a02, 0x2a03, 0x2a04,
        0x2a05, 0x2a06, 0x2a0a, 0x2a0b, 0x2a0c, 0x2a0d, 0x2a0e, 0x2a10, 0x2c0f};
    std::mt19937_64 rng(seed);
    std::vector<uint32_t> allocations(40000);
    for (auto &a : allocations)
        a = blocks[rng() % std::size(blocks)] << 16 | (uint32_t)(rng() & 0xffff);
    Prefix6Set seen;
    std::vector<Prefix6> out;
    out.reserve(count);
    while (out.size() < count) {
        Prefix6 p{};
        p.len = pickLength(rng, mix);
        uint32_t a32 = allocations[rng() % allocations.size()];
        if (p.len < 32) a32 = rng() % 2 ? a32 : (a32 & 0xffff0000u) | (uint32_t)(rng() & 0xffff);
        p.addr[0] = a32;
        p.addr[1] = (uint32_t)rng();
        p.addr[2] = (uint32_t)rng();
        p.addr[3] = (uint32_t)rng();
        p = cut6(p, p.len);
        if (!seen.insert(p).second) continue;
        out.push_back(p);
    }
    return out;
}

// The length mix of the IPv6 sets the DPDK comparison measures: /48 45 %,
// /32 12 %, /44 10 %, /40 8 %, /56 6 %, /64 5 %, and the last 14 % over
// the other lengths from /29 to /47, most of it on /29, /36, /46 and /47
// as in the real table.
inline const std::vector<Share> &mix6() {
    static const std::vector<Share> mix = {
        {48, 45},  {32, 12},  {44, 10},  {40, 8},   {56, 6},   {64, 5},   {29, 2.5}, {30, 0.5},
        {31, 0.3}, {33, 1.0}, {34, 0.8}, {35, 0.4}, {36, 2.0}, {37, 0.3}, {38, 0.5}, {39, 0.3},
        {41, 0.3}, {42, 0.8}, {43, 0.3}, {45, 1.0}, {46, 1.5}, {47, 1.5}};
    return mix;
}

// Distinct IPv6 prefixes drawn one at a time from `draw` (which sets the
// address, host bits may be set), with lengths from mix6(). A duplicate is
// drawn again at the same length, so that the mix holds where addresses
// are scarce (the /32s of the allocations).
template <class Draw>
std::vector<Prefix6> distinct6(size_t count, std::mt19937_64 &rng, Draw draw) {
    Prefix6Set seen;
    seen.reserve(count);
    std::vector<Prefix6> out;
    out.reserve(count);
    while (out.size() < count) {
        int len = pickLength(rng, mix6());
        for (int attempt = 0; attempt < 64; attempt++) {
            Prefix6 p{};
            p.len = len;
            draw(p);
            p = cut6(p, len);
            if (!seen.insert(p).second) continue;
            out.push_back(p);
            break;
        }
    }
    return out;
}

// An Internet-like IPv6 table under the regional registries' blocks
// 2001::/16, 2400::/12, 2600::/12, 2800::/12, 2a00::/12 and 2c00::/12
// (weighted by their share of the real table). 50 000 organisations hold a
// /32 each. A /32 prefix is one organisation's allocation, a /29../31 the
// aggregate around one; 90 % of the longer prefixes lie inside an
// allocation, the busiest organisations holding far more of them than the
// rest (the allocation is picked with a density falling as 1/sqrt of its
// rank), the other 10 % anywhere in a block (assignments outside the
// allocations).
inline std::vector<Prefix6> ipv6Internet(size_t count, uint64_t seed = 11) {
    struct Block {
        uint32_t base; // the block's first word
        int len;       // 12 or 16
        double weight;
    };
    static const Block blocks[] = {{0x20010000u, 16, 6},  {0x24000000u, 12, 25},
                                   {0x26000000u, 12, 20}, {0x28000000u, 12, 12},
                                   {0x2a000000u, 12, 35}, {0x2c000000u, 12, 2}};
    std::mt19937_64 rng(seed);
    std::vector<double> weights;
    for (auto &b : blocks)
        weights.push_back(b.weight);
    std::discrete_distribution<int> block(weights.begin(), weights.end());
    auto inBlock = [&](const Block &b) { return b.base | ((uint32_t)rng() & ~maskOf(b.len)); };
    constexpr size_t organisations = 50000;
    std::unordered_set<uint32_t> taken;
    std::vector<uint32_t> alloc;
    alloc.reserve(organisations);
    while (alloc.size() < organisations) {
        uint32_t a = inBlock(blocks[block(rng)]);
        if (taken.insert(a).second) alloc.push_back(a);
    }
    std::uniform_real_distribution<double> unit(0, 1);
    return distinct6(count, rng, [&](Prefix6 &p) {
        if (p.len <= 32) {
            p.addr[0] = alloc[rng() % organisations];
        } else {
            if (unit(rng) < 0.9) {
                double u = unit(rng);
                p.addr[0] = alloc[std::min(organisations - 1, (size_t)(u * u * organisations))];
            } else {
                p.addr[0] = inBlock(blocks[block(rng)]);
            }
            p.addr[1] = (uint32_t)rng();
            p.addr[2] = (uint32_t)rng();
            p.addr[3] = (uint32_t)rng();
        }
    });
}

// The worst case: the same length mix at uniformly random addresses under
// 2000::/3, with nothing in common between prefixes beyond chance.
inline std::vector<Prefix6> ipv6Random(size_t count, uint64_t seed = 12) {
    std::mt19937_64 rng(seed);
    return distinct6(count, rng, [&](Prefix6 &p) {
        p.addr[0] = 0x20000000u | ((uint32_t)rng() & 0x1fffffffu);
        p.addr[1] = (uint32_t)rng();
        p.addr[2] = (uint32_t)rng();
        p.addr[3] = (uint32_t)rng();
    });
}

// Lookup addresses: a random prefix's address with random host bits.
inline std::vector<uint32_t> lookups4(const std::vector<Prefix4> &set, size_t count,
                                      uint64_t seed = 3) {
    std::mt19937_64 rng(seed);
    std::vector<uint32_t> out(count);
    for (auto &a : out) {
        const Prefix4 &p = set[rng() % set.size()];
        a = p.addr | ((uint32_t)rng() & ~maskOf(p.len));
    }
    return out;
}

inline std::vector<Prefix6> lookups6(const std::vector<Prefix6> &set, size_t count,
                                     uint64_t seed = 4) {
    std::mt19937_64 rng(seed);
    std::vector<Prefix6> out(count);
    for (auto &a : out) {
        const Prefix6 &p = set[rng() % set.size()];
        a.len = 128;
        for (int w = 0; w < 4; w++) {
            uint32_t m = maskOf(p.len - 32 * w);
            a.addr[w] = p.addr[w] | ((uint32_t)rng() & ~m);
        }
    }
    return out;
}

// The sets every table benchmark measures: a full IPv4 table, a full IPv6
// table, and the lookup addresses drawn from them.
constexpr size_t count4 = 1000000;
constexpr size_t count6 = 200000;
constexpr size_t lookupKeys = 1 << 22;

inline const std::vector<Prefix4> &set4() {
    static auto s = ipv4(count4);
    return s;
}
inline const std::vector<Prefix6> &set6() {
    static auto s = ipv6(count6);
    return s;
}
// One address per lookup: 4 bytes for IPv4, 16 for IPv6, as every engine
// measured takes them.
inline const std::vector<uint32_t> &addrs4() {
    static auto a = lookups4(set4(), lookupKeys);
    return a;
}
inline const std::vector<std::array<uint32_t, 4>> &addrs6() {
    static auto a = [] {
        auto l = lookups6(set6(), lookupKeys);
        std::vector<std::array<uint32_t, 4>> out(l.size());
        for (size_t i = 0; i < l.size(); i++)
            std::copy(l[i].addr, l[i].addr + 4, out[i].begin());
        return out;
    }();
    return a;
}

// The IPv6 sets of the DPDK comparison (bench_dpdk), each with its lookup
// addresses: an Internet-like table of 230 000 prefixes and 200 000 random
// ones, the worst case.
enum class Set6 { internet, random };
constexpr size_t count6Internet = 230000;
constexpr size_t count6Random = 200000;

inline const std::vector<Prefix6> &set6(Set6 which) {
    if (which == Set6::internet) {
        static auto s = ipv6Internet(count6Internet);
        return s;
    }
    static auto s = ipv6Random(count6Random);
    return s;
}
inline const std::vector<std::array<uint32_t, 4>> &addrs6(Set6 which) {
    auto make = [](const std::vector<Prefix6> &set, uint64_t seed) {
        auto l = lookups6(set, lookupKeys, seed);
        std::vector<std::array<uint32_t, 4>> out(l.size());
        for (size_t i = 0; i < l.size(); i++)
            std::copy(l[i].addr, l[i].addr + 4, out[i].begin());
        return out;
    };
    if (which == Set6::internet) {
        static auto a = make(set6(Set6::internet), 13);
        return a;
    }
    static auto a = make(set6(Set6::random), 14);
    return a;
}

// A field of /proc/self/status in KiB (VmRSS:, VmHWM:), -1 when unknown.
inline long statusKb(const char *field) {
    FILE *f = fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long kb = -1;
    size_t n = strlen(field);
    while (fgets(line, sizeof line, f) != nullptr)
        if (strncmp(line, field, n) == 0) kb = atol(line + n);
    fclose(f);
    return kb;
}

} // namespace prefixgen
