// The payloads PPP carries, by protocol number, as the ethertype the
// dispatch knows them by. Shared by every PPP termination (PPPoE sessions,
// L2TPv2 and L2TPv3 tunnels).
#pragma once

#include <cstdint>

namespace vexel {

// Ethertype of a PPP data protocol; -1 for protocols the pipeline does not
// carry. 0x0031 (bridged Ethernet) is followed by a 2-byte bridging header
// in front of the frame.
inline int pppEthertype(uint32_t proto) {
    switch (proto) {
    case 0x0021:
        return 0x0800;
    case 0x0057:
        return 0x86DD;
    case 0x0281:
        return 0x8847;
    case 0x0031:
        return 0x6558;
    case 0x004A:
        return 0x8909;
    case 0x004B:
        return 0x894F;
    case 0x004D:
        return 0x8842;
    case 0x0053:
        return 0x88E5;
    default:
        return -1;
    }
}

} // namespace vexel
