// Port bundles, hairpins, sub-interfaces on bundles and PPPoE sessions.
#include "commands/commands.h"
#include "commands/words.h"
#include "table/store.h"

namespace vexel {
namespace {

// Bundle id, slot, member port. A bundle is built slot by slot: the slot
// (reduced to its low four bits) changes in place while the others and the
// counters stay; "del" removes the whole bundle. A new bundle goes in whole;
// a live one is replaced by a copy with the member and the kind, so that a
// hairpin turned into a bundle already has its new member when it becomes
// one.
int cmdPortbundle(packet_context *, char **w, bool del) {
    bundle_entry b{};
    b.id = readNum(w[2]);
    int slot = readNum(w[3]) & 15;
    int32_t member = readNum(w[4]);
    if (del) {
        table_del(&bundle_table, &b);
        return 0;
    }
    bundle_entry *found = tableLookup<bundle_entry>(&bundle_table, &b);
    if (found == nullptr) {
        b.cmd = bundleMembers;
        b.members[slot] = member;
        table_add(&bundle_table, &b);
        return 0;
    }
    tableReplace(&bundle_table, found, [&](bundle_entry &e) {
        e.members[slot] = member;
        e.cmd = bundleMembers;
    });
    return 0;
}

// Hairpin id, peer port: every member slot feeds the peer.
int cmdHairpin(packet_context *, char **w, bool del) {
    bundle_entry b{};
    b.id = readNum(w[2]);
    b.cmd = bundleHairpin;
    int32_t peer = readNum(w[3]);
    for (int32_t &m : b.members)
        m = peer;
    if (del)
        table_del(&bundle_table, &b);
    else
        table_add(&bundle_table, &b);
    return 0;
}

// Bundle id, VLAN id, sub-interface: the receive mapping only.
int cmdBundlevlan(packet_context *, char **w, bool del) {
    vlanin_entry v{};
    v.port = readNum(w[2]);
    v.vlan = readNum(w[3]);
    v.id = readNum(w[4]);
    if (del)
        table_del(&vlanin_table, &v);
    else
        table_add(&vlanin_table, &v);
    return 0;
}

// The session record first, then the neighbour that sends into it; "del"
// in the same order.
void writeSession(pppoe_entry &s, neigh_entry &n, bool del) {
    if (del) {
        table_del(&pppoe_table, &s);
        table_del(&neigh_table, &n);
    } else {
        table_add(&pppoe_table, &s);
        table_add(&neigh_table, &n);
    }
}

// Logical port, port, neighbour id, VRF, session id, peer MAC, own MAC.
int cmdPppoe(packet_context *, char **w, bool del) {
    pppoe_entry s{};
    neigh_entry n{};
    s.aclport = n.aclport = readNum(w[2]);
    s.port = n.port = readNum(w[3]);
    s.neighbor = n.id = readNum(w[4]);
    n.vrf = readNum(w[5]);
    s.session = n.session = readNum(w[6]);
    readMac(w[7], n.dmac);
    readMac(w[8], n.smac);
    n.cmd = neighPppoe;
    writeSession(s, n, del);
    return 0;
}

// Logical port, pseudowire port, session port, neighbour id, VRF, session
// id, inner MACs, outer MACs, top and bottom label.
int cmdPppwhe(packet_context *, char **w, bool del) {
    pppoe_entry s{};
    neigh_entry n{};
    s.aclport = n.aclport = readNum(w[2]);
    n.port = readNum(w[3]);
    s.port = readNum(w[4]);
    s.neighbor = n.id = readNum(w[5]);
    n.vrf = readNum(w[6]);
    s.session = n.session = readNum(w[7]);
    readMac(w[8], n.dmac);
    readMac(w[9], n.smac);
    readMac(w[10], n.dmac2);
    readMac(w[11], n.smac2);
    n.srcport = readNum(w[12]);
    n.trgport = readNum(w[13]);
    n.cmd = neighPppwhe;
    writeSession(s, n, del);
    return 0;
}

// What the commands' words are (commands/commands.h says how to read them).
constexpr const char *bundleVlanWords = "op; port bundle; vlan VLAN id; newport sub-interface port";

const CommandSpec bundleList[] = {
    {"hairpin", cmdHairpin, "A hairpin: a logical port whose frames come back in on its peer port.",
     "op; newport hairpin port; port peer port", "hairpin add 600 601"},
    {"portbundle", cmdPortbundle,
     "A member of a bundle in one of its 16 slots (the flow hash picks the slot); \"del\" "
     "removes the whole bundle.",
     "op; newport bundle port; u8 slot, 0 to 15; port member port", "portbundle add 602 0 1"},
    {"bundlevlan", cmdBundlevlan, "A VLAN sub-interface of a bundle (receiving side).",
     bundleVlanWords, "bundlevlan add 602 100 603"},
    {"bundleqinq", cmdBundlevlan, "The same as bundlevlan.", bundleVlanWords,
     "bundleqinq add 602 101 604"},
    {"pppoe", cmdPppoe, "A PPPoE session on a port, and the neighbour that sends into it.",
     "op; newport session interface; port port the session runs on; newnei neighbour; vrf VRF; "
     "u16 session id; mac peer's MAC; mac own MAC",
     "pppoe add 605 1 4300 1 7 52:54:00:00:00:02 02:00:00:00:00:01"},
    {"pppwhe", cmdPppwhe,
     "A PPPoE session carried in a pseudowire, and the neighbour that sends into it.",
     "op; newport session interface; port port the pseudowire leaves on; port port the "
     "session's frames arrive on; newnei neighbour; vrf VRF; u16 session id; mac inner "
     "destination MAC; mac inner source MAC; mac outer destination MAC; mac outer source MAC; "
     "label top (transport) label; label bottom (pseudowire) label",
     "pppwhe add 606 0 300 4301 1 8 52:54:00:00:00:02 02:00:00:00:00:01 52:54:00:00:00:03 "
     "02:00:00:00:00:01 16 17"},
};

} // namespace

CommandList bundleCommands() {
    return bundleList;
}

} // namespace vexel
