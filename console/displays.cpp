// The console's displays: a header with the column labels right-aligned
// over the columns, then one row per record in table order.
#include "base/family.h"
#include "base/text.h"
#include "base/walk.h"
#include "console/console.h"
#include "table/store.h"

namespace vexel {

namespace {

// Declared without a body, so using a family that has no specialization below stops the build. The
// header text and addrWidth belong together: the last letter of "addr" stands at column addrWidth.
template <class F> struct RouteDisplay;
template <> struct RouteDisplay<Inet4> {
    static constexpr const char *header =
        "            addr msk        vrf cmd    nexthop     label1     label2";
    // Dotted IPv4 text takes at most 15 characters, so one blank is left in front of even the
    // longest.
    static constexpr int addrWidth = 16;
};
template <> struct RouteDisplay<Inet6> {
    static constexpr const char *header = "                                    addr msk        vrf "
                                          "cmd    nexthop     label1     label2";
    // Eight groups of four hex digits with seven colons make 39 characters, again one less than
    // the width.
    static constexpr int addrWidth = 40;
};

// The VRF number is a parameter because the walk takes it from the VRF record that owns the tree.
template <class F> void routeRow(FILE *out, typename F::route &r, int vrf) {
    AddrText a;
    // The star in the format takes addrWidth as the field width. Widths are minimums: a longer
    // value is printed whole and pushes the rest of its row to the right.
    fprintf(out, "%*s %3i %10i %3i %10i %10i %10i\n", RouteDisplay<F>::addrWidth,
            addrText(r.addr, a), r.mask, vrf, r.cmd, r.nexthop, r.label1, r.label2);
}

// The routes of every VRF of a family, lower VRF numbers first, each VRF's
// in the tree's walk order.
template <class F> void showRoutes(FILE *out) {
    fprintf(out, "%s\n", RouteDisplay<F>::header);
    forEachRecord<vrf2rib_entry>(&F::vrfTable(), [out](vrf2rib_entry &v) {
        // The inner callback prints this copy on each row, next to the fields of the route itself.
        const int vrf = v.vrf;
        treeEach<typename F::route>(&v.routes, [&](auto &r) { routeRow<F>(out, r, vrf); });
    });
}

// Both MAC texts are arguments of one call, so each has its own buffer. They are printed without a
// width because six hex pairs with colons take 17 characters, the width the header leaves for
// them.
void neighRow(FILE *out, neigh_entry &e) {
    MacText s, d;
    fprintf(out, "%10i %10i %10i %10i %s %s\n", e.id, e.vrf, e.port, e.aclport, macText(e.smac, s),
            macText(e.dmac, d));
}

void portRow(FILE *out, port2vrf_entry &p) {
    fprintf(out, "%10i %3i %10i %10i\n", p.port, p.command, p.vrf, p.bridge);
}

void vlanRow(FILE *out, vlanin_entry &v) {
    fprintf(out, "%10i %10i %10i\n", v.id, v.vlan, v.port);
}

void pppoeRow(FILE *out, pppoe_entry &s) {
    fprintf(out, "%10i %10i %10i %10i\n", s.session, s.port, s.aclport, s.neighbor);
}

void bridgeRow(FILE *out, bridge_entry &b) {
    MacText m;
    fprintf(out, "%10i %s %10i %10i\n", b.bridge, bridgeMacText(b, m), b.port, b.nexthop);
}

void mplsRow(FILE *out, mpls_entry &m) {
    fprintf(out, "%10i %2i %10i %3i %10i %10i\n", m.label, m.ver, m.vrf, m.cmd, m.swap, m.nexthop);
}

// The %li conversion needs a long, so the type of rate and this format must change together.
void policerRow(FILE *out, policer_entry &p) {
    fprintf(out, "%10i %10i %3i %10li\n", p.vrf, p.meter, p.dir, relaxedLoad(p.rate));
}

// A header line, then a row for every record of the table.
template <class T, class Row>
void showTable(FILE *out, const char *header, table_head *tab, Row row) {
    fprintf(out, "%s\n", header);
    // T has to be named by the caller: table_head is the same type for every table, so the
    // compiler can neither deduce the record type nor notice a wrong one.
    forEachRecord<T>(tab, [out, row](T &rec) { row(out, rec); });
}

} // namespace

// The letters repeat the cases of consoleWord by hand. A new display needs a line here as well as
// a case there.
void showHelp(FILE *out) {
    static const char *const lines[] = {
        "commands:",
        "h - this help",
        "x - exit process",
        "i - interface counters",
        "p - display portvrf table",
        "b - display bridge table",
        "m - display mpls table",
        "4 - display ipv4 table",
        "6 - display ipv6 table",
        "n - display nexthop table",
        "q - display qos table",
        "o - display pppoe table",
        "v - display vlan table",
    };
    for (const char *line : lines)
        fprintf(out, "%s\n", line);
}

// Packets first, then bytes, for the three directions.
void showIfaces(FILE *out) {
    fprintf(out, "                           iface         rx         tx       drop         rx"
                 "         tx       drop\n");
    for (int p = 0; p < dataPorts; p++) {
        // A port without a counter block gets no row, so rows can't be numbered by counting them;
        // the name identifies the port.
        iface_counters *c = ifaceStat[p];
        if (c == nullptr) continue;
        // A port without a name prints 32 blanks, since a null pointer must not reach %s. Ten
        // columns hold values up to 9999999999; a byte counter beyond that widens its row.
        fprintf(out, "%32s %10li %10li %10li %10li %10li %10li\n", ifaceName[p] ? ifaceName[p] : "",
                relaxedLoad(c->rxPackets), relaxedLoad(c->txPackets), relaxedLoad(c->dropPackets),
                relaxedLoad(c->rxBytes), relaxedLoad(c->txBytes), relaxedLoad(c->dropBytes));
    }
}

// The four columns are the record's port, command, vrf and bridge, in the order portRow prints
// them. Header and row format must be changed together.
void showPorts(FILE *out) {
    showTable<port2vrf_entry>(out, "      port cmd        vrf     bridge", &port2vrf_table,
                              portRow);
}

void showBridges(FILE *out) {
    showTable<bridge_entry>(out, "    bridge               mac       port    nexthop",
                            &bridge_table, bridgeRow);
}

void showLabels(FILE *out) {
    showTable<mpls_entry>(out, "     label ip        vrf cmd       swap    nexthop", &mpls_table,
                          mplsRow);
}

void showRoutes4(FILE *out) {
    showRoutes<Inet4>(out);
}
void showRoutes6(FILE *out) {
    showRoutes<Inet6>(out);
}

void showNeighs(FILE *out) {
    showTable<neigh_entry>(
        out, "        id        vrf       port    aclport              smac              dmac",
        &neigh_table, neighRow);
}

void showPolicers(FILE *out) {
    showTable<policer_entry>(out, "       vrf      meter dir       rate", &policer_table,
                             policerRow);
}

void showPppoe(FILE *out) {
    showTable<pppoe_entry>(out, "   session       port    aclport   neighbor", &pppoe_table,
                           pppoeRow);
}

void showVlans(FILE *out) {
    showTable<vlanin_entry>(out, "        id       vlan       port", &vlanin_table, vlanRow);
}

} // namespace vexel

