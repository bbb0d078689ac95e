// Internal interface of egress: how the pipeline hands frames out.
//
// Every egress function works on the context's data buffer with
//   bufP   offset of the 2-byte ethertype in front of the payload (the frame's
//          first byte will be at bufP - 12, the MAC addresses wait in hdr),
//   bufS   frame end measured from the 512-byte headroom (the frame ends at
//          offset 512 + bufS),
//   ethtyp the payload's ethertype.
#pragma once

#include <cstddef>
#include <cstring>

#include "table/counters.h"
#include "table/store.h"
#include "vexel.h"

namespace vexel {

// The neighbour-send step every pipeline stage uses: writes `ethtyp` at
// start - 2, looks neighbour `nexthop` up (missing: the packet is dropped and
// counted on the receiving port) and calls send2neigh with bufP = start - 2.
void neighSend(packet_context *ctx, int start, int ethtyp, int nexthop, int bufS);

// send2neigh for a caller that already holds the port record of the
// neighbour's aclport (null when that port has none). For a neighbour whose
// aclport is its port, the egress hook of that port uses the record instead
// of searching the port table again; the result is the same.
inline void send2neighFound(packet_context *ctx, neigh_entry *neigh, port2vrf_entry *aclRec,
                            int bufP, int bufS, int ethtyp);
// The same for every neighbour and frame (send2neighFound takes the common
// case inline first).
void send2neighAny(packet_context *ctx, neigh_entry *neigh, port2vrf_entry *aclRec, int bufP,
                   int bufS, int ethtyp);

// send2subif with the port record of `port` already looked up (null: none).
int send2subifFound(packet_context *ctx, int port, port2vrf_entry *rec, int bufP, int bufS,
                    int ethtyp);

// send2subifFound for a caller that has checked the frame with frameFits.
int subifOut(packet_context *ctx, int port, port2vrf_entry *rec, int bufP, int bufS, int ethtyp);

// The port record of `port`, null when it has none.
port2vrf_entry *portRecordOf(int port);

// The egress hook (rate limit, security group tag) on a port whose record
// is `rec` (null: none), for a frame whose tag is not negative: 0 continue,
// 1 drop. May move bufP down by the 8-byte tag header and set ethtyp.
int egressHookSlow(packet_context *ctx, port2vrf_entry *rec, int &bufP, int bufS, int &ethtyp);

// The port whose record is `rec` (null: none) has no egress hook: neither
// rate limit nor tag.
inline bool noEgressHook(port2vrf_entry *rec) {
    return rec == nullptr || (relaxedLoad(rec->rateout) | relaxedLoad(rec->sgttag)) == 0;
}

inline int egressHook(packet_context *ctx, port2vrf_entry *rec, int &bufP, int bufS, int &ethtyp) {
    if (noEgressHook(rec)) return 0;
    return egressHookSlow(ctx, rec, bufP, bufS, ethtyp);
}

// The frame described by bufP/bufS lies inside the packet buffer: the MAC
// addresses fit in front of the ethertype field, the field is not behind
// the frame end, and the frame end is inside the buffer.
inline bool frameFits(int bufP, int bufS) {
    return bufP >= 12 && bufP <= VEXEL_HEADER_SIZE + bufS &&
           VEXEL_HEADER_SIZE + bufS <= VEXEL_PACKET_SIZE;
}

// No record of a logical port (sub-interface, bundle) in `tab` has key
// `port`. A data port is numbered below every logical port, so for it this
// reads the table's first key alone (tableBelowFirst). False only when such
// a record may exist.
inline bool noLogicalPort(table_head *tab, int32_t port) {
    return tableBelowFirst(tab, port);
}

// The 12 bytes of a neighbour's destination and source MAC addresses, which
// lie one after the other in its record.
inline const unsigned char *neighMacs(const neigh_entry *n) {
    static_assert(offsetof(neigh_entry, smac) == offsetof(neigh_entry, dmac) + 6);
    return (const unsigned char *)n + offsetof(neigh_entry, dmac);
}

// The frame at bufP - 12 leaves on data port `port`: counted on the port
// and handed to the host. A host that takes the buffer leaves the context
// without one.
__attribute__((always_inline)) inline int sendOnPort(packet_context *ctx, int port, int bufP,
                                                     int bufS) {
    int start = bufP - 12;
    int len = bufS + VEXEL_HEADER_SIZE - start;
    iface_counters *st = ifaceStat[port];
    cntAddHot(st->txBytes, len);
    cntAddHot(st->txPackets, 1);
    int r = sendPack(ctx->dataHandle, ctx->data + start, len, port);
    if (r != 0) {
        ctx->data = nullptr;
        ctx->dataHandle = nullptr;
    }
    return r;
}

// A plain neighbour whose logical interface is its data port itself.
inline bool plainNeighbour(const neigh_entry *n) {
    int port = n->port;
    return n->cmd == neighPlain && n->aclport == port && (unsigned)port < (unsigned)dataPorts;
}

// No sub-interface or bundle has the number of data port `port`.
inline bool noLogicalPorts(int port) {
    return noLogicalPort(&vlanout_table, port) && noLogicalPort(&bundle_table, port);
}

// The common case of neighbour output: a plain neighbour (plainNeighbour),
// no egress hook on its port for the frame (`rec` the port's record, null:
// none; `hookApplies` false: the frame's tag is negative and the hook lets
// it pass), no sub-interface or bundle of the port's number.
inline bool neighDirect(const neigh_entry *n, port2vrf_entry *rec, bool hookApplies) {
    if (!plainNeighbour(n)) return false;
    if (hookApplies && !noEgressHook(rec)) return false;
    return noLogicalPorts(n->port);
}

// What send2neighAny does in that case, in one go: the neighbour counts the
// packet, its MAC addresses go into hdr and in front of the ethertype, the
// port counts and sends the frame.
__attribute__((always_inline)) inline void neighSendDirect(packet_context *ctx, neigh_entry *n,
                                                           int bufP, int bufS) {
    int port = n->port;
    cntAddHot(n->pack, 1);
    cntAddHot(n->byte, bufS);
    unsigned char macs[12];
    memcpy(macs, neighMacs(n), 12);
    memcpy(ctx->hdr, macs, 12);
    memcpy(ctx->data + bufP - 12, macs, 12);
    sendOnPort(ctx, port, bufP, bufS);
}

// Neighbour output inline in that case for a frame that fits; false, with
// nothing done, for everything else.
inline bool neighOutPlain(packet_context *ctx, neigh_entry *n, port2vrf_entry *rec, int bufP,
                          int bufS) {
    if (!neighDirect(n, rec, ctx->sgt >= 0)) return false;
    int end = VEXEL_HEADER_SIZE + bufS;
    if (bufP < 12 || bufP + 2 > end || end > VEXEL_PACKET_SIZE) return false;
    neighSendDirect(ctx, n, bufP, bufS);
    return true;
}

inline void send2neighFound(packet_context *ctx, neigh_entry *neigh, port2vrf_entry *aclRec,
                            int bufP, int bufS, int ethtyp) {
    if (!neighOutPlain(ctx, neigh, aclRec, bufP, bufS))
        send2neighAny(ctx, neigh, aclRec, bufP, bufS, ethtyp);
}

} // namespace vexel
