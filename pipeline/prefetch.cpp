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

// The direct table of the IPv4 routes of routed port `port`, or null (no
// such port, not routed, or a VRF whose tree has no direct table).
void **portDirect(int port) {
    port2vrf_entry *rec = findPort(port);
    if (rec == nullptr || __atomic_load_n(&rec->command, __ATOMIC_ACQUIRE) != portRouted)
        return nullptr;
    vrf2rib_entry *vrf = findVrf<Ip4>(loadRelaxed(rec->vrf));
    if (vrf == nullptr) return nullptr;
    return treeDirect(&vrf->routes);
}

// The direct table entry of the destination of an untagged IPv4 frame, or
// null for any other frame. Every routed IPv4 packet looks its destination
// up, with or without the port's and the VRF's features, so the entry is
// wanted whatever those are. Reads the frame's first 34 bytes only.
void **frameEntry(void **direct, const unsigned char *buf, int len) {
    if (buf == nullptr || len < 34) return nullptr;
    uint16_t ethtyp;
    memcpy(&ethtyp, buf + 12, 2);
    if (ethtyp != __builtin_bswap16(Ip4::ethtyp)) return nullptr;
    uint32_t dst;
    memcpy(&dst, buf + 30, 4);
    return direct + (__builtin_bswap32(dst) >> 8);
}

// The entry names the route record (its counters are written) or, with its
// low bit set, a deeper stride, which is left alone. Records are not
// aligned to cache lines: the packet path reads them from the kind to the
// neighbour id, which is often on the next line.
inline void prefetchRecord(void **e) {
    void *rt = acquireLoad(*e);
    if (rt == nullptr || ((uintptr_t)rt & 1u) != 0) return;
    __builtin_prefetch(rt, 1, 3);
    __builtin_prefetch((const char *)rt + offsetof(route4_entry, nexthop), 1, 3);
}

// The neighbour record of a kind-1 route whose record has arrived: its
// counters and addresses are written and read.
inline void prefetchNeighbour(void **e) {
    void *rt = acquireLoad(*e);
    if (rt == nullptr || ((uintptr_t)rt & 1u) != 0) return;
    route4_entry *r = (route4_entry *)rt;
    if (loadRelaxed(r->cmd) != routeNexthop) return;
    neigh_entry *nb = findNeigh(loadRelaxed(r->nexthop));
    if (nb == nullptr) return;
    __builtin_prefetch(nb, 1, 3);
    __builtin_prefetch((const char *)nb + sizeof(neigh_entry) - 1, 1, 3);
}

// One step of the hints for `count` frames, each step in a loop of its own.
inline void hintStep(void **direct, int step, unsigned char *const *frames, const int *lens,
                     int count) {
    auto each = [&](auto fetch) {
        for (int i = 0; i < count; i++)
            if (void **e = frameEntry(direct, frames[i], lens[i])) fetch(e);
    };
    if (step == 1) each([](void **e) { prefetchLine(e); });
    if (step == 2) each(prefetchRecord);
    if (step == 3) each(prefetchNeighbour);
}

} // namespace
} // namespace vexel

extern "C" VEXEL_EXPORT void prefetchDataBurst(int port, int step, unsigned char *const *frames,
                                               const int *lens, int count) {
    vexel::ReaderPass pass; // it reads the port, VRF, route and neighbour tables
    void **direct = vexel::portDirect(port);
    if (direct != nullptr) vexel::hintStep(direct, step, frames, lens, count);
}

extern "C" VEXEL_EXPORT void prefetchDataFrames(int port, unsigned char *ahead, int aheadLen,
                                                unsigned char *near, int nearLen) {
    vexel::ReaderPass pass;
    void **direct = vexel::portDirect(port);
    if (direct == nullptr) return;
    vexel::hintStep(direct, 1, &ahead, &aheadLen, 1);
    vexel::hintStep(direct, 2, &near, &nearLen, 1);
}

extern "C" VEXEL_EXPORT void prefetchDataPacket(int port, unsigned char *buf, int len) {
    prefetchDataFrames(port, buf, len, nullptr, 0);
}

extern "C" VEXEL_EXPORT void prefetchDataRoute(int port, unsigned char *buf, int len) {
    prefetchDataFrames(port, nullptr, 0, buf, len);
}
