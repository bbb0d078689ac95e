// The work a raw port does on frames a Linux stack left for the device
// (host/offload.h): super-frames cut into segments and checksums filled in.
// Every expected frame is built here from its fields, with its checksums
// computed here, and compared byte for byte with what the segmenter wrote.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "guard_page.h"
#include "host/offload.h"

using host::Offload;
using host::Segmenter;

namespace {

using Bytes = std::vector<unsigned char>;
using Gso = Offload::Gso;

Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes be16(uint32_t v) {
    return {(unsigned char)(v >> 8), (unsigned char)v};
}
Bytes be32(uint32_t v) {
    return be16(v >> 16) + be16(v);
}
void put16(Bytes &b, size_t at, uint32_t v) {
    b[at] = (unsigned char)(v >> 8);
    b[at + 1] = (unsigned char)v;
}
Bytes pattern(size_t n, int seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (unsigned char)(seed + i * 7 + (i >> 8));
    return b;
}
Bytes slice(const Bytes &b, size_t from, size_t n) {
    return Bytes(b.begin() + (long)from, b.begin() + (long)(from + n));
}

// The Internet checksum: big-endian words, an odd last byte padded.
uint32_t sum16(const Bytes &b, uint32_t s = 0) {
    for (size_t i = 0; i + 1 < b.size(); i += 2)
        s += (uint32_t)b[i] << 8 | b[i + 1];
    if (b.size() & 1) s += (uint32_t)b.back() << 8;
    return s;
}
uint32_t fold(uint32_t s) {
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return s;
}

// CRC32c, bit by bit.
uint32_t crc32c(const Bytes &b) {
    uint32_t c = 0xffffffff;
    for (unsigned char x : b) {
        c ^= x;
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ (0x82f63b78u & (0u - (c & 1)));
    }
    return ~c;
}

constexpr unsigned char fin = 0x01, psh = 0x08, ack = 0x10, cwr = 0x80;
constexpr int tcp = 6, udp = 17, sctp = 132;

// What an L4 checksum field holds in a built frame.
enum class Sum {
    valid,   // the checksum
    seeded,  // the pseudo-header's sum, as a stack leaves it for the device
    garbage, // anything
};

// A frame built from its fields.
struct Frame {
    int version = 4;
    int proto = tcp;
    bool inbandTag = false; // an 802.1Q tag in the frame itself
    Bytes ipOptions;        // IPv4 options, or an IPv6 hop-by-hop header
    Bytes tcpOptions;
    uint32_t seq = 0x11223344;
    unsigned char flags = psh | ack;
    uint32_t id = 0x4321;
    Bytes payload;
};

Bytes addresses(int version) {
    if (version == 4) return be32(0xc6120102) + be32(0xc6120202);
    return be32(0x20010db8) + be32(1) + be32(0) + be32(2) + be32(0x20010db8) + be32(2) + be32(0) +
           be32(2);
}

Bytes l4Header(const Frame &f) {
    if (f.proto == tcp) {
        size_t len = 20 + f.tcpOptions.size();
        return be16(40000) + be16(5001) + be32(f.seq) + be32(0x55667788) +
               Bytes{(unsigned char)(len / 4 << 4), f.flags} + be16(0x2000) + be16(0) + be16(0) +
               f.tcpOptions;
    }
    if (f.proto == udp)
        return be16(40000) + be16(5001) + be16((uint32_t)(8 + f.payload.size())) + be16(0);
    return be16(38412) + be16(38412) + be32(0xdeadbeef) + be32(0); // SCTP
}

// Where the L4 header starts in a built frame.
size_t l4At(const Frame &f) {
    return 14 + (f.inbandTag ? 4 : 0) + (f.version == 4 ? 20 : 40) + f.ipOptions.size();
}

Bytes build(const Frame &f, Sum sum) {
    Bytes l4 = l4Header(f) + f.payload;
    size_t check = f.proto == tcp ? 16 : f.proto == udp ? 6 : 8;
    Bytes addrs = addresses(f.version);
    uint32_t pseudo = sum16(addrs, (uint32_t)f.proto + (uint32_t)l4.size());
    if (f.proto == sctp) {
        uint32_t c = sum == Sum::valid ? crc32c(l4) : sum == Sum::garbage ? 0x5a5a5a5a : 0;
        for (int k = 0; k < 4; k++)
            l4[check + k] = (unsigned char)(c >> (8 * k));
    } else if (sum == Sum::valid) {
        uint32_t c = ~fold(sum16(l4, pseudo)) & 0xffff;
        put16(l4, check, c == 0 && f.proto == udp ? 0xffff : c);
    } else {
        put16(l4, check, sum == Sum::seeded ? fold(pseudo) : 0xa5a5);
    }
    Bytes ip;
    if (f.version == 4) {
        size_t hl = 20 + f.ipOptions.size();
        ip = Bytes{(unsigned char)(0x40 | hl / 4), 0} + be16((uint32_t)(hl + l4.size())) +
             be16(f.id) + be16(0x4000) + Bytes{64, (unsigned char)f.proto} + be16(0) + addrs +
             f.ipOptions;
        put16(ip, 10, ~fold(sum16(ip)) & 0xffff);
    } else {
        bool hbh = !f.ipOptions.empty();
        Bytes ext = f.ipOptions;
        if (hbh) ext[0] = (unsigned char)f.proto;
        ip = be32(0x60000000) + be16((uint32_t)(ext.size() + l4.size())) +
             Bytes{(unsigned char)(hbh ? 0 : f.proto), 64} + addrs + ext;
    }
    Bytes eth = Bytes{2, 0x76, 0x78, 0, 0, 1, 2, 0xbb, 0xbb, 0xbb, 0xbb, 2};
    if (f.inbandTag) eth = eth + be16(0x8100) + be16(7);
    return eth + be16(f.version == 4 ? 0x0800 : 0x86dd) + ip + l4;
}

// The tag the kernel took off, put back behind the MAC addresses.
constexpr uint32_t kernelTag = 0x8100u << 16 | 0x2005;
Bytes withTag(const Bytes &frame, uint32_t tag) {
    if (tag == 0) return frame;
    return slice(frame, 0, 12) + be32(tag) + slice(frame, 12, frame.size() - 12);
}

// Frame i of the segmenter, written into a buffer exactly as large as it
// may be.
Bytes written(const Segmenter &s, int i, size_t inLen) {
    Bytes out(inLen + 4, 0xee);
    uint32_t n = s.write(i, out.data());
    EXPECT_LE(n, out.size());
    out.resize(n);
    return out;
}

const Bytes ipv4Options{1, 1, 1, 0};
// Hop-by-hop with a PadN option; the first byte becomes the next header.
const Bytes hopByHop{0, 0, 1, 4, 0, 0, 0, 0};
const Bytes timestamps{1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};

Frame frame(int version, int proto, size_t payload) {
    Frame f;
    f.version = version;
    f.proto = proto;
    f.payload = pattern(payload, version * 31 + proto);
    return f;
}

// f with the last two bytes of its payload set so that the checksum of a
// UDP datagram carrying its last `n` payload bytes comes to 0 (and goes as
// 0xffff). The last datagram's checksum is reached through the rest of its
// payload word, n even.
Frame zeroSum(Frame f, size_t n) {
    Frame last = f;
    last.payload = slice(f.payload, f.payload.size() - n, n);
    last.payload[n - 2] = last.payload[n - 1] = 0;
    Bytes b = build(last, Sum::valid);
    size_t at = l4At(last) + 6;
    uint32_t c = (uint32_t)b[at] << 8 | b[at + 1];
    f.payload[f.payload.size() - 2] = (unsigned char)(c >> 8);
    f.payload[f.payload.size() - 1] = (unsigned char)c;
    return f;
}

struct GsoCase {
    const char *name;
    Frame f;
    Gso gso;
    int gsoSize, mtu;
    uint32_t tag;
    size_t mss; // payload bytes per segment expected
};

std::vector<GsoCase> gsoCases() {
    std::vector<GsoCase> v;
    // Payload sizes leave every remainder of 8 bytes behind the L4 header
    // somewhere.
    Frame f = frame(4, tcp, 3502);
    f.flags = cwr | psh | ack | fin;
    f.seq = 0xfffff000; // wraps between segments
    v.push_back({"TCP/IPv4, a last short segment", f, Gso::tcp4, 1000, 0, 0, 1000});
    v.push_back({"TCP/IPv6, whole segments", frame(6, tcp, 4 * 1220), Gso::tcp6, 1220, 0, 0, 1220});
    f = frame(4, tcp, 2000);
    f.ipOptions = ipv4Options;
    f.tcpOptions = timestamps;
    f.id = 0xffff; // wraps
    v.push_back(
        {"TCP/IPv4 with options, the kernel's tag", f, Gso::tcp4, 1448, 0, kernelTag, 1448});
    f = frame(6, tcp, 3000);
    f.ipOptions = hopByHop;
    f.inbandTag = true;
    f.flags = cwr | ack;
    v.push_back({"TCP/IPv6 with hop-by-hop, a tag in the frame", f, Gso::tcp6, 1400, 0, 0, 1400});
    v.push_back({"UDP/IPv4", frame(4, udp, 3001), Gso::udp, 1398, 0, 0, 1398});
    v.push_back({"UDP/IPv6, the kernel's tag, the last checksum 0",
                 zeroSum(frame(6, udp, 2500), 500), Gso::udp, 1000, 1280, kernelTag, 1000});
    f = frame(4, tcp, 5000);
    f.tcpOptions = timestamps;
    v.push_back({"TCP from the ring status, cut to the MTU", f, Gso::tcp, 0, 1500, 0, 1448});
    v.push_back({"TCP/IPv6 larger than the MTU carries", frame(6, tcp, 4000), Gso::tcp6, 2000, 1280,
                 0, 1220});
    v.push_back(
        {"TCP/IPv4 shorter than one segment", frame(4, tcp, 100), Gso::tcp4, 1448, 0, 0, 1448});
    return v;
}

} // namespace

