// MPLS label switching: label lookup, pop, swap, push, pseudowire ends,
// replication and local delivery of the payload.
#include "pipeline/stages.h"

namespace vexel {

// Not built yet: every labelled packet takes the drop exit.
Next doMpls(Packet &pk, int L) { return drop(pk, L); }

} // namespace vexel
