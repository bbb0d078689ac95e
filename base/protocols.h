// The protocol numbers of the packet path by name: ethertypes, IP
// protocols, and the payload maps between them and PPP's protocol numbers,
// each one table that both directions read.
#pragma once

#include <cstddef>

namespace vexel {

// Ethertypes.
constexpr int ethIp4 = 0x0800;
constexpr int ethArp = 0x0806;
constexpr int ethVlan = 0x8100;
constexpr int ethQinq = 0x88A8; // the outer tag of a QinQ frame
constexpr int ethIp6 = 0x86DD;
constexpr int ethSlow = 0x8809; // LACP and the other slow protocols
constexpr int ethPolka = 0x8842;
constexpr int ethMpls = 0x8847;
constexpr int ethPppoeDiscovery = 0x8863;
constexpr int ethPppoe = 0x8864; // a PPPoE session
constexpr int ethSgt = 0x8909;   // the security group tag header
constexpr int ethNsh = 0x894F;
constexpr int ethLldp = 0x88CC;
constexpr int ethMacsec = 0x88E5;
constexpr int ethBridged = 0x6558; // an Ethernet frame (transparent bridging)

// IP protocol numbers.
constexpr int ipHopByHop = 0; // IPv6 hop-by-hop options
constexpr int ipIcmp = 1;
constexpr int ipIp4 = 4;
constexpr int ipTcp = 6;
constexpr int ipUdp = 17;
constexpr int ipTmux = 18;
constexpr int ipIp6 = 41;
constexpr int ipFragment6 = 44; // the IPv6 fragment header
constexpr int ipRsvp = 46;
constexpr int ipGre = 47;
constexpr int ipIcmp6 = 58;
constexpr int ipEtherip = 97;
constexpr int ipL2tp3 = 115;
constexpr int ipMpls = 137;
constexpr int ipEthernet = 143;
constexpr int ipNsh = 145;

// A payload as a protocol number of the carrying header and as the
// ethertype the dispatch knows it by.
struct PayloadType {
    int proto;
    int ethtyp;
};

// Payloads carried directly behind an IP header (or a TMux one); 53 and 57
// carry MACsec and tagged frames.
constexpr PayloadType ipPayloads[] = {
    {ipIp4, ethIp4},   {ipIp6, ethIp6},          {53, ethMacsec}, {57, ethSgt},
    {ipMpls, ethMpls}, {ipEthernet, ethBridged}, {ipNsh, ethNsh},
};

// Payloads PPP carries (PPPoE sessions, L2TPv2 and L2TPv3 tunnels). Bridged
// Ethernet (0x0031) has a 2-byte bridging header in front of the frame.
constexpr PayloadType pppPayloads[] = {
    {0x0021, ethIp4}, {0x0057, ethIp6}, {0x0281, ethMpls},  {0x0031, ethBridged},
    {0x004A, ethSgt}, {0x004B, ethNsh}, {0x004D, ethPolka}, {0x0053, ethMacsec},
};

// PPP protocols from this number on are control protocols, for the control
// plane.
constexpr unsigned pppControlFirst = 0x8000;

// The ethertype of a payload by its protocol number in `map`; -1 for
// protocols the map does not carry.
template <size_t N> constexpr int ethertypeOf(const PayloadType (&map)[N], int proto) {
    for (const PayloadType &p : map)
        if (p.proto == proto) return p.ethtyp;
    return -1;
}

// The protocol number of a payload by its ethertype in `map`; -1 for
// payloads the map does not carry.
template <size_t N> constexpr int protocolOf(const PayloadType (&map)[N], int ethtyp) {
    for (const PayloadType &p : map)
        if (p.ethtyp == ethtyp) return p.proto;
    return -1;
}

} // namespace vexel
