// The reference: DPDK's rte_lpm and rte_fib (DIR24_8) for IPv4, rte_lpm6
// and rte_fib6 (TRIE) for IPv6, beside the route tree, on the same route
// sets and lookup address arrays (bench/prefixes.h): the full IPv4 table
// (v4), the Internet-like IPv6 table (v6_internet) and the random IPv6 set
// (v6_random). For each set and each structure:
//   BM_<s>_add/<set>          the whole set into an empty structure, with
//                             the structure's memory as counters;
//   BM_<s>_lookup/<set>       one lookup per iteration (rte_fib and rte_fib6
//                             have no single lookup: a bulk lookup of one);
//   BM_tree_lookup_inlined/<set>  the tree's single lookup as the packet
//                             path makes it, inlined where tree_lpm is a
//                             call (as rte_lpm's and rte_lpm6's lookups are
//                             inlined here);
//   BM_lookup_turns/<set>     the four single lookups above (tree_lpm, the
//                             inlined lookup, both DPDK structures) in
//                             turns of 4 096 lookups, in an order that
//                             changes every round, so that all four see the
//                             same moments of a busy machine: per structure
//                             the median over the rounds of its time per
//                             lookup (<s>_ns) and of its time over each
//                             DPDK structure's in the same round
//                             (<s>_over_<D>), steadier on a shared machine
//                             than the figures of separate runs; each
//                             starts at another quarter of the addresses;
//   BM_<s>_lookup_bulk/<set>  64 addresses per iteration through the
//                             library's bulk lookup (the tree: its lookups
//                             side by side, 32 at a time, as the IPv6
//                             burst hints walk), time and items per address;
//   BM_<s>_delete/<set>       the whole set again, in another order;
// where <s> is tree, rte_lpm, rte_fib (v4) or tree, rte_lpm6, rte_fib6 (v6).
// The tree has _add_hinted and _delete_hinted as well: the same updates with
// the lookahead hints vexel-host's route loader gives. Every lookup address
// lies in a prefix of the set, so every lookup finds a route (a miss fails
// the benchmark). The benchmarks of a set run one after the other, on
// structures that live together; moving to the next set frees them all.
//
// Memory: for DPDK, the growth of the rte_malloc heap's allocated bytes
// (every socket) over creating and filling the structure (heap_MiB; of
// which heap_created_MiB when it is created, still empty); the
// tables are sized for the set, with a quarter more tbl8 groups than it
// needs (tbl8_groups; for rte_fib6, than its TRIE reserves, see
// tbl8Reserve6). For the tree, the growth of resident memory over filling
// it (rss_MiB) and the nodes' and stride arrays' mapping (slab_MiB).
// Without huge pages the whole DPDK heap is touched once at the start (see
// touchHeap), so that no DPDK add pays the first touch of its memory; the
// tree's adds map and touch theirs as they go, as they do in vexel-host.
//
// rte_lpm keeps its IPv4 rules in per-depth arrays searched linearly, so it
// takes minutes to fill or empty with the full table: BM_rte_lpm_add/v4 and
// BM_rte_lpm_delete/v4 run once whatever the repetition count. The
// benchmarks depend on running in the order registered (a lookup builds
// its structure first only when no add benchmark before it did), so
// --benchmark_enable_random_interleaving is not supported.
//
// Run: bench_dpdk [benchmark flags] [-- EAL words]. The EAL runs without
// huge pages by default (--no-huge -m 6144 -l 0 --no-pci --no-shconf
// --log-level error --no-telemetry); an EAL word after "--" replaces the
// default of the same option (-l, -m, ...), and "--huge" drops --no-huge
// and -m so that DPDK takes huge pages (reserved and with a hugetlbfs mount,
// as for any DPDK program). DPDK picks its AVX-512 lookups only with
// "-- --force-max-simd-bitwidth=512". The EAL words in use are printed
// with the benchmark context ("eal:"). bench_table's benchmarks, linked in,
// run first (their IPv6 set is prefixes.h's older set6).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <rte_eal.h>
#include <rte_errno.h>
#include <rte_fib.h>
#include <rte_fib6.h>
#include <rte_lcore.h>
#include <rte_lpm.h>
#include <rte_lpm6.h>
#include <rte_malloc.h>

#include "bench/prefixes.h"
#include "table/store.h"
#include "table/test_hooks.h"
#include "table/tree_blocks.h"
#include "table/tree_hints.h"

