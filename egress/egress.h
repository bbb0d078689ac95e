// Internal interface of egress: how the pipeline hands frames out.
//
// Every egress function works on the context's data buffer with
//   bufP   offset of the 2-byte ethertype in front of the payload (the frame's
//          first byte will be at bufP - 12, the MAC addresses wait in hdr),
//   bufS   frame end measured from the 512-byte headroom (the frame ends at
//          offset 512 + bufS),
//   ethtyp the payload's ethertype.
#pragma once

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
void send2neighFound(packet_context *ctx, neigh_entry *neigh, port2vrf_entry *aclRec, int bufP,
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
inline int egressHook(packet_context *ctx, port2vrf_entry *rec, int &bufP, int bufS, int &ethtyp) {
    if (rec == nullptr || (relaxedLoad(rec->rateout) | relaxedLoad(rec->sgttag)) == 0) return 0;
    return egressHookSlow(ctx, rec, bufP, bufS, ethtyp);
}

// The frame described by bufP/bufS lies inside the packet buffer: the MAC
// addresses fit in front of the ethertype field, the field is not behind
// the frame end, and the frame end is inside the buffer.
inline bool frameFits(int bufP, int bufS) {
    return bufP >= 12 && bufP <= 512 + bufS && 512 + bufS <= VEXEL_PACKET_SIZE;
}

} // namespace vexel
