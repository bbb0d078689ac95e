// Policy state: session inspection inspect4/6, flowspec rules with their
// meters, policy routing pbr4norm .. pbr6lab, control-plane policing
// copp4/6, and the port's tag and mirroring fields sgttag, sgtset, monitor.
#include "commands/acls.h"
#include "commands/commands.h"
#include "commands/family.h"
#include "commands/policers.h"
#include "commands/words.h"
#include "table/store.h"

namespace vexel {

namespace {

// inspect4, inspect6: port, protocol, then the session's ends as a received
// packet carries them: source (the remote end) address and port,
// destination (local) address and port, at words 2 to 7.
template <class F> int cmdInspect(packet_context *, char **w, bool del) {
    port2vrf_entry *p = portRecord(readNum(w[2]));
    table_head &tab = F::family == 4 ? p->inspect4 : p->inspect6;
    if (tab.storage == nullptr) table_init(&tab, sizeof(typename F::inspect), F::inspectKeys);
    typename F::inspect r{};
    r.proto = readNum(w[3]);
    readAddr<F>(w[4], addrWords(r.srcAddr));
    r.srcPort = readNum(w[5]);
    readAddr<F>(w[6], addrWords(r.dstAddr));
    r.dstPort = readNum(w[7]);
    if (del)
        table_del(&tab, &r);
    else
        table_add(&tab, &r);
    return 0;
}

// flowspec4, flowspec6: VRF at word 2, the rule's rate at words 4 and 5
// (bytes, milliseconds), rule words from word 6; word 3 is not read. Each
// rule has its own meter, keyed by the VRF and the rule's seq; the rule
// goes first and is removed first.
template <class F> int cmdFlowspec(packet_context *, char **w, bool del) {
    int32_t vrf = readNum(w[2]);
    typename F::acl rule = listCommand<F>(w, del, &vrf2rib_entry::flowspec, 6);
    writeMeter(vrf, F::family == 4 ? dirFlowspec4 : dirFlowspec6, rule.seq, readRate(w + 1), del);
    return 0;
}

// pbr4norm .. pbr6lab: VRF at word 2; the target VRF, next hop and label at
// words 3, 4 and 5 as far as the kind uses them; rule words from word 5
// (word 6 for the label kind). Words the kind does not use are not read.
template <class F, int Cmd> int cmdPbr(packet_context *, char **w, bool del) {
    typename F::acl rule{};
    rule.cmd = Cmd;
    if (Cmd >= pbrVrf) rule.vrf = readNum(w[3]);
    if (Cmd >= pbrHop) rule.nexthop = readNum(w[4]);
    if (Cmd == pbrLabel) rule.label = readNum(w[5]);
    listCommand<F>(w, del, &vrf2rib_entry::pbrAcl, Cmd == pbrLabel ? 6 : 5, rule);
    return 0;
}

// copp4, copp6: VRF at word 2, rule words from word 3.
template <class F> int cmdCopp(packet_context *, char **w, bool del) {
    listCommand<F>(w, del, &vrf2rib_entry::coppAcl, 3);
    return 0;
}

// sgttag: port at word 2; tagging on, or off on "del".
int cmdSgttag(packet_context *, char **w, bool del) {
    updatePort(readNum(w[2]), [del](port2vrf_entry &p) { p.sgttag = del ? 0 : 1; });
    return 0;
}

// sgtset: port at word 2, tag at word 3; "del" assigns no tag (-1).
int cmdSgtset(packet_context *, char **w, bool del) {
    int32_t tag = del ? -1 : readNum(w[3]);
    updatePort(readNum(w[2]), [tag](port2vrf_entry &p) { p.sgtset = tag; });
    return 0;
}

// monitor: port at word 2, target port at word 3, sample interval at word 6,
// truncation length at word 7; words 4 and 5 are not read. The three go in
// together (the port record is replaced whole), so mirroring starts only
// with its interval and length in place; "del" writes both as well and
// turns mirroring off without ever pointing it at the line's target.
int cmdMonitor(packet_context *, char **w, bool del) {
    int32_t sample = readNum(w[6]), truncate = readNum(w[7]), target = del ? -1 : readNum(w[3]);
    updatePort(readNum(w[2]), [&](port2vrf_entry &p) {
        p.monitorSample = sample;
        p.monitorTruncate = truncate;
        p.monitorPort = target;
    });
    return 0;
}

// What the commands' words are (commands/commands.h says how to read them).
constexpr const char *inspectWords =
    "op; port port; u8 IP protocol; ip source address (of "
    "received packets); u16 source port; ip destination address; u16 destination port";
constexpr const char *flowspecWords =
    "op; vrf VRF; any ignored; bytes rate: bytes; ms rate: per milliseconds; @rule";
constexpr const char *pbrNormWords = "op; vrf VRF; any ignored; any ignored; @rule";
constexpr const char *pbrVrfWords = "op; vrf VRF; vrf VRF to route in; any ignored; @rule";
constexpr const char *pbrHopWords = "op; vrf VRF; vrf VRF of the neighbour; nei neighbour; @rule";
constexpr const char *pbrLabWords =
    "op; vrf VRF; vrf VRF of the neighbour; nei neighbour; label label pushed; @rule";

const CommandSpec commands[] = {
    {"copp4", cmdCopp<Inet4>,
     "A rule of a VRF's IPv4 control-plane policing list: permit matches reach the CPU.",
     "op; vrf VRF; @rule",
     "copp4 add 1 10 permit 6 255 10.0.0.0 255.0.0.0 0.0.0.0 0.0.0.0 0 0 80 65535 0 0 0 0 0 0"},
    {"copp6", cmdCopp<Inet6>,
     "A rule of a VRF's IPv6 control-plane policing list: permit matches reach the CPU.",
     "op; vrf VRF; @rule",
     "copp6 add 1 10 permit 6 255 2001:db8:: ffff:ffff:: :: :: 0 0 80 65535 0 0 0 0 0 0"},
    {"inspect4", cmdInspect<Inet4>, "An inspected IPv4 session of a port, counted both ways.",
     inspectWords, "inspect4 add 0 6 192.0.2.7 80 10.0.0.5 40000"},
    {"inspect6", cmdInspect<Inet6>, "An inspected IPv6 session of a port, counted both ways.",
     inspectWords, "inspect6 add 0 6 2001:db8:f::7 80 2001:db8::5 40000"},
    {"flowspec4", cmdFlowspec<Inet4>,
     "A rule of a VRF's IPv4 flowspec list with its meter: permit matches are charged to it.",
     flowspecWords,
     "flowspec4 add 1 0 125000 100 10 permit 6 255 10.0.0.0 255.0.0.0 0.0.0.0 0.0.0.0 0 0 80 65535 "
     "0 0 0 0 0 0"},
    {"flowspec6", cmdFlowspec<Inet6>,
     "A rule of a VRF's IPv6 flowspec list with its meter: permit matches are charged to it.",
     flowspecWords,
     "flowspec6 add 1 0 125000 100 10 permit 6 255 2001:db8:: ffff:ffff:: :: :: 0 0 80 65535 0 0 0 "
     "0 0 0"},
    {"pbr4norm", cmdPbr<Inet4, pbrNormal>,
     "An IPv4 policy-routing rule: permit matches are routed normally.", pbrNormWords,
     "pbr4norm add 1 0 0 10 permit 6 255 10.0.0.0 255.0.0.0 0.0.0.0 0.0.0.0 0 0 80 65535 0 0 0 0 0 "
     "0"},
    {"pbr6norm", cmdPbr<Inet6, pbrNormal>,
     "An IPv6 policy-routing rule: permit matches are routed normally.", pbrNormWords,
     "pbr6norm add 1 0 0 10 permit 6 255 2001:db8:: ffff:ffff:: :: :: 0 0 80 65535 0 0 0 0 0 0"},
    {"pbr4vrf", cmdPbr<Inet4, pbrVrf>,
     "An IPv4 policy-routing rule: permit matches are routed in another VRF.", pbrVrfWords,
     "pbr4vrf add 1 2 0 10 permit 6 255 10.0.0.0 255.0.0.0 0.0.0.0 0.0.0.0 0 0 80 65535 0 0 0 0 0 "
     "0"},
    {"pbr6vrf", cmdPbr<Inet6, pbrVrf>,
     "An IPv6 policy-routing rule: permit matches are routed in another VRF.", pbrVrfWords,
     "pbr6vrf add 1 2 0 10 permit 6 255 2001:db8:: ffff:ffff:: :: :: 0 0 80 65535 0 0 0 0 0 0"},
    {"pbr4hop", cmdPbr<Inet4, pbrHop>,
     "An IPv4 policy-routing rule: permit matches go to a neighbour.", pbrHopWords,
     "pbr4hop add 1 1 4096 10 permit 6 255 10.0.0.0 255.0.0.0 0.0.0.0 0.0.0.0 0 0 80 65535 0 0 0 0 "
     "0 0"},
    {"pbr6hop", cmdPbr<Inet6, pbrHop>,
     "An IPv6 policy-routing rule: permit matches go to a neighbour.", pbrHopWords,
     "pbr6hop add 1 1 4098 10 permit 6 255 2001:db8:: ffff:ffff:: :: :: 0 0 80 65535 0 0 0 0 0 0"},
    {"pbr4lab", cmdPbr<Inet4, pbrLabel>,
     "An IPv4 policy-routing rule: permit matches get a label and go to a neighbour.", pbrLabWords,
     "pbr4lab add 1 1 4096 100 10 permit 6 255 10.0.0.0 255.0.0.0 0.0.0.0 0.0.0.0 0 0 80 65535 0 0 "
     "0 0 0 0"},
    {"pbr6lab", cmdPbr<Inet6, pbrLabel>,
     "An IPv6 policy-routing rule: permit matches get a label and go to a neighbour.", pbrLabWords,
     "pbr6lab add 1 1 4098 100 10 permit 6 255 2001:db8:: ffff:ffff:: :: :: 0 0 80 65535 0 0 0 0 0 "
     "0"},
    {"sgttag", cmdSgttag,
     "Security group tag headers on a port: received frames must carry one, sent frames get one; "
     "\"del\" turns it off.",
     "op; port port", "sgttag add 1"},
    {"sgtset", cmdSgtset,
     "The security group tag given to every packet received on the port; \"del\" gives none.",
     "op; port port; num tag", "sgtset add 0 100"},
    {"monitor", cmdMonitor,
     "Mirrors every Nth frame received on a port, cut to a length, to another port; \"del\" "
     "stops.",
     "op; port port; port target port; any ignored; any ignored; num sample interval (every Nth "
     "frame); num truncation length in bytes",
     "monitor add 0 2 0 0 1 1500"},
};

} // namespace

CommandList policyCommands() {
    return commands;
}

} // namespace vexel
