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
    b.ipver = F::ipver;
    F::readAddr(w[L.local], b.srcaddr);
    F::readAddr(w[L.remote], b.trgaddr);
    b.nexthop = readNum(w[L.nexthop]);
    b.instance = wordNum(w, L.instance);
    b.srcport = wordNum(w, L.localPort);
    b.trgport = wordNum(w, L.remotePort);

    // The key describes a received packet: from the remote end to the
    // local one.
    typename F::tunnel t{};
    t.srcPort = b.trgport;
    t.dstPort = b.srcport;
    F::readAddr(w[L.remote], addrWords(t.srcAddr));
    F::readAddr(w[L.local], addrWords(t.dstAddr));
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
    b.ipver = F::ipver;
    b.nexthop = readNum(w[5]);
    F::readAddr(w[6], b.srcaddr);
    F::readAddr(w[6], b.trgaddr);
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

const CommandSpec commands[] = {
    {"bridgemac", cmdBridgeMac},
    {"bridgevpls", cmdBridgeVpls},
    {"routedmac", cmdRoutedMac},
    {"bridgevxlan4", cmdBridgeTunnel<Inet4, vxlanWords>},
    {"bridgevxlan6", cmdBridgeTunnel<Inet6, vxlanWords>},
    {"bridgepckoudp4", cmdBridgeTunnel<Inet4, pckoudpWords>},
    {"bridgepckoudp6", cmdBridgeTunnel<Inet6, pckoudpWords>},
    {"bridgesreth4", cmdBridgeTunnel<Inet4, srethWords>},
    {"bridgesreth6", cmdBridgeTunnel<Inet6, srethWords>},
    {"bridgeetherip4", cmdBridgeTunnel<Inet4, etheripWords>},
    {"bridgeetherip6", cmdBridgeTunnel<Inet6, etheripWords>},
    {"bridgeeoip4", cmdBridgeTunnel<Inet4, eoipWords>},
    {"bridgeeoip6", cmdBridgeTunnel<Inet6, eoipWords>},
    {"bridgesrv4", cmdBridgeSrv<Inet4>},
    {"bridgesrv6", cmdBridgeSrv<Inet6>},
    {"bridgelabel", cmdBridgeLabel},
};

} // namespace

CommandList bridgeCommands() {
    return commands;
}

} // namespace vexel
