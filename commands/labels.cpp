// Local MPLS labels: delivery into a VRF, pop-and-forward, swap,
// swap-and-push, pseudowire head end and punt. Labels are global; an add
// replaces the whole record (counters restart), "del" removes by label.
#include "commands/commands.h"
#include "commands/family.h"
#include "table/store.h"

namespace vexel {

void storeLabel(mpls_entry &m, bool del) {
    table_head oldFlood{};
    if (auto *old = tableLookup<mpls_entry>(&mpls_table, &m.label)) oldFlood = old->flood;
    if (del)
        table_del(&mpls_table, &m);
    else
        table_add(&mpls_table, &m);
    // Readers still walking the old list keep it for the storage grace period.
    if (oldFlood.storage != nullptr) table_deinit(&oldFlood);
}

namespace {

int writeLabel(mpls_entry &m, bool del) {
    storeLabel(m, del);
    return 0;
}

// The label in word 2 of every command here.
mpls_entry labelImage(char **w, labelCmd cmd, int ver) {
    mpls_entry m{};
    m.label = readNum(w[2]);
    m.cmd = cmd;
    m.ver = ver;
    return m;
}

// Pop; at the bottom of the stack the payload is routed in the VRF of
// word 3.
template <class F> int cmdMyLabel(packet_context *, char **w, bool del) {
    mpls_entry m = labelImage(w, labelPop, F::family);
    m.vrf = readNum(w[3]);
    return writeLabel(m, del);
}

// Pop and send the rest to the neighbour of word 3 (word 4 is not read).
template <class F> int cmdUnLabel(packet_context *, char **w, bool del) {
    mpls_entry m = labelImage(w, labelPopForward, F::family);
    m.nexthop = readNum(w[3]);
    return writeLabel(m, del);
}

// Swap to word 5 and send to the neighbour of word 3.
template <class F> int cmdLabel(packet_context *, char **w, bool del) {
    mpls_entry m = labelImage(w, labelSwap, F::family);
    m.nexthop = readNum(w[3]);
    m.swap = readNum(w[5]);
    return writeLabel(m, del);
}

// Swap to word 6, push word 5 on top, send to the neighbour of word 3.
template <class F> int cmdVpnLabel(packet_context *, char **w, bool del) {
    mpls_entry m = labelImage(w, labelSwapPush, F::family);
    m.nexthop = readNum(w[3]);
    m.swap = readNum(w[5]);
    m.swap2 = readNum(w[6]);
    return writeLabel(m, del);
}

// Pseudowire head end: the inner frame is processed as received on the
// port of word 3.
int cmdPwheLabel(packet_context *, char **w, bool del) {
    mpls_entry m = labelImage(w, labelPwhe, 0);
    m.port = readNum(w[3]);
    return writeLabel(m, del);
}

int cmdCpuLabel(packet_context *, char **w, bool del) {
    mpls_entry m = labelImage(w, labelPunt, 0);
    return writeLabel(m, del);
}

const CommandSpec commands[] = {
    {"mylabel4", cmdMyLabel<Inet4>},   {"mylabel6", cmdMyLabel<Inet6>},
    {"unlabel4", cmdUnLabel<Inet4>},   {"unlabel6", cmdUnLabel<Inet6>},
    {"label4", cmdLabel<Inet4>},       {"label6", cmdLabel<Inet6>},
    {"vpnlabel4", cmdVpnLabel<Inet4>}, {"vpnlabel6", cmdVpnLabel<Inet6>},
    {"pwhelab", cmdPwheLabel},         {"cpulabel", cmdCpuLabel},
};

} // namespace

CommandList labelCommands() {
    return commands;
}

} // namespace vexel