// Each segment is the frame a sender without offloads would have sent:
// its slice of the payload, its sequence number, FIN and PSH on the last
// only, CWR on the first only, the IPv4 id counting up, the lengths and
// every checksum its own.
TEST(HostOffload, SuperFramesAreCutIntoValidSegments) {
    for (const GsoCase &c : gsoCases()) {
        SCOPED_TRACE(c.name);
        Bytes in = build(c.f, Sum::garbage);
        Offload o;
        o.gso = c.gso;
        o.gsoSize = c.gsoSize;
        o.csumPartial = true;
        Segmenter s;
        ASSERT_TRUE(s.start(in.data(), (uint32_t)in.size(), c.tag, o, c.mtu));
        EXPECT_TRUE(s.segmented());
        size_t total = c.f.payload.size();
        int n = (int)((total + c.mss - 1) / c.mss);
        ASSERT_EQ(s.count(), n);
        for (int i = 0; i < n; i++) {
            Frame g = c.f;
            size_t from = (size_t)i * c.mss;
            g.payload = slice(c.f.payload, from, std::min(c.mss, total - from));
            g.seq = c.f.seq + (uint32_t)from;
            g.id = (c.f.id + (uint32_t)i) & 0xffff;
            if (i + 1 < n) g.flags &= (unsigned char)~(fin | psh);
            if (i > 0) g.flags &= (unsigned char)~cwr;
            EXPECT_EQ(written(s, i, in.size()), withTag(build(g, Sum::valid), c.tag))
                << "segment " << i;
        }
    }
}

