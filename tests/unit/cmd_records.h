// Text images of the records the route, tunnel, bundle and multicast
// commands build: every field, padding excluded, so that a test compares a
// stored record with the expected one and a failure shows the field.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>

#include "table/store.h"
#include "vexel.h"

// Expected records are written with designated initializers: the fields
// they leave out are zero, which is what the tests mean.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace recs {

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

inline std::string neigh(const neigh_entry &n) {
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

inline std::string bundle(const bundle_entry &b) {
    std::ostringstream o;
    o << "id=" << b.id << " cmd=" << b.cmd << " cnt=" << b.pack << "," << b.byte << " members=";
    for (int i = 0; i < 16; i++)
        o << (i ? "," : "") << b.members[i];
    return o.str();
}

inline std::string pppoe(const pppoe_entry &s) {
    std::ostringstream o;
    o << "port=" << s.port << " session=" << s.session << " aclport=" << s.aclport
      << " neighbor=" << s.neighbor << " cnt=" << s.pack << "," << s.byte;
    return o.str();
}

inline std::string flood(const flood_entry &f) {
    std::ostringstream o;
    o << "cmd=" << f.cmd << " id=" << f.id << " sub=" << f.sub << " label=" << f.label
      << " label2=" << f.label2 << " bfir=" << f.bfir << " dmac=" << mac(f.dmac)
      << " smac=" << mac(f.smac) << " bits=" << words(f.bits, 8);
    return o.str();
}

// A flood list, record by record in list order, "; " between records.
inline std::string floodList(table_head &list) {
    vexel::TableView v = vexel::tableView(&list);
    std::string s;
    for (int i = 0; i < v.count; i++)
        s += (i ? "; " : "") + flood(*(const flood_entry *)(v.records + (size_t)i * v.recordSize));
    return s;
}

} // namespace recs
