// The stages of the packet path and the state they pass along while one
// received frame is processed.
//
// processDataPacket (ingress.cpp) runs the port-record step and the
// ethertype dispatch in a loop; every stage below either ends the frame
// (an exit or an egress function), or hands a terminated inner packet back
// to that loop with a new logical port and ethertype offset.
#pragma once

#include "base/exits.h"
#include "egress/egress.h"
#include "egress/outer.h"
#include "pipeline/inet.h"
#include "vexel.h"

namespace vexel {

// For tests and fuzzing: while not zero, every frame takes the general
// steps from its start, the plain routed path (plain_route.h) none, so that
// the two ways can be compared on the same frames. Not a setting.
extern int plainPathOff;

// What a stage asks of the loop when it returns.
enum class Next {
    done,     // the frame has left through an exit or an egress function
    reenter,  // a termination: run the port-record step for pk.port at pk.bufP
    dispatch, // a local PolKA delivery: dispatch pk.ethtyp, payload at pk.pay
};

// One frame on its way through the stages.
struct Packet {
    packet_context *ctx;
    int bufS;            // frame end counted from the 512-byte headroom
    int port;            // the current logical port P
    int bufP;            // offset of the ethertype the packet is seen at; a punt
                         // starts 16 bytes in front of it
    int pay;             // payload start of the layer being dispatched (normally bufP + 2)
    int ethtyp;          // the ethertype being dispatched
    port2vrf_entry *prt; // record of P from the last port-record step; never null
                         // (a zeroed record with no features when P has none)
    bool havePort;       // P has a record
    int passes;          // port-record steps so far (bounded)
    // Ethernet frames that an ending service path handed back to the same
    // port (bounded).
    int nshRedispatches = 0;
};

// The record used for ports without one: no mode, no features.
extern port2vrf_entry noPortRecord;

// The exits, on a packet.
inline Next drop(Packet &pk, int pos) {
    dropPacket(pk.ctx, pos, pk.bufS);
    return Next::done;
}
inline Next punt(Packet &pk) {
    puntPacket(pk.ctx, pk.port, pk.bufP, pk.bufS);
    return Next::done;
}
inline Next puntLimited(Packet &pk) {
    puntBudgeted(pk.ctx, pk.port, pk.bufP, pk.bufS);
    return Next::done;
}

// The frame end (one past its last byte) in the data buffer.
inline int frameEnd(const Packet &pk) {
    return VEXEL_HEADER_SIZE + pk.bufS;
}

// A policer charge: the meter (vrf, dir, meter) must exist and have
// allowance left; it then pays `bytes`. False: the packet is dropped.
bool chargeMeter(int32_t vrf, int32_t dir, int32_t meter, int bytes);

// IP routing (routing in a VRF, from header checks to the destination
// route; route kinds; routed egress): ip_forward.cpp, policy.cpp, routes.cpp.
// `family` 4 or 6; H the IP header offset. A punt from here uses pk.bufP, so
// a caller that enters with an inner packet points pk.bufP at an ethertype
// field in front of it (normally H - 2, with the family's ethertype written
// there).
Next routeIp(Packet &pk, int family, int vrf, int H);

// Label switching: the label stack entry at L (pk.bufP the 0x8847 field or
// what the caller set). mpls.cpp.
Next doMpls(Packet &pk, int L);

// Bridging in `bridge`: the frame's MAC addresses are in the first 12 bytes
// of hdr, its ethertype at bufP, its payload up to the frame end; T is the
// ethertype handed on to egress. bridge.cpp.
Next doBridge(Packet &pk, int bridge, int bufP, int T);

// Local delivery of a packet whose destination route is of kind 2: tunnel
// termination, multicast, control-plane policing. local.cpp.
Next doLocal4(Packet &pk, IpPacket<Ip4> &ip, vrf2rib_entry *vrf);
Next doLocal6(Packet &pk, IpPacket<Ip6> &ip, vrf2rib_entry *vrf);

// PolKA: the header at pk.pay (dispatched as 0x8842 on a port with a
// record). A local delivery sets pk.ethtyp and pk.pay to the payload and
// returns Next::dispatch; pk.bufP stays at the PolKA ethertype. The
// dispatch does not count PolKA frames: doPolka counts them itself.
// polka_nsh.cpp.
Next doPolka(Packet &pk);

// NSH: the header at N. `built`: the header was written by the NSH-connect
// port mode (no version check). A received NSH packet (built false) has been
// checked against nshpack and counted in nshBytes/nshPackets by the
// dispatch already; a built header is not counted. polka_nsh.cpp.
Next doNsh(Packet &pk, int N, bool built);

} // namespace vexel
