// The prefetch hints a host gives for a frame it is about to process: with
// random destinations over a large IPv4 table every routed packet misses
// the cache on the route's direct table entry, then on the route record
// (whose counters it writes) and often on the neighbour record (the route
// records streaming through the cache push the neighbours out); over a
// large IPv6 table on the direct (or flat) entry and on each block of its
// walk as well.
// A host that names its frames a few ahead lets those misses overlap.
#include <cstddef>
#include <cstring>

#include "pipeline/plain_route.h"
#include "pipeline/route_memo.h"
#include "table/prefetch_line.h"
#include "table/reclaim.h"

namespace vexel {

constinit thread_local RouteMemo routeMemo[routeMemoSlots]
    __attribute__((tls_model("initial-exec")));

namespace {

// The route trees of routed port `port` worth hinting: IPv4 when it has
// its direct table, IPv6 when it has its flat table (null for either when
// the port is no routed port, or where the tree is too small for them: a
// table that small stays in the cache anyway).
struct PortTrees {
    tree_head *v4 = nullptr, *v6 = nullptr;
};
PortTrees portTrees(int port) {
    PortTrees t;
    port2vrf_entry *rec = findPort(port);
    if (rec == nullptr || acquireLoad(rec->command) != portRouted) return t;
    int32_t vrfId = relaxedLoad(rec->vrf);
    vrf2rib_entry *vrf4 = findVrf<Ip4>(vrfId);
    if (vrf4 != nullptr && rib::directOf(&vrf4->routes) != nullptr) t.v4 = &vrf4->routes;
    vrf2rib_entry *vrf6 = findVrf<Ip6>(vrfId);
    if (vrf6 != nullptr && rib::flatOf(&vrf6->routes) != nullptr) t.v6 = &vrf6->routes;
    return t;
}

// The destinations of a burst's untagged IPv4 and IPv6 frames: each IPv4
// one handed to `fetch4` as it is found, the IPv6 ones (when wanted)
// gathered, as the place of their first byte in the frame, for their walks
// side by side. Every routed packet looks its destination up, with or
// without the port's and the VRF's features, so its route is wanted
// whatever those are. Reads a frame's first 34 (IPv4) or 54 (IPv6) bytes
// only.
struct Destinations6 {
    int n = 0;
    const unsigned char *at[rib::burstMax];
};
template <class Fetch4>
inline void destinations(unsigned char *const *frames, const int *lens, int count, Fetch4 fetch4,
                         Destinations6 *six) {
    for (int i = 0; i < count; i++) {
        const unsigned char *buf = frames[i];
        if (buf == nullptr || lens[i] < 34) continue;
        uint16_t ethtyp;
        memcpy(&ethtyp, buf + 12, 2);
        if (ethtyp == __builtin_bswap16(Ip4::ethtyp)) {
            uint32_t dst;
            memcpy(&dst, buf + 30, 4);
            fetch4(__builtin_bswap32(dst));
            continue;
        }
        if (six == nullptr || ethtyp != __builtin_bswap16(Ip6::ethtyp) || lens[i] < 54 ||
            six->n == rib::burstMax)
            continue;
        six->at[six->n++] = buf + 38;
    }
}

// The route record of a direct table entry, or null where the entry names
// none or sends the address on into a block below (left alone).
inline route4_entry *entryRecord(tree_head *tree, const uint32_t *direct, uint32_t dst) {
    uint32_t e = acquireLoad(direct[dst >> 8]);
    if (e == 0 || (e & 1) != 0) return nullptr;
    return (route4_entry *)rib::recordAt(tree, e >> 1);
}

// Records are not aligned to cache lines: the packet path reads them from
// the kind to the neighbour id, which is often on the next line.
template <class Route> inline void prefetchRecord(Route *rt) {
    if (rt == nullptr) return;
    __builtin_prefetch(rt, 1, 3);
    __builtin_prefetch((const char *)rt + offsetof(Route, nexthop), 1, 3);
}

// The neighbour record of a kind-1 route whose record has arrived: its
// counters and addresses are written and read. Its place is reckoned as a
// dense key's, unchecked (neighbour ids are dense).
template <class Route> inline void prefetchNeighbour(Route *r) {
    if (r == nullptr || relaxedLoad(r->cmd) != routeNexthop) return;
    uintptr_t nb = tableDenseGuess(&neigh_table, relaxedLoad(r->nexthop), sizeof(neigh_entry));
    if (nb == 0) return;
    __builtin_prefetch((const void *)nb, 1, 3);
    __builtin_prefetch((const void *)(nb + sizeof(neigh_entry) - 1), 1, 3);
}

// One step of the hints for a burst: 1 the first line of each lookup (the
// direct entry, or the flat entry of an IPv6 tree without one), 2 the route records
// (an IPv6 lookup walks its blocks for it, all the burst's walks side by
// side), 3 the neighbour records.
inline void hintStep(const PortTrees &trees, int step, unsigned char *const *frames,
                     const int *lens, int count) {
    tree_head *tree4 = trees.v4;
    const uint32_t *direct = tree4 != nullptr ? rib::directOf(tree4) : nullptr;
    Destinations6 six;
    Destinations6 *want6 = trees.v6 != nullptr ? &six : nullptr;
    if (direct == nullptr)
        destinations(
            frames, lens, count, [](uint32_t) {}, want6);
    else if (step == 1)
        destinations(
            frames, lens, count, [&](uint32_t dst) { prefetchLine(&direct[dst >> 8]); }, want6);
    else if (step == 2)
        destinations(
            frames, lens, count,
            [&](uint32_t dst) { prefetchRecord(entryRecord(tree4, direct, dst)); }, want6);
    else
        destinations(
            frames, lens, count,
            [&](uint32_t dst) { prefetchNeighbour(entryRecord(tree4, direct, dst)); }, want6);
    if (six.n == 0) return;
    tree_head *tree = trees.v6;
    const rib::AddrBytes dsts{six.at};
    if (step == 1) {
        const uint32_t *direct6 = rib::directOf(tree);
        rib::FlatEntry *flat = rib::flatOf(tree);
        for (int i = 0; i < six.n; i++) {
            if (direct6 != nullptr)
                prefetchLine(&direct6[dsts.first(i) >> 8]);
            else
                prefetchLine(&flat[dsts.first(i) >> 16]);
        }
        return;
    }
    // Step 2 walks and remembers; step 3 and the lookups take what step 2
    // found where it still holds, and walk the rest.
    const void *flat = rib::flatOf(tree);
    uint64_t changes = acquireLoad(rib::routeChanges);
    rib::RecRef found[rib::burstMax];
    if (step == 2) {
        rib::walkSideBySide(tree, dsts, six.n, 16, found);
        for (int i = 0; i < six.n; i++) {
            memoPut(flat, changes, memoKeyOfBytes(six.at[i]), found[i]);
            if (found[i] != 0) prefetchRecord((route6_entry *)rib::recordAt(tree, found[i]));
        }
        return;
    }
    const unsigned char *walk[rib::burstMax];
    int walks = 0;
    for (int i = 0; i < six.n; i++) {
        rib::RecRef best;
        if (!memoGet(flat, memoKeyOfBytes(six.at[i]), best))
            walk[walks++] = six.at[i];
        else if (best != 0)
            prefetchNeighbour((route6_entry *)rib::recordAt(tree, best));
    }
    if (walks == 0) return;
    rib::walkSideBySide(tree, rib::AddrBytes{walk}, walks, 16, found);
    for (int j = 0; j < walks; j++) {
        memoPut(flat, changes, memoKeyOfBytes(walk[j]), found[j]);
        if (found[j] != 0) prefetchNeighbour((route6_entry *)rib::recordAt(tree, found[j]));
    }
}

} // namespace
} // namespace vexel

