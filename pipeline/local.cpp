// Local delivery of packets addressed to the router: tunnel termination,
// multicast replication and control-plane policing.
#include "pipeline/stages.h"

namespace vexel {

// Not built yet: every locally addressed packet takes the drop exit.
Next doLocal4(Packet &pk, IpPacket<Ip4> &ip, vrf2rib_entry *vrf) {
    (void)vrf;
    return drop(pk, ip.H);
}

Next doLocal6(Packet &pk, IpPacket<Ip6> &ip, vrf2rib_entry *vrf) {
    (void)vrf;
    return drop(pk, ip.H);
}

} // namespace vexel
