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
    readAddr<F>(w[2], addrWords(r.addr));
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
    readAddr<F>(w[3], addrWords(r.addr));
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

// What the commands' words are (commands/commands.h says how to read them).
#define HOP "op; ip prefix address; len prefix length; nei neighbour; any ignored (the gateway)"
constexpr const char *myaddrWords = "op; ip address; len prefix length; any ignored; vrf VRF";
constexpr const char *routeWords = HOP "; vrf VRF";
constexpr const char *labrouteWords = HOP "; vrf VRF; label label pushed";
constexpr const char *vpnrouteWords = HOP "; vrf VRF; label outer label; label inner label";
constexpr const char *srvrouteWords = HOP "; vrf VRF; ip6 segment-routing target address";
constexpr const char *polrouteWords = HOP "; vrf VRF; routeid PolKA route id";
constexpr const char *droprouteWords = "op; ip prefix address; len prefix length; vrf VRF";
constexpr const char *neighWords =
    "op; newnei neighbour; ip address (its host route); mac neighbour's MAC; vrf VRF; mac own "
    "MAC on the port; port port";
constexpr const char *pwheneiWords =
    "op; newnei neighbour; ip address (its host route); mac inner destination MAC; vrf VRF; mac "
    "inner source MAC; port port the pseudowire leaves on; newport head-end interface; mac outer "
    "destination MAC; mac outer source MAC; label top (transport) label; label bottom "
    "(pseudowire) label";
#undef HOP

