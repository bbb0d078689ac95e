// The pipeline's entry, for egress: a frame that a hairpin feeds back in.
#pragma once

#include "vexel.h"

namespace vexel {

// A received frame through the whole pipeline: what processDataPacket does
// inside the frame's reader pass. A frame fed back into the pipeline (a
// hairpin) comes here directly, inside the pass of the frame that sent it.
// pipeline/ingress.cpp.
void processFrame(packet_context *ctx, int bufS, int port);

} // namespace vexel