namespace {

using prefixgen::lookupKeys;
using prefixgen::Prefix4;
using prefixgen::Prefix6;
using prefixgen::Set6;
using prefixgen::statusKb;

constexpr int burst = 64;
static_assert(lookupKeys % burst == 0);

// ---- the sets ---------------------------------------------------------------

enum class Set { v4, v6Internet, v6Random };

const char *nameOf(Set s) {
    return s == Set::v4 ? "v4" : s == Set::v6Internet ? "v6_internet" : "v6_random";
}

const std::vector<Prefix6> &prefixes6(Set s) {
    return prefixgen::set6(s == Set::v6Internet ? Set6::internet : Set6::random);
}

size_t countOf(Set s) {
    return s == Set::v4 ? prefixgen::set4().size() : prefixes6(s).size();
}

using Bytes16 = std::array<uint8_t, 16>;
static_assert(sizeof(Bytes16) == RTE_LPM6_IPV6_ADDR_SIZE);

void toBytes(const uint32_t *addr, uint8_t *out) {
    for (int w = 0; w < 4; w++)
        for (int b = 0; b < 4; b++)
            out[4 * w + b] = (uint8_t)(addr[w] >> (24 - 8 * b));
}

// The IPv6 sets' prefixes and lookup addresses as DPDK takes them: 16
// bytes in network order.
std::vector<Bytes16> asBytes(const std::vector<Prefix6> &set) {
    std::vector<Bytes16> out(set.size());
    for (size_t i = 0; i < set.size(); i++)
        toBytes(set[i].addr, out[i].data());
    return out;
}

const std::vector<Bytes16> &prefixBytes6(Set s) {
    if (s == Set::v6Internet) {
        static auto b = asBytes(prefixes6(Set::v6Internet));
        return b;
    }
    static auto b = asBytes(prefixes6(Set::v6Random));
    return b;
}

std::vector<Bytes16> lookupBytes(Set6 which) {
    const auto &a = prefixgen::addrs6(which);
    std::vector<Bytes16> out(a.size());
    for (size_t i = 0; i < a.size(); i++)
        toBytes(a[i].data(), out[i].data());
    return out;
}

// Writable: the bulk lookups of rte_lpm6, rte_fib and rte_fib6 take their
// addresses through non-const pointers.
std::vector<Bytes16> &lookupBytes6(Set s) {
    if (s == Set::v6Internet) {
        static auto b = lookupBytes(Set6::internet);
        return b;
    }
    static auto b = lookupBytes(Set6::random);
    return b;
}

std::vector<uint32_t> &lookup4() {
    static std::vector<uint32_t> a = prefixgen::addrs4();
    return a;
}

// From the i-th address on, as the bulk lookups take them.
using Row = uint8_t[16];
Row *rows(std::vector<Bytes16> &v, size_t i) {
    return reinterpret_cast<Row *>(v[i].data());
}

// The order every delete benchmark removes a set in.
const std::vector<size_t> &deleteOrder(Set s) {
    static std::vector<size_t> order[3];
    std::vector<size_t> &o = order[(int)s];
    if (o.empty()) {
        o.resize(countOf(s));
        for (size_t i = 0; i < o.size(); i++)
            o[i] = i;
        std::shuffle(o.begin(), o.end(), std::mt19937_64(7));
    }
    return o;
}

// tbl8 groups a DIR24_8 table needs for the IPv4 set: one for each /24
// holding a longer prefix.
size_t tbl8Need4() {
    std::set<uint32_t> groups;
    for (const Prefix4 &p : prefixgen::set4())
        if (p.len > 24) groups.insert(p.addr >> 8);
    return groups.size();
}

// tbl8 groups an IPv6 table of a 24-bit first level and 8-bit levels below
// (rte_lpm6, the TRIE of rte_fib6) needs: one for each distinct first
// d bits, d = 24, 32, ..., of a prefix longer than d.
size_t tbl8Need6(Set s) {
    prefixgen::Prefix6Set groups;
    for (const Prefix6 &p : prefixes6(s))
        for (int d = 24; d < p.len; d += 8)
            groups.insert(prefixgen::cut6(p, d));
    return groups.size();
}

// What rte_fib6's TRIE reserves for the IPv6 set, added in order: it
// counts tbl8 groups per prefix, not per group. A prefix longer than /24
// with no route yet more specific than its length rounded down to 8 bits
// reserves the groups from its covering route (or /24) down to its own
// length, rounded up to 8 bits, as though it shared none of them with its
// neighbours; an add that finds the reserve at the table's size fails.
size_t tbl8Reserve6(Set s) {
    prefixgen::Prefix6Set routes, within; // within: (d, bits) holding a longer route
    size_t reserved = 0;
    for (const Prefix6 &p : prefixes6(s)) {
        if (p.len > 24 && within.count(prefixgen::cut6(p, p.len & ~7)) == 0) {
            int parent = 24;
            for (int d = p.len - 1; d > 24; d--)
                if (routes.count(prefixgen::cut6(p, d)) != 0) {
                    parent = d;
                    break;
                }
            reserved += (size_t)(((p.len + 7) & ~7) - ((parent + 7) & ~7)) / 8;
        }
        routes.insert(prefixgen::cut6(p, p.len));
        for (int d = 24; d < p.len; d += 8)
            within.insert(prefixgen::cut6(p, d));
    }
    return reserved;
}

// tbl8 groups for a table of the set: a quarter more than it needs (for
// rte_fib6, than its TRIE reserves).
size_t tbl8Groups(Set s, bool trie = false) {
    static size_t need[6] = {0, 0, 0, 0, 0, 0};
    size_t &n = need[(trie ? 3 : 0) + (int)s];
    if (n == 0) n = trie ? tbl8Reserve6(s) : s == Set::v4 ? tbl8Need4() : tbl8Need6(s);
    return n + n / 4 + 1024;
}

// Allocated bytes of the rte_malloc heaps of every socket.
size_t heapBytes() {
    size_t sum = 0;
    for (unsigned i = 0; i < rte_socket_count(); i++) {
        rte_malloc_socket_stats st{};
        if (rte_malloc_get_socket_stats(rte_socket_id_by_idx(i), &st) == 0)
            sum += st.heap_allocsz_bytes;
    }
    return sum;
}

// Without huge pages the EAL's memory is anonymous memory that the kernel
// maps at first touch, and DPDK's heap keeps freed memory zeroed, touched,
// for the next allocation: the first structure made in fresh memory would
// pay page faults that every later one is spared. Touching the whole heap
// once at the start puts every structure where it is with huge pages,
// mapped before it is made.
void touchHeap() {
    for (unsigned i = 0; i < rte_socket_count(); i++) {
        int socket = rte_socket_id_by_idx(i);
        rte_malloc_socket_stats st{};
        if (rte_malloc_get_socket_stats(socket, &st) != 0 || st.greatest_free_size < 4096) continue;
        size_t size = st.greatest_free_size - 4096;
        void *p = rte_malloc_socket("touch", size, 0, socket);
        if (p == nullptr) continue;
        memset(p, 0, size);
        rte_free(p);
    }
}

[[noreturn]] void die(const char *what) {
    fprintf(stderr, "%s failed: %s\n", what, rte_strerror(rte_errno));
    exit(1);
}

// An add or delete that failed (rc: a negative errno).
[[noreturn]] void failed(const char *who, const char *what, size_t at, int rc) {
    fprintf(stderr, "%s_%s failed at %zu: %s\n", who, what, at, strerror(-rc));
    exit(1);
}

int serial;

// ---- the DPDK structures --------------------------------------------------
// Each with create (empty, sized for the set), destroy, add and del of the
// set's i-th prefix (its next hop is i), and lookups of the set's i-th
// lookup address: one (true on a hit) and a burst (the misses).

struct Lpm {
    static constexpr const char *name = "rte_lpm";
    size_t tbl8 = 0; // groups the table was made with
    rte_lpm *t = nullptr;
    void create(Set) {
        rte_lpm_config cfg{};
        cfg.max_rules = (uint32_t)countOf(Set::v4) + 1000;
        tbl8 = tbl8Groups(Set::v4);
        cfg.number_tbl8s = (uint32_t)tbl8;
        char name[32];
        snprintf(name, sizeof name, "lpm%d", serial++);
        t = rte_lpm_create(name, SOCKET_ID_ANY, &cfg);
        if (t == nullptr) die("rte_lpm_create");
    }
    void destroy() {
        rte_lpm_free(t);
        t = nullptr;
    }
    int add(Set, size_t i) {
        const Prefix4 &p = prefixgen::set4()[i];
        return rte_lpm_add(t, p.addr, (uint8_t)p.len, (uint32_t)i);
    }
    int del(Set, size_t i) {
        const Prefix4 &p = prefixgen::set4()[i];
        return rte_lpm_delete(t, p.addr, (uint8_t)p.len);
    }
    void prepare(Set) { ips = lookup4().data(); }
    bool lookup(size_t i) {
        uint32_t hop;
        int rc = rte_lpm_lookup(t, ips[i], &hop);
        benchmark::DoNotOptimize(hop);
        return rc == 0;
    }
    size_t lookupBurst(size_t i) {
        uint32_t hops[burst];
        rte_lpm_lookup_bulk(t, ips + i, hops, burst);
        benchmark::DoNotOptimize(hops);
        size_t misses = 0;
        for (uint32_t h : hops)
            misses += (h & RTE_LPM_LOOKUP_SUCCESS) == 0;
        return misses;
    }
    const uint32_t *ips = nullptr;
};

// Next hops of 4 bytes for the route indexes; the largest one is the
// default, returned on a miss.
constexpr uint64_t fibMiss = (1ull << 31) - 1;

struct Fib {
    static constexpr const char *name = "rte_fib";
    size_t tbl8 = 0; // groups the table was made with
    rte_fib *t = nullptr;
    void create(Set) {
        rte_fib_conf cfg{};
        cfg.type = RTE_FIB_DIR24_8;
        cfg.default_nh = fibMiss;
        cfg.max_routes = (int)countOf(Set::v4) + 1000;
        cfg.dir24_8.nh_sz = RTE_FIB_DIR24_8_4B;
        tbl8 = tbl8Groups(Set::v4);
        cfg.dir24_8.num_tbl8 = (uint32_t)tbl8;
        char name[32];
        snprintf(name, sizeof name, "fib%d", serial++);
        t = rte_fib_create(name, SOCKET_ID_ANY, &cfg);
        if (t == nullptr) die("rte_fib_create");
    }
    void destroy() {
        rte_fib_free(t);
        t = nullptr;
    }
    int add(Set, size_t i) {
        const Prefix4 &p = prefixgen::set4()[i];
        return rte_fib_add(t, p.addr, (uint8_t)p.len, i);
    }
    int del(Set, size_t i) {
        const Prefix4 &p = prefixgen::set4()[i];
        return rte_fib_delete(t, p.addr, (uint8_t)p.len);
    }
    void prepare(Set) { ips = lookup4().data(); }
    bool lookup(size_t i) {
        uint64_t hop;
        rte_fib_lookup_bulk(t, ips + i, &hop, 1);
        benchmark::DoNotOptimize(hop);
        return hop != fibMiss;
    }
    size_t lookupBurst(size_t i) {
        uint64_t hops[burst];
        rte_fib_lookup_bulk(t, ips + i, hops, burst);
        benchmark::DoNotOptimize(hops);
        size_t misses = 0;
        for (uint64_t h : hops)
            misses += h == fibMiss;
        return misses;
    }
    uint32_t *ips = nullptr;
};

struct Lpm6 {
    static constexpr const char *name = "rte_lpm6";
    size_t tbl8 = 0; // groups the table was made with
    rte_lpm6 *t = nullptr;
    void create(Set s) {
        rte_lpm6_config cfg{};
        cfg.max_rules = (uint32_t)countOf(s) + 1000;
        tbl8 = tbl8Groups(s);
        cfg.number_tbl8s = (uint32_t)tbl8;
        char name[32];
        snprintf(name, sizeof name, "lpm6_%d", serial++);
        t = rte_lpm6_create(name, SOCKET_ID_ANY, &cfg);
        if (t == nullptr) die("rte_lpm6_create");
    }
    void destroy() {
        rte_lpm6_free(t);
        t = nullptr;
    }
    int add(Set s, size_t i) {
        return rte_lpm6_add(t, prefixBytes6(s)[i].data(), (uint8_t)prefixes6(s)[i].len,
                            (uint32_t)i);
    }
    int del(Set s, size_t i) {
        return rte_lpm6_delete(t, prefixBytes6(s)[i].data(), (uint8_t)prefixes6(s)[i].len);
    }
    void prepare(Set s) { ips = &lookupBytes6(s); }
    bool lookup(size_t i) {
        uint32_t hop;
        int rc = rte_lpm6_lookup(t, (*ips)[i].data(), &hop);
        benchmark::DoNotOptimize(hop);
        return rc == 0;
    }
    size_t lookupBurst(size_t i) {
        int32_t hops[burst];
        rte_lpm6_lookup_bulk_func(t, rows(*ips, i), hops, burst);
        benchmark::DoNotOptimize(hops);
        size_t misses = 0;
        for (int32_t h : hops)
            misses += h < 0;
        return misses;
    }
    std::vector<Bytes16> *ips = nullptr;
};

struct Fib6 {
    static constexpr const char *name = "rte_fib6";
    size_t tbl8 = 0; // groups the table was made with
    rte_fib6 *t = nullptr;
    void create(Set s) {
        rte_fib6_conf cfg{};
        cfg.type = RTE_FIB6_TRIE;
        cfg.default_nh = fibMiss;
        cfg.max_routes = (int)countOf(s) + 1000;
        cfg.trie.nh_sz = RTE_FIB6_TRIE_4B;
        tbl8 = tbl8Groups(s, true);
        cfg.trie.num_tbl8 = (uint32_t)tbl8;
        char name[32];
        snprintf(name, sizeof name, "fib6_%d", serial++);
        t = rte_fib6_create(name, SOCKET_ID_ANY, &cfg);
        if (t == nullptr) die("rte_fib6_create");
    }
    void destroy() {
        rte_fib6_free(t);
        t = nullptr;
    }
    int add(Set s, size_t i) {
        return rte_fib6_add(t, prefixBytes6(s)[i].data(), (uint8_t)prefixes6(s)[i].len, i);
    }
    int del(Set s, size_t i) {
        return rte_fib6_delete(t, prefixBytes6(s)[i].data(), (uint8_t)prefixes6(s)[i].len);
    }
    void prepare(Set s) { ips = &lookupBytes6(s); }
    bool lookup(size_t i) {
        uint64_t hop;
        rte_fib6_lookup_bulk(t, rows(*ips, i), &hop, 1);
        benchmark::DoNotOptimize(hop);
        return hop != fibMiss;
    }
    size_t lookupBurst(size_t i) {
        uint64_t hops[burst];
        rte_fib6_lookup_bulk(t, rows(*ips, i), hops, burst);
        benchmark::DoNotOptimize(hops);
        size_t misses = 0;
        for (uint64_t h : hops)
            misses += h == fibMiss;
        return misses;
    }
    std::vector<Bytes16> *ips = nullptr;
};

// A structure of one kind for one set: absent, full, or emptied by a delete
// benchmark.
template <class K> struct Held {
    K k;
    bool live = false, full = false;
    void drop() {
        if (live) k.destroy();
        live = full = false;
    }
};

Held<Lpm> lpm;
Held<Fib> fib;
Held<Lpm6> lpm6;
Held<Fib6> fib6;

// ---- the tree ---------------------------------------------------------------
// Nodes, stride arrays and records of every tree are released at once
// (treeReleaseAllNodes), so these benchmarks hold one tree at a time; a
// release also takes whatever trees bench_table's benchmarks left, which
// never use them again.

std::vector<route4_entry> records4() {
    const auto &s = prefixgen::set4();
    std::vector<route4_entry> out(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        out[i] = route4_entry{};
        out[i].mask = s[i].len;
        out[i].addr = s[i].addr;
        out[i].cmd = routeNexthop;
        out[i].nexthop = (int32_t)i;
    }
    return out;
}

std::vector<route6_entry> records6(Set set) {
    const auto &s = prefixes6(set);
    std::vector<route6_entry> out(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        out[i] = route6_entry{};
        out[i].mask = s[i].len;
        memcpy(out[i].addr, s[i].addr, sizeof out[i].addr);
        out[i].cmd = routeNexthop;
        out[i].nexthop = (int32_t)i;
    }
    return out;
}

// A set's records as the tree stores them (length word, address words,
// the rest), one after the other.
struct Records {
    std::vector<unsigned char> bytes;
    int size = 0;
    size_t count = 0;
    const void *at(size_t i) const { return &bytes[i * (size_t)size]; }
};

template <class Rec> Records pack(const std::vector<Rec> &recs) {
    Records r;
    r.size = (int)sizeof(Rec);
    r.count = recs.size();
    r.bytes.resize(recs.size() * sizeof(Rec));
    memcpy(r.bytes.data(), recs.data(), r.bytes.size());
    return r;
}

const Records &records(Set s) {
    static Records r[3];
    Records &x = r[(int)s];
    if (x.count == 0) x = s == Set::v4 ? pack(records4()) : pack(records6(s));
    return x;
}

// Lookup keys as tree_lpm takes them, a length word and the address words,
// laid out one after the other (8 bytes a lookup for IPv4, 20 for IPv6),
// so that each lookup reads its key straight from the array as DPDK's
// lookups read their addresses.
const std::vector<int32_t> &treeKeys(Set s) {
    static std::vector<int32_t> keys[3];
    std::vector<int32_t> &k = keys[(int)s];
    if (!k.empty()) return k;
    if (s == Set::v4) {
        const auto &a = prefixgen::addrs4();
        k.resize(2 * lookupKeys);
        for (size_t i = 0; i < lookupKeys; i++) {
            k[2 * i] = 32;
            k[2 * i + 1] = (int32_t)a[i];
        }
    } else {
        const auto &a = prefixgen::addrs6(s == Set::v6Internet ? Set6::internet : Set6::random);
        k.resize(5 * lookupKeys);
        for (size_t i = 0; i < lookupKeys; i++) {
            k[5 * i] = 128;
            for (int w = 0; w < 4; w++)
                k[5 * i + 1 + w] = (int32_t)a[i][w];
        }
    }
    return k;
}

// A set's lookup keys as the tree's lookups take them: key i for tree_lpm,
// its address words, and the tree's lookup of it, tree_lpm's or (Inlined)
// the lookup as the packet path makes it, where tree_lpm is a call.
struct TreeKeys {
    const int32_t *k;
    size_t stride; // words a key
    int bytes;     // of an address
    explicit TreeKeys(Set s)
        : k(treeKeys(s).data()), stride(s == Set::v4 ? 2 : 5), bytes(s == Set::v4 ? 4 : 16) {}
    const int32_t *key(size_t i) const { return k + stride * i; }
    const uint32_t *addr(size_t i) const { return (const uint32_t *)key(i) + 1; }
    // Inlined, as the packet path has it: for an address size known where
    // it is compiled.
    template <bool Inlined> void *find(tree_head &t, size_t i) const {
        if (!Inlined) return tree_lpm(&t, (void *)key(i));
        return bytes == 4 ? vexel::rib::lookup(&t, addr(i), 4)
                          : vexel::rib::lookup(&t, addr(i), 16);
    }
};

struct TreeState {
    tree_head head{};
    bool live = false, full = false;
    void drop() {
        if (live) tree_init(&head, head.recordSize);
        vexel::treeReleaseAllNodes();
        live = full = false;
    }
} tree;

// Every update of a set, in the given order, with the hints of the three
// updates after each one when asked.
template <class Update>
void updateAll(tree_head *t, const Records &r, const std::vector<size_t> *order, bool hints,
               Update update) {
    size_t n = r.count;
    auto rec = [&](size_t i) { return r.at(order != nullptr ? (*order)[i] : i); };
    for (size_t i = 0; i < n; i++) {
        if (hints) {
            for (int a = vexel::treeHintDepth; a >= 1; a--)
                if (i + (size_t)a < n) vexel::treeHint(t, rec(i + (size_t)a), a);
        }
        update(t, rec(i));
    }
}

void fillTree(Set s, bool hints) {
    updateAll(&tree.head, records(s), nullptr, hints,
              [](tree_head *t, const void *r) { tree_add(t, (void *)r); });
}

// ---- one set at a time ------------------------------------------------------

Set current = Set::v4;
bool anyHeld = false;

// Frees whatever belongs to another set than s.
void enter(Set s) {
    if (anyHeld && current == s) return;
    tree.drop();
    lpm.drop();
    fib.drop();
    lpm6.drop();
    fib6.drop();
    current = s;
    anyHeld = true;
}

template <class K> void fillDpdk(Held<K> &h, Set s) {
    for (size_t i = 0; i < countOf(s); i++)
        if (int rc = h.k.add(s, i); rc != 0) failed(K::name, "add", i, rc);
}

// The full structure of set s (built now when it is not).
template <class K> K &fullDpdk(Held<K> &h, Set s) {
    enter(s);
    if (!h.full) {
        h.drop();
        h.k.create(s);
        h.live = true;
        fillDpdk(h, s);
        h.full = true;
    }
    return h.k;
}

tree_head &fullTree(Set s) {
    enter(s);
    if (!tree.full) {
        tree.drop();
        tree_init(&tree.head, records(s).size);
        tree.live = true;
        fillTree(s, true);
        tree.full = true;
    }
    return tree.head;
}

// ---- the benchmarks ---------------------------------------------------------

template <class K> void dpdkAdd(benchmark::State &state, Held<K> *h, Set s) {
    enter(s);
    size_t count = countOf(s);
    double heapMiB = 0, createdMiB = 0;
    for (auto _ : state) {
        state.PauseTiming();
        h->drop();
        size_t before = heapBytes();
        h->k.create(s);
        createdMiB = (double)(heapBytes() - before) / 1048576.0;
        h->live = true;
        state.ResumeTiming();
        fillDpdk(*h, s);
        state.PauseTiming();
        h->full = true;
        heapMiB = (double)(heapBytes() - before) / 1048576.0;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)count);
    state.counters["heap_MiB"] = heapMiB;
    state.counters["heap_created_MiB"] = createdMiB;
    state.counters["tbl8_groups"] = (double)h->k.tbl8;
}

