// Internal interface of the reporting loop.
#pragma once

#include <cstdio>
#include <string>

#include "base/text.h"
#include "base/walk.h"
#include "table/store.h"
#include "vexel.h"

namespace vexel {

// One 100 ms tick of the reporting loop; `tick` counts ticks from 1. Renews
// the punt budget and the policers, passes on a pending command answer, and
// on every tenth tick writes the port, bundle and sub-interface lines (every
// 150th tick also the full report).
void statTick(unsigned tick, FILE *out);

// What the reporting thread has written towards the control plane and the
// socket has not taken yet. Handed over without waiting, in order; kept up
// to backlogLimit bytes, past which a tick's text is dropped whole (never a
// part of a line) until the control plane catches up. A write error drops
// what is pending.
struct Outbox {
    static constexpr size_t backlogLimit = 16u << 20;
    std::string bytes;
    size_t sent = 0;

    size_t pending() const { return bytes.size() - sent; }
    void add(const char *text, size_t len);
    void push(FILE *tx);
};

// The counters of every table, written every 150th tick.
void fullReport(FILE *out);

// The lines of one record, written to `out`; the exported doStatRound_*
// operations write the same lines to commandTx.
void reportBundle(FILE *out, bundle_entry &b);
void reportVlan(FILE *out, vlanout_entry &v);
void reportPppoe(FILE *out, pppoe_entry &s);
void reportNsh(FILE *out, nsh_entry &n);
void reportMpls(FILE *out, mpls_entry &m);
void reportNeigh(FILE *out, neigh_entry &e);
void reportBridge(FILE *out, bridge_entry &b);
void reportVrf(FILE *out, vrf2rib_entry &r, int family);
void reportPort(FILE *out, port2vrf_entry &p);
void reportAcl(FILE *out, const char *name, int owner, table_head *rules);

} // namespace vexel
