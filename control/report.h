// Internal interface of the reporting loop and the text helpers it shares
// with the console.
#pragma once

#include <arpa/inet.h>
#include <cstdio>
#include <string>

#include "table/store.h"
#include "table/tree_blocks.h"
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

// Every record of a table in table order, through the reader's snapshot.
template <class T, class Fn> void forEachRecord(table_head *tab, Fn fn) {
    tableEach(tableView(tab), [&](unsigned char *rec) { fn(*(T *)rec); });
}

// Every record of a route tree in the tree's walk order (longest prefix
// first along every path, bit 0 before bit 1).
template <class T, class Fn> void treeEach(tree_head *tree, Fn fn) {
    rib::each(tree, [&](void *rec) { fn(*(T *)rec); });
}

// Address texts: host-order words back to network order, then the usual
// text form (dotted decimal, compressed IPv6).
struct AddrText {
    char text[INET6_ADDRSTRLEN];
};
inline const char *addrText(const uint32_t &a, AddrText &out) {
    uint32_t n = htonl(a);
    if (inet_ntop(AF_INET, &n, out.text, sizeof(out.text)) == nullptr) out.text[0] = 0;
    return out.text;
}
inline const char *addrText(const uint32_t (&a)[4], AddrText &out) {
    uint32_t n[4] = {htonl(a[0]), htonl(a[1]), htonl(a[2]), htonl(a[3])};
    if (inet_ntop(AF_INET6, n, out.text, sizeof(out.text)) == nullptr) out.text[0] = 0;
    return out.text;
}

// MAC texts: six bytes, or a bridge entry's two key words (the low 16 bits
// of `machi`, then the four bytes of `mac`, most significant first).
struct MacText {
    char text[18];
};
inline const char *macText(const unsigned char *m, MacText &out) {
    snprintf(out.text, sizeof(out.text), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3],
             m[4], m[5]);
    return out.text;
}
inline const char *bridgeMacText(const bridge_entry &b, MacText &out) {
    unsigned char m[6] = {(unsigned char)(b.machi >> 8), (unsigned char)b.machi,
                          (unsigned char)(b.mac >> 24),  (unsigned char)(b.mac >> 16),
                          (unsigned char)(b.mac >> 8),   (unsigned char)b.mac};
    return macText(m, out);
}

} // namespace vexel
