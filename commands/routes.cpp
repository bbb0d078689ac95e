// Route and neighbour commands: the per-VRF route trees, the local
// segment-routing end points and the neighbour table.
//
// Every line is parsed into a zeroed record and ends in one or two table or
// tree operations; nothing else happens per line, so that a full table load
// runs at line rate.
#include "commands/commands.h"
#include "commands/family.h"
#include "table/store.h"

namespace vexel {
namespace {

// What a route command reads beyond prefix, neighbour and VRF.
enum class Extra { none, label1, labels, srv6, routeId };

// Prefix and mask from words 2 and 3. A mask outside the family's address
// length names no prefix (a negative one would land on the default route, a
// long IPv4 one on bits past the address): such a line is ignored.
template <class F> bool readPrefix(typename F::route &r, char **w) {
    F::readAddr(w[2], addrWords(r.addr));
    r.mask = readNum(w[3]);
    return r.mask >= 0 && r.mask <= F::hostBits;
}

template <class F> void writeRoute(int vrf, typename F::route &r, bool del) {
    vrf2rib_entry *v = vrfRecord<F>(vrf);
    if (del)
        tree_del(&v->routes, &r);
    else
        tree_add(&v->routes, &r);
}

// A 16-byte route id in hex text as four words, first byte most significant.
void readRouteId(const char *word, uint32_t srv[4]) {
    unsigned char id[16] = {};
    readHex(word, id, sizeof(id));
    for (int i = 0; i < 4; i++)
        srv[i] = (uint32_t)id[4 * i] << 24 | (uint32_t)id[4 * i + 1] << 16 |
                 (uint32_t)id[4 * i + 2] << 8 | id[4 * i + 3];
}

// The routes that send to a neighbour: prefix, mask, neighbour, an ignored
// word, VRF, then what the kind needs.
template <class F, routeCmd kind, Extra extra>
int cmdHopRoute(packet_context *, char **w, bool del) {
    typename F::route r{};
    if (!readPrefix<F>(r, w)) return 0;
    r.cmd = kind;
    r.nexthop = readNum(w[4]);
    if constexpr (extra == Extra::label1 || extra == Extra::labels) r.label1 = readNum(w[7]);
    if constexpr (extra == Extra::labels) r.label2 = readNum(w[8]);
    if constexpr (extra == Extra::srv6) readAddr6(w[7], r.srv);
    if constexpr (extra == Extra::routeId) readRouteId(w[7], r.srv);
    writeRoute<F>(readNum(w[6]), r, del);
    return 0;
}

// An address of the router itself: prefix, mask, an ignored word, VRF.
template <class F> int cmdMyaddr(packet_context *, char **w, bool del) {
    typename F::route r{};
    if (!readPrefix<F>(r, w)) return 0;
    r.cmd = routeLocal;
    writeRoute<F>(readNum(w[5]), r, del);
    return 0;
}

// A discarded prefix: prefix, mask, VRF.
template <class F> int cmdDroproute(packet_context *, char **w, bool del) {
    typename F::route r{};
    if (!readPrefix<F>(r, w)) return 0;
    r.cmd = routeDrop;
    writeRoute<F>(readNum(w[4]), r, del);
    return 0;
}

// Local SIDs live in the IPv6 table as /128 host routes.
void writeSid(int vrf, const char *sid, routeCmd kind, int target, bool del) {
    route6_entry r{};
    r.mask = 128;
    readAddr6(sid, r.addr);
    r.cmd = kind;
    r.srv[0] = (uint32_t)target;
    writeRoute<Inet6>(vrf, r, del);
}

// VRF of the SID, SID, VRF the inner packet is routed in.
template <routeCmd kind> int cmdMysrv(packet_context *, char **w, bool del) {
    writeSid(readNum(w[2]), w[3], kind, readNum(w[4]), del);
    return 0;
}

// Bridge the inner frame is switched in, VRF of the SID, SID.
int cmdBridgesrv(packet_context *, char **w, bool del) {
    writeSid(readNum(w[3]), w[4], routeBridge, readNum(w[2]), del);
    return 0;
}

// A neighbour and its host route: id, address, MAC, VRF, MAC, port, and for
// a pseudowire head end interface, outer MACs and the two labels. The route
// goes in before the neighbour and out before it; a packet that finds the
// route without the neighbour is dropped.
template <class F, bool pwhe> int cmdNeigh(packet_context *, char **w, bool del) {
    neigh_entry n{};
    n.id = readNum(w[2]);
    readMac(w[4], n.dmac);
    n.vrf = readNum(w[5]);
    readMac(w[6], n.smac);
    n.port = readNum(w[7]);
    if constexpr (pwhe) {
        n.cmd = neighPwhe;
        n.aclport = readNum(w[8]);
        readMac(w[9], n.dmac2);
        readMac(w[10], n.smac2);
        n.srcport = readNum(w[11]);
        n.trgport = readNum(w[12]);
    } else {
        n.cmd = neighPlain;
        n.aclport = n.port;
    }
    typename F::route r{};
    r.mask = F::hostBits;
    F::readAddr(w[3], addrWords(r.addr));
    r.cmd = routeNexthop;
    r.nexthop = n.id;
    vrf2rib_entry *v = vrfRecord<F>(n.vrf);
    if (del) {
        tree_del(&v->routes, &r);
        table_del(&neigh_table, &n);
    } else {
        tree_add(&v->routes, &r);
        table_add(&neigh_table, &n);
    }
    return 0;
}

// A neighbour that pushes a label stack: id, MAC, VRF, MAC, port, interface,
// label count, then ten labels bottom first.
int cmdLabsnei(packet_context *, char **w, bool del) {
    neigh_entry n{};
    n.id = readNum(w[2]);
    readMac(w[3], n.dmac);
    n.vrf = readNum(w[4]);
    readMac(w[5], n.smac);
    n.port = readNum(w[6]);
    n.aclport = readNum(w[7]);
    n.cmd = neighLabels;
    n.session = readNum(w[8]);
    n.trgport = readNum(w[9]);
    n.srcport = readNum(w[10]);
    for (int i = 0; i < 4; i++) {
        n.srcaddr[i] = (uint32_t)readNum(w[11 + i]);
        n.trgaddr[i] = (uint32_t)readNum(w[15 + i]);
    }
    if (del)
        table_del(&neigh_table, &n);
    else
        table_add(&neigh_table, &n);
    return 0;
}

const CommandSpec routeList[] = {
    {"myaddr4", cmdMyaddr<Inet4>},
    {"route4", cmdHopRoute<Inet4, routeNexthop, Extra::none>},
    {"labroute4", cmdHopRoute<Inet4, routeLabel1, Extra::label1>},
    {"vpnroute4", cmdHopRoute<Inet4, routeLabel2, Extra::labels>},
    {"srvroute4", cmdHopRoute<Inet4, routeSrv6, Extra::srv6>},
    {"polroute4", cmdHopRoute<Inet4, routePolka, Extra::routeId>},
    {"mpolroute4", cmdHopRoute<Inet4, routeMpolka, Extra::routeId>},
    {"droproute4", cmdDroproute<Inet4>},
    {"neigh4", cmdNeigh<Inet4, false>},
    {"pwhenei4", cmdNeigh<Inet4, true>},
    {"myaddr6", cmdMyaddr<Inet6>},
    {"route6", cmdHopRoute<Inet6, routeNexthop, Extra::none>},
    {"labroute6", cmdHopRoute<Inet6, routeLabel1, Extra::label1>},
    {"vpnroute6", cmdHopRoute<Inet6, routeLabel2, Extra::labels>},
    {"srvroute6", cmdHopRoute<Inet6, routeSrv6, Extra::srv6>},
    {"polroute6", cmdHopRoute<Inet6, routePolka, Extra::routeId>},
    {"mpolroute6", cmdHopRoute<Inet6, routeMpolka, Extra::routeId>},
    {"droproute6", cmdDroproute<Inet6>},
    {"neigh6", cmdNeigh<Inet6, false>},
    {"pwhenei6", cmdNeigh<Inet6, true>},
    {"labsnei", cmdLabsnei},
    {"mysrv4", cmdMysrv<routeDecap4>},
    {"mysrv6", cmdMysrv<routeDecap6>},
    {"bridgesrv", cmdBridgesrv},
};

} // namespace

CommandList routeCommands() {
    return routeList;
}

} // namespace vexel