template <class K> void dpdkLookup(benchmark::State &state, Held<K> *h, Set s) {
    K &k = fullDpdk(*h, s);
    k.prepare(s);
    size_t i = 0, misses = 0;
    for (auto _ : state) {
        misses += !k.lookup(i);
        i = (i + 1) & (lookupKeys - 1);
    }
    if (misses != 0) state.SkipWithError("a lookup found no route");
    state.SetItemsProcessed(state.iterations());
}

template <class K> void dpdkLookupBulk(benchmark::State &state, Held<K> *h, Set s) {
    K &k = fullDpdk(*h, s);
    k.prepare(s);
    size_t i = 0, misses = 0;
    for (auto _ : state) {
        misses += k.lookupBurst(i);
        i = (i + burst) & (lookupKeys - 1);
    }
    if (misses != 0) state.SkipWithError("a lookup found no route");
    state.SetItemsProcessed(state.iterations() * burst);
}

template <class K> void dpdkDelete(benchmark::State &state, Held<K> *h, Set s) {
    const std::vector<size_t> &order = deleteOrder(s);
    for (auto _ : state) {
        state.PauseTiming();
        K &k = fullDpdk(*h, s);
        state.ResumeTiming();
        for (size_t i : order)
            if (int rc = k.del(s, i); rc != 0) failed(K::name, "delete", i, rc);
        h->full = false;
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)order.size());
}

