// IP tunnel endpoints: each command writes the tunnel's neighbour (how the
// egress encapsulates) and its tunnel record(s) in the VRF (how a received,
// locally addressed packet is recognised by its outer 5-tuple).
#include <span>

#include "commands/commands.h"
#include "commands/family.h"
#include "table/store.h"

namespace vexel {
namespace {

// What a tunnel command reads after the common words 2 to 9.
enum class Extra {
    none,
    session,    // word 10
    udp,        // words 10, 11: local and remote UDP port
    udpSession, // words 10, 11 as for udp, then word 12
};

// The outer protocols an IP-in-IP endpoint accepts, one tunnel record each:
// IPv4, IPv6, Ethernet, MPLS, NSH, tagged frames, MACsec.
constexpr int ipipProtos[] = {4, 41, 143, 137, 145, 57, 53};

template <class F> struct Tunnel {
    neigh_entry n{};
    typename F::tunnel t{};
    int vrf = 0;
};

// Neighbour first, then the tunnel record(s), which differ in `proto` only;
// "del" removes them in the same order.
template <class F> void writeTunnel(Tunnel<F> &x, std::span<const int> protos, bool del) {
    vrf2rib_entry *v = vrfRecord<F>(x.vrf);
    if (del)
        table_del(&neigh_table, &x.n);
    else
        table_add(&neigh_table, &x.n);
    for (int proto : protos) {
        x.t.proto = proto;
        if (del)
            table_del(&v->tunnels, &x.t);
        else
            table_add(&v->tunnels, &x.t);
    }
}

// Neighbour id, logical port, physical port, local and remote endpoint,
// outer destination MAC, VRF, outer source MAC, then the kind's extras.
template <class F, neighKind ncmd, tunnelKind kind, int proto, Extra extra>
int cmdTunnel(packet_context *, char **w, bool del) {
    Tunnel<F> x;
    x.n.id = x.t.nexthop = readNum(w[2]);
    x.n.aclport = x.t.aclport = readNum(w[3]);
    x.n.port = readNum(w[4]);
    F::readAddr(w[5], x.n.srcaddr);
    F::readAddr(w[5], addrWords(x.t.dstAddr));
    F::readAddr(w[6], x.n.trgaddr);
    F::readAddr(w[6], addrWords(x.t.srcAddr));
    readMac(w[7], x.n.dmac);
    x.vrf = x.n.vrf = readNum(w[8]);
    readMac(w[9], x.n.smac);
    x.n.cmd = ncmd;
    x.n.ipver = F::ipver;
    x.t.kind = kind;
    if constexpr (extra == Extra::session) x.n.session = readNum(w[10]);
    if constexpr (extra == Extra::udp || extra == Extra::udpSession) {
        x.n.srcport = x.t.dstPort = readNum(w[10]);
        x.n.trgport = x.t.srcPort = readNum(w[11]);
    }
    if constexpr (extra == Extra::udpSession) x.n.session = readNum(w[12]);
    if constexpr (proto == 0) {
        writeTunnel<F>(x, ipipProtos, del);
    } else {
        const int one[] = {proto};
        writeTunnel<F>(x, one, del);
    }
    return 0;
}

// Multipoint GRE: the outer destination and the source accepted from the
// peer are separate words, which shifts MACs and VRF by one.
template <class F> int cmdMgre(packet_context *, char **w, bool del) {
    Tunnel<F> x;
    x.n.id = x.t.nexthop = readNum(w[2]);
    x.n.aclport = x.t.aclport = readNum(w[3]);
    x.n.port = readNum(w[4]);
    F::readAddr(w[5], x.n.srcaddr);
    F::readAddr(w[6], x.n.trgaddr);
    F::readAddr(w[6], addrWords(x.t.dstAddr));
    F::readAddr(w[7], addrWords(x.t.srcAddr));
    readMac(w[8], x.n.dmac);
    x.vrf = x.n.vrf = readNum(w[9]);
    readMac(w[10], x.n.smac);
    x.n.cmd = neighGre;
    x.n.ipver = F::ipver;
    x.t.kind = tunGre;
    const int gre[] = {47};
    writeTunnel<F>(x, gre, del);
    return 0;
}

// proto 0 stands for the seven IP-in-IP records.
const CommandSpec tunnelList[] = {
    {"gre4", cmdTunnel<Inet4, neighGre, tunGre, 47, Extra::none>},
    {"gre6", cmdTunnel<Inet6, neighGre, tunGre, 47, Extra::none>},
    {"mgre4", cmdMgre<Inet4>},
    {"mgre6", cmdMgre<Inet6>},
    {"ipip4", cmdTunnel<Inet4, neighIpip, tunIpip, 0, Extra::none>},
    {"ipip6", cmdTunnel<Inet6, neighIpip, tunIpip, 0, Extra::none>},
    {"tmux4", cmdTunnel<Inet4, neighTmux, tunTmux, 18, Extra::session>},
    {"tmux6", cmdTunnel<Inet6, neighTmux, tunTmux, 18, Extra::session>},
    {"l3tp4", cmdTunnel<Inet4, neighL3tp, tunL3tp, 115, Extra::session>},
    {"l3tp6", cmdTunnel<Inet6, neighL3tp, tunL3tp, 115, Extra::session>},
    {"l2tp4", cmdTunnel<Inet4, neighL2tp, tunL2tp, 17, Extra::udpSession>},
    {"l2tp6", cmdTunnel<Inet6, neighL2tp, tunL2tp, 17, Extra::udpSession>},
    {"amt4", cmdTunnel<Inet4, neighAmt, tunAmt, 17, Extra::udp>},
    {"amt6", cmdTunnel<Inet6, neighAmt, tunAmt, 17, Extra::udp>},
    {"gtp4", cmdTunnel<Inet4, neighGtp, tunGtp, 17, Extra::udpSession>},
    {"gtp6", cmdTunnel<Inet6, neighGtp, tunGtp, 17, Extra::udpSession>},
};

} // namespace

CommandList tunnelCommands() {
    return tunnelList;
}

} // namespace vexel
