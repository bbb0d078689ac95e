// The reporting thread: the system's clock and, after the hello, the only
// writer towards the control plane.
//
// Every 100 ms tick renews the punt budget and every policer and passes on a
// pending command answer; every tenth tick reports the ports, bundles and
// sub-interfaces; every 150th tick the counters of every table.
//
// A tick's lines are first written into memory and then handed to the
// socket without waiting: a control plane that reads slowly never holds the
// clock back (policers and the punt budget keep being renewed), and no table
// is being walked while a write is pending. What the socket does not take
// waits for the next tick, in order, whole lines only.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "control/control.h"
#include "control/report.h"
#include "table/reclaim.h"
#include "table/store.h"

extern "C" {
int punts = 10;
}

namespace vexel {

namespace {

void refillPolicers() {
    forEachRecord<policer_entry>(
        &policer_table, [](policer_entry &p) { relaxedStore(p.allowance, relaxedLoad(p.rate)); });
}

void flushAnswer(FILE *out) {
    {
        std::lock_guard<std::mutex> hold(statsAnswerLock);
        int len = portStatsLen;
        if (len <= 0) return;
        if (len > (int)sizeof(portStatsBuf)) len = sizeof(portStatsBuf);
        fwrite(portStatsBuf, 1, len, out);
        portStatsLen = 0;
    }
    fflush(out);
}

void portLines(FILE *out) {
    for (int p = 0; p < dataPorts; p++) {
        iface_counters *c = ifaceStat[p];
        if (c == nullptr) continue;
        fprintf(out, "counter %i %li %li %li %li %li %li\r\n", p, relaxedLoad(c->rxPackets),
                relaxedLoad(c->rxBytes), relaxedLoad(c->txPackets), relaxedLoad(c->txBytes),
                relaxedLoad(c->dropPackets), relaxedLoad(c->dropBytes));
        fprintf(out, "state %i %i\r\n", p, getState(p));
    }
}

} // namespace

void Outbox::add(const char *text, size_t len) {
    if (len == 0 || pending() + len > backlogLimit) return;
    if (sent == bytes.size()) {
        bytes.clear();
        sent = 0;
    }
    bytes.append(text, len);
}

void Outbox::push(FILE *tx) {
    if (tx == nullptr) return;
    int fd = fileno(tx);
    while (sent < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n < 0 && errno == ENOTSOCK) {
            // Not a socket (a file or a pipe): an ordinary stream write.
            fwrite(bytes.data() + sent, 1, bytes.size() - sent, tx);
            fflush(tx);
        }
        break;
    }
    bytes.clear();
    sent = 0;
}

void reportBundle(FILE *out, bundle_entry &b) {
    fprintf(out, "counter %i 0 0 %li %li 0 0\r\n", b.id, relaxedLoad(b.pack), relaxedLoad(b.byte));
}

// A sub-interface is counted on the way in by the ingress record of its
// parent: the outer sub-interface of a QinQ one, else the physical port.
void reportVlan(FILE *out, vlanout_entry &v) {
    int32_t key[2] = {v.vlan, v.port2 != 0 ? v.port2 : v.port};
    vlanin_entry *in = tableLookup<vlanin_entry>(&vlanin_table, key);
    if (in == nullptr) return;
    fprintf(out, "counter %i %li %li %li %li 0 0\r\n", in->id, relaxedLoad(in->pack),
            relaxedLoad(in->byte), relaxedLoad(v.pack), relaxedLoad(v.byte));
}

void statTick(unsigned tick, FILE *out) {
    WalkGuard walk;
    relaxedStore(punts, 10);
    refillPolicers();
    flushAnswer(out);
    if (tick % 10 != 0) return;
    portLines(out);
    forEachRecord<bundle_entry>(&bundle_table, [out](bundle_entry &b) { reportBundle(out, b); });
    forEachRecord<vlanout_entry>(&vlanout_table, [out](vlanout_entry &v) { reportVlan(out, v); });
    if (tick % 150 == 0) fullReport(out);
    fflush(out);
}

} // namespace vexel

using namespace vexel;

extern "C" {

VEXEL_EXPORT void doStatLoop(void) {
    if (commandTx != nullptr) fflush(commandTx);
    Outbox outbox;
    for (unsigned tick = 1;; tick++) {
        usleep(100000);
        char *text = nullptr;
        size_t len = 0;
        FILE *buf = open_memstream(&text, &len);
        if (buf == nullptr) {
            // No memory for this tick's text: the clock still runs.
            relaxedStore(punts, 10);
            refillPolicers();
            continue;
        }
        statTick(tick, buf);
        fclose(buf);
        outbox.add(text, len);
        free(text);
        outbox.push(commandTx);
    }
}

VEXEL_EXPORT void doStatRound_policer(void *record, int) {
    policer_entry *p = (policer_entry *)record;
    relaxedStore(p->allowance, relaxedLoad(p->rate));
}

VEXEL_EXPORT void doStatRound_bundle(void *record, int) {
    reportBundle(commandTx, *(bundle_entry *)record);
}

VEXEL_EXPORT void doStatRound_vlan(void *record, int) {
    reportVlan(commandTx, *(vlanout_entry *)record);
}

} // extern "C"