// A frame whose checksum was left for the device gets it, at the place the
// kernel names (any protocol, an inner header of a tunnel too) or, where
// the place is not known, at the place its headers give; SCTP's is a CRC.
TEST(HostOffload, ChecksumsLeftForTheDeviceAreFilledIn) {
    struct Case {
        const char *name;
        Frame f;
        bool placeKnown;
        uint32_t tag;
    };
    Frame hbh = frame(6, tcp, 301);
    hbh.ipOptions = hopByHop;
    hbh.inbandTag = true;
    Frame opts = frame(4, tcp, 77);
    opts.ipOptions = ipv4Options;
    opts.tcpOptions = timestamps;
    Case cases[] = {
        {"TCP/IPv4 at the kernel's place", frame(4, tcp, 1002), true, 0},
        {"UDP/IPv6 at the kernel's place, the kernel's tag", frame(6, udp, 333), true, kernelTag},
        {"UDP/IPv6 at the kernel's place, the checksum 0", zeroSum(frame(6, udp, 98), 98), true, 0},
        {"TCP/IPv6 with hop-by-hop and a tag, place from the headers", hbh, false, 0},
        {"TCP/IPv4 with options, place from the headers, the kernel's tag", opts, false, kernelTag},
        {"UDP/IPv4, place from the headers", frame(4, udp, 0), false, 0},
        {"UDP/IPv4, place from the headers, the checksum 0", zeroSum(frame(4, udp, 30), 30), false,
         0},
        {"SCTP/IPv4 at the kernel's place", frame(4, sctp, 64), true, 0},
        {"SCTP/IPv6, place from the headers", frame(6, sctp, 100), false, kernelTag},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes in = build(c.f, c.placeKnown ? Sum::seeded : Sum::garbage);
        Offload o;
        o.csumPartial = true;
        if (c.placeKnown) {
            o.csumStart = (int)l4At(c.f);
            o.csumOffset = c.f.proto == tcp ? 16 : c.f.proto == udp ? 6 : 8;
        }
        Segmenter s;
        ASSERT_TRUE(s.start(in.data(), (uint32_t)in.size(), c.tag, o, 1500));
        EXPECT_FALSE(s.segmented());
        ASSERT_EQ(s.count(), 1);
        EXPECT_EQ(written(s, 0, in.size()), withTag(build(c.f, Sum::valid), c.tag));
    }
}

