// Replication of one packet to every target of a flood list.
#include "egress/egress.h"

// Not built yet: nothing is replicated.
extern "C" void doFlood(packet_context *ctx, table_head *flood, int S, int bufS, int ethtyp,
                        int ctl) {
    (void)ctx;
    (void)flood;
    (void)S;
    (void)bufS;
    (void)ethtyp;
    (void)ctl;
}
