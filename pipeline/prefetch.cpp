// The prefetch hints a host gives for a frame it is about to process: with
// random destinations over a large IPv4 table every routed packet misses
// the cache on the route's direct table entry and then on the route record
// (whose counters it writes), and a host that names its frames a few ahead
// lets those misses overlap.
#include <cstring>

#include "pipeline/plain_route.h"

namespace vexel {
namespace {

// The direct table entry of the destination of an untagged IPv4 frame on a
// routed port, or null (for any other frame, or a VRF whose tree has no
// direct table). Every routed IPv4 packet looks its destination up, with
// or without the port's and the VRF's features, so the entry is wanted
// whatever those are. Reads the frame's first 34 bytes only.
void **directEntry(int port, const unsigned char *buf, int len) {
    if (buf == nullptr || len < 34) return nullptr;
    uint16_t ethtyp;
    memcpy(&ethtyp, buf + 12, 2);
    if (ethtyp != __builtin_bswap16(Ip4::ethtyp)) return nullptr;
    port2vrf_entry *rec = findPort(port);
    if (rec == nullptr || __atomic_load_n(&rec->command, __ATOMIC_ACQUIRE) != portRouted)
        return nullptr;
    vrf2rib_entry *vrf = findVrf<Ip4>(loadRelaxed(rec->vrf));
    if (vrf == nullptr) return nullptr;
    void **direct = treeDirect(&vrf->routes);
    if (direct == nullptr) return nullptr;
    uint32_t dst;
    memcpy(&dst, buf + 30, 4);
    return direct + (__builtin_bswap32(dst) >> 8);
}

} // namespace
} // namespace vexel

extern "C" VEXEL_EXPORT void prefetchDataPacket(int port, unsigned char *buf, int len) {
    vexel::ReaderPass pass; // it reads the port, VRF and route tables
    if (void **e = vexel::directEntry(port, buf, len)) __builtin_prefetch(e, 0, 3);
}

extern "C" VEXEL_EXPORT void prefetchDataRoute(int port, unsigned char *buf, int len) {
    vexel::ReaderPass pass;
    void **e = vexel::directEntry(port, buf, len);
    if (e == nullptr) return;
    // The entry names the route record (its counters are written) or, with
    // its low bit set, a deeper stride, which is left alone.
    void *rt = vexel::acquireLoad(*e);
    if (rt != nullptr && ((uintptr_t)rt & 1u) == 0) __builtin_prefetch(rt, 1, 3);
}
