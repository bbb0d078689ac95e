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
int32_t &rateField(port2vrf_entry *p, int dir) {
    return dir == dirRateIn ? p->ratein : p->rateout;
}

template <int Dir> int cmdRate(packet_context *, char **w, bool del) {
    int32_t port = readNum(w[2]);
    port2vrf_entry *p = portRecord(port);
    if (del) {
        relaxedStore(rateField(p, Dir), 0);
        writeMeter(0, Dir, port, readRate(w), true);
    } else {
        writeMeter(0, Dir, port, readRate(w), false);
        relaxedStore(rateField(p, Dir), port);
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

const CommandSpec commands[] = {
    {"ratein", cmdRate<dirRateIn>},        {"rateout", cmdRate<dirRateOut>},
    {"inqos4", cmdQosList<Inet4, true>},   {"inqos6", cmdQosList<Inet6, true>},
    {"outqos4", cmdQosList<Inet4, false>}, {"outqos6", cmdQosList<Inet6, false>},
    {"inqos", cmdQosMeter<dirInQos>},      {"outqos", cmdQosMeter<dirOutQos>},
};

} // namespace

CommandList policerCommands() {
    return commands;
}

} // namespace vexel

extern "C" int64_t readRate(char **words) {
    return vexel::readRateWords(words[3], words[4]);
}