void treeAdd(benchmark::State &state, Set s, bool hints) {
    enter(s);
    const Records &r = records(s);
    double rssMiB = 0, slabMiB = 0;
    for (auto _ : state) {
        state.PauseTiming();
        tree.drop();
        long before = statusKb("VmRSS:");
        tree_init(&tree.head, r.size);
        tree.live = true;
        state.ResumeTiming();
        fillTree(s, hints);
        state.PauseTiming();
        tree.full = true;
        rssMiB = (double)(statusKb("VmRSS:") - before) / 1024.0;
        slabMiB = (double)vexel::treeMappedBytes() / 1048576.0;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)r.count);
    state.counters["rss_MiB"] = rssMiB;
    state.counters["slab_MiB"] = slabMiB;
}

// Inlined: the lookup as the packet path makes it, where tree_lpm is a call.
template <bool Inlined> void treeLookup(benchmark::State &state, Set s) {
    tree_head &t = fullTree(s);
    const TreeKeys keys(s);
    size_t i = 0, misses = 0;
    for (auto _ : state) {
        void *r = keys.find<Inlined>(t, i);
        misses += r == nullptr;
        benchmark::DoNotOptimize(r);
        i = (i + 1) & (lookupKeys - 1);
    }
    if (misses != 0) state.SkipWithError("a lookup found no route");
    state.SetItemsProcessed(state.iterations());
}

