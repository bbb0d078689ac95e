// Ingress: every received frame starts here. Accounting, frames from the
// CPU port, the features of the receiving port, the port modes, the
// ethertype dispatch with its counters, and the VLAN and PPPoE terminations
// that re-enter the dispatch on a sub-interface.
#include <cstring>

#include "base/acls.h"
#include "base/protocols.h"
#include "pipeline/ip_forward.h"
#include "pipeline/plain_route.h"
#include "pipeline/ppp.h"
#include "table/counters.h"
#include "table/reclaim.h"
#include "table/store.h"

namespace vexel {

namespace {

port2vrf_entry makeNoPort() {
    port2vrf_entry r{};
    r.monitorPort = -1;
    r.sgtset = -1;
    return r;
}

// Bounds on the port-record step. Every termination moves the ethertype
// offset forwards (by 4 bytes at least) inside the window the depth guard
// allows, so a frame that makes progress passes the step at most about 125
// times and never meets `maxPasses`. A re-entry that does not move the
// offset forwards makes no progress: an NSH-connect port whose service path
// ends locally hands the frame back to the same port at the same offset, to
// be wrapped again. Such a frame is dropped once it has been re-dispatched
// without progress more than `maxStalls` times.
constexpr int maxPasses = 256;
constexpr int maxStalls = 8;

// The payload of a dispatched layer must start inside this window.
constexpr int guardLow = 128, guardHigh = 1024;

inline void count(int64_t &bytes, int64_t &packets, int bufS) {
    cntAddHot(bytes, bufS);
    cntAddHot(packets, 1);
}

// The mirror copy of a received frame: from its ethertype to the end, cut to
// the port's truncation length, sent on the monitor port from a nested
// context. False when no nested context can be had.
bool mirror(Packet &pk, port2vrf_entry &rec) {
    int32_t c = relaxedLoad(rec.monitorCount);
    relaxedStore(rec.monitorCount, (int32_t)((uint32_t)c + 1));
    // A sample interval below 1 mirrors every frame.
    int32_t every = rec.monitorSample;
    if (every > 1 && (uint32_t)c % (uint32_t)every != 0) return true;
    packet_context *ctx = pk.ctx;
    packet_context inner;
    if (shiftContext(&inner, ctx) != 0) return false;
    // The copy starts at offset 512 of the nested buffer, so it can hold at
    // most the bytes behind the headroom.
    int len = frameEnd(pk) - pk.bufP;
    int32_t cut = rec.monitorTruncate;
    if (len > cut) len = cut;
    if (len > VEXEL_PACKET_SIZE - VEXEL_HEADER_SIZE) len = VEXEL_PACKET_SIZE - VEXEL_HEADER_SIZE;
    if (len < 0) len = 0;
    memcpy(inner.data + VEXEL_HEADER_SIZE, ctx->data + pk.bufP, (size_t)len);
    memcpy(ctx->hdr, ctx->data + VEXEL_HEADER_SIZE, 12);
    send2subif(&inner, rec.monitorPort, VEXEL_HEADER_SIZE, len, pk.ethtyp);
    unshiftContext(&inner, ctx);
    return true;
}

// Bridged ports: IPv4 and IPv6 frames are checked and filtered by the
// port's inbound ACL before they are bridged; padding is cut.
template <class F> Next filterBridged(Packet &pk, port2vrf_entry &rec) {
    unsigned char *d = pk.ctx->data;
    IpPacket<F> ip;
    if (parseIp(d, pk.pay, frameEnd(pk), false, ip) != Parse::ok) return drop(pk, pk.pay);
    int32_t mtu = rec.*F::pmtudIn;
    if (mtu > 0 && mtu < ip.ipLen) return puntLimited(pk);
    pk.ctx->hash ^= ipHash(ip);
    if (int32_t mss = rec.*F::tcpmssIn; mss > 0) clampMss(d, ip, mss);
    if (listPresent(rec.*F::inacl)) {
        if (ip.frag) return puntLimited(pk);
        typename F::acl key = aclKey(ip, pk.ctx->sgt);
        typename F::acl *e = aclSearch(&(rec.*F::inacl), key, ip.ipLen);
        if (e == nullptr || relaxedLoad(e->act) != aclPermit) return puntLimited(pk);
    }
    pk.bufS = ip.end - VEXEL_HEADER_SIZE;
    return doBridge(pk, rec.bridge, pk.bufP, F::ethtyp);
}

Next bridgedPort(Packet &pk, port2vrf_entry &rec) {
    if (pk.ethtyp == Ip4::ethtyp) return filterBridged<Ip4>(pk, rec);
    if (pk.ethtyp == Ip6::ethtyp) return filterBridged<Ip6>(pk, rec);
    return doBridge(pk, rec.bridge, pk.bufP, pk.ethtyp);
}

// VLAN: the tag's VID and the receiving port name the sub-interface.
Next vlanIn(Packet &pk) {
    unsigned char *d = pk.ctx->data;
    if (pk.pay + 2 > frameEnd(pk)) return drop(pk, pk.pay);
    int32_t key[2] = {(int32_t)(get16(d + pk.pay) & 0xFFF), pk.port};
    pk.ctx->hash ^= (uint32_t)key[0];
    vlanin_entry *v = tableLookup<vlanin_entry>(&vlanin_table, key);
    if (v == nullptr) return drop(pk, pk.pay);
    cntAdd(v->pack, 1);
    cntAdd(v->byte, pk.bufS);
    pk.port = v->id;
    pk.bufP = pk.pay + 2;
    return Next::reenter;
}

// PPPoE: the session on the receiving port names the sub-interface; PPP
// control protocols go to the control plane.
Next pppoeIn(Packet &pk) {
    unsigned char *d = pk.ctx->data;
    int pppoeAt = pk.pay;
    if (pppoeAt + 8 > frameEnd(pk)) return drop(pk, pppoeAt);
    int32_t key[2] = {pk.port, (int32_t)get16(d + pppoeAt + 2)};
    pk.ctx->hash ^= (uint32_t)key[1];
    pppoe_entry *s = tableLookup<pppoe_entry>(&pppoe_table, key);
    if (s == nullptr) return drop(pk, pppoeAt);
    cntAdd(s->pack, 1);
    cntAdd(s->byte, pk.bufS);
    int at = pppPayload(d, pppoeAt + 6, frameEnd(pk));
    if (at == pppPunt) return punt(pk);
    if (at < 0) return drop(pk, pppoeAt);
    pk.bufP = at;
    pk.port = s->aclport;
    return Next::reenter;
}

// The ethertype dispatch, with the depth guard on every pass.
Next dispatch(Packet &pk) {
    iface_counters *st = pk.ctx->stat;
    for (;;) {
        if (pk.pay < guardLow || pk.pay > guardHigh) return drop(pk, pk.pay);
        // IPv4 first: the common case.
        if (pk.ethtyp == ethIp4) {
            if (!pk.havePort || pk.prt->command != portRouted) return drop(pk, pk.pay);
            countFamily<Ip4>(st, pk.bufS);
            return routeIp(pk, 4, pk.prt->vrf, pk.pay);
        }
        if (pk.havePort && pk.ethtyp == ethPolka) {
            Next n = doPolka(pk);
            if (n == Next::dispatch) continue;
            return n;
        }
        port2vrf_entry &rec = *pk.prt;
        switch (pk.ethtyp) {
        case ethIp4:
            if (!pk.havePort || rec.command != portRouted) return drop(pk, pk.pay);
            countFamily<Ip4>(st, pk.bufS);
            return routeIp(pk, 4, rec.vrf, pk.pay);
        case ethIp6:
            if (!pk.havePort || rec.command != portRouted) return drop(pk, pk.pay);
            countFamily<Ip6>(st, pk.bufS);
            return routeIp(pk, 6, rec.vrf, pk.pay);
        case ethVlan:
            count(st->vlanBytes, st->vlanPackets, pk.bufS);
            return vlanIn(pk);
        case ethPppoe:
            count(st->pppoeBytes, st->pppoePackets, pk.bufS);
            return pppoeIn(pk);
        case ethMpls:
            if (!pk.havePort || rec.mplspack == 0) return drop(pk, pk.pay);
            count(st->mplsBytes, st->mplsPackets, pk.bufS);
            return doMpls(pk, pk.pay);
        case ethNsh:
            if (!pk.havePort || rec.nshpack == 0) return drop(pk, pk.pay);
            count(st->nshBytes, st->nshPackets, pk.bufS);
            return doNsh(pk, pk.pay, false);
        case ethBridged: {
            if (!pk.havePort) return drop(pk, pk.pay);
            count(st->tebBytes, st->tebPackets, pk.bufS);
            if (rec.command != portBridged) return drop(pk, pk.pay);
            // The inner frame: MAC addresses, then its own ethertype.
            int inner = pk.pay;
            if (inner + 14 > frameEnd(pk)) return drop(pk, pk.pay);
            memcpy(pk.ctx->hdr, pk.ctx->data + inner, 12);
            pk.bufP = inner + 12;
            pk.pay = inner + 14;
            pk.ethtyp = (int)get16(pk.ctx->data + pk.bufP);
            return doBridge(pk, rec.bridge, pk.bufP, ethBridged);
        }
        case ethPolka:
            return drop(pk, pk.pay);
        case ethArp:
        case ethPppoeDiscovery:
        case ethSlow:
        case ethLldp:
        case ethMacsec:
            return punt(pk);
        default:
            if (pk.ethtyp < 0x05DC) return punt(pk);
            return puntLimited(pk);
        }
    }
}

// The port's features, in order, and its mode. No value: go on to the
// dispatch.
__attribute__((always_inline)) inline Verdict portFeatures(Packet &pk, port2vrf_entry &rec) {
    packet_context *ctx = pk.ctx;
    unsigned char *d = ctx->data;
    if (int32_t meter = rec.ratein;
        meter != 0 && !chargeMeter(0, dirRateIn, meter, frameEnd(pk) - pk.pay))
        return drop(pk, pk.pay);
    if (rec.sgttag != 0) {
        // 0x8909, version 1, length 1, option type 1, the tag, the real
        // ethertype.
        int p = pk.bufP;
        if (p + 10 > frameEnd(pk) || pk.ethtyp != ethSgt || get32(d + p + 2) != 0x01010001u)
            return drop(pk, pk.pay);
        ctx->sgt = (int32_t)get16(d + p + 6);
        pk.ethtyp = (int)get16(d + p + 8);
        pk.bufP = p + 8;
        pk.pay = p + 10;
    }
    if (int32_t set = rec.sgtset; set >= 0) ctx->sgt = set;
    if (rec.monitorPort >= 0 && !mirror(pk, rec)) return drop(pk, pk.pay);

    switch (rec.command) {
    case portBridged:
        memcpy(ctx->hdr, d + VEXEL_HEADER_SIZE, 12);
        if (pk.ethtyp == ethBridged) return {};
        return bridgedPort(pk, rec);
    case portXconnect: {
        // The whole Ethernet frame into the pseudowire: bottom label, then
        // the transport label.
        int p = pk.bufP;
        if (!fitsInFront(p, 20)) return drop(pk, pk.pay);
        memmove(d + p - 12, d + VEXEL_HEADER_SIZE, 12);
        putLabel(d + p - 16, (uint32_t)rec.label2, 0, 1, 255);
        putLabel(d + p - 20, (uint32_t)rec.label1, 0, 0, 255);
        neighSend(ctx, p - 20, ethMpls, rec.nexthop, pk.bufS);
        return Next::done;
    }
    case portLoconnIfc:
        memcpy(ctx->hdr, d + VEXEL_HEADER_SIZE, 12);
        send2subif(ctx, rec.label1, pk.bufP, pk.bufS, pk.ethtyp);
        return Next::done;
    case portLoconnNei:
        neighSend(ctx, pk.pay, pk.ethtyp, rec.label1, pk.bufS);
        return Next::done;
    case portNshConn: {
        // The Ethernet frame behind an NSH header: version 0, TTL 63,
        // length 2, MD type 2, next protocol Ethernet, then the service path
        // and index. The packet is then seen at an NSH ethertype in front.
        int p = pk.bufP;
        if (!fitsInFront(p, 22)) return drop(pk, pk.pay);
        memcpy(ctx->hdr, d + VEXEL_HEADER_SIZE, 12);
        memmove(d + p - 12, d + VEXEL_HEADER_SIZE, 12);
        int N = p - 20;
        put32(d + N, 0x0FC20203u);
        put32(d + N + 4, (uint32_t)rec.label1 << 8 | (uint32_t)rec.label2);
        put16(d + N - 2, ethNsh);
        pk.bufP = N - 2;
        pk.pay = N;
        pk.ethtyp = ethNsh;
        return doNsh(pk, N, true);
    }
    default:
        return {};
    }
}

// The port's features and the dispatch, for everything but IP on a plain
// routed port.
__attribute__((noinline)) Next portStep(Packet &pk, port2vrf_entry *rec) {
    if (rec != nullptr && !plainRouted(*rec)) {
        if (Verdict v = portFeatures(pk, *rec)) return *v;
    }
    return dispatch(pk);
}

// The port-record step and what follows it, for every pass of a frame: the
// frame's first pass (unless the plain routed path took it) and every
// termination's. `lastBufP` is the ethertype offset of the pass before, -1
// before the first. `triedPlain`: the plain routed path has already turned
// the first of these passes down.
__attribute__((always_inline)) inline void runFrame(Packet &pk, int lastBufP,
                                                    bool triedPlain = false) {
    packet_context *ctx = pk.ctx;
    int stalls = 0;
    for (;;) {
        // The port-record step: every termination comes back here.
        if (pk.bufP <= lastBufP) stalls++;
        lastBufP = pk.bufP;
        if (++pk.passes > maxPasses || stalls > maxStalls || pk.bufP < 0 ||
            pk.bufP + 2 > frameEnd(pk)) {
            drop(pk, pk.bufP + 2);
            return;
        }
        pk.ethtyp = (int)get16(ctx->data + pk.bufP);
        pk.pay = pk.bufP + 2;
        port2vrf_entry *rec = findPort(pk.port);
        pk.havePort = rec != nullptr;
        pk.prt = rec != nullptr ? rec : &noPortRecord;
        Next n;
        // IP on a plain routed port: the plain routed path, if it takes it.
        int plain = plainNotTaken;
        if (triedPlain) {
            triedPlain = false;
        } else if (rec != nullptr && plainRouted(*rec) && pk.pay >= guardLow &&
                   pk.pay <= guardHigh) {
            if (pk.ethtyp == Ip4::ethtyp)
                plain = forwardPlain<Ip4>(pk, ctx, pk.bufS, pk.port, *rec, pk.pay, pk.passes);
            else if (pk.ethtyp == Ip6::ethtyp)
                plain = forwardPlain<Ip6>(pk, ctx, pk.bufS, pk.port, *rec, pk.pay, pk.passes);
        }
        n = plain != plainNotTaken ? (Next)plain : portStep(pk, rec);
        if (n != Next::reenter) return;
    }
}

// The passes after a first one that the plain path handed to the general
// steps and they terminated.
__attribute__((noinline)) void runTermination(Packet &pk) {
    runFrame(pk, VEXEL_HEADER_SIZE + 12);
}

// A frame from its first pass in the general steps. `triedPlain`: the
// plain routed path has turned that pass down.
__attribute__((noinline)) void generalFrame(packet_context *ctx, int bufS, int port,
                                            bool triedPlain) {
    Packet pk;
    pk.ctx = ctx;
    pk.bufS = bufS;
    pk.port = port;
    pk.bufP = VEXEL_HEADER_SIZE + 12;
    pk.passes = 0;
    runFrame(pk, -1, triedPlain);
}

// The first pass of an IP frame of family F: the plain routed path on a
// plain routed port, with the registers to itself; the general steps for
// everything it does not take.
template <class F>
__attribute__((noinline)) void firstPass(packet_context *ctx, int bufS, int port) {
    port2vrf_entry *rec = findPort(port);
    if (rec == nullptr || !plainRouted(*rec)) {
        generalFrame(ctx, bufS, port, false);
        return;
    }
    Packet pk;
    int plain = forwardPlain<F>(pk, ctx, bufS, port, *rec, VEXEL_HEADER_SIZE + 14, 1);
    if (plain == (int)Next::reenter)
        runTermination(pk);
    else if (plain == plainNotTaken)
        generalFrame(ctx, bufS, port, true);
}

} // namespace

port2vrf_entry noPortRecord = makeNoPort();
int plainPathOff = 0;

} // namespace vexel