extern "C" VEXEL_EXPORT void prefetchDataBurst(int port, int step, unsigned char *const *frames,
                                               const int *lens, int count) {
    vexel::ReaderPass pass; // it reads the port, VRF, route and neighbour tables
    vexel::PortTrees trees = vexel::portTrees(port);
    if (trees.v4 == nullptr && trees.v6 == nullptr) return;
    for (int i = 0; i < count; i += vexel::rib::burstMax)
        vexel::hintStep(trees, step, frames + i, lens + i, count - i);
}

extern "C" VEXEL_EXPORT void prefetchDataFrames(int port, unsigned char *ahead, int aheadLen,
                                                unsigned char *near, int nearLen) {
    vexel::ReaderPass pass;
    vexel::PortTrees trees = vexel::portTrees(port);
    if (trees.v4 == nullptr && trees.v6 == nullptr) return;
    vexel::hintStep(trees, 1, &ahead, &aheadLen, 1);
    vexel::hintStep(trees, 2, &near, &nearLen, 1);
}

extern "C" VEXEL_EXPORT void prefetchDataPacket(int port, unsigned char *buf, int len) {
    prefetchDataFrames(port, buf, len, nullptr, 0);
}

extern "C" VEXEL_EXPORT void prefetchDataRoute(int port, unsigned char *buf, int len) {
    prefetchDataFrames(port, nullptr, 0, buf, len);
}
