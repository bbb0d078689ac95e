// Outer headers that every tunnel pushes in front of what it carries: the
// IPv4 or IPv6 header and the UDP header. One builder per family behind a
// common push; the neighbour encapsulations and the bridge tunnels share
// them.
//
// Every push works on a `start` offset (the first byte of what the header
// encloses) in the packet buffer, writes its header directly in front of it
// and returns the new start, or -1 when the header does not fit: after each
// push there must stay room for the ethertype and the 12 MAC bytes that the
// output stage still writes in front (`start` - 14 >= 0). `end` is the frame
// end (512 + bufS); lengths are the bytes from a header to it.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/protocols.h"

namespace vexel {

// Room the output stage needs in front of the outermost header: the
// ethertype and the two MAC addresses.
constexpr int frameHeadRoom = 14;

inline bool fitsInFront(int start, int bytes) {
    return start - bytes >= frameHeadRoom;
}

struct OuterIp4 {
    static constexpr int size = 20;
    static constexpr int ethtyp = ethIp4;
    static void write(unsigned char *h, int length, int proto, const uint32_t *src,
                      const uint32_t *trg) {
        uint32_t s = src[0], t = trg[0];
        uint32_t tot = (uint32_t)length & 0xFFFF;
        put32(h, 0x45000000u | tot);
        put32(h + 4, 0);
        // The checksum from the fields directly: version/length/TOS 0x4500
        // and TTL 255 are constant.
        uint32_t sum = 0x4500u + 0xFF00u + tot + (uint32_t)(proto & 0xFF) + (s >> 16) +
                       (s & 0xFFFF) + (t >> 16) + (t & 0xFFFF);
        sum = (sum & 0xFFFF) + (sum >> 16);
        sum = (sum & 0xFFFF) + (sum >> 16);
        h[8] = 0xFF;
        h[9] = (unsigned char)proto;
        put16(h + 10, ~sum & 0xFFFF);
        put32(h + 12, s);
        put32(h + 16, t);
    }
};

struct OuterIp6 {
    static constexpr int size = 40;
    static constexpr int ethtyp = ethIp6;
    static void write(unsigned char *h, int length, int proto, const uint32_t *src,
                      const uint32_t *trg) {
        put32(h, 0x60000000u);
        put16(h + 4, (uint32_t)(length - size));
        h[6] = (unsigned char)proto;
        h[7] = 0xFF;
        for (int i = 0; i < 4; i++) {
            put32(h + 8 + 4 * i, src[i]);
            put32(h + 24 + 4 * i, trg[i]);
        }
    }
};

// The outer IP header of family F with protocol `proto` in front of `start`.
template <class F>
inline int pushIp(unsigned char *data, int start, int end, int proto, const uint32_t *src,
                  const uint32_t *trg) {
    if (!fitsInFront(start, F::size)) return -1;
    start -= F::size;
    F::write(data + start, end - start, proto, src, trg);
    return start;
}

// The outer header a tunnel record asks for: IPv4 when `ipver` is 1, IPv6
// for any other value. `ethtyp` receives the ethertype to put in front.
inline int pushOuter(unsigned char *data, int start, int end, int ipver, int proto,
                     const uint32_t *src, const uint32_t *trg, int &ethtyp) {
    if (ipver == 1) {
        ethtyp = OuterIp4::ethtyp;
        return pushIp<OuterIp4>(data, start, end, proto, src, trg);
    }
    ethtyp = OuterIp6::ethtyp;
    return pushIp<OuterIp6>(data, start, end, proto, src, trg);
}

// UDP header in front of `start`; checksum 0.
inline int pushUdp(unsigned char *data, int start, int end, int srcPort, int trgPort) {
    if (!fitsInFront(start, 8)) return -1;
    start -= 8;
    unsigned char *u = data + start;
    put16(u, (uint32_t)srcPort);
    put16(u + 2, (uint32_t)trgPort);
    put16(u + 4, (uint32_t)(end - start));
    put16(u + 6, 0);
    return start;
}

} // namespace vexel