using namespace vexel;

namespace vexel {

__attribute__((flatten)) void processFrame(packet_context *ctx, int bufS, int port) {
    iface_counters *stat = ctx->stat;
    cntAddHot(stat->rxBytes, bufS);
    cntAddHot(stat->rxPackets, 1);
    unsigned char *d = ctx->data;
    if (d == nullptr || (unsigned)bufS > (unsigned)(VEXEL_PACKET_SIZE - VEXEL_HEADER_SIZE)) {
        dropPacket(ctx, VEXEL_HEADER_SIZE + 12, bufS < 0 ? 0 : bufS);
        return;
    }

    if (port == cpuPort) {
        // A control-plane transmission: output port, MAC addresses,
        // ethertype, payload.
        if (bufS < 18) {
            dropPacket(ctx, VEXEL_HEADER_SIZE + 12, bufS);
            return;
        }
        const unsigned char *f = d + VEXEL_HEADER_SIZE;
        ctx->hash = get32(f + 4) ^ get32(f + 8) ^ get32(f + 12);
        ctx->sgt = -1;
        memcpy(ctx->hdr, f + 4, 12);
        send2subif(ctx, (int32_t)get32(f), VEXEL_HEADER_SIZE + 16, bufS, (int)get16(f + 16));
        return;
    }

    ctx->hash = 0;
    ctx->sgt = 0;
    // IP: the plain routed path first.
    uint16_t ethtyp = 0; // as it lies in memory
    if (bufS >= 14) memcpy(&ethtyp, d + VEXEL_HEADER_SIZE + 12, 2);
    if (ethtyp == __builtin_bswap16(Ip4::ethtyp)) {
        firstPass<Ip4>(ctx, bufS, port);
        return;
    }
    if (ethtyp == __builtin_bswap16(Ip6::ethtyp)) {
        firstPass<Ip6>(ctx, bufS, port);
        return;
    }
    generalFrame(ctx, bufS, port, false);
}

} // namespace vexel

extern "C" VEXEL_EXPORT __attribute__((flatten)) void processDataPacket(struct packet_context *ctx,
                                                                        int bufS, int port) {
    ReaderPass pass;
    processFrame(ctx, bufS, port);
}