using namespace vexel;

// The row printers: one row of a display on standard output.
extern "C" {

// The cast is unchecked: the record must be a route4_entry that stays valid during the call. The
// VRF number is printed as given, and the row is not flushed here.
VEXEL_EXPORT void doConsoleCommand_ipv4(void *record, int vrf) {
    routeRow<Inet4>(stdout, *(route4_entry *)record, vrf);
}
VEXEL_EXPORT void doConsoleCommand_ipv6(void *record, int vrf) {
    routeRow<Inet6>(stdout, *(route6_entry *)record, vrf);
}
// The second argument is unused, as in the printers below, because the row takes all its numbers
// from the record. It keeps the signature equal to that of the route printers.
VEXEL_EXPORT void doConsoleCommand_neigh(void *record, int) {
    neighRow(stdout, *(neigh_entry *)record);
}
VEXEL_EXPORT void doConsoleCommand_port(void *record, int) {
    portRow(stdout, *(port2vrf_entry *)record);
}
VEXEL_EXPORT void doConsoleCommand_vlan(void *record, int) {
    vlanRow(stdout, *(vlanin_entry *)record);
}
VEXEL_EXPORT void doConsoleCommand_pppoe(void *record, int) {
    pppoeRow(stdout, *(pppoe_entry *)record);
}
VEXEL_EXPORT void doConsoleCommand_bridge(void *record, int) {
    bridgeRow(stdout, *(bridge_entry *)record);
}
VEXEL_EXPORT void doConsoleCommand_mpls(void *record, int) {
    mplsRow(stdout, *(mpls_entry *)record);
}
VEXEL_EXPORT void doConsoleCommand_policer(void *record, int) {
    policerRow(stdout, *(policer_entry *)record);
}

} // extern "C"
