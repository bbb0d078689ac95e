// Bridging: switching an Ethernet frame in a bridge by its MAC addresses,
// to a port, a pseudowire, a neighbour or an IP tunnel.
//
// The control plane installs every MAC record; a frame whose source or
// destination it has not installed goes to it (learning and flooding are
// its business). Tunnel headers are built in the headroom in front of the
// frame, every push checked against the room that is left.
#include <cstring>

#include "base/protocols.h"
#include "pipeline/stages.h"
#include "table/counters.h"
#include "table/store.h"

namespace vexel {

namespace {

// The record of one MAC address in a bridge: key (bridge, bytes 2..5,
// bytes 0..1). Both halves also go into the flow hash.
inline bridge_entry *findMac(int32_t bridge, const unsigned char *mac, uint32_t &hash) {
    uint32_t hi = get16(mac), lo = get32(mac + 2);
    hash ^= hi ^ lo;
    int32_t key[3] = {bridge, (int32_t)lo, (int32_t)hi};
    return tableLookup<bridge_entry>(&bridge_table, key);
}

// An unknown address goes to the control plane with the bridged frame's own
// MAC addresses, so that it learns and floods the frame it was meant to see
// (behind a tunnel or a pseudowire the received frame's addresses are the
// outer ones).
Next puntUnknown(Packet &pk) {
    if (pk.bufP >= VEXEL_HEADER_SIZE + 12)
        memcpy(pk.ctx->data + VEXEL_HEADER_SIZE, pk.ctx->hdr, 12);
    return punt(pk);
}

// The tunnel header of a bridge record in front of the Ethernet frame at F,
// then the outer IP header of family O. Returns the start of the outer
// header, -1 when the headers do not fit in front.
template <class O> int pushTunnel(unsigned char *d, int F, int end, const bridge_entry &e) {
    int start = F;
    int proto;
    switch (e.cmd) {
    case bridgeVxlan:
        // Flags with the valid-identifier bit, the 24-bit network id.
        if (!fitsInFront(start, 8)) return -1;
        start -= 8;
        put32(d + start, 0x08000000u);
        put32(d + start + 4, ((uint32_t)e.instance & 0xFFFFFF) << 8);
        start = pushUdp(d, start, end, e.srcport, e.trgport);
        proto = ipUdp;
        break;
    case bridgePckoudp:
        start = pushUdp(d, start, end, e.srcport, e.trgport);
        proto = ipUdp;
        break;
    case bridgeSrEth:
        proto = ipEthernet;
        break;
    case bridgeEtherip:
        // Version 3, reserved bits 0.
        if (!fitsInFront(start, 2)) return -1;
        start -= 2;
        put16(d + start, 0x3000);
        proto = ipEtherip;
        break;
    default: // bridgeEoip
        // GRE with the key bit and version 1, protocol 0x6400, the length of
        // the carried frame, the tunnel id little-endian.
        if (!fitsInFront(start, 8)) return -1;
        start -= 8;
        put32(d + start, 0x20016400u);
        put16(d + start + 4, (uint32_t)(end - F));
        d[start + 6] = (unsigned char)e.instance;
        d[start + 7] = (unsigned char)(e.instance >> 8);
        proto = ipGre;
        break;
    }
    if (start < 0) return -1;
    return pushIp<O>(d, start, end, proto, e.srcaddr, e.trgaddr);
}

template <class O> Next sendTunnel(Packet &pk, int F, const bridge_entry &e) {
    int start = pushTunnel<O>(pk.ctx->data, F, frameEnd(pk), e);
    if (start < 0) return drop(pk, F);
    neighSend(pk.ctx, start, O::ethtyp, e.nexthop, pk.bufS);
    return Next::done;
}

} // namespace

Next doBridge(Packet &pk, int bridge, int bufP, int T) {
    packet_context *ctx = pk.ctx;
    unsigned char *d = ctx->data;
    pk.bufP = bufP;
    if (bufP < 0 || bufP + 2 > frameEnd(pk)) return drop(pk, bufP + 2);

    bridge_entry *src = findMac(bridge, ctx->hdr + 6, ctx->hash);
    if (src == nullptr) return puntUnknown(pk);
    cntAddHot(src->packrx, 1);
    cntAddHot(src->byterx, pk.bufS);

    bridge_entry *dst = findMac(bridge, ctx->hdr, ctx->hash);
    if (dst == nullptr) return puntUnknown(pk);
    cntAddHot(dst->packtx, 1);
    cntAddHot(dst->bytetx, pk.bufS);

    int32_t cmd = dst->cmd;
    if (cmd == bridgePort) {
        send2subif(ctx, dst->port, bufP, pk.bufS, T);
        return Next::done;
    }
    if (cmd < bridgeVpls || cmd > bridgeEoip) return drop(pk, bufP + 2);

    // Every other kind carries the whole Ethernet frame: its MAC addresses
    // go back in front of the ethertype.
    if (!fitsInFront(bufP, 12)) return drop(pk, bufP + 2);
    int F = bufP - 12;
    memcpy(d + F, ctx->hdr, 12);
    switch (cmd) {
    case bridgeVpls:
        // The pseudowire label at the bottom, the transport label on top.
        if (!fitsInFront(F, 8)) return drop(pk, F);
        putLabel(d + F - 4, (uint32_t)dst->label2, 0, 1, 255);
        putLabel(d + F - 8, (uint32_t)dst->label1, 0, 0, 255);
        neighSend(ctx, F - 8, ethMpls, dst->nexthop, pk.bufS);
        return Next::done;
    case bridgeRouted:
        neighSend(ctx, F, ethBridged, dst->nexthop, pk.bufS);
        return Next::done;
    default:
        if (dst->ipver == 1) return sendTunnel<OuterIp4>(pk, F, *dst);
        return sendTunnel<OuterIp6>(pk, F, *dst);
    }
}

} // namespace vexel
