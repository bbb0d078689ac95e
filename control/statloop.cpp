// The reporting thread: the system's clock and, after the hello, the only
// writer towards the control plane.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "control/report.h"
#include "table/store.h"

extern "C" {
int punts = 10;
}

namespace vexel {

namespace {

void refillPolicers() {
    TableView v = tableView(&policer_table);
    for (int i = 0; i < v.count; i++) {
        policer_entry *p = (policer_entry *)(v.records + (size_t)i * v.recordSize);
        relaxedStore(p->allowance, relaxedLoad(p->rate));
    }
}

void flushAnswer(FILE *out) {
    if (relaxedLoad(portStatsLen) <= 0) return;
    // The command thread keeps the answer inside the buffer; the bound here
    // only guards against a buffer caught in the middle of a rewrite.
    fwrite(portStatsBuf, 1, strnlen(portStatsBuf, sizeof(portStatsBuf)), out);
    relaxedStore(portStatsLen, 0);
    fflush(out);
}

void portCounters(FILE *out) {
    for (int p = 0; p < dataPorts; p++) {
        iface_counters *c = ifaceStat[p];
        if (c == nullptr) continue;
        fprintf(out, "counter %i %li %li %li %li %li %li\r\n", p, relaxedLoad(c->rxPackets),
                relaxedLoad(c->rxBytes), relaxedLoad(c->txPackets), relaxedLoad(c->txBytes),
                relaxedLoad(c->dropPackets), relaxedLoad(c->dropBytes));
        fprintf(out, "state %i %i\r\n", p, getState(p));
    }
}

void bundleCounters(FILE *out) {
    TableView v = tableView(&bundle_table);
    for (int i = 0; i < v.count; i++) {
        bundle_entry *b = (bundle_entry *)(v.records + (size_t)i * v.recordSize);
        fprintf(out, "counter %i 0 0 %li %li 0 0\r\n", b->id, relaxedLoad(b->pack),
                relaxedLoad(b->byte));
    }
}

void vlanCounters(FILE *out) {
    TableView v = tableView(&vlanout_table);
    for (int i = 0; i < v.count; i++) {
        vlanout_entry *o = (vlanout_entry *)(v.records + (size_t)i * v.recordSize);
        int32_t key[2] = {o->vlan, o->port2 != 0 ? o->port2 : o->port};
        vlanin_entry *in = tableLookup<vlanin_entry>(&vlanin_table, key);
        if (in == nullptr) continue;
        fprintf(out, "counter %i %li %li %li %li 0 0\r\n", in->id, relaxedLoad(in->pack),
                relaxedLoad(in->byte), relaxedLoad(o->pack), relaxedLoad(o->byte));
    }
}

} // namespace

void statTick(unsigned tick, FILE *out) {
    relaxedStore(punts, 10);
    refillPolicers();
    flushAnswer(out);
    if (tick % 10 != 0) return;
    portCounters(out);
    bundleCounters(out);
    vlanCounters(out);
    if (tick % 150 == 0) fullReport(out);
    fflush(out);
}

} // namespace vexel

extern "C" VEXEL_EXPORT void doStatLoop(void) {
    for (unsigned tick = 1;; tick++) {
        usleep(100000);
        vexel::statTick(tick, commandTx);
    }
}
