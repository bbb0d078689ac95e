// NAT: the selection lists natcfg4/6 and the translations nattrns4/6 with
// their precomputed checksum deltas.
#include "commands/acls.h"
#include "commands/commands.h"
#include "commands/family.h"
#include "commands/words.h"

namespace vexel {

namespace {

// The ones'-complement sum of a 32-bit field as the packet path reads its
// 16-bit words: each pair of wire bytes b0 b1 read as b0 + 256 * b1. For a
// port below 65536 this is the port with its bytes swapped.
int32_t wireSum(uint32_t v) {
    return (int32_t)(((v >> 24) & 0xff) | ((v >> 8) & 0xff00)) +
           (int32_t)(((v >> 8) & 0xff) | ((v << 8) & 0xff00));
}

template <int N> int32_t wireSum(const uint32_t *a) {
    int32_t s = 0;
    for (int i = 0; i < N; i++)
        s += wireSum(a[i]);
    return s;
}

// Two rounds of end-around carry, with the arithmetic shift that keeps a
// negative difference in the ones'-complement domain.
int32_t fold(int32_t x) {
    int32_t y = (x & 0xffff) + (x >> 16);
    return (y & 0xffff) + (y >> 16);
}

// The ICMP protocol of a family: its identifier travels in both port fields
// and only the destination one is rewritten.
template <class F> constexpr int32_t icmpProto = F::family == 4 ? 1 : 58;

// sum3 corrects the IP header for the address change; sum4 the transport
// checksum: addresses (pseudo-header) and ports, except that ICMP has no
// pseudo-header and ICMP of either family changes only the identifier.
template <class F> void natDeltas(typename F::nat &r) {
    constexpr int n = F::addrWords;
    int32_t a = wireSum<n>(addrWords(r.nSrcAddr)) + wireSum<n>(addrWords(r.nDstAddr)) -
                wireSum<n>(addrWords(r.oSrcAddr)) - wireSum<n>(addrWords(r.oDstAddr));
    int32_t dst = wireSum((uint32_t)r.nDstPort) - wireSum((uint32_t)r.oDstPort);
    int32_t p = wireSum((uint32_t)r.nSrcPort) - wireSum((uint32_t)r.oSrcPort) + dst;
    r.sum3 = fold(a);
    if (r.proto != icmpProto<F>)
        r.sum4 = fold(a + p);
    else if constexpr (F::family == 4)
        r.sum4 = fold(dst);
    else
        r.sum4 = fold(a + dst);
}

// natcfg4, natcfg6: VRF at word 2, rule words from word 3.
template <class F> int cmdNatcfg(packet_context *, char **w, bool del) {
    listCommand<F>(w, del, &vrf2rib_entry::natAcl, 3);
    return 0;
}

// nattrns4, nattrns6: VRF, protocol, old source address and port, old
// destination address and port, new source address and port, new
// destination address and port, at words 2 to 11.
template <class F> int cmdNattrns(packet_context *, char **w, bool del) {
    vrf2rib_entry *vrf = vrfRecord<F>(readNum(w[2]));
    typename F::nat r{};
    r.proto = readNum(w[3]);
    readAddr<F>(w[4], addrWords(r.oSrcAddr));
    r.oSrcPort = readNum(w[5]);
    readAddr<F>(w[6], addrWords(r.oDstAddr));
    r.oDstPort = readNum(w[7]);
    readAddr<F>(w[8], addrWords(r.nSrcAddr));
    r.nSrcPort = readNum(w[9]);
    readAddr<F>(w[10], addrWords(r.nDstAddr));
    r.nDstPort = readNum(w[11]);
    natDeltas<F>(r);
    if (del)
        table_del(&vrf->natTrns, &r);
    else
        table_add(&vrf->natTrns, &r);
    return 0;
}

// What the commands' words are (commands/commands.h says how to read them).
constexpr const char *nattrnsWords =
    "op; vrf VRF; u8 IP protocol; ip old source address; u16 old source port; ip old destination "
    "address; u16 old destination port; ip new source address; u16 new source port; ip new "
    "destination address; u16 new destination port";

const CommandSpec commands[] = {
    {"natcfg4", cmdNatcfg<Inet4>,
     "A rule of a VRF's IPv4 NAT selection list: permit matches are translated.",
     "op; vrf VRF; @rule",
     "natcfg4 add 1 10 permit 6 255 10.0.0.0 255.0.0.0 0.0.0.0 0.0.0.0 0 0 80 65535 0 0 0 0 0 0"},
    {"natcfg6", cmdNatcfg<Inet6>,
     "A rule of a VRF's IPv6 NAT selection list: permit matches are translated.",
     "op; vrf VRF; @rule",
     "natcfg6 add 1 10 permit 6 255 2001:db8:: ffff:ffff:: :: :: 0 0 80 65535 0 0 0 0 0 0"},
    {"nattrns4", cmdNattrns<Inet4>, "An IPv4 NAT translation of a VRF.", nattrnsWords,
     "nattrns4 add 1 6 10.0.0.5 40000 192.0.2.7 80 198.51.100.1 50000 192.0.2.7 80"},
    {"nattrns6", cmdNattrns<Inet6>, "An IPv6 NAT translation of a VRF.", nattrnsWords,
     "nattrns6 add 1 6 2001:db8::5 40000 2001:db8:f::7 80 2001:db8:e::1 50000 2001:db8:f::7 80"},
};

} // namespace

CommandList natCommands() {
    return commands;
}

} // namespace vexel

extern "C" {

void natDeltas4(nat4_entry *ntry) {
    vexel::natDeltas<vexel::Inet4>(*ntry);
}

void natDeltas6(nat6_entry *ntry) {
    vexel::natDeltas<vexel::Inet6>(*ntry);
}

} // extern "C"
