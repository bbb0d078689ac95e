// PPP payloads: shared by every PPP termination (PPPoE sessions, L2TPv2
// and L2TPv3 tunnels).
#pragma once

#include "base/bytes.h"
#include "base/protocols.h"

namespace vexel {

// What pppPayload returns besides an ethertype offset.
constexpr int pppDrop = -1; // malformed, or a protocol the pipeline does not carry
constexpr int pppPunt = -2; // a control protocol: to the control plane

// A PPP frame whose protocol field is at `at`, in a packet that ends at
// `end`: control protocols are punted, data protocols get their ethertype
// over the field (a bridged frame over its 2-byte bridging header, in front
// of the Ethernet frame). Returns the offset of that ethertype.
inline int pppPayload(unsigned char *d, int at, int end) {
    if (at + 2 > end) return pppDrop;
    uint32_t proto = get16(d + at);
    if (proto >= pppControlFirst) return pppPunt;
    int type = ethertypeOf(pppPayloads, (int)proto);
    if (type < 0) return pppDrop;
    if (type == ethBridged) {
        at += 2;
        if (at + 2 > end) return pppDrop;
    }
    put16(d + at, (uint32_t)type);
    return at;
}

} // namespace vexel
