// Text images of the records the route, tunnel, bundle and multicast
// commands build: every field, padding excluded, so that a test compares a
// stored record with the expected one and a failure shows the field.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>

#include "table/store.h"
#include "vexel.h"

namespace recs {

// Expected records: the same fields, in the same order and widths, as the
// stored ones, each defaulting to zero, so that a case names only the fields
// it means and designated initializers stay free of missing-field warnings.
// The printers below take either form.
struct Route4 {
    int32_t mask = 0;
    uint32_t addr = 0;
    int32_t cmd = 0;
    int64_t pack = 0, byte = 0;
    int64_t cnt3 = 0, cnt4 = 0;
    int32_t nexthop = 0, label1 = 0, label2 = 0;
    uint32_t srv[4] = {};
};

struct Route6 {
    int32_t mask = 0;
    uint32_t addr[4] = {};
    int32_t cmd = 0;
    int64_t pack = 0, byte = 0;
    int64_t cnt3 = 0, cnt4 = 0;
    int32_t nexthop = 0, label1 = 0, label2 = 0;
    uint32_t srv[4] = {};
};

struct Neigh {
    int32_t id = 0, vrf = 0, cmd = 0, ipver = 0;
    int64_t pack = 0, byte = 0;
    int32_t port = 0, aclport = 0, session = 0;
    unsigned char dmac[6] = {}, smac[6] = {}, dmac2[6] = {}, smac2[6] = {};
    uint32_t srcaddr[4] = {}, trgaddr[4] = {};
    int32_t srcport = 0, trgport = 0;
};

template <class Addr> struct Tunnel {
    int32_t srcPort = 0, dstPort = 0;
    Addr srcAddr = {}, dstAddr = {};
    int32_t proto = 0, kind = 0;
    int64_t pack = 0, byte = 0;
    int32_t aclport = 0, nexthop = 0;
};
using Tunnel4 = Tunnel<uint32_t>;
using Addr6 = uint32_t[4];
using Tunnel6 = Tunnel<Addr6>;

struct Bundle {
    int32_t id = 0, cmd = 0;
    int64_t pack = 0, byte = 0;
    int32_t members[16] = {};
};

struct Pppoe {
    int32_t port = 0, session = 0, aclport = 0, neighbor = 0;
    int64_t pack = 0, byte = 0;
};

struct Flood {
    int32_t cmd = 0, id = 0, sub = 0, label = 0, label2 = 0, bfir = 0;
    unsigned char dmac[6] = {}, smac[6] = {};
    uint32_t bits[8] = {};
};

// Same fields, same widths, same order: the layouts match byte for byte.
static_assert(sizeof(Route4) == sizeof(route4_entry) && sizeof(Route6) == sizeof(route6_entry));
static_assert(sizeof(Neigh) == sizeof(neigh_entry));
static_assert(sizeof(Tunnel4) == sizeof(tunnel4_entry) && sizeof(Tunnel6) == sizeof(tunnel6_entry));
static_assert(sizeof(Bundle) == sizeof(bundle_entry) && sizeof(Pppoe) == sizeof(pppoe_entry));
static_assert(sizeof(Flood) == sizeof(flood_entry));

inline std::string mac(const unsigned char *m) {
    char b[32];
    snprintf(b, sizeof(b), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return b;
}

inline std::string words(const uint32_t *w, int n) {
    std::ostringstream o;
    o << std::hex;
    for (int i = 0; i < n; i++)
        o << (i ? "," : "") << w[i];
    return o.str();
}
inline std::string words(const uint32_t &w) {
    return words(&w, 1);
}
inline std::string words(const uint32_t (&w)[4]) {
    return words(w, 4);
}

template <class R> std::string route(const R &r) {
    std::ostringstream o;
    o << "mask=" << r.mask << " addr=" << words(r.addr) << " cmd=" << r.cmd << " cnt=" << r.pack
      << "," << r.byte << "," << r.cnt3 << "," << r.cnt4 << " hop=" << r.nexthop
      << " l1=" << r.label1 << " l2=" << r.label2 << " srv=" << words(r.srv);
    return o.str();
}

template <class N> std::string neigh(const N &n) {
    std::ostringstream o;
    o << "id=" << n.id << " vrf=" << n.vrf << " cmd=" << n.cmd << " ipver=" << n.ipver
      << " cnt=" << n.pack << "," << n.byte << " port=" << n.port << " aclport=" << n.aclport
      << " session=" << n.session << " dmac=" << mac(n.dmac) << " smac=" << mac(n.smac)
      << " dmac2=" << mac(n.dmac2) << " smac2=" << mac(n.smac2) << " src=" << words(n.srcaddr)
      << " trg=" << words(n.trgaddr) << " srcport=" << n.srcport << " trgport=" << n.trgport;
    return o.str();
}

template <class T> std::string tunnel(const T &t) {
    std::ostringstream o;
    o << "ports=" << t.srcPort << "," << t.dstPort << " src=" << words(t.srcAddr)
      << " dst=" << words(t.dstAddr) << " proto=" << t.proto << " kind=" << t.kind
      << " cnt=" << t.pack << "," << t.byte << " aclport=" << t.aclport << " hop=" << t.nexthop;
    return o.str();
}

template <class B> std::string bundle(const B &b) {
    std::ostringstream o;
    o << "id=" << b.id << " cmd=" << b.cmd << " cnt=" << b.pack << "," << b.byte << " members=";
    for (int i = 0; i < 16; i++)
        o << (i ? "," : "") << b.members[i];
    return o.str();
}

template <class S> std::string pppoe(const S &s) {
    std::ostringstream o;
    o << "port=" << s.port << " session=" << s.session << " aclport=" << s.aclport
      << " neighbor=" << s.neighbor << " cnt=" << s.pack << "," << s.byte;
    return o.str();
}

template <class F> std::string flood(const F &f) {
    std::ostringstream o;
    o << "cmd=" << f.cmd << " id=" << f.id << " sub=" << f.sub << " label=" << f.label
      << " label2=" << f.label2 << " bfir=" << f.bfir << " dmac=" << mac(f.dmac)
      << " smac=" << mac(f.smac) << " bits=" << words(f.bits, 8);
    return o.str();
}

// A flood list, record by record in list order, "; " between records.
inline std::string floodList(table_head &list) {
    std::string s;
    int i = 0;
    vexel::tableEach(vexel::tableView(&list), [&](unsigned char *rec) {
        s += (i++ ? "; " : "") + flood(*(const flood_entry *)rec);
    });
    return s;
}

} // namespace recs
