// The prefetch hints a host gives for a frame it is about to process: with
// random destinations over a large IPv4 table every routed packet misses
// the cache on the route's direct table entry, then on the route record
// (whose counters it writes) and often on the neighbour record (the route
// records streaming through the cache push the neighbours out), and a host
// that names its frames a few ahead lets those misses overlap.
#include <cstddef>
#include <cstring>

#include "pipeline/plain_route.h"

namespace vexel {
namespace {

// The IPv4 routes of routed port `port` when they have their direct table,
// or null (no such port, not routed, or a VRF whose tree has none: a table
// that small stays in the cache anyway).
tree_head *portDirect(int port) {
    port2vrf_entry *rec = findPort(port);
    if (rec == nullptr || __atomic_load_n(&rec->command, __ATOMIC_ACQUIRE) != portRouted)
        return nullptr;
    vrf2rib_entry *vrf = findVrf<Ip4>(loadRelaxed(rec->vrf));
    if (vrf == nullptr || rib::directOf(&vrf->routes) == nullptr) return nullptr;
    return &vrf->routes;
}

// The destination of an untagged IPv4 frame, false for any other frame.
// Every routed IPv4 packet looks its destination up, with or without the
// port's and the VRF's features, so its route is wanted whatever those
// are. Reads the frame's first 34 bytes only.
bool frameDestination(const unsigned char *buf, int len, uint32_t &dst) {
    if (buf == nullptr || len < 34) return false;
    uint16_t ethtyp;
    memcpy(&ethtyp, buf + 12, 2);
    if (ethtyp != __builtin_bswap16(Ip4::ethtyp)) return false;
    memcpy(&dst, buf + 30, 4);
    dst = __builtin_bswap32(dst);
    return true;
}

// The route record of a direct table entry, or null where the entry names
// none or sends the address on into a block below (left alone).
inline route4_entry *entryRecord(tree_head *tree, uint32_t dst) {
    uint32_t *direct = rib::directOf(tree);
    if (direct == nullptr) return nullptr;
    uint32_t e = acquireLoad(direct[dst >> 8]);
    if (e == 0 || (e & 1) != 0) return nullptr;
    return (route4_entry *)rib::recordAt(tree, e >> 1);
}

// Records are not aligned to cache lines: the packet path reads them from
// the kind to the neighbour id, which is often on the next line.
inline void prefetchRecord(tree_head *tree, uint32_t dst) {
    route4_entry *rt = entryRecord(tree, dst);
    if (rt == nullptr) return;
    __builtin_prefetch(rt, 1, 3);
    __builtin_prefetch((const char *)rt + offsetof(route4_entry, nexthop), 1, 3);
}

// The neighbour record of a kind-1 route whose record has arrived: its
// counters and addresses are written and read.
inline void prefetchNeighbour(tree_head *tree, uint32_t dst) {
    route4_entry *r = entryRecord(tree, dst);
    if (r == nullptr || loadRelaxed(r->cmd) != routeNexthop) return;
    neigh_entry *nb = findNeigh(loadRelaxed(r->nexthop));
    if (nb == nullptr) return;
    __builtin_prefetch(nb, 1, 3);
    __builtin_prefetch((const char *)nb + sizeof(neigh_entry) - 1, 1, 3);
}

// One step of the hints for `count` frames, each step in a loop of its own.
inline void hintStep(tree_head *tree, int step, unsigned char *const *frames, const int *lens,
                     int count) {
    auto each = [&](auto fetch) {
        for (int i = 0; i < count; i++) {
            uint32_t dst;
            if (frameDestination(frames[i], lens[i], dst)) fetch(dst);
        }
    };
    if (step == 1) each([&](uint32_t dst) { prefetchLine(&rib::directOf(tree)[dst >> 8]); });
    if (step == 2) each([&](uint32_t dst) { prefetchRecord(tree, dst); });
    if (step == 3) each([&](uint32_t dst) { prefetchNeighbour(tree, dst); });
}

} // namespace
} // namespace vexel

extern "C" VEXEL_EXPORT void prefetchDataBurst(int port, int step, unsigned char *const *frames,
                                               const int *lens, int count) {
    vexel::ReaderPass pass; // it reads the port, VRF, route and neighbour tables
    tree_head *routes = vexel::portDirect(port);
    if (routes != nullptr) vexel::hintStep(routes, step, frames, lens, count);
}

extern "C" VEXEL_EXPORT void prefetchDataFrames(int port, unsigned char *ahead, int aheadLen,
                                                unsigned char *near, int nearLen) {
    vexel::ReaderPass pass;
    tree_head *routes = vexel::portDirect(port);
    if (routes == nullptr) return;
    vexel::hintStep(routes, 1, &ahead, &aheadLen, 1);
    vexel::hintStep(routes, 2, &near, &nearLen, 1);
}

extern "C" VEXEL_EXPORT void prefetchDataPacket(int port, unsigned char *buf, int len) {
    prefetchDataFrames(port, buf, len, nullptr, 0);
}

extern "C" VEXEL_EXPORT void prefetchDataRoute(int port, unsigned char *buf, int len) {
    prefetchDataFrames(port, nullptr, 0, buf, len);
}