TEST(HostOffload, TheInnerChecksumOfATunnelIsFilledInWhereTheKernelSays) {
    // VXLAN: the inner UDP checksum is left to the device, the outer one
    // already counts it as filled in.
    Frame inner = frame(4, udp, 200);
    Bytes vxlan = be32(0x08000000) + be32(100 << 8);
    Frame outer = frame(4, udp, 0);
    outer.payload = vxlan + build(inner, Sum::valid);
    Bytes want = build(outer, Sum::valid);
    Bytes in = want;
    size_t innerCheck = l4At(outer) + 8 + vxlan.size() + l4At(inner) + 6;
    Bytes seeded = build(inner, Sum::seeded);
    put16(in, innerCheck, (uint32_t)seeded[l4At(inner) + 6] << 8 | seeded[l4At(inner) + 7]);
    ASSERT_NE(in, want);
    Offload o;
    o.csumPartial = true;
    o.csumStart = (int)(innerCheck - 6);
    o.csumOffset = 6;
    Segmenter s;
    ASSERT_TRUE(s.start(in.data(), (uint32_t)in.size(), 0, o, 1500));
    EXPECT_EQ(written(s, 0, in.size()), want);
}

// Frames the work cannot be done on are refused, never written with a bad
// checksum.
TEST(HostOffload, FramesWhoseHeadersDoNotAllowTheWorkAreRefused) {
    Offload tcp4;
    tcp4.gso = Gso::tcp4;
    tcp4.gsoSize = 1000;
    tcp4.csumPartial = true;
    Offload tcp6 = tcp4, udpGso = tcp4, place = tcp4, noPlace = tcp4;
    tcp6.gso = Gso::tcp6;
    udpGso.gso = Gso::udp;
    place.gso = noPlace.gso = Gso::none;
    place.csumStart = 34;
    place.csumOffset = 16;
    Offload noSize = tcp4;
    noSize.gsoSize = 0;

    Bytes t4 = build(frame(4, tcp, 3000), Sum::garbage);
    Bytes cut = slice(t4, 0, t4.size() - 1);
    Bytes tcpCut = slice(t4, 0, 34 + 16);
    put16(tcpCut, 16, 20 + 16); // the IP length agrees, the TCP header is cut
    Bytes fragment = t4;
    fragment[20] |= 0x20; // more fragments
    Frame withRouting = frame(6, tcp, 3000);
    withRouting.ipOptions = Bytes{0, 0, 0, 0, 0, 0, 0, 0};
    Bytes routing = build(withRouting, Sum::garbage);
    routing[14 + 40] = 43; // the hop-by-hop header now leads to a routing header
    Bytes arp = Bytes(12, 1) + be16(0x0806) + Bytes(28, 0);
    Frame icmp = frame(4, 1, 0);
    icmp.payload = Bytes(20, 9);
    struct Case {
        const char *name;
        Bytes frame;
        Offload o;
        int mtu;
    } cases[] = {
        {"IPv4 longer than the frame", cut, tcp4, 0},
        {"TCP header cut off", tcpCut, tcp4, 0},
        {"TCP/IPv4 named, IPv6 inside", build(frame(6, tcp, 3000), Sum::garbage), tcp4, 0},
        {"TCP/IPv6 named, IPv4 inside", t4, tcp6, 0},
        {"TCP named, UDP inside (a tunnel)", build(frame(4, udp, 3000), Sum::garbage), tcp4, 0},
        {"UDP named, TCP inside", t4, udpGso, 0},
        {"an IPv4 fragment", fragment, tcp4, 0},
        {"IPv6 with a routing header", routing, tcp6, 0},
        {"not IP", arp, tcp4, 0},
        {"no segment size and no MTU", t4, noSize, 0},
        {"the checksum's place past the end", slice(t4, 0, 34 + 17), place, 0},
        {"no place, and no TCP or UDP", build(icmp, Sum::garbage), noPlace, 0},
        {"a runt", Bytes(13, 0), noPlace, 0},
    };
    for (const Case &c : cases) {
        Segmenter s;
        EXPECT_FALSE(s.start(c.frame.data(), (uint32_t)c.frame.size(), 0, c.o, c.mtu)) << c.name;
    }
}