const CommandSpec routeList[] = {
    {"myaddr4", cmdMyaddr<Inet4>, "An IPv4 address of the router itself: packets to it are local.",
     myaddrWords, "myaddr4 add 198.18.1.1/32 0 1"},
    {"route4", cmdHopRoute<Inet4, routeNexthop, Extra::none>, "An IPv4 route to a neighbour.",
     routeWords, "route4 add 10.1.0.0/16 4096 198.18.1.2 1"},
    {"labroute4", cmdHopRoute<Inet4, routeLabel1, Extra::label1>,
     "An IPv4 route that pushes a label and sends to a neighbour.", labrouteWords,
     "labroute4 add 10.2.0.0/16 4096 198.18.1.2 1 100"},
    {"vpnroute4", cmdHopRoute<Inet4, routeLabel2, Extra::labels>,
     "An IPv4 route that pushes two labels (inner, then outer) and sends to a neighbour.",
     vpnrouteWords, "vpnroute4 add 10.3.0.0/16 4096 198.18.1.2 1 100 200"},
    {"srvroute4", cmdHopRoute<Inet4, routeSrv6, Extra::srv6>,
     "An IPv4 route that puts the packet in an IPv6 header to a segment-routing target.",
     srvrouteWords, "srvroute4 add 10.4.0.0/16 4096 198.18.1.2 1 2001:db8:ff::1"},
    {"polroute4", cmdHopRoute<Inet4, routePolka, Extra::routeId>,
     "An IPv4 route that puts a PolKA header with the route id on the packet.", polrouteWords,
     "polroute4 add 10.5.0.0/16 4096 198.18.1.2 1 0001000200030004"},
    {"mpolroute4", cmdHopRoute<Inet4, routeMpolka, Extra::routeId>,
     "An IPv4 route with a multicast PolKA header.", polrouteWords,
     "mpolroute4 add 10.6.0.0/16 4096 198.18.1.2 1 0001000200030004"},
    {"droproute4", cmdDroproute<Inet4>, "An IPv4 prefix whose packets are dropped.", droprouteWords,
     "droproute4 add 192.0.2.0/24 1"},
    {"neigh4", cmdNeigh<Inet4, false>,
     "An IPv4 neighbour (adjacency) with its MAC rewrite, and the host route to it.", neighWords,
     "neigh4 add 4096 198.18.1.2 52:54:00:00:00:02 1 02:00:00:00:00:01 0"},
    {"pwhenei4", cmdNeigh<Inet4, true>,
     "An IPv4 neighbour behind a pseudowire head end: the Ethernet frame goes out under two "
     "labels.",
     pwheneiWords,
     "pwhenei4 add 4100 10.9.0.2 52:54:00:00:00:09 1 02:00:00:00:00:09 0 300 52:54:00:00:00:02 "
     "02:00:00:00:00:01 16 17"},
    {"myaddr6", cmdMyaddr<Inet6>, "An IPv6 address of the router itself: packets to it are local.",
     myaddrWords, "myaddr6 add 2001:db8:1::1/128 0 1"},
    {"route6", cmdHopRoute<Inet6, routeNexthop, Extra::none>, "An IPv6 route to a neighbour.",
     routeWords, "route6 add 2001:db8:10::/48 4098 2001:db8:1::2 1"},
    {"labroute6", cmdHopRoute<Inet6, routeLabel1, Extra::label1>,
     "An IPv6 route that pushes a label and sends to a neighbour.", labrouteWords,
     "labroute6 add 2001:db8:20::/48 4098 2001:db8:1::2 1 100"},
    {"vpnroute6", cmdHopRoute<Inet6, routeLabel2, Extra::labels>,
     "An IPv6 route that pushes two labels (inner, then outer) and sends to a neighbour.",
     vpnrouteWords, "vpnroute6 add 2001:db8:30::/48 4098 2001:db8:1::2 1 100 200"},
    {"srvroute6", cmdHopRoute<Inet6, routeSrv6, Extra::srv6>,
     "An IPv6 route that puts the packet in an IPv6 header to a segment-routing target.",
     srvrouteWords, "srvroute6 add 2001:db8:40::/48 4098 2001:db8:1::2 1 2001:db8:ff::1"},
    {"polroute6", cmdHopRoute<Inet6, routePolka, Extra::routeId>,
     "An IPv6 route that puts a PolKA header with the route id on the packet.", polrouteWords,
     "polroute6 add 2001:db8:50::/48 4098 2001:db8:1::2 1 0001000200030004"},
    {"mpolroute6", cmdHopRoute<Inet6, routeMpolka, Extra::routeId>,
     "An IPv6 route with a multicast PolKA header.", polrouteWords,
     "mpolroute6 add 2001:db8:60::/48 4098 2001:db8:1::2 1 0001000200030004"},
    {"droproute6", cmdDroproute<Inet6>, "An IPv6 prefix whose packets are dropped.", droprouteWords,
     "droproute6 add 2001:db8:dead::/48 1"},
    {"neigh6", cmdNeigh<Inet6, false>,
     "An IPv6 neighbour (adjacency) with its MAC rewrite, and the host route to it.", neighWords,
     "neigh6 add 4098 2001:db8:1::2 52:54:00:00:00:02 1 02:00:00:00:00:01 0"},
    {"pwhenei6", cmdNeigh<Inet6, true>,
     "An IPv6 neighbour behind a pseudowire head end: the Ethernet frame goes out under two "
     "labels.",
     pwheneiWords,
     "pwhenei6 add 4101 2001:db8:9::2 52:54:00:00:00:09 1 02:00:00:00:00:09 0 300 "
     "52:54:00:00:00:02 02:00:00:00:00:01 16 17"},
    {"labsnei", cmdLabsnei, "A neighbour that pushes a stack of up to ten labels (no host route).",
     "op; newnei neighbour; mac neighbour's MAC; vrf VRF; mac own MAC on the port; port port; "
     "newport interface; nlabels number of labels; label? label 1 (bottom of the stack); label? "
     "label 2; label?*8 label #3",
     "labsnei add 4102 52:54:00:00:00:02 1 02:00:00:00:00:01 0 301 2 100 200"},
    {"mysrv4", cmdMysrv<routeDecap4>,
     "A local segment-routing SID: the inner IPv4 packet is routed in the target VRF.",
     "op; vrf VRF of the SID; ip6 SID; vrf VRF the inner packet is routed in",
     "mysrv4 add 1 2001:db8:ff::4 2"},
    {"mysrv6", cmdMysrv<routeDecap6>,
     "A local segment-routing SID: the inner IPv6 packet is routed in the target VRF.",
     "op; vrf VRF of the SID; ip6 SID; vrf VRF the inner packet is routed in",
     "mysrv6 add 1 2001:db8:ff::6 2"},
    {"bridgesrv", cmdBridgesrv,
     "A local segment-routing SID: the inner Ethernet frame is switched in the bridge.",
     "op; num bridge; vrf VRF of the SID; ip6 SID", "bridgesrv add 10 1 2001:db8:ff::10"},
};

} // namespace

CommandList routeCommands() {
    return routeList;
}

} // namespace vexel
