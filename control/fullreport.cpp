// The full report of every table, every 15 seconds: PPPoE sessions, the
// per-port ethertype counters, service paths, labels, neighbours, bridge
// entries, then every VRF of both families and every port record.
#include <cstddef>

#include "base/family.h"
#include "base/protocols.h"
#include "control/report.h"
#include "table/store.h"

namespace vexel {

namespace {

// The line names of each family's VRF and port reports.
template <class F> struct Lines;
// These names are the first word of each line, so the receiver tells record kinds and families
// apart by them alone.
template <> struct Lines<Inet4> {
    static constexpr const char *route = "route4_cnt", *nat = "nattrns4_cnt",
                                *tunnel = "tunnel4_cnt", *mroute = "mroute4_cnt",
                                *polka = "polka_cnt", *natAcl = "natacl4_cnt",
                                *pbrAcl = "pbracl4_cnt", *coppAcl = "coppacl4_cnt",
                                *flowspec = "flowspec4_cnt", *inspect = "inspect4_cnt";
};
// The polka name breaks the pattern of the others: it is mpolka_cnt here against polka_cnt for
// IPv4, not a changed digit.
template <> struct Lines<Inet6> {
    static constexpr const char *route = "route6_cnt", *nat = "nattrns6_cnt",
                                *tunnel = "tunnel6_cnt", *mroute = "mroute6_cnt",
                                *polka = "mpolka_cnt", *natAcl = "natacl6_cnt",
                                *pbrAcl = "pbracl6_cnt", *coppAcl = "coppacl6_cnt",
                                *flowspec = "flowspec6_cnt", *inspect = "inspect6_cnt";
};

// Fields are separated by single blanks and have no padding, unlike the console rows. Each counter
// is loaded separately, so while traffic runs the packets and bytes of a line may be from slightly
// different moments.
template <class F> void routeLine(FILE *out, typename F::route &r, int vrf) {
    AddrText a;
    fprintf(out, "%s %i %s %i %li %li %li %li\r\n", Lines<F>::route, vrf, addrText(r.addr, a),
            r.mask, relaxedLoad(r.pack), relaxedLoad(r.byte), relaxedLoad(r.cnt3),
            relaxedLoad(r.cnt4));
}

// The protocol, the two addresses and the two ports come before the counters, so that the receiver
// can match the line to its entry.
template <class F> void natLine(FILE *out, typename F::nat &n, int vrf) {
    AddrText s, d;
    fprintf(out, "%s %i %i %s %s %i %i %li %li\r\n", Lines<F>::nat, vrf, n.proto,
            addrText(n.oSrcAddr, s), addrText(n.oDstAddr, d), n.oSrcPort, n.oDstPort,
            relaxedLoad(n.pack), relaxedLoad(n.byte));
}

// The tunnel line, then the counter line of its logical port: decapsulated
// traffic as received, the neighbour's traffic as sent.
template <class F> void tunnelLines(FILE *out, typename F::tunnel &t, int vrf) {
    AddrText s, d;
    fprintf(out, "%s %i %i %s %s %i %i %li %li\r\n", Lines<F>::tunnel, vrf, t.proto,
            addrText(t.srcAddr, s), addrText(t.dstAddr, d), t.srcPort, t.dstPort,
            relaxedLoad(t.pack), relaxedLoad(t.byte));
    // The record's nexthop is the neighbour's id, and the lookup takes the key by address, hence
    // the local copy.
    int32_t key = t.nexthop;
    neigh_entry *e = tableLookup<neigh_entry>(&neigh_table, &key);
    // Without the neighbour there is no sent side to report. The tunnel line above has already
    // been written and stands alone.
    if (e == nullptr) return;
    // The tunnel's counters are loaded a second time here, so this line may show slightly more
    // than the one above. The last two fields are constant zeros.
    fprintf(out, "counter %i %li %li %li %li 0 0\r\n", t.aclport, relaxedLoad(t.pack),
            relaxedLoad(t.byte), relaxedLoad(e->pack), relaxedLoad(e->byte));
}

// The source comes before the group. Two buffers are needed because both texts are used in the
// same call.
template <class F> void mrouteLine(FILE *out, typename F::mroute &m, int vrf) {
    AddrText s, g;
    fprintf(out, "%s %i %s %s %li %li\r\n", Lines<F>::mroute, vrf, addrText(m.source, s),
            addrText(m.group, g), relaxedLoad(m.pack), relaxedLoad(m.byte));
}

// Both families use the same record type here, so F selects nothing but the line name.
template <class F> void polkaLine(FILE *out, polkaIdx_entry &p, int vrf) {
    fprintf(out, "%s %i %i %li %li\r\n", Lines<F>::polka, vrf, p.index, relaxedLoad(p.pack),
            relaxedLoad(p.byte));
}

// The owner is a port here, not a VRF, because inspection tables hang off the port record. The
// received pair of counters precedes the sent pair.
template <class F> void inspectLine(FILE *out, typename F::inspect &s, int port) {
    AddrText a, b;
    fprintf(out, "%s %i %i %s %s %i %i %li %li %li %li\r\n", Lines<F>::inspect, port, s.proto,
            addrText(s.srcAddr, a), addrText(s.dstAddr, b), s.srcPort, s.dstPort,
            relaxedLoad(s.packRx), relaxedLoad(s.byteRx), relaxedLoad(s.packTx),
            relaxedLoad(s.byteTx));
}

// The VRF record has one type for both families, and F alone decides as what the records in its
// tables are read. Calling this with the wrong family would compile and misread them.
template <class F> void vrfReport(FILE *out, vrf2rib_entry &r) {
    const int vrf = r.vrf;
    // The family becomes part of the name: VRF 7 of IPv4 with 10 packets and 1200 bytes gives
    // "vrf4_cnt 7 10 1200". This line is written even when all of the VRF's tables are empty.
    fprintf(out, "vrf%i_cnt %i %li %li\r\n", F::family, vrf, relaxedLoad(r.packets),
            relaxedLoad(r.bytes));
    // Routes in the tree's walk order: longest prefix first along a path.
    treeEach<typename F::route>(&r.routes, [&](auto &rt) { routeLine<F>(out, rt, vrf); });
    forEachRecord<typename F::nat>(&r.natTrns, [&](auto &n) { natLine<F>(out, n, vrf); });
    forEachRecord<typename F::tunnel>(&r.tunnels, [&](auto &t) { tunnelLines<F>(out, t, vrf); });
    forEachRecord<typename F::mroute>(&r.mroutes, [&](auto &m) { mrouteLine<F>(out, m, vrf); });
    forEachRecord<polkaIdx_entry>(&r.polkaIdx, [&](auto &p) { polkaLine<F>(out, p, vrf); });
    // The four rule lists go through one routine, and only the name tells their lines apart; each
    // name must stay paired with its own list.
    reportAcl(out, Lines<F>::natAcl, vrf, &r.natAcl);
    reportAcl(out, Lines<F>::pbrAcl, vrf, &r.pbrAcl);
    reportAcl(out, Lines<F>::coppAcl, vrf, &r.coppAcl);
    reportAcl(out, Lines<F>::flowspec, vrf, &r.flowspec);
}

// The eight per-ethertype counters of a port, in their report order.
struct EthertypeCounter {
    int ethertype;
    int64_t iface_counters::*packets;
    int64_t iface_counters::*bytes;
};
// The order of the rows is the order of the lines. The packets member must come first in each row,
// as both members have the same type and a swap would compile.
constexpr EthertypeCounter ethertypes[] = {
    {ethMpls, &iface_counters::mplsPackets, &iface_counters::mplsBytes},
    {ethVlan, &iface_counters::vlanPackets, &iface_counters::vlanBytes},
    {ethIp4, &iface_counters::ipv4Packets, &iface_counters::ipv4Bytes},
    {ethIp6, &iface_counters::ipv6Packets, &iface_counters::ipv6Bytes},
    {ethPppoe, &iface_counters::pppoePackets, &iface_counters::pppoeBytes},
    {ethBridged, &iface_counters::tebPackets, &iface_counters::tebBytes},
    {ethPolka, &iface_counters::polkaPackets, &iface_counters::polkaBytes},
    {ethNsh, &iface_counters::nshPackets, &iface_counters::nshBytes},
};

void ethertypeLines(FILE *out) {
    for (int p = 0; p < dataPorts; p++) {
        iface_counters *c = ifaceStat[p];
        // A port without a counter block is left out. One that has a block gets a line for each
        // row of the table, also for counters that are still zero.
        if (c == nullptr) continue;
        for (const EthertypeCounter &e : ethertypes)
            fprintf(out, "ethertype %i %i %li %li\r\n", p, e.ethertype, relaxedLoad(c->*e.packets),
                    relaxedLoad(c->*e.bytes));
    }
}

template <class F> void portReport(FILE *out, port2vrf_entry &p) {
    // The two inspection tables have the same head type, so one expression can pick between them.
    // The record type comes from F as well, which keeps table and type in step.
    forEachRecord<typename F::inspect>(&(F::family == 4 ? p.inspect4 : p.inspect6),
                                       [&](auto &s) { inspectLine<F>(out, s, p.port); });
}

} // namespace

// A session is the logical port of a PPPoE neighbour: received traffic is
// the session's, sent traffic its neighbour's.
void reportPppoe(FILE *out, pppoe_entry &s) {
    int32_t key = s.neighbor;
    neigh_entry *e = tableLookup<neigh_entry>(&neigh_table, &key);
    // Unlike a tunnel, which still gets its own line, a session whose neighbour is not in the
    // table writes nothing.
    if (e == nullptr) return;
    fprintf(out, "counter %i %li %li %li %li 0 0\r\n", s.aclport, relaxedLoad(s.pack),
            relaxedLoad(s.byte), relaxedLoad(e->pack), relaxedLoad(e->byte));
}

void reportNsh(FILE *out, nsh_entry &n) {
    fprintf(out, "nsh_cnt %i %i %li %li\r\n", n.sp, n.si, relaxedLoad(n.pack), relaxedLoad(n.byte));
}

void reportMpls(FILE *out, mpls_entry &m) {
    fprintf(out, "mpls_cnt %i %li %li\r\n", m.label, relaxedLoad(m.pack), relaxedLoad(m.byte));
}

// The same two counters also appear as the sent side in the lines of tunnels and PPPoE sessions
// that use this neighbour, so adding those lines up would count the traffic twice.
void reportNeigh(FILE *out, neigh_entry &e) {
    fprintf(out, "neigh_cnt %i %li %li\r\n", e.id, relaxedLoad(e.pack), relaxedLoad(e.byte));
}

// The entry is named by bridge number and MAC together, since a bridge can hold many addresses.
// Received packets and bytes come before sent ones.
void reportBridge(FILE *out, bridge_entry &b) {
    MacText m;
    fprintf(out, "bridge_cnt %i %s %li %li %li %li\r\n", b.bridge, bridgeMacText(b, m),
            relaxedLoad(b.packrx), relaxedLoad(b.byterx), relaxedLoad(b.packtx),
            relaxedLoad(b.bytetx));
}

// Any value other than 6 takes the IPv4 branch, so a record from the IPv6 table must be passed
// with exactly 6.
void reportVrf(FILE *out, vrf2rib_entry &r, int family) {
    if (family == 6)
        vrfReport<Inet6>(out, r);
    else
        vrfReport<Inet4>(out, r);
}

// Rule records of both families begin alike: seq, action, then the counters.
static_assert(offsetof(acl4_entry, seq) == offsetof(acl6_entry, seq) &&
              offsetof(acl4_entry, pack) == offsetof(acl6_entry, pack) &&
              offsetof(acl4_entry, byte) == offsetof(acl6_entry, byte));

// A rule table that was never set up has no storage and writes nothing.
void reportAcl(FILE *out, const char *name, int owner, table_head *rules) {
    // IPv6 rules are read through the IPv4 type as well. That holds only for seq, pack and byte,
    // whose offsets are compared above; using another field here needs the same check first.
    forEachRecord<acl4_entry>(rules, [&](acl4_entry &a) {
        // The owner is a VRF number when called from vrfReport and a port when called from
        // reportPort. Rule 10 of port 3 with 2 packets and 128 bytes in inacl4 gives "inacl4_cnt 3
        // 10 2 128".
        fprintf(out, "%s %i %i %li %li\r\n", name, owner, a.seq, relaxedLoad(a.pack),
                relaxedLoad(a.byte));
    });
}

// Inspection sessions of both families come first, then the rule lists in the order of the array.
// A port that has none of these writes nothing.
void reportPort(FILE *out, port2vrf_entry &p) {
    portReport<Inet4>(out, p);
    portReport<Inet6>(out, p);
    const int port = p.port;
    // Each entry pairs a line name with the member it describes. Nothing checks the pairing, so a
    // new list must be added with both parts matching.
    struct {
        const char *name;
        table_head port2vrf_entry::*rules;
    } const lists[] = {
        {"inacl4_cnt", &port2vrf_entry::inacl4},   {"inacl6_cnt", &port2vrf_entry::inacl6},
        {"outacl4_cnt", &port2vrf_entry::outacl4}, {"outacl6_cnt", &port2vrf_entry::outacl6},
        {"inqos4_cnt", &port2vrf_entry::inqos4},   {"inqos6_cnt", &port2vrf_entry::inqos6},
        {"outqos4_cnt", &port2vrf_entry::outqos4}, {"outqos6_cnt", &port2vrf_entry::outqos6},
    };
    // The member access l.rules binds tighter than the .* operator, so this takes the address of
    // the list that l.rules selects within p.
    for (const auto &l : lists)
        reportAcl(out, l.name, port, &(p.*l.rules));
}

// The output stream is passed down to every helper, so the same lines can go to any stream; the
// exported operations below fix it to commandTx. Nothing is flushed here.
void fullReport(FILE *out) {
    forEachRecord<pppoe_entry>(&pppoe_table, [out](pppoe_entry &s) { reportPppoe(out, s); });
    ethertypeLines(out);
    forEachRecord<nsh_entry>(&nsh_table, [out](nsh_entry &n) { reportNsh(out, n); });
    forEachRecord<mpls_entry>(&mpls_table, [out](mpls_entry &m) { reportMpls(out, m); });
    forEachRecord<neigh_entry>(&neigh_table, [out](neigh_entry &e) { reportNeigh(out, e); });
    forEachRecord<bridge_entry>(&bridge_table, [out](bridge_entry &b) { reportBridge(out, b); });
    // The number has to match the table: reportVrf chooses the record types by it, and the VRF
    // records themselves look the same for both families.
    forEachRecord<vrf2rib_entry>(&vrf2rib4_table,
                                 [out](vrf2rib_entry &r) { reportVrf(out, r, 4); });
    forEachRecord<vrf2rib_entry>(&vrf2rib6_table,
                                 [out](vrf2rib_entry &r) { reportVrf(out, r, 6); });
    forEachRecord<port2vrf_entry>(&port2vrf_table,
                                  [out](port2vrf_entry &p) { reportPort(out, p); });
}

} // namespace vexel

