// Multicast routes, label duplication and BIER: the owners of replication
// lists and the list records themselves.
//
// An owner (a multicast route, or a label record of kind 7 or 8) is found or
// created by every command, "del" included, and starts with an empty list.
// A route is never removed; a label is removed by "bierlabloc" "del" or by
// the unicast label commands.
#include "commands/commands.h"
#include "commands/family.h"
#include "table/store.h"

namespace vexel {
namespace {

constexpr int floodKeys = 3; // cmd, id, sub

// Eight decimal words from `first` on as a 256-bit string, the first word the
// most significant. Every caller's window ends well inside the word slots.
void readBits(char **w, int first, uint32_t bits[8]) {
    for (int i = 0; i < 8; i++)
        bits[i] = (uint32_t)readNum(w[first + i]);
}

void writeFlood(table_head &list, flood_entry &f, bool del) {
    if (del)
        table_del(&list, &f);
    else
        table_add(&list, &f);
}

// ---- multicast routes: VRF, a word not read, group, source, ingress port

template <class F> typename F::mroute *mrouteOwner(char **w) {
    vrf2rib_entry *v = vrfRecord<F>(readNum(w[2]));
    typename F::mroute key{};
    F::readAddr(w[4], addrWords(key.group));
    F::readAddr(w[5], addrWords(key.source));
    key.ingress = readNum(w[6]);
    auto *m = (typename F::mroute *)hasht_addinited(&v->mroutes, &key, &key.flood,
                                                    sizeof(flood_entry), floodKeys);
    relaxedStore(m->ingress, key.ingress);
    return m;
}

template <class F> int cmdMlocal(packet_context *, char **w, bool del) {
    relaxedStore(mrouteOwner<F>(w)->local, (int32_t)(del ? 0 : 1));
    return 0;
}

using FloodFill = void (*)(char **w, flood_entry &f);

// Output port 8, source MAC 9, destination MAC 10 (word 7 not read).
void fillPort(char **w, flood_entry &f) {
    f.cmd = floodPort;
    f.id = readNum(w[8]);
    readMac(w[9], f.smac);
    readMac(w[10], f.dmac);
}

// Neighbour 8, label 9.
void fillRouteLabel(char **w, flood_entry &f) {
    f.cmd = floodLabel;
    f.id = readNum(w[8]);
    f.label = readNum(w[9]);
}

// Neighbour 8.
void fillNeigh(char **w, flood_entry &f) {
    f.cmd = floodNeigh;
    f.id = readNum(w[8]);
}

// Neighbour 8, label 9, BFIR-id 11, sub 12, bit string 13..20 (words 7 and
// 10 not read).
void fillBierEncap(char **w, flood_entry &f) {
    f.cmd = floodBierEncap;
    f.id = readNum(w[8]);
    f.label = readNum(w[9]);
    f.bfir = readNum(w[11]);
    f.sub = readNum(w[12]);
    readBits(w, 13, f.bits);
}

// Neighbour 8, label 9, VPN label 10, BFIR-id 12, sub 13, bit string 14..21
// (words 7 and 11 not read).
void fillBierVpn(char **w, flood_entry &f) {
    f.cmd = floodBierVpn;
    f.id = readNum(w[8]);
    f.label = readNum(w[9]);
    f.label2 = readNum(w[10]);
    f.bfir = readNum(w[12]);
    f.sub = readNum(w[13]);
    readBits(w, 14, f.bits);
}

template <class F, FloodFill fill> int cmdMroute(packet_context *, char **w, bool del) {
    auto *m = mrouteOwner<F>(w);
    flood_entry f{};
    fill(w, f);
    writeFlood(m->flood, f, del);
    return 0;
}

// ---- labels: VRF, a word not read, local label

mpls_entry *labelOwner(char **w, int ver, labelCmd kind) {
    mpls_entry key{};
    key.label = readNum(w[4]);
    key.vrf = readNum(w[2]);
    key.ver = ver;
    key.cmd = kind;
    return (mpls_entry *)hasht_addinited(&mpls_table, &key, &key.flood, sizeof(flood_entry),
                                         floodKeys);
}

// A label made by a unicast label command has no list; it gets one when a
// replication command first makes it a replicating label or adds a record
// to it. Readers see either no storage (an empty list) or a complete one.
void ensureFlood(mpls_entry *m) {
    if (relaxedLoad(m->flood.storage) == nullptr)
        table_init(&m->flood, sizeof(flood_entry), floodKeys);
}

void addToLabel(mpls_entry *m, flood_entry &f, bool del) {
    if (!del) ensureFlood(m);
    writeFlood(m->flood, f, del);
}

// Local delivery of a duplicated label: on with add, off with "del". The
// flag goes in before the kind, as for every kind change of a live record.
template <class F> int cmdDuplabloc(packet_context *, char **w, bool del) {
    mpls_entry *m = labelOwner(w, F::family, labelDuplicate);
    ensureFlood(m);
    relaxedStore(m->swap, (int32_t)(del ? 0 : 1));
    releaseStore(m->cmd, (int32_t)labelDuplicate);
    return 0;
}

// Neighbour 5, label 6.
template <class F> int cmdDuplabel(packet_context *, char **w, bool del) {
    mpls_entry *m = labelOwner(w, F::family, labelDuplicate);
    flood_entry f{};
    f.cmd = floodLabel;
    f.id = readNum(w[5]);
    f.label = readNum(w[6]);
    addToLabel(m, f, del);
    return 0;
}

// The router's own bit string, words 5..12. "del" removes the label with
// its whole list.
template <class F> int cmdBierlabloc(packet_context *, char **w, bool del) {
    if (del) {
        int32_t key = readNum(w[4]);
        mpls_entry *m = tableLookup<mpls_entry>(&mpls_table, &key);
        if (m == nullptr) return 0;
        table_deinit(&m->flood);
        table_del(&mpls_table, &key);
        return 0;
    }
    mpls_entry *m = labelOwner(w, F::family, labelBier);
    uint32_t bits[8];
    readBits(w, 5, bits);
    ensureFlood(m);
    for (int i = 0; i < 8; i++)
        relaxedStore(m->bierLocal[i], bits[i]);
    releaseStore(m->cmd, (int32_t)labelBier);
    return 0;
}

// Neighbour 5, label 6, bit string 7..14.
template <class F> int cmdBierlabel(packet_context *, char **w, bool del) {
    mpls_entry *m = labelOwner(w, F::family, labelBier);
    flood_entry f{};
    f.cmd = floodBierLabel;
    f.id = readNum(w[5]);
    f.label = readNum(w[6]);
    readBits(w, 7, f.bits);
    addToLabel(m, f, del);
    return 0;
}

const CommandSpec multicastList[] = {
    {"mlocal4", cmdMlocal<Inet4>},
    {"mlocal6", cmdMlocal<Inet6>},
    {"mroute4", cmdMroute<Inet4, fillPort>},
    {"mroute6", cmdMroute<Inet6, fillPort>},
    {"duplabloc4", cmdDuplabloc<Inet4>},
    {"duplabloc6", cmdDuplabloc<Inet6>},
    {"duplabel4", cmdDuplabel<Inet4>},
    {"duplabel6", cmdDuplabel<Inet6>},
    {"mlabroute4", cmdMroute<Inet4, fillRouteLabel>},
    {"mlabroute6", cmdMroute<Inet6, fillRouteLabel>},
    {"bierlabel4", cmdBierlabel<Inet4>},
    {"bierlabel6", cmdBierlabel<Inet6>},
    {"bierlabloc4", cmdBierlabloc<Inet4>},
    {"bierlabloc6", cmdBierlabloc<Inet6>},
    {"mbierroute4", cmdMroute<Inet4, fillBierEncap>},
    {"mbierroute6", cmdMroute<Inet6, fillBierEncap>},
    {"mbiervpnrou4", cmdMroute<Inet4, fillBierVpn>},
    {"mbiervpnrou6", cmdMroute<Inet6, fillBierVpn>},
    {"mneiroute4", cmdMroute<Inet4, fillNeigh>},
    {"mneiroute6", cmdMroute<Inet6, fillNeigh>},
};

} // namespace

CommandList multicastCommands() {
    return multicastList;
}

} // namespace vexel
