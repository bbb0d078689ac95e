// The exits every pipeline stage shares.
#pragma once

#include "vexel.h"

namespace vexel {

// Drop: the bytes from `pos` to the frame end (512 + bufS) and one packet are
// counted as dropped on the receiving port; nothing is sent.
void dropPacket(packet_context *ctx, int pos, int bufS);

// Punt: the packet as seen on logical port `port` (its ethertype at bufP)
// goes to the CPU port, the port word and the MAC addresses from data
// offsets 512..523 in front of it.
void puntPacket(packet_context *ctx, int port, int bufP, int bufS);

// Budgeted punt: a punt while the process-wide budget lasts, else a drop.
void puntBudgeted(packet_context *ctx, int port, int bufP, int bufS);

} // namespace vexel