using namespace vexel;

// The per-record report operations: each writes its record's line(s) to the
// control plane. The record comes first and the owner number second, the
// shape of a table walker.
extern "C" {

// The record pointer is cast without a check, here and below, so the caller must pair each
// operation with records of its own type. The unnamed second argument is ignored because the
// record carries its own numbers.
VEXEL_EXPORT void doStatRound_pppoe(void *record, int) {
    reportPppoe(commandTx, *(pppoe_entry *)record);
}
VEXEL_EXPORT void doStatRound_nsh(void *record, int) {
    reportNsh(commandTx, *(nsh_entry *)record);
}
VEXEL_EXPORT void doStatRound_mpls(void *record, int) {
    reportMpls(commandTx, *(mpls_entry *)record);
}
VEXEL_EXPORT void doStatRound_neigh(void *record, int) {
    reportNeigh(commandTx, *(neigh_entry *)record);
}
VEXEL_EXPORT void doStatRound_bridge(void *record, int) {
    reportBridge(commandTx, *(bridge_entry *)record);
}
// The second argument is the address family here, 4 or 6, not an owner. One call writes the VRF's
// own line and those of everything in its tables.
VEXEL_EXPORT void doStatRound_vrf(void *record, int family) {
    reportVrf(commandTx, *(vrf2rib_entry *)record, family);
}
VEXEL_EXPORT void doStatRound_port(void *record, int) {
    reportPort(commandTx, *(port2vrf_entry *)record);
}
VEXEL_EXPORT void doStatRound_rou4(void *record, int vrf) {
    routeLine<Inet4>(commandTx, *(route4_entry *)record, vrf);
}
VEXEL_EXPORT void doStatRound_rou6(void *record, int vrf) {
    routeLine<Inet6>(commandTx, *(route6_entry *)record, vrf);
}
VEXEL_EXPORT void doStatRound_nat4(void *record, int vrf) {
    natLine<Inet4>(commandTx, *(nat4_entry *)record, vrf);
}
VEXEL_EXPORT void doStatRound_nat6(void *record, int vrf) {
    natLine<Inet6>(commandTx, *(nat6_entry *)record, vrf);
}
// One record may give two lines, as the counter line follows when the neighbour is found.
VEXEL_EXPORT void doStatRound_tun4(void *record, int vrf) {
    tunnelLines<Inet4>(commandTx, *(tunnel4_entry *)record, vrf);
}
VEXEL_EXPORT void doStatRound_tun6(void *record, int vrf) {
    tunnelLines<Inet6>(commandTx, *(tunnel6_entry *)record, vrf);
}
VEXEL_EXPORT void doStatRound_mcst4(void *record, int vrf) {
    mrouteLine<Inet4>(commandTx, *(mroute4_entry *)record, vrf);
}
VEXEL_EXPORT void doStatRound_mcst6(void *record, int vrf) {
    mrouteLine<Inet6>(commandTx, *(mroute6_entry *)record, vrf);
}
// This and the next operation take the same record type, so confusing them would not misread
// memory but would send the line under the other family's name.
VEXEL_EXPORT void doStatRound_polka4(void *record, int vrf) {
    polkaLine<Inet4>(commandTx, *(polkaIdx_entry *)record, vrf);
}
VEXEL_EXPORT void doStatRound_polka6(void *record, int vrf) {
    polkaLine<Inet6>(commandTx, *(polkaIdx_entry *)record, vrf);
}
// The second argument is the port that owns the inspection table, and it is written as the line's
// first number.
VEXEL_EXPORT void doStatRound_insp4(void *record, int port) {
    inspectLine<Inet4>(commandTx, *(inspect4_entry *)record, port);
}
VEXEL_EXPORT void doStatRound_insp6(void *record, int port) {
    inspectLine<Inet6>(commandTx, *(inspect6_entry *)record, port);
}
// The exception to the common shape: it takes a whole rule table instead of one record, and the
// caller supplies the line name, which is written unchanged as the first word.
VEXEL_EXPORT void doStatRound_acl(const char *name, int owner, struct table_head *rules) {
    reportAcl(commandTx, name, owner, rules);
}

} // extern "C"
