// PolKA and NSH forwarding: source-routed and service-chained packets.
#include "pipeline/stages.h"

namespace vexel {

// Not built yet: PolKA and NSH packets take the drop exit.
Next doPolka(Packet &pk) { return drop(pk, pk.pay); }

Next doNsh(Packet &pk, int N, bool built) {
    (void)built;
    return drop(pk, N);
}

} // namespace vexel
