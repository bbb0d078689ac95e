// Port records and sub-interfaces: the kind of a port (routed, bridged,
// cross-connected, ...), its per-port settings, the per-VRF sampling rate,
// and the VLAN records of sub-interfaces.
//
// A port record is never replaced: it is found or created and changed field
// by field, so settings and lists made by other commands survive a change
// of kind. Packet threads read it without locks, so the value fields of a
// kind are written first and `command` last.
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

// The routing and switching fields every kind clears, then the kind itself
// once the fields it uses are in place.
void clearDomains(port2vrf_entry *p) {
    relaxedStore(p->vrf, 0);
    relaxedStore(p->bridge, 0);
}

void publishKind(port2vrf_entry *p, portMode mode) {
    releaseStore(p->command, (int32_t)mode);
}

// A port-kind command: "del" removes the port record of word 2 with all its
// lists; an add finds or creates it, writes the kind's fields, then
// publishes the kind.
template <class Fields> int setKind(char **w, bool del, portMode mode, Fields fields) {
    if (del) {
        removePort(w);
        return 0;
    }
    port2vrf_entry *p = portRecord(readNum(w[2]));
    fields(p);
    publishKind(p, mode);
    return 0;
}

int cmdPortVrf(packet_context *, char **w, bool del) {
    return setKind(w, del, portRouted, [w](port2vrf_entry *p) {
        relaxedStore(p->bridge, 0);
        relaxedStore(p->vrf, readNum(w[3]));
    });
}

int cmdPortBridge(packet_context *, char **w, bool del) {
    return setKind(w, del, portBridged, [w](port2vrf_entry *p) {
        relaxedStore(p->vrf, 0);
        relaxedStore(p->bridge, readNum(w[3]));
    });
}

// "loconnifc" and "loconnnei": the frame goes unchanged to the target in
// word 3, an interface or a neighbour by the kind.
template <portMode Mode> int cmdLoconn(packet_context *, char **w, bool del) {
    return setKind(w, del, Mode, [w](port2vrf_entry *p) {
        clearDomains(p);
        relaxedStore(p->label1, readNum(w[3]));
    });
}

int cmdNshConn(packet_context *, char **w, bool del) {
    return setKind(w, del, portNshConn, [w](port2vrf_entry *p) {
        clearDomains(p);
        relaxedStore(p->label1, readNum(w[3]));
        relaxedStore(p->label2, readNum(w[4]));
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
    port2vrf_entry *p = portRecord(label.port);
    clearDomains(p);
    relaxedStore(p->nexthop, readNum(w[4]));
    relaxedStore(p->label1, readNum(w[5]));
    relaxedStore(p->label2, readNum(w[7]));
    publishKind(p, portXconnect);
    storeLabel(label, false);
    return 0;
}

// A per-port setting: the value in word 3, whatever word 1 says (the
// control plane clears a setting by sending 0).
template <int32_t port2vrf_entry::*Field> int cmdSetting(packet_context *, char **w, bool) {
    port2vrf_entry *p = portRecord(readNum(w[2]));
    relaxedStore(p->*Field, readNum(w[3]));
    return 0;
}

// The TTL OR-ed into pushed labels: 255 (labels leave with TTL 255) when
// the value is 0, nothing when TTL propagation is on.
template <int32_t port2vrf_entry::*Field> int cmdMplsTtl(packet_context *, char **w, bool) {
    port2vrf_entry *p = portRecord(readNum(w[2]));
    relaxedStore(p->*Field, readNum(w[3]) == 0 ? 255 : 0);
    return 0;
}

// The VRF record exists after the line even on "del", which turns sampling
// off.
template <class F> int cmdSampler(packet_context *, char **w, bool del) {
    vrf2rib_entry *v = vrfRecord<F>(readNum(w[2]));
    relaxedStore(v->sampler, del ? 0 : readNum(w[3]));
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

const CommandSpec commands[] = {
    {"portvrf", cmdPortVrf},
    {"portbridge", cmdPortBridge},
    {"xconnect", cmdXconnect},
    {"loconnifc", cmdLoconn<portLoconnIfc>},
    {"loconnnei", cmdLoconn<portLoconnNei>},
    {"nshconn", cmdNshConn},
    {"tcpmss4in", cmdSetting<&P::tcpmss4in>},
    {"tcpmss6in", cmdSetting<&P::tcpmss6in>},
    {"tcpmss4out", cmdSetting<&P::tcpmss4out>},
    {"tcpmss6out", cmdSetting<&P::tcpmss6out>},
    {"ttlset4in", cmdSetting<&P::ttlset4in>},
    {"ttlset6in", cmdSetting<&P::ttlset6in>},
    {"ttlset4out", cmdSetting<&P::ttlset4out>},
    {"ttlset6out", cmdSetting<&P::ttlset6out>},
    {"verify4", cmdSetting<&P::verify4>},
    {"verify6", cmdSetting<&P::verify6>},
    {"pmtud4in", cmdSetting<&P::pmtud4in>},
    {"pmtud6in", cmdSetting<&P::pmtud6in>},
    {"pmtud4out", cmdSetting<&P::pmtud4out>},
    {"pmtud6out", cmdSetting<&P::pmtud6out>},
    {"flowdis4", cmdSetting<&P::flowdis4>},
    {"flowdis6", cmdSetting<&P::flowdis6>},
    {"mplspack", cmdSetting<&P::mplspack>},
    {"nshpack", cmdSetting<&P::nshpack>},
    {"mplsttl4", cmdMplsTtl<&P::mplsttl4>},
    {"mplsttl6", cmdMplsTtl<&P::mplsttl6>},
    {"sampler4", cmdSampler<Inet4>},
    {"sampler6", cmdSampler<Inet6>},
    {"portvlan", cmdPortVlan},
    {"portqinq", cmdPortQinq},
};

} // namespace

CommandList portCommands() {
    return commands;
}

} // namespace vexel
