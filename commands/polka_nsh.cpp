// PolKA and NSH forwarding state: the CRC table of each receiving port's
// polynomial, the per-VRF map from remainder to neighbour, and the NSH
// service path entries.
#include "commands/commands.h"
#include "commands/family.h"

namespace vexel {

namespace {

void store(table_head *tab, void *record, bool del) {
    if (del)
        table_del(tab, record);
    else
        table_add(tab, record);
}

// Word 2 the port, word 3 the polynomial as a decimal number. The table is
// built here, once, so that packets never compute it.
template <table_head *Tab> int cmdPolkaPoly(packet_context *, char **w, bool del) {
    polkaPoly_entry p{};
    p.id = readNum(w[2]);
    if (!del) crc16mktab(p.tab, (uint32_t)readNum(w[3]));
    store(Tab, &p, del);
    return 0;
}

// Word 2 the index, word 3 the VRF (found or created on "del" too), word 4
// the neighbour. Unicast PolKA keeps its indexes in the IPv4 VRF record,
// multicast PolKA in the IPv6 one.
template <class F> int cmdPolkaIdx(packet_context *, char **w, bool del) {
    polkaIdx_entry x{};
    x.index = readNum(w[2]);
    x.nexthop = readNum(w[4]);
    vrf2rib_entry *v = vrfRecord<F>(readNum(w[3]));
    store(&v->polkaIdx, &x, del);
    return 0;
}

// The new service path header: (path << 8) | index, unmasked, so an index
// above 255 spills into the path bits.
uint32_t servicePath(const char *path, const char *index) {
    return (uint32_t)readNum(path) << 8 | (uint32_t)readNum(index);
}

nsh_entry nshImage(char **w, nshCmd cmd) {
    nsh_entry n{};
    n.sp = readNum(w[2]);
    n.si = readNum(w[3]);
    n.cmd = cmd;
    return n;
}

// The source MAC (word 5) comes before the destination MAC (word 6).
int cmdNshIfc(packet_context *, char **w, bool del) {
    nsh_entry n = nshImage(w, nshToIfc);
    n.port = readNum(w[4]);
    readMac(w[5], n.smac);
    readMac(w[6], n.dmac);
    n.trg = servicePath(w[7], w[8]);
    store(&nsh_table, &n, del);
    return 0;
}

int cmdNshNei(packet_context *, char **w, bool del) {
    nsh_entry n = nshImage(w, nshToNei);
    n.port = readNum(w[4]);
    n.trg = servicePath(w[5], w[6]);
    store(&nsh_table, &n, del);
    return 0;
}

int cmdNshLoc(packet_context *, char **w, bool del) {
    nsh_entry n = nshImage(w, nshLocal);
    n.vrf = readNum(w[4]);
    store(&nsh_table, &n, del);
    return 0;
}

const CommandSpec commands[] = {
    {"polkaidx", cmdPolkaIdx<Inet4>,
     "A PolKA index of a VRF: packets whose route id leaves this remainder go to the neighbour.",
     "op; u16 index (remainder); vrf VRF; nei neighbour", "polkaidx add 3 1 4096"},
    {"polkapoly", cmdPolkaPoly<&polkaPoly_table>,
     "The CRC-16 polynomial of a port's PolKA node identifier.", "op; port port; u32 polynomial",
     "polkapoly add 0 65581"},
    {"mpolkaidx", cmdPolkaIdx<Inet6>, "A multicast PolKA index of a VRF, as polkaidx.",
     "op; u16 index (remainder); vrf VRF; nei neighbour", "mpolkaidx add 3 1 4096"},
    {"mpolkapoly", cmdPolkaPoly<&mpolkaPoly_table>,
     "The CRC-16 polynomial of a port's multicast PolKA node identifier.",
     "op; port port; u32 polynomial", "mpolkapoly add 0 65581"},
    {"nshifc", cmdNshIfc,
     "An NSH service path entry that sends out of a port with new MACs and a new path and index.",
     "op; path service path; u8 service index; port port; mac source MAC; mac destination MAC; "
     "path new service path; u8 new service index",
     "nshifc add 100 255 1 02:00:00:00:00:01 52:54:00:00:00:02 100 254"},
    {"nshnei", cmdNshNei,
     "An NSH service path entry that sends to a neighbour with a new path and index.",
     "op; path service path; u8 service index; nei neighbour; path new service path; u8 new "
     "service index",
     "nshnei add 100 254 4096 100 253"},
    {"nshloc", cmdNshLoc,
     "An NSH service path entry that ends the path: the payload is routed in the VRF.",
     "op; path service path; u8 service index; vrf VRF", "nshloc add 100 253 1"},
};

} // namespace

CommandList polkaNshCommands() {
    return commands;
}

} // namespace vexel
