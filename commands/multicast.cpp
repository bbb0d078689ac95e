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
    readAddr<F>(w[4], addrWords(key.group));
    readAddr<F>(w[5], addrWords(key.source));
    key.ingress = readNum(w[6]);
    auto *m = (typename F::mroute *)hasht_addinited(&v->mroutes, &key, &key.flood,
                                                    sizeof(flood_entry), floodKeys);
    if (m->ingress != key.ingress)
        m = tableReplace(&v->mroutes, m, [&](typename F::mroute &e) { e.ingress = key.ingress; });
    return m;
}

template <class F> int cmdMlocal(packet_context *, char **w, bool del) {
    auto *m = mrouteOwner<F>(w);
    vrf2rib_entry *v = vrfRecord<F>(readNum(w[2]));
    tableReplace(&v->mroutes, m, [del](typename F::mroute &e) { e.local = del ? 0 : 1; });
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

// A live label replaced by a copy changed by fn: readers see the label
// before or after, never half of a change.
template <class Fn> mpls_entry *changeLabel(mpls_entry *m, Fn fn) {
    return tableReplace(&mpls_table, m, fn);
}

void addToLabel(mpls_entry *m, flood_entry &f, bool del) {
    if (!del) ensureFlood(m);
    writeFlood(m->flood, f, del);
}

// Local delivery of a duplicated label: on with add, off with "del"; the
// flag and the kind go in together.
template <class F> int cmdDuplabloc(packet_context *, char **w, bool del) {
    mpls_entry *m = labelOwner(w, F::family, labelDuplicate);
    ensureFlood(m);
    changeLabel(m, [del](mpls_entry &e) {
        e.swap = del ? 0 : 1;
        e.cmd = labelDuplicate;
    });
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
    changeLabel(m, [&](mpls_entry &e) {
        for (int i = 0; i < 8; i++)
            e.bierLocal[i] = bits[i];
        e.cmd = labelBier;
    });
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

// What the commands' words are (commands/commands.h says how to read them).
#define ROUTE "op; vrf VRF; any ignored; ip group; ip source; port ingress port"
#define BITS "u32*8 bit string word #1 (word 1 the most significant)"
constexpr const char *mlocalWords = ROUTE;
constexpr const char *mrouteWords =
    ROUTE "; any ignored; port port of the copy; mac source MAC; mac destination MAC";
constexpr const char *mlabrouteWords = ROUTE "; any ignored; nei neighbour; label label pushed";
constexpr const char *mneirouteWords = ROUTE "; any ignored; nei neighbour";
constexpr const char *mbierrouteWords = ROUTE "; any ignored; nei neighbour; label label pushed; "
                                              "any ignored; u16 BFIR-id; u8 sub-domain; " BITS;
constexpr const char *mbiervpnrouWords =
    ROUTE "; any ignored; nei neighbour; label label pushed; label label under the BIER header; "
          "any ignored; u16 BFIR-id; u8 sub-domain; " BITS;
#undef ROUTE
#define LABEL "op; vrf VRF; any ignored; label local label"
constexpr const char *duplablocWords = LABEL;
constexpr const char *duplabelWords = LABEL "; nei neighbour; label label of the copy";
constexpr const char *bierlablocWords = LABEL "; u32*8 own bit string word #1 (word 1 the most "
                                              "significant)";
constexpr const char *bierlabelWords = LABEL "; nei neighbour; label label of the copy; " BITS;
#undef BITS
#undef LABEL

// Routes are (group, source) pairs of a VRF; each flood command adds one
// copy to the route's replication list, and "del" takes that copy away.
const CommandSpec multicastList[] = {
    {"mlocal4", cmdMlocal<Inet4>,
     "An IPv4 multicast route delivered locally too; \"del\" stops the local copy.", mlocalWords,
     "mlocal4 add 1 0 232.1.1.1 198.18.1.2 0"},
    {"mlocal6", cmdMlocal<Inet6>,
     "An IPv6 multicast route delivered locally too; \"del\" stops the local copy.", mlocalWords,
     "mlocal6 add 1 0 ff3e::1 2001:db8:1::2 0"},
    {"mroute4", cmdMroute<Inet4, fillPort>,
     "A copy of an IPv4 multicast route sent on a port with its MACs.", mrouteWords,
     "mroute4 add 1 0 232.1.1.1 198.18.1.2 0 0 1 02:00:00:00:00:01 01:00:5e:01:01:01"},
    {"mroute6", cmdMroute<Inet6, fillPort>,
     "A copy of an IPv6 multicast route sent on a port with its MACs.", mrouteWords,
     "mroute6 add 1 0 ff3e::1 2001:db8:1::2 0 0 1 02:00:00:00:00:01 33:33:00:00:00:01"},
    {"duplabloc4", cmdDuplabloc<Inet4>,
     "A replicating local label whose IPv4 payload is also delivered locally; \"del\" stops "
     "the local delivery.",
     duplablocWords, "duplabloc4 add 1 0 700"},
    {"duplabloc6", cmdDuplabloc<Inet6>,
     "A replicating local label whose IPv6 payload is also delivered locally; \"del\" stops "
     "the local delivery.",
     duplablocWords, "duplabloc6 add 1 0 701"},
    {"duplabel4", cmdDuplabel<Inet4>,
     "A copy of a replicating local label (IPv4 payload) sent to a neighbour under a label.",
     duplabelWords, "duplabel4 add 1 0 700 4096 800"},
    {"duplabel6", cmdDuplabel<Inet6>,
     "A copy of a replicating local label (IPv6 payload) sent to a neighbour under a label.",
     duplabelWords, "duplabel6 add 1 0 701 4098 801"},
    {"mlabroute4", cmdMroute<Inet4, fillRouteLabel>,
     "A copy of an IPv4 multicast route sent to a neighbour under a label.", mlabrouteWords,
     "mlabroute4 add 1 0 232.1.1.1 198.18.1.2 0 0 4096 802"},
    {"mlabroute6", cmdMroute<Inet6, fillRouteLabel>,
     "A copy of an IPv6 multicast route sent to a neighbour under a label.", mlabrouteWords,
     "mlabroute6 add 1 0 ff3e::1 2001:db8:1::2 0 0 4098 803"},
    {"bierlabel4", cmdBierlabel<Inet4>,
     "A BIER transit copy of a local label (IPv4 payload): the bits of the bit string that the "
     "packet has go to the neighbour.",
     bierlabelWords, "bierlabel4 add 1 0 710 4096 810 0 0 0 0 0 0 0 1"},
    {"bierlabel6", cmdBierlabel<Inet6>, "A BIER transit copy of a local label (IPv6 payload).",
     bierlabelWords, "bierlabel6 add 1 0 711 4098 811 0 0 0 0 0 0 0 1"},
    {"bierlabloc4", cmdBierlabloc<Inet4>,
     "A BIER local label with the router's own bit string (IPv4 payload); \"del\" removes the "
     "label.",
     bierlablocWords, "bierlabloc4 add 1 0 710 0 0 0 0 0 0 0 1"},
    {"bierlabloc6", cmdBierlabloc<Inet6>,
     "A BIER local label with the router's own bit string (IPv6 payload); \"del\" removes the "
     "label.",
     bierlablocWords, "bierlabloc6 add 1 0 711 0 0 0 0 0 0 0 1"},
    {"mbierroute4", cmdMroute<Inet4, fillBierEncap>,
     "A copy of an IPv4 multicast route in a BIER header under a label to a neighbour.",
     mbierrouteWords,
     "mbierroute4 add 1 0 232.1.1.1 198.18.1.2 0 0 4096 812 0 5 0 0 0 0 0 0 0 0 1"},
    {"mbierroute6", cmdMroute<Inet6, fillBierEncap>,
     "A copy of an IPv6 multicast route in a BIER header under a label to a neighbour.",
     mbierrouteWords,
     "mbierroute6 add 1 0 ff3e::1 2001:db8:1::2 0 0 4098 813 0 5 0 0 0 0 0 0 0 0 1"},
    {"mbiervpnrou4", cmdMroute<Inet4, fillBierVpn>,
     "As mbierroute4, with a second label between the BIER header and the packet.",
     mbiervpnrouWords,
     "mbiervpnrou4 add 1 0 232.1.1.1 198.18.1.2 0 0 4096 814 900 0 5 0 0 0 0 0 0 0 0 1"},
    {"mbiervpnrou6", cmdMroute<Inet6, fillBierVpn>,
     "As mbierroute6, with a second label between the BIER header and the packet.",
     mbiervpnrouWords,
     "mbiervpnrou6 add 1 0 ff3e::1 2001:db8:1::2 0 0 4098 815 901 0 5 0 0 0 0 0 0 0 0 1"},
    {"mneiroute4", cmdMroute<Inet4, fillNeigh>,
     "A copy of an IPv4 multicast route sent to a neighbour as it is.", mneirouteWords,
     "mneiroute4 add 1 0 232.1.1.1 198.18.1.2 0 0 4096"},
    {"mneiroute6", cmdMroute<Inet6, fillNeigh>,
     "A copy of an IPv6 multicast route sent to a neighbour as it is.", mneirouteWords,
     "mneiroute6 add 1 0 ff3e::1 2001:db8:1::2 0 0 4098"},
};

} // namespace

CommandList multicastCommands() {
    return multicastList;
}

} // namespace vexel
