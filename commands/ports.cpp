// Port records and sub-interfaces: the kind of a port (routed, bridged,
// cross-connected, ...), its per-port settings, the per-VRF sampling rate,
// and the VLAN records of sub-interfaces.
//
// A port record is found or created and then changed as a whole: a copy
// of it takes the command's fields and replaces it (updatePort), so
// settings and lists made by other commands survive a change of kind, and
// a packet thread sees the port either before the line or after it.
#include "commands/commands.h"
#include "commands/family.h"
#include "table/store.h"

namespace vexel {

namespace {

port2vrf_entry portKey(char **w) {
    port2vrf_entry key{};
    key.port = readNum(w[2]);
    return key;
}

void removePort(char **w) {
    port2vrf_entry key = portKey(w);
    port2vrf_deinit(&key);
}

// The routing and switching fields every kind clears.
void clearDomains(port2vrf_entry &p) {
    p.vrf = 0;
    p.bridge = 0;
}

// A port-kind command: "del" removes the port record of word 2 with all its
// lists; an add finds or creates it and replaces it with a copy that has
// the kind's fields and the kind.
template <class Fields> int setKind(char **w, bool del, portMode mode, Fields fields) {
    if (del) {
        removePort(w);
        return 0;
    }
    updatePort(readNum(w[2]), [&](port2vrf_entry &p) {
        fields(p);
        p.command = (int32_t)mode;
    });
    return 0;
}

int cmdPortVrf(packet_context *, char **w, bool del) {
    return setKind(w, del, portRouted, [w](port2vrf_entry &p) {
        p.bridge = 0;
        p.vrf = readNum(w[3]);
    });
}

int cmdPortBridge(packet_context *, char **w, bool del) {
    return setKind(w, del, portBridged, [w](port2vrf_entry &p) {
        p.vrf = 0;
        p.bridge = readNum(w[3]);
    });
}

// "loconnifc" and "loconnnei": the frame goes unchanged to the target in
// word 3, an interface or a neighbour by the kind.
template <portMode Mode> int cmdLoconn(packet_context *, char **w, bool del) {
    return setKind(w, del, Mode, [w](port2vrf_entry &p) {
        clearDomains(p);
        p.label1 = readNum(w[3]);
    });
}

int cmdNshConn(packet_context *, char **w, bool del) {
    return setKind(w, del, portNshConn, [w](port2vrf_entry &p) {
        clearDomains(p);
        p.label1 = readNum(w[3]);
        p.label2 = readNum(w[4]);
    });
}

// Both ends of an Ethernet pseudowire: the port sends into it, the local
// label in word 6 delivers out of it onto the port. Word 3 is not read.
int cmdXconnect(packet_context *, char **w, bool del) {
    mpls_entry label{};
    label.label = readNum(w[6]);
    label.port = readNum(w[2]);
    label.cmd = labelXconnect;
    if (del) {
        removePort(w);
        storeLabel(label, true);
        return 0;
    }
    updatePort(label.port, [w](port2vrf_entry &p) {
        clearDomains(p);
        p.nexthop = readNum(w[4]);
        p.label1 = readNum(w[5]);
        p.label2 = readNum(w[7]);
        p.command = (int32_t)portXconnect;
    });
    storeLabel(label, false);
    return 0;
}

// A per-port setting: the value in word 3, whatever word 1 says (the
// control plane clears a setting by sending 0).
template <int32_t port2vrf_entry::*Field> int cmdSetting(packet_context *, char **w, bool) {
    int32_t v = readNum(w[3]);
    updatePort(readNum(w[2]), [v](port2vrf_entry &p) { p.*Field = v; });
    return 0;
}

// The TTL OR-ed into pushed labels: 255 (labels leave with TTL 255) when
// the value is 0, nothing when TTL propagation is on.
template <int32_t port2vrf_entry::*Field> int cmdMplsTtl(packet_context *, char **w, bool) {
    int32_t v = readNum(w[3]) == 0 ? 255 : 0;
    updatePort(readNum(w[2]), [v](port2vrf_entry &p) { p.*Field = v; });
    return 0;
}

// The VRF record exists after the line even on "del", which turns sampling
// off.
template <class F> int cmdSampler(packet_context *, char **w, bool del) {
    int32_t rate = del ? 0 : readNum(w[3]);
    updateVrf<F>(readNum(w[2]), [rate](vrf2rib_entry &v) { v.sampler = rate; });
    return 0;
}

// A sub-interface's pair of records: how a received tag finds it, and what
// it pushes when sending. "del" stops reception first.
void writeVlanPair(vlanin_entry &in, vlanout_entry &out, bool del) {
    if (del) {
        table_del(&vlanin_table, &in);
        table_del(&vlanout_table, &out);
        return;
    }
    table_add(&vlanin_table, &in);
    table_add(&vlanout_table, &out);
}

int cmdPortVlan(packet_context *, char **w, bool del) {
    int32_t sub = readNum(w[2]), phys = readNum(w[3]), vlan = readNum(w[4]);
    vlanin_entry in{};
    in.vlan = vlan;
    in.port = phys;
    in.id = sub;
    vlanout_entry out{};
    out.id = sub;
    out.vlan = vlan;
    out.port = phys;
    writeVlanPair(in, out, del);
    return 0;
}

// QinQ: the inner tag is found on the outer sub-interface; sending pushes
// the inner tag, runs the outer sub-interface's egress, then the outer tag.
int cmdPortQinq(packet_context *, char **w, bool del) {
    int32_t sub = readNum(w[2]), phys = readNum(w[3]), outer = readNum(w[4]);
    int32_t outerVlan = readNum(w[5]), innerVlan = readNum(w[6]);
    vlanin_entry in{};
    in.vlan = innerVlan;
    in.port = outer;
    in.id = sub;
    vlanout_entry out{};
    out.id = sub;
    out.vlan = innerVlan;
    out.vlan2 = outerVlan;
    out.port = phys;
    out.port2 = outer;
    writeVlanPair(in, out, del);
    return 0;
}

using P = port2vrf_entry;

// What the commands' words are (commands/commands.h says how to read them).
constexpr const char *settingWords = "set operation (not read); port port; num value, 0 off";

#define SETTING(name, field, what, example)                                                        \
    { name, cmdSetting<&P::field>, what, settingWords, example }

const CommandSpec commands[] = {
    {"portvrf", cmdPortVrf,
     "Routes a port in a VRF; \"del\" removes the port's record, its settings and lists.",
     "op; port port; vrf VRF", "portvrf add 0 1"},
    {"portbridge", cmdPortBridge,
     "Makes a port a member of a bridge; \"del\" removes the port's record.",
     "op; port port; num bridge", "portbridge add 1 10"},
    {"xconnect", cmdXconnect,
     "Cross-connects a port into an Ethernet pseudowire: frames from the port go to the "
     "neighbour under the two labels, frames with the local label leave on the port.",
     "op; port port; any ignored; nei neighbour; label top (transport) label; label local label; "
     "label bottom (pseudowire) label",
     "xconnect add 1 0 4096 16 17 18"},
    {"loconnifc", cmdLoconn<portLoconnIfc>,
     "Sends every frame of a port unchanged out of another port; \"del\" removes the port's "
     "record.",
     "op; port port; port target port", "loconnifc add 0 1"},
    {"loconnnei", cmdLoconn<portLoconnNei>,
     "Sends every frame of a port unchanged to a neighbour; \"del\" removes the port's record.",
     "op; port port; nei target neighbour", "loconnnei add 0 4096"},
    {"nshconn", cmdNshConn,
     "Puts every frame of a port on an NSH service path; \"del\" removes the port's record.",
     "op; port port; path service path; u8 service index", "nshconn add 0 100 255"},
    SETTING("tcpmss4in", tcpmss4in, "TCP MSS clamp of IPv4 received on the port; 0 off.",
            "tcpmss4in add 0 1400"),
    SETTING("tcpmss6in", tcpmss6in, "TCP MSS clamp of IPv6 received on the port; 0 off.",
            "tcpmss6in add 0 1380"),
    SETTING("tcpmss4out", tcpmss4out, "TCP MSS clamp of IPv4 sent out of the port; 0 off.",
            "tcpmss4out add 0 1400"),
    SETTING("tcpmss6out", tcpmss6out, "TCP MSS clamp of IPv6 sent out of the port; 0 off.",
            "tcpmss6out add 0 1380"),
    SETTING("ttlset4in", ttlset4in,
            "IPv4 TTL set on packets received on the port instead of decrementing it; 0 off.",
            "ttlset4in add 0 64"),
    SETTING("ttlset6in", ttlset6in,
            "IPv6 hop limit set on packets received on the port instead of decrementing it; 0 off.",
            "ttlset6in add 0 64"),
    SETTING("ttlset4out", ttlset4out,
            "IPv4 TTL set on packets sent out of the port instead of decrementing it; 0 off.",
            "ttlset4out add 0 64"),
    SETTING("ttlset6out", ttlset6out,
            "IPv6 hop limit set on packets sent out of the port instead of decrementing it; 0 off.",
            "ttlset6out add 0 64"),
    SETTING("verify4", verify4,
            "Source address check of IPv4 received on the port: 0 off, 1 any route, other "
            "values a route back through this port.",
            "verify4 add 0 1"),
    SETTING("verify6", verify6, "Source address check of IPv6 received on the port, as verify4.",
            "verify6 add 0 1"),
    SETTING("pmtud4in", pmtud4in,
            "Largest IPv4 total length accepted on the port on ingress; 0 off.",
            "pmtud4in add 0 1500"),
    SETTING("pmtud6in", pmtud6in, "Largest IPv6 length accepted on the port on ingress; 0 off.",
            "pmtud6in add 0 1500"),
    SETTING("pmtud4out", pmtud4out,
            "Largest IPv4 total length accepted on the port on egress; 0 off.",
            "pmtud4out add 0 1500"),
    SETTING("pmtud6out", pmtud6out, "Largest IPv6 length accepted on the port on egress; 0 off.",
            "pmtud6out add 0 1500"),
    SETTING("flowdis4", flowdis4,
            "Non-zero: the VRF's IPv4 flowspec rules are not applied to the port's packets.",
            "flowdis4 add 0 1"),
    SETTING("flowdis6", flowdis6,
            "Non-zero: the VRF's IPv6 flowspec rules are not applied to the port's packets.",
            "flowdis6 add 0 1"),
    SETTING("mplspack", mplspack, "Non-zero: MPLS frames are accepted on the port.",
            "mplspack add 0 1"),
    SETTING("nshpack", nshpack, "Non-zero: NSH frames are accepted on the port.",
            "nshpack add 0 1"),
    {"mplsttl4", cmdMplsTtl<&P::mplsttl4>,
     "IPv4 TTL propagation into pushed labels on the port: 1 copies the TTL, 0 pushes 255.",
     settingWords, "mplsttl4 add 0 1"},
    {"mplsttl6", cmdMplsTtl<&P::mplsttl6>,
     "IPv6 hop limit propagation into pushed labels on the port: 1 copies it, 0 pushes 255.",
     settingWords, "mplsttl6 add 0 1"},
    {"sampler4", cmdSampler<Inet4>,
     "Samples one routed IPv4 packet in N of the VRF to the control plane; \"del\" turns it off.",
     "op; vrf VRF; num one packet in this many, 0 off", "sampler4 add 1 1000"},
    {"sampler6", cmdSampler<Inet6>,
     "Samples one routed IPv6 packet in N of the VRF to the control plane; \"del\" turns it off.",
     "op; vrf VRF; num one packet in this many, 0 off", "sampler6 add 1 1000"},
    {"portvlan", cmdPortVlan, "Makes a VLAN sub-interface of a port.",
     "op; newport sub-interface port; port physical port; vlan VLAN id", "portvlan add 200 1 100"},
    {"portqinq", cmdPortQinq,
     "Makes a QinQ sub-interface inside a VLAN sub-interface (the outer one made by portvlan).",
     "op; newport sub-interface port; port physical port; port outer sub-interface; vlan outer "
     "VLAN id; vlan inner VLAN id",
     "portqinq add 201 1 200 100 10"},
};

#undef SETTING

} // namespace

CommandList portCommands() {
    return commands;
}

} // namespace vexel