// Each iteration is a round: a turn of each of the four lookups.
template <class A, class B>
void lookupTurns(benchmark::State &state, Held<A> *a, Held<B> *b, Set s) {
    tree_head &t = fullTree(s);
    A &ka = fullDpdk(*a, s);
    B &kb = fullDpdk(*b, s);
    ka.prepare(s);
    kb.prepare(s);
    const TreeKeys keys(s);
    constexpr size_t turn = 4096;
    static_assert(lookupKeys % turn == 0);
    // Each starts a quarter of the addresses on from the one before, so
    // that no turn finds the lines of another's addresses of the round in
    // the cache.
    size_t at[4], misses = 0;
    for (int w = 0; w < 4; w++)
        at[w] = (size_t)w * (lookupKeys / 4);
    // One turn of lookup `who` (0 tree_lpm, 1 inlined, 2 A, 3 B), a loop of
    // its own for each: its ns a lookup.
    auto take = [&]<int who>() {
        size_t i = at[who];
        auto start = std::chrono::steady_clock::now();
        for (size_t n = 0; n < turn; n++, i++) {
            bool found;
            if constexpr (who < 2) {
                void *r = keys.find<who == 1>(t, i);
                benchmark::DoNotOptimize(r);
                found = r != nullptr;
            } else if constexpr (who == 2) {
                found = ka.lookup(i);
            } else {
                found = kb.lookup(i);
            }
            misses += !found;
        }
        auto took = std::chrono::steady_clock::now() - start;
        at[who] = i & (lookupKeys - 1);
        return std::chrono::duration<double, std::nano>(took).count() / (double)turn;
    };
    std::vector<double> ns[4], overA[3], overB[3];
    std::mt19937 rng(7);
    for (auto _ : state) {
        int order[4] = {0, 1, 2, 3};
        std::shuffle(order, order + 4, rng);
        double took[4];
        for (int who : order)
            took[who] = who == 0   ? take.template operator()<0>()
                        : who == 1 ? take.template operator()<1>()
                        : who == 2 ? take.template operator()<2>()
                                   : take.template operator()<3>();
        for (int w = 0; w < 4; w++)
            ns[w].push_back(took[w]);
        for (int w = 0; w < 3; w++) {
            overA[w].push_back(took[w] / took[2]);
            overB[w].push_back(took[w] / took[3]);
        }
    }
    if (misses != 0) state.SkipWithError("a lookup found no route");
    state.SetItemsProcessed(state.iterations() * 4 * (int64_t)turn);
    auto median = [](std::vector<double> &v) {
        if (v.empty()) return 0.0;
        std::nth_element(v.begin(), v.begin() + (long)(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    const std::string names[4] = {"tree", "tree_inlined", A::name, B::name};
    for (int w = 0; w < 4; w++)
        state.counters[names[w] + "_ns"] = median(ns[w]);
    for (int w = 0; w < 2; w++)
        state.counters[names[w] + "_over_" + A::name] = median(overA[w]);
    for (int w = 0; w < 3; w++)
        state.counters[names[w] + "_over_" + B::name] = median(overB[w]);
}

void treeLookupBulk(benchmark::State &state, Set s) {
    tree_head &t = fullTree(s);
    const TreeKeys keys(s);
    size_t i = 0, misses = 0;
    for (auto _ : state) {
        void *found[burst];
        const uint32_t *addr[burst];
        for (int j = 0; j < burst; j++)
            addr[j] = keys.addr(i + (size_t)j);
        for (int j = 0; j < burst; j += vexel::rib::burstMax)
            vexel::rib::lookupSideBySide(&t, addr + j, std::min(burst - j, vexel::rib::burstMax),
                                         keys.bytes, found + j);
        benchmark::DoNotOptimize(found);
        for (void *r : found)
            misses += r == nullptr;
        i = (i + burst) & (lookupKeys - 1);
    }
    if (misses != 0) state.SkipWithError("a lookup found no route");
    state.SetItemsProcessed(state.iterations() * burst);
}

void treeDelete(benchmark::State &state, Set s, bool hints) {
    const std::vector<size_t> &order = deleteOrder(s);
    for (auto _ : state) {
        state.PauseTiming();
        tree_head &t = fullTree(s);
        state.ResumeTiming();
        updateAll(&t, records(s), &order, hints,
                  [](tree_head *t, const void *r) { tree_del(t, (void *)r); });
        tree.full = false;
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)order.size());
}

// Adds and deletes: one iteration is the whole set; `once` also keeps the
// repetition count at one.
benchmark::internal::Benchmark *updates(benchmark::internal::Benchmark *b, bool once = false) {
    b->Unit(benchmark::kMillisecond)->Iterations(1);
    if (once) b->Repetitions(1);
    return b;
}

// Per set: the adds, the single lookups, the bulk lookups, the deletes,
// each the tree's first and then DPDK's.
template <class A, class B> void registerSet(Set s, Held<A> *a, Held<B> *b) {
    using benchmark::RegisterBenchmark;
    auto name = [s](const char *who, const char *what) {
        return std::string("BM_") + who + "_" + what + "/" + nameOf(s);
    };
    // rte_lpm's linear rule search: minutes for the full IPv4 table.
    bool slowA = s == Set::v4;
    updates(RegisterBenchmark(name("tree", "add").c_str(), treeAdd, s, false));
    updates(RegisterBenchmark(name("tree", "add_hinted").c_str(), treeAdd, s, true));
    updates(RegisterBenchmark(name(A::name, "add").c_str(), dpdkAdd<A>, a, s), slowA);
    updates(RegisterBenchmark(name(B::name, "add").c_str(), dpdkAdd<B>, b, s));
    RegisterBenchmark(name("tree", "lookup").c_str(), treeLookup<false>, s);
    RegisterBenchmark(name("tree", "lookup_inlined").c_str(), treeLookup<true>, s);
    RegisterBenchmark(name(A::name, "lookup").c_str(), dpdkLookup<A>, a, s);
    RegisterBenchmark(name(B::name, "lookup").c_str(), dpdkLookup<B>, b, s);
    RegisterBenchmark((std::string("BM_lookup_turns/") + nameOf(s)).c_str(), lookupTurns<A, B>, a,
                      b, s)
        ->Iterations(400);
    RegisterBenchmark(name("tree", "lookup_bulk").c_str(), treeLookupBulk, s);
    RegisterBenchmark(name(A::name, "lookup_bulk").c_str(), dpdkLookupBulk<A>, a, s);
    RegisterBenchmark(name(B::name, "lookup_bulk").c_str(), dpdkLookupBulk<B>, b, s);
    updates(RegisterBenchmark(name("tree", "delete").c_str(), treeDelete, s, false));
    updates(RegisterBenchmark(name("tree", "delete_hinted").c_str(), treeDelete, s, true));
    updates(RegisterBenchmark(name(A::name, "delete").c_str(), dpdkDelete<A>, a, s), slowA);
    updates(RegisterBenchmark(name(B::name, "delete").c_str(), dpdkDelete<B>, b, s));
}

// ---- the EAL ----------------------------------------------------------------

// The option an EAL word names ("-l", "--lcores" of "--lcores=0"), with
// the spellings of one option made one; empty for a value.
std::string optionOf(const std::string &word) {
    if (word.size() < 2 || word[0] != '-') return "";
    std::string o = word.substr(0, word.find('='));
    if (o == "--lcores" || o == "-c") return "-l";
    if (o == "--socket-mem") return "-m";
    return o;
}

std::vector<std::string> ealWords(const std::vector<std::string> &given) {
    std::vector<std::vector<std::string>> defaults = {
        {"--no-huge"},   {"-m", "6144"},           {"-l", "0"},       {"--no-pci"},
        {"--no-shconf"}, {"--log-level", "error"}, {"--no-telemetry"}};
    std::set<std::string> replaced;
    std::vector<std::string> user;
    for (const std::string &w : given) {
        if (w == "--huge") {
            replaced.insert("--no-huge");
            replaced.insert("-m");
            continue;
        }
        std::string o = optionOf(w);
        if (!o.empty()) replaced.insert(o);
        user.push_back(w);
    }
    std::vector<std::string> out = {"bench_dpdk"};
    for (auto &d : defaults)
        if (replaced.count(optionOf(d[0])) == 0) out.insert(out.end(), d.begin(), d.end());
    out.insert(out.end(), user.begin(), user.end());
    return out;
}

} // namespace

int main(int argc, char **argv) {
    // Words after "--" are the EAL's, those before the benchmark library's.
    int split = argc;
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--") == 0) {
            split = i;
            break;
        }
    std::vector<std::string> eal =
        ealWords(std::vector<std::string>(argv + std::min(split + 1, argc), argv + argc));
    std::vector<char *> ealArgv;
    for (std::string &w : eal)
        ealArgv.push_back(w.data());
    if (rte_eal_init((int)ealArgv.size(), ealArgv.data()) < 0) {
        fprintf(stderr, "rte_eal_init: %s\n", rte_strerror(rte_errno));
        return 1;
    }
    if (std::find(eal.begin(), eal.end(), "--no-huge") != eal.end()) touchHeap();
    std::string joined;
    for (size_t i = 1; i < eal.size(); i++)
        joined += (i > 1 ? " " : "") + eal[i];
    benchmark::AddCustomContext("eal", joined);
    // After bench_table's own benchmarks, registered when the program starts.
    registerSet(Set::v4, &lpm, &fib);
    registerSet(Set::v6Internet, &lpm6, &fib6);
    registerSet(Set::v6Random, &lpm6, &fib6);
    int benchArgc = split;
    benchmark::Initialize(&benchArgc, argv);
    if (benchmark::ReportUnrecognizedArguments(benchArgc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    tree.drop();
    lpm.drop();
    fib.drop();
    lpm6.drop();
    fib6.drop();
    rte_eal_cleanup();
    return 0;
}
