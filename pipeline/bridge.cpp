// Bridging: switching an Ethernet frame in a bridge by its MAC addresses,
// to a port, a pseudowire, a neighbour or an IP tunnel.
#include "pipeline/stages.h"

namespace vexel {

// Not built yet: every bridged frame takes the drop exit.
Next doBridge(Packet &pk, int bridge, int bufP, int T) {
    (void)bridge;
    (void)T;
    return drop(pk, bufP + 2);
}

} // namespace vexel
