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

// What the commands' words are (commands/commands.h says how to read them).
constexpr const char *unlabelWords = "op; label local label; nei neighbour; any ignored";
constexpr const char *swapWords =
    "op; label local label; nei neighbour; any ignored; label new label";
constexpr const char *swapPushWords =
    "op; label local label; nei neighbour; any ignored; label new label; label label pushed "
    "under it";

const CommandSpec commands[] = {
    {"mylabel4", cmdMyLabel<Inet4>,
     "A local label that is popped; at the bottom of the stack the IPv4 payload is routed in the "
     "VRF.",
     "op; label local label; vrf VRF", "mylabel4 add 100 1"},
    {"mylabel6", cmdMyLabel<Inet6>,
     "A local label that is popped; at the bottom of the stack the IPv6 payload is routed in the "
     "VRF.",
     "op; label local label; vrf VRF", "mylabel6 add 101 1"},
    {"unlabel4", cmdUnLabel<Inet4>,
     "A local label that is popped and the rest sent to a neighbour.", unlabelWords,
     "unlabel4 add 102 4096 0"},
    {"unlabel6", cmdUnLabel<Inet6>,
     "A local label that is popped and the rest sent to a neighbour.", unlabelWords,
     "unlabel6 add 103 4098 0"},
    {"label4", cmdLabel<Inet4>, "A local label swapped to a new one and sent to a neighbour.",
     swapWords, "label4 add 104 4096 0 204"},
    {"label6", cmdLabel<Inet6>, "A local label swapped to a new one and sent to a neighbour.",
     swapWords, "label6 add 105 4098 0 205"},
    {"vpnlabel4", cmdVpnLabel<Inet4>,
     "A local label swapped, with a second label pushed under it, and sent to a neighbour.",
     swapPushWords, "vpnlabel4 add 106 4096 0 206 306"},
    {"vpnlabel6", cmdVpnLabel<Inet6>,
     "A local label swapped, with a second label pushed under it, and sent to a neighbour.",
     swapPushWords, "vpnlabel6 add 107 4098 0 207 307"},
    {"pwhelab", cmdPwheLabel,
     "A pseudowire head end's local label: the inner frame is processed as received on the "
     "port.",
     "op; label local label; port port the frame comes in on", "pwhelab add 108 300"},
    {"cpulabel", cmdCpuLabel, "A local label whose packets are punted to the control plane.",
     "op; label local label", "cpulabel add 109"},
};

} // namespace

CommandList labelCommands() {
    return commands;
}

} // namespace vexel
