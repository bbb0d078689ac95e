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
    {"polkaidx", cmdPolkaIdx<Inet4>},
    {"polkapoly", cmdPolkaPoly<&polkaPoly_table>},
    {"mpolkaidx", cmdPolkaIdx<Inet6>},
    {"mpolkapoly", cmdPolkaPoly<&mpolkaPoly_table>},
    {"nshifc", cmdNshIfc},
    {"nshnei", cmdNshNei},
    {"nshloc", cmdNshLoc},
};

} // namespace

CommandList polkaNshCommands() {
    return commands;
}

} // namespace vexel
