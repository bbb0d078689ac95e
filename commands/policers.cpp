// Policers: the rate arithmetic, the port rate limits ratein/rateout, the
// QoS meters inqos/outqos and the QoS lists inqos4/6 and outqos4/6.
#include "commands/policers.h"

#include "commands/acls.h"
#include "commands/commands.h"
#include "commands/words.h"
#include "table/store.h"

namespace vexel {

void writeMeter(int32_t vrf, int32_t dir, int32_t meter, int64_t rate, bool del) {
    policer_entry m{};
    m.vrf = vrf;
    m.dir = dir;
    m.meter = meter;
    m.rate = rate;
    if (del)
        table_del(&policer_table, &m);
    else
        table_add(&policer_table, &m);
}

namespace {

// ratein, rateout: port at word 2, bytes and milliseconds at words 3 and 4.
// The port's field names the meter by the port number, so port 0 (field 0)
// is never limited. A packet thread that reads the field looks the meter up
// at once, so the meter is there before the field names it and gone only
// after the field stops naming it.
int32_t &rateField(port2vrf_entry &p, int dir) {
    return dir == dirRateIn ? p.ratein : p.rateout;
}

template <int Dir> int cmdRate(packet_context *, char **w, bool del) {
    int32_t port = readNum(w[2]);
    if (del) {
        updatePort(port, [](port2vrf_entry &p) { rateField(p, Dir) = 0; });
        writeMeter(0, Dir, port, readRate(w), true);
    } else {
        writeMeter(0, Dir, port, readRate(w), false);
        updatePort(port, [port](port2vrf_entry &p) { rateField(p, Dir) = port; });
    }
    return 0;
}

// inqos, outqos: meter id at word 2, bytes and milliseconds at words 3 and 4.
template <int Dir> int cmdQosMeter(packet_context *, char **w, bool del) {
    writeMeter(0, Dir, readNum(w[2]), readRate(w), del);
    return 0;
}

// inqos4/6, outqos4/6: port at word 2, meter id at word 3 (kept in the
// rule's nexthop), rule words from word 4.
template <class F, bool In> int cmdQosList(packet_context *, char **w, bool del) {
    typename F::acl rule{};
    rule.nexthop = readNum(w[3]);
    table_head port2vrf_entry::*list;
    if constexpr (In)
        list = F::family == 4 ? &port2vrf_entry::inqos4 : &port2vrf_entry::inqos6;
    else
        list = F::family == 4 ? &port2vrf_entry::outqos4 : &port2vrf_entry::outqos6;
    listCommand<F>(w, del, list, 4, rule);
    return 0;
}

// What the commands' words are (commands/commands.h says how to read them).
constexpr const char *rateWords = "op; port port; bytes rate: bytes; ms rate: per milliseconds";
constexpr const char *meterWords = "op; num meter; bytes rate: bytes; ms rate: per milliseconds";
constexpr const char *qosWords = "op; port port; num meter charged by permit matches; @rule";

const CommandSpec commands[] = {
    {"ratein", cmdRate<dirRateIn>,
     "Limits the rate of everything received on the port (port 0 cannot be limited).", rateWords,
     "ratein add 1 125000 100"},
    {"rateout", cmdRate<dirRateOut>,
     "Limits the rate of everything sent on the port (port 0 cannot be limited).", rateWords,
     "rateout add 1 125000 100"},
    {"inqos4", cmdQosList<Inet4, true>,
     "A rule of a port's inbound IPv4 QoS list: permit matches are charged to the meter.", qosWords,
     "inqos4 add 0 1 10 permit 6 255 10.0.0.0 255.0.0.0 0.0.0.0 0.0.0.0 0 0 80 65535 0 0 0 0 0 0"},
    {"inqos6", cmdQosList<Inet6, true>,
     "A rule of a port's inbound IPv6 QoS list: permit matches are charged to the meter.", qosWords,
     "inqos6 add 0 1 10 permit 6 255 2001:db8:: ffff:ffff:: :: :: 0 0 80 65535 0 0 0 0 0 0"},
    {"outqos4", cmdQosList<Inet4, false>,
     "A rule of a port's outbound IPv4 QoS list: permit matches are charged to the meter.",
     qosWords,
     "outqos4 add 1 2 10 permit 6 255 10.0.0.0 255.0.0.0 0.0.0.0 0.0.0.0 0 0 80 65535 0 0 0 0 0 0"},
    {"outqos6", cmdQosList<Inet6, false>,
     "A rule of a port's outbound IPv6 QoS list: permit matches are charged to the meter.",
     qosWords,
     "outqos6 add 1 2 10 permit 6 255 2001:db8:: ffff:ffff:: :: :: 0 0 80 65535 0 0 0 0 0 0"},
    {"inqos", cmdQosMeter<dirInQos>, "An inbound QoS meter (used by inqos4 and inqos6 rules).",
     meterWords, "inqos add 1 125000 100"},
    {"outqos", cmdQosMeter<dirOutQos>, "An outbound QoS meter (used by outqos4 and outqos6 rules).",
     meterWords, "outqos add 2 125000 100"},
};

} // namespace

CommandList policerCommands() {
    return commands;
}

} // namespace vexel

extern "C" int64_t readRate(char **words) {
    return vexel::readRateWords(words[3], words[4]);
}
