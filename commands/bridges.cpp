// Bridge MAC entries: where frames for a MAC of a bridge go (a port, a VPLS
// pseudowire, a routed neighbour, or an IP tunnel), and the VPLS labels
// through which pseudowires enter a bridge.
//
// A tunnel entry comes with the decapsulation record of its tunnel in the
// VRF's tunnels table, so that frames arriving through it re-enter the
// bridge on the tunnel's interface. MAC entries behind one tunnel share
// that record: it is keyed by the tunnel alone.
#include "commands/commands.h"
#include "commands/family.h"

namespace vexel {

namespace {

// Word 2 the bridge, word 3 the MAC address (bytes 0..1 in `machi`, bytes
// 2..5 in `mac`, both big-endian).
bridge_entry bridgeImage(char **w, bridgeCmd cmd) {
    bridge_entry b{};
    b.bridge = readNum(w[2]);
    unsigned char m[6] = {};
    readMac(w[3], m);
    b.mac = (uint32_t)m[2] << 24 | (uint32_t)m[3] << 16 | (uint32_t)m[4] << 8 | m[5];
    b.machi = (uint32_t)m[0] << 8 | m[1];
    b.cmd = cmd;
    return b;
}

void storeBridge(bridge_entry &b, bool del) {
    if (del)
        table_del(&bridge_table, &b);
    else
        table_add(&bridge_table, &b);
}

int cmdBridgeMac(packet_context *, char **w, bool del) {
    bridge_entry b = bridgeImage(w, bridgePort);
    b.port = readNum(w[4]);
    storeBridge(b, del);
    return 0;
}

// Word 4 is not read.
int cmdBridgeVpls(packet_context *, char **w, bool del) {
    bridge_entry b = bridgeImage(w, bridgeVpls);
    b.nexthop = readNum(w[5]);
    b.label1 = readNum(w[6]);
    b.label2 = readNum(w[7]);
    storeBridge(b, del);
    return 0;
}

int cmdRoutedMac(packet_context *, char **w, bool del) {
    bridge_entry b = bridgeImage(w, bridgeRouted);
    b.nexthop = readNum(w[4]);
    storeBridge(b, del);
    return 0;
}

// Where the words of a bridge tunnel command are (0: the command has no
// such word), and what its decapsulation record says.
struct TunnelWords {
    bridgeCmd cmd;
    int local, remote, nexthop, instance, vrf, iface, localPort, remotePort;
    int proto;
    tunnelKind kind;
};

constexpr TunnelWords vxlanWords{bridgeVxlan, 4, 5, 6, 7, 8, 9, 10, 11, 17, tunVxlan};
constexpr TunnelWords pckoudpWords{bridgePckoudp, 4, 5, 8, 0, 9, 10, 6, 7, 17, tunPckoudp};
constexpr TunnelWords srethWords{bridgeSrEth, 4, 5, 6, 0, 7, 8, 0, 0, 143, tunSreth};
constexpr TunnelWords etheripWords{bridgeEtherip, 4, 5, 6, 0, 7, 8, 0, 0, 97, tunEtherip};
constexpr TunnelWords eoipWords{bridgeEoip, 4, 5, 6, 7, 8, 9, 0, 0, 47, tunEoip};

int32_t wordNum(char **w, int pos) {
    return pos == 0 ? 0 : readNum(w[pos]);
}

// The MAC entry is written before the decapsulation record and removed
// before it. The VRF record is found or created on "del" too.
template <class F, const TunnelWords &L> int cmdBridgeTunnel(packet_context *, char **w, bool del) {
    bridge_entry b = bridgeImage(w, L.cmd);
    b.ipver = ipverOf(F::family);
    readAddr<F>(w[L.local], b.srcaddr);
    readAddr<F>(w[L.remote], b.trgaddr);
    b.nexthop = readNum(w[L.nexthop]);
    b.instance = wordNum(w, L.instance);
    b.srcport = wordNum(w, L.localPort);
    b.trgport = wordNum(w, L.remotePort);

    // The key describes a received packet: from the remote end to the
    // local one.
    typename F::tunnel t{};
    t.srcPort = b.trgport;
    t.dstPort = b.srcport;
    readAddr<F>(w[L.remote], addrWords(t.srcAddr));
    readAddr<F>(w[L.local], addrWords(t.dstAddr));
    t.proto = L.proto;
    t.kind = L.kind;
    t.aclport = readNum(w[L.iface]);

    storeBridge(b, del);
    vrf2rib_entry *v = vrfRecord<F>(readNum(w[L.vrf]));
    if (del)
        table_del(&v->tunnels, &t);
    else
        table_add(&v->tunnels, &t);
    return 0;
}

// The SRv6 bridge: one address, stored as both ends; its receiving side is
// a route, so there is no decapsulation record. Word 4 is not read.
template <class F> int cmdBridgeSrv(packet_context *, char **w, bool del) {
    bridge_entry b = bridgeImage(w, bridgeSrEth);
    b.ipver = ipverOf(F::family);
    b.nexthop = readNum(w[5]);
    readAddr<F>(w[6], b.srcaddr);
    readAddr<F>(w[6], b.trgaddr);
    storeBridge(b, del);
    return 0;
}

// A VPLS pseudowire's local label: the inner frame is switched in the
// bridge of word 2.
int cmdBridgeLabel(packet_context *, char **w, bool del) {
    mpls_entry m{};
    m.label = readNum(w[3]);
    m.cmd = labelVpls;
    m.port = readNum(w[2]);
    storeLabel(m, del);
    return 0;
}

// What the commands' words are (commands/commands.h says how to read them).
#define ENTRY "op; num bridge; mac MAC address; "
constexpr const char *vxlanText = ENTRY
    "ip local address; ip remote address; nei neighbour the "
    "outer packets go to; u32 VXLAN network identifier; vrf VRF of the outer packets; newport "
    "tunnel interface; u16 local UDP port; u16 remote UDP port";
constexpr const char *pckoudpText =
    ENTRY "ip local address; ip remote address; u16 local UDP "
          "port; u16 remote UDP port; nei neighbour the outer packets go to; vrf VRF of the outer "
          "packets; newport tunnel interface";
constexpr const char *ipTunnelText =
    ENTRY "ip local address; ip remote address; nei neighbour "
          "the outer packets go to; vrf VRF of the outer packets; newport tunnel interface";
constexpr const char *eoipText = ENTRY
    "ip local address; ip remote address; nei neighbour the "
    "outer packets go to; u32 tunnel id; vrf VRF of the outer packets; newport tunnel interface";
constexpr const char *srvText = ENTRY "any ignored; nei neighbour the outer packets go to; ip "
                                      "segment-routing target address";
#undef ENTRY

const CommandSpec commands[] = {
    {"bridgemac", cmdBridgeMac, "A MAC address of a bridge reached through a port.",
     "op; num bridge; mac MAC address; port port", "bridgemac add 10 52:54:00:00:00:0a 1"},
    {"bridgevpls", cmdBridgeVpls,
     "A MAC address of a bridge reached through a VPLS pseudowire (two labels to a neighbour).",
     "op; num bridge; mac MAC address; any ignored; nei neighbour; label top (transport) label; "
     "label bottom (pseudowire) label",
     "bridgevpls add 10 52:54:00:00:00:0b 0 4096 16 17"},
    {"routedmac", cmdRoutedMac, "A MAC address of a bridge reached through a routed neighbour.",
     "op; num bridge; mac MAC address; nei neighbour", "routedmac add 10 52:54:00:00:00:0c 4096"},
    {"bridgevxlan4", cmdBridgeTunnel<Inet4, vxlanWords>,
     "A MAC address of a bridge reached through VXLAN over IPv4, and the tunnel's receiving side.",
     vxlanText,
     "bridgevxlan4 add 10 52:54:00:00:00:0d 198.18.1.1 198.18.1.2 4096 100 1 400 4789 4789"},
    {"bridgevxlan6", cmdBridgeTunnel<Inet6, vxlanWords>,
     "A MAC address of a bridge reached through VXLAN over IPv6, and the tunnel's receiving side.",
     vxlanText,
     "bridgevxlan6 add 10 52:54:00:00:00:0e 2001:db8:1::1 2001:db8:1::2 4098 100 1 401 4789 "
     "4789"},
    {"bridgepckoudp4", cmdBridgeTunnel<Inet4, pckoudpWords>,
     "A MAC address of a bridge reached through Ethernet over UDP over IPv4.", pckoudpText,
     "bridgepckoudp4 add 10 52:54:00:00:00:0f 198.18.1.1 198.18.1.2 2554 2554 4096 1 402"},
    {"bridgepckoudp6", cmdBridgeTunnel<Inet6, pckoudpWords>,
     "A MAC address of a bridge reached through Ethernet over UDP over IPv6.", pckoudpText,
     "bridgepckoudp6 add 10 52:54:00:00:00:10 2001:db8:1::1 2001:db8:1::2 2554 2554 4098 1 403"},
    {"bridgesreth4", cmdBridgeTunnel<Inet4, srethWords>,
     "A MAC address of a bridge reached through Ethernet in segment routing over IPv4.",
     ipTunnelText, "bridgesreth4 add 10 52:54:00:00:00:11 198.18.1.1 198.18.1.2 4096 1 404"},
    {"bridgesreth6", cmdBridgeTunnel<Inet6, srethWords>,
     "A MAC address of a bridge reached through Ethernet in segment routing over IPv6.",
     ipTunnelText, "bridgesreth6 add 10 52:54:00:00:00:12 2001:db8:1::1 2001:db8:1::2 4098 1 405"},
    {"bridgeetherip4", cmdBridgeTunnel<Inet4, etheripWords>,
     "A MAC address of a bridge reached through EtherIP over IPv4.", ipTunnelText,
     "bridgeetherip4 add 10 52:54:00:00:00:13 198.18.1.1 198.18.1.2 4096 1 406"},
    {"bridgeetherip6", cmdBridgeTunnel<Inet6, etheripWords>,
     "A MAC address of a bridge reached through EtherIP over IPv6.", ipTunnelText,
     "bridgeetherip6 add 10 52:54:00:00:00:14 2001:db8:1::1 2001:db8:1::2 4098 1 407"},
    {"bridgeeoip4", cmdBridgeTunnel<Inet4, eoipWords>,
     "A MAC address of a bridge reached through EoIP over IPv4.", eoipText,
     "bridgeeoip4 add 10 52:54:00:00:00:15 198.18.1.1 198.18.1.2 4096 7 1 408"},
    {"bridgeeoip6", cmdBridgeTunnel<Inet6, eoipWords>,
     "A MAC address of a bridge reached through EoIP over IPv6.", eoipText,
     "bridgeeoip6 add 10 52:54:00:00:00:16 2001:db8:1::1 2001:db8:1::2 4098 7 1 409"},
    {"bridgesrv4", cmdBridgeSrv<Inet4>,
     "A MAC address of a bridge reached through a segment-routing target (IPv4).", srvText,
     "bridgesrv4 add 10 52:54:00:00:00:17 0 4096 198.18.1.9"},
    {"bridgesrv6", cmdBridgeSrv<Inet6>,
     "A MAC address of a bridge reached through a segment-routing target (IPv6).", srvText,
     "bridgesrv6 add 10 52:54:00:00:00:18 0 4098 2001:db8:ff::10"},
    {"bridgelabel", cmdBridgeLabel,
     "A VPLS pseudowire's local label: the inner frame is switched in the bridge.",
     "op; num bridge; label local label", "bridgelabel add 10 110"},
};

} // namespace

CommandList bridgeCommands() {
    return commands;
}

} // namespace vexel