// The first n bytes of a built frame whose IP header sits at l3, the IP
// length cut to match where the header is there to say it.
Bytes endingAt(const Bytes &f, size_t l3, size_t n) {
    Bytes b = slice(f, 0, n);
    bool v4 = f[l3] >> 4 == 4;
    if (n >= l3 + 6) put16(b, l3 + (v4 ? 2 : 4), (uint32_t)(n - l3 - (v4 ? 0 : 40)));
    return b;
}

// Whatever a frame claims, the work reads nothing past its end and writes
// no more than its length and a tag: every prefix of a super-frame and of
// frames with a checksum to fill in, as it came and with its IP length
// agreeing, placed against an unmapped page.
TEST(HostOffload, EveryPrefixStaysInsideTheFrame) {
    Frame hbh = frame(6, tcp, 2000);
    hbh.ipOptions = hopByHop;
    hbh.tcpOptions = timestamps;
    hbh.inbandTag = true;
    Offload gso;
    gso.gso = Gso::tcp;
    gso.gsoSize = 500;
    Offload udpGso = gso;
    udpGso.gso = Gso::udp;
    Offload place;
    place.csumPartial = true;
    place.csumStart = 38;
    place.csumOffset = 16;
    Offload noPlace;
    noPlace.csumPartial = true;
    struct {
        Bytes frame;
        size_t l3;
        Offload o;
    } cases[] = {
        {build(hbh, Sum::garbage), 18, gso},
        {build(frame(4, tcp, 1500), Sum::garbage), 14, gso},
        {build(frame(4, udp, 1500), Sum::garbage), 14, udpGso},
        {build(hbh, Sum::seeded), 18, place},
        {build(hbh, Sum::garbage), 18, noPlace},
        {build(frame(4, udp, 100), Sum::garbage), 14, noPlace},
        {build(frame(4, sctp, 300), Sum::garbage), 14, noPlace},
    };
    GuardPage guard;
    for (auto &c : cases) {
        for (size_t n = 1; n <= c.frame.size(); n++) {
            for (const Bytes &f : {slice(c.frame, 0, n), endingAt(c.frame, c.l3, n)}) {
                const unsigned char *at = guard.place(f.data(), n);
                Segmenter s;
                if (!s.start(at, (uint32_t)n, kernelTag, c.o, 1500)) continue;
                for (int i = 0; i < s.count(); i++)
                    written(s, i, n);
            }
        }
    }
}

// What the kernel says about a frame: the virtio_net header in front of it,
// or its ring status.
TEST(HostOffload, TheKernelsFactsAreRead) {
    auto vnet = [](unsigned char flags, unsigned char gso, uint16_t size, uint16_t start,
                   uint16_t offset, Offload &o) {
        unsigned char h[host::vnetHeaderSize] = {flags, gso};
        uint16_t words[4] = {0, size, start, offset}; // in the host's byte order
        memcpy(h + 2, words, sizeof(words));
        return host::offloadFromVnet(h, o);
    };
    Offload o;
    ASSERT_TRUE(vnet(1, 0x81, 1448, 34, 16, o)); // TCPv4 with ECN
    EXPECT_TRUE(o.gso == Gso::tcp4 && o.gsoSize == 1448 && o.csumPartial);
    EXPECT_EQ(o.csumStart, 34);
    EXPECT_EQ(o.csumOffset, 16);
    ASSERT_TRUE(vnet(1, 4, 1428, 54, 16, o));
    EXPECT_TRUE(o.gso == Gso::tcp6 && o.gsoSize == 1428);
    ASSERT_TRUE(vnet(1, 5, 1200, 34, 6, o));
    EXPECT_TRUE(o.gso == Gso::udp && o.gsoSize == 1200);
    ASSERT_TRUE(vnet(2, 0, 0, 0, 0, o)); // the checksum already checked
    EXPECT_FALSE(o.any());
    EXPECT_FALSE(vnet(1, 3, 1400, 34, 6, o)); // UDP fragmentation offload
    EXPECT_FALSE(vnet(1, 0x42, 1400, 34, 6, o));

    o = host::offloadFromStatus(0x1 | 0x8);
    EXPECT_TRUE(o.csumPartial && o.gso == Gso::none && o.csumStart < 0);
    o = host::offloadFromStatus(0x1 | 0x8 | 0x100);
    EXPECT_TRUE(o.csumPartial && o.gso == Gso::tcp && o.gsoSize == 0);
    EXPECT_FALSE(host::offloadFromStatus(0x1 | 0x80).any()); // checksum valid
}
