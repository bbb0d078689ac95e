// IP tunnel endpoints: each command writes the tunnel's neighbour (how the
// egress encapsulates) and its tunnel record(s) in the VRF (how a received,
// locally addressed packet is recognised by its outer 5-tuple).
#include <array>
#include <span>

#include "base/protocols.h"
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
// those of the payloads carried directly behind an IP header.
constexpr auto ipipProtos = [] {
    std::array<int, std::size(ipPayloads)> p{};
    for (size_t i = 0; i < p.size(); i++)
        p[i] = ipPayloads[i].proto;
    return p;
}();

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
    readAddr<F>(w[5], x.n.srcaddr);
    readAddr<F>(w[5], addrWords(x.t.dstAddr));
    readAddr<F>(w[6], x.n.trgaddr);
    readAddr<F>(w[6], addrWords(x.t.srcAddr));
    readMac(w[7], x.n.dmac);
    x.vrf = x.n.vrf = readNum(w[8]);
    readMac(w[9], x.n.smac);
    x.n.cmd = ncmd;
    x.n.ipver = ipverOf(F::family);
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
    readAddr<F>(w[5], x.n.srcaddr);
    readAddr<F>(w[6], x.n.trgaddr);
    readAddr<F>(w[6], addrWords(x.t.dstAddr));
    readAddr<F>(w[7], addrWords(x.t.srcAddr));
    readMac(w[8], x.n.dmac);
    x.vrf = x.n.vrf = readNum(w[9]);
    readMac(w[10], x.n.smac);
    x.n.cmd = neighGre;
    x.n.ipver = ipverOf(F::family);
    x.t.kind = tunGre;
    const int gre[] = {47};
    writeTunnel<F>(x, gre, del);
    return 0;
}

// proto 0 stands for the seven IP-in-IP records.
// What the commands' words are (commands/commands.h says how to read them).
#define TUNNEL                                                                                     \
    "op; newnei neighbour; newport tunnel interface; port port the outer packets leave on; ip "    \
    "local address; ip remote address; mac destination MAC of the outer frame; vrf VRF; mac "      \
    "source MAC of the outer frame"
constexpr const char *tunnelWords = TUNNEL;
constexpr const char *sessionWords = TUNNEL "; u32 session id";
constexpr const char *udpWords = TUNNEL "; u16 local UDP port; u16 remote UDP port";
constexpr const char *udpSessionWords =
    TUNNEL "; u16 local UDP port; u16 remote UDP port; u32 session id";
#undef TUNNEL
constexpr const char *mgreWords =
    "op; newnei neighbour; newport tunnel interface; port port the outer packets leave on; ip "
    "local address (outer source); ip outer destination address; ip source address accepted from "
    "the peer; mac destination MAC of the outer frame; vrf VRF; mac source MAC of the outer frame";

// proto 0 stands for the seven IP-in-IP records.
const CommandSpec tunnelList[] = {
    {"gre4", cmdTunnel<Inet4, neighGre, tunGre, 47, Extra::none>, "A GRE tunnel over IPv4.",
     tunnelWords,
     "gre4 add 4200 500 0 198.18.1.1 198.18.1.2 52:54:00:00:00:02 1 02:00:00:00:00:01"},
    {"gre6", cmdTunnel<Inet6, neighGre, tunGre, 47, Extra::none>, "A GRE tunnel over IPv6.",
     tunnelWords,
     "gre6 add 4201 501 0 2001:db8:1::1 2001:db8:1::2 52:54:00:00:00:02 1 02:00:00:00:00:01"},
    {"mgre4", cmdMgre<Inet4>, "A multipoint GRE tunnel over IPv4.", mgreWords,
     "mgre4 add 4202 502 0 198.18.1.1 198.18.1.2 198.18.1.3 52:54:00:00:00:02 1 "
     "02:00:00:00:00:01"},
    {"mgre6", cmdMgre<Inet6>, "A multipoint GRE tunnel over IPv6.", mgreWords,
     "mgre6 add 4203 503 0 2001:db8:1::1 2001:db8:1::2 2001:db8:1::3 52:54:00:00:00:02 1 "
     "02:00:00:00:00:01"},
    {"ipip4", cmdTunnel<Inet4, neighIpip, tunIpip, 0, Extra::none>,
     "An IP-in-IP tunnel over IPv4 (IPv4, IPv6 and the other payloads IP carries).", tunnelWords,
     "ipip4 add 4204 504 0 198.18.1.1 198.18.1.2 52:54:00:00:00:02 1 02:00:00:00:00:01"},
    {"ipip6", cmdTunnel<Inet6, neighIpip, tunIpip, 0, Extra::none>,
     "An IP-in-IP tunnel over IPv6 (IPv4, IPv6 and the other payloads IP carries).", tunnelWords,
     "ipip6 add 4205 505 0 2001:db8:1::1 2001:db8:1::2 52:54:00:00:00:02 1 02:00:00:00:00:01"},
    {"tmux4", cmdTunnel<Inet4, neighTmux, tunTmux, 18, Extra::session>, "A TMUX tunnel over IPv4.",
     sessionWords,
     "tmux4 add 4206 506 0 198.18.1.1 198.18.1.2 52:54:00:00:00:02 1 02:00:00:00:00:01 7"},
    {"tmux6", cmdTunnel<Inet6, neighTmux, tunTmux, 18, Extra::session>, "A TMUX tunnel over IPv6.",
     sessionWords,
     "tmux6 add 4207 507 0 2001:db8:1::1 2001:db8:1::2 52:54:00:00:00:02 1 02:00:00:00:00:01 7"},
    {"l3tp4", cmdTunnel<Inet4, neighL3tp, tunL3tp, 115, Extra::session>,
     "An L2TPv3 tunnel over IPv4 (IP protocol 115).", sessionWords,
     "l3tp4 add 4208 508 0 198.18.1.1 198.18.1.2 52:54:00:00:00:02 1 02:00:00:00:00:01 7"},
    {"l3tp6", cmdTunnel<Inet6, neighL3tp, tunL3tp, 115, Extra::session>,
     "An L2TPv3 tunnel over IPv6 (IP protocol 115).", sessionWords,
     "l3tp6 add 4209 509 0 2001:db8:1::1 2001:db8:1::2 52:54:00:00:00:02 1 02:00:00:00:00:01 7"},
    {"l2tp4", cmdTunnel<Inet4, neighL2tp, tunL2tp, 17, Extra::udpSession>,
     "An L2TPv2 tunnel over UDP over IPv4; the session word holds the tunnel id in its high 16 "
     "bits and the session id in its low 16.",
     udpSessionWords,
     "l2tp4 add 4210 510 0 198.18.1.1 198.18.1.2 52:54:00:00:00:02 1 02:00:00:00:00:01 1701 1701 "
     "65537"},
    {"l2tp6", cmdTunnel<Inet6, neighL2tp, tunL2tp, 17, Extra::udpSession>,
     "An L2TPv2 tunnel over UDP over IPv6 (session word as l2tp4).", udpSessionWords,
     "l2tp6 add 4211 511 0 2001:db8:1::1 2001:db8:1::2 52:54:00:00:00:02 1 02:00:00:00:00:01 1701 "
     "1701 65537"},
    {"amt4", cmdTunnel<Inet4, neighAmt, tunAmt, 17, Extra::udp>, "An AMT tunnel over IPv4.",
     udpWords,
     "amt4 add 4212 512 0 198.18.1.1 198.18.1.2 52:54:00:00:00:02 1 02:00:00:00:00:01 2268 2268"},
    {"amt6", cmdTunnel<Inet6, neighAmt, tunAmt, 17, Extra::udp>, "An AMT tunnel over IPv6.",
     udpWords,
     "amt6 add 4213 513 0 2001:db8:1::1 2001:db8:1::2 52:54:00:00:00:02 1 02:00:00:00:00:01 2268 "
     "2268"},
    {"gtp4", cmdTunnel<Inet4, neighGtp, tunGtp, 17, Extra::udpSession>,
     "A GTP-U tunnel over IPv4; the session word is the tunnel endpoint identifier.",
     udpSessionWords,
     "gtp4 add 4214 514 0 198.18.1.1 198.18.1.2 52:54:00:00:00:02 1 02:00:00:00:00:01 2152 2152 "
     "1000"},
    {"gtp6", cmdTunnel<Inet6, neighGtp, tunGtp, 17, Extra::udpSession>,
     "A GTP-U tunnel over IPv6; the session word is the tunnel endpoint identifier.",
     udpSessionWords,
     "gtp6 add 4215 515 0 2001:db8:1::1 2001:db8:1::2 52:54:00:00:00:02 1 02:00:00:00:00:01 2152 "
     "2152 1000"},
};

} // namespace

CommandList tunnelCommands() {
    return tunnelList;
}

} // namespace vexel
