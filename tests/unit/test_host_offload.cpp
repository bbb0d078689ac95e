// The work a raw port does on frames a Linux stack left for the device
// (host/offload.h): super-frames cut into segments and checksums filled in.
// Every expected frame is built here from its fields, with its checksums
// computed here, and compared byte for byte with what the segmenter wrote.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "guard_page.h"
#include "host/offload.h"

using host::Offload;
using host::Segmenter;
using host::TcpRun;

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

namespace {

// n segments of flow f as a sender without offloads makes them: `mss`
// payload bytes each, the last `last`; sequence numbers and IPv4 ids
// counting up from f's, f's PSH and FIN on the last only.
std::vector<Frame> flowSegments(const Frame &f, int n, size_t mss, size_t last) {
    std::vector<Frame> v;
    Bytes all = pattern(mss * (size_t)(n - 1) + last, 3);
    for (int i = 0; i < n; i++) {
        Frame g = f;
        g.payload = slice(all, (size_t)i * mss, i + 1 < n ? mss : last);
        g.seq = f.seq + (uint32_t)(i * mss);
        g.id = (f.id + (uint32_t)i) & 0xffff;
        if (i + 1 < n) g.flags &= (unsigned char)~(fin | psh);
        v.push_back(g);
    }
    return v;
}

std::vector<Bytes> built(const std::vector<Frame> &v) {
    std::vector<Bytes> b;
    for (const Frame &f : v)
        b.push_back(build(f, Sum::valid));
    return b;
}

// The segments fed to a run as a send queue does: the first starts it,
// each following one's payload goes behind the frame while it extends it.
struct Merged {
    int joined = 0; // segments in the run
    Bytes vnet, frame;
};

Merged merge(const std::vector<Bytes> &segments, int mtu) {
    Merged m;
    TcpRun run;
    m.frame = segments[0];
    if (!run.start(m.frame.data(), (uint32_t)m.frame.size(), mtu)) return m;
    for (size_t i = 1; i < segments.size(); i++) {
        const Bytes &b = segments[i];
        if (!run.extends(b.data(), (uint32_t)b.size())) break;
        m.frame = m.frame + slice(b, run.headerBytes(), b.size() - run.headerBytes());
    }
    m.joined = run.segments();
    m.vnet.assign(host::vnetHeaderSize, 0xee);
    run.finish(m.vnet.data(), m.frame.data());
    return m;
}

// The IPv4 header checksum and the TCP checksum of a built frame made right
// again after a change, its IP header at l3.
void resum(Bytes &b, size_t l3) {
    size_t l4 = l3 + (b[l3] >> 4 == 4 ? (size_t)(b[l3] & 15) * 4 : 40);
    Bytes addrs = b[l3] >> 4 == 4 ? slice(b, l3 + 12, 8) : slice(b, l3 + 8, 32);
    if (b[l3] >> 4 == 4) {
        put16(b, l3 + 10, 0);
        put16(b, l3 + 10, ~fold(sum16(slice(b, l3, l4 - l3))) & 0xffff);
    }
    put16(b, l4 + 16, 0);
    Bytes seg = slice(b, l4, b.size() - l4);
    put16(b, l4 + 16, ~fold(sum16(seg, sum16(addrs, tcp + (uint32_t)seg.size()))) & 0xffff);
}

Frame flow(int version, bool tagged) {
    Frame f;
    f.version = version;
    f.inbandTag = tagged;
    f.flags = psh | ack;
    return f;
}

} // namespace

// A run handed to the kernel is the super-frame a stack would have left for
// the device: the first segment's headers with the run's lengths and flags,
// the pseudo-header's sum in the TCP checksum, the facts of its cut in the
// virtio_net header. Cut as the receive cuts super-frames, it gives back
// every segment byte for byte.
TEST(HostCoalesce, ARunOfSegmentsBecomesTheSuperFrameThatCutsBackIntoThem) {
    constexpr unsigned char ece = 0x40;
    struct Case {
        const char *name;
        Frame f;
        int n;
        size_t mss, last;
        int mtu;
    };
    std::vector<Case> cases;
    // Frames exactly as long as the MTU allows, the tag counted apart.
    cases.push_back({"TCP/IPv4, a short last segment", flow(4, false), 5, 1460, 1000, 1500});
    cases.push_back({"TCP/IPv6 tagged, a short last segment", flow(6, true), 4, 1440, 7, 1500});
    Frame f = flow(4, true);
    f.tcpOptions = timestamps;
    f.id = 0xfffe;       // wraps
    f.seq = 0xfffff800;  // wraps
    f.flags = ece | ack; // no PSH on the last either
    cases.push_back({"TCP/IPv4 tagged with options, whole segments", f, 3, 1448, 1448, 1500});
    f = flow(6, false);
    f.tcpOptions = timestamps;
    f.flags = fin | psh | ack;
    cases.push_back({"TCP/IPv6 with options, FIN on the last", f, 2, 1000, 1, 1500});
    cases.push_back({"TCP/IPv4, as many segments as a run holds", flow(4, false),
                     TcpRun::maxSegments, 500, 500, 1500});
    // 65535 bytes of super-frame: 54 of headers and 65481 of payload.
    cases.push_back({"TCP/IPv4 of 64 KiB", flow(4, false), 9, 8000, 65481 - 8 * 8000, 9000});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Frame> frames = flowSegments(c.f, c.n, c.mss, c.last);
        std::vector<Bytes> segs = built(frames);
        Merged m = merge(segs, c.mtu);
        ASSERT_EQ(m.joined, c.n);
        Frame whole = c.f;
        for (const Frame &g : frames)
            whole.payload = whole.payload + g.payload;
        EXPECT_EQ(m.frame, build(whole, Sum::seeded));
        Offload o;
        ASSERT_TRUE(host::offloadFromVnet(m.vnet.data(), o));
        EXPECT_TRUE(o.gso == (c.f.version == 4 ? Gso::tcp4 : Gso::tcp6));
        EXPECT_TRUE(o.csumPartial);
        EXPECT_EQ(o.csumStart, (int)l4At(c.f));
        EXPECT_EQ(o.csumOffset, 16);
        EXPECT_EQ(o.gsoSize, (int)c.mss);
        uint16_t hdrLen;
        memcpy(&hdrLen, m.vnet.data() + 2, 2); // in the host's byte order
        EXPECT_EQ(hdrLen, l4At(c.f) + 20 + c.f.tcpOptions.size());
        Segmenter s;
        ASSERT_TRUE(s.start(m.frame.data(), (uint32_t)m.frame.size(), 0, o, 0));
        ASSERT_EQ(s.count(), c.n);
        for (int i = 0; i < c.n; i++)
            EXPECT_EQ(written(s, i, m.frame.size()), segs[(size_t)i]) << "segment " << i;
    }
}

// A segment the cut would not give back as it is takes no part in a run:
// it begins none, or ends the run before it (and the run of one segment
// goes as the frame it is, with an empty header).
TEST(HostCoalesce, SegmentsTheCutWouldNotGiveBackDoNotJoin) {
    using Frames = std::vector<Frame>;
    using Built = std::vector<Bytes>;
    constexpr unsigned char syn = 0x02, rst = 0x04, urg = 0x20;
    auto flags = [](int i, unsigned char v) { return [=](Frames &f) { f[(size_t)i].flags = v; }; };
    auto atIp = [](int i, size_t at, unsigned char v) {
        return [=](Built &b) {
            b[(size_t)i][14 + at] = v;
            resum(b[(size_t)i], 14);
        };
    };
    struct Case {
        const char *name;
        int version;
        std::function<void(Frames &)> frames; // changes before they are built
        std::function<void(Built &)> bytes;   // and after
        int joined;
        int mtu = 1500;
    } cases[] = {
        {"an IPv4 id gap", 4, [](Frames &f) { f[2].id++; }, nullptr, 2},
        {"a sequence gap", 4, [](Frames &f) { f[1].seq++; }, nullptr, 1},
        {"another acknowledgement", 6, [](Frames &f) { f[1].flags = ack; },
         [](Built &b) {
             b[1][14 + 40 + 8] ^= 1;
             resum(b[1], 14);
         },
         1},
        {"another TTL", 4, nullptr, atIp(1, 8, 63), 1},
        {"another hop limit", 6, nullptr, atIp(2, 7, 63), 2},
        {"another TOS", 4, nullptr, atIp(1, 1, 4), 1},
        {"another destination port", 4, nullptr, atIp(1, 20 + 3, 1), 1},
        {"other options", 4,
         [](Frames &f) {
             for (Frame &g : f)
                 g.tcpOptions = timestamps;
             f[1].tcpOptions[11]++;
         },
         nullptr, 1},
        {"another MAC", 4, nullptr, [](Built &b) { b[1][5] ^= 1; }, 1},
        {"a tag on one only", 4, [](Frames &f) { f[1].inbandTag = true; }, nullptr, 1},
        {"PSH in the middle", 4, flags(1, psh | ack), nullptr, 2},
        {"FIN in the middle", 6, flags(1, fin | ack), nullptr, 2},
        {"PSH on the first", 4, flags(0, psh | ack), nullptr, 1},
        {"SYN", 4, flags(0, syn | ack), nullptr, 0},
        {"SYN in the middle", 4, flags(1, syn | ack), nullptr, 1},
        {"RST", 6, flags(0, rst | ack), nullptr, 0},
        {"URG", 4, flags(0, urg | ack), nullptr, 0},
        {"CWR", 4, flags(0, cwr | ack), nullptr, 0},
        {"CWR in the middle", 6, flags(1, cwr | ack), nullptr, 1},
        {"IPv4 options", 4,
         [](Frames &f) {
             for (Frame &g : f)
                 g.ipOptions = ipv4Options;
         },
         nullptr, 0},
        {"IPv6 hop-by-hop", 6,
         [](Frames &f) {
             for (Frame &g : f)
                 g.ipOptions = hopByHop;
         },
         nullptr, 0},
        {"an IPv4 fragment", 4, nullptr, atIp(0, 6, 0x20), 0},
        {"a later IPv4 fragment", 4, nullptr, atIp(1, 6, 0x20), 1},
        {"a longer segment after a short one", 4,
         [](Frames &f) {
             f[1].payload.resize(700);
             f[2].seq = f[1].seq + 700;
         },
         nullptr, 2},
        {"a segment longer than the first", 4, [](Frames &f) { f[1].payload.push_back(1); },
         nullptr, 1},
        {"no payload", 4,
         [](Frames &f) {
             f[1].payload.clear();
             f[2].seq = f[1].seq;
         },
         nullptr, 1},
        {"no payload in the first", 6, [](Frames &f) { f[0].payload.clear(); }, nullptr, 0},
        {"padding", 4, nullptr, [](Built &b) { b[1].push_back(0); }, 1},
        {"padding in the first", 6, nullptr, [](Built &b) { b[0].push_back(0); }, 0},
        {"a TCP checksum that is wrong", 4, nullptr, [](Built &b) { b[1].back() ^= 1; }, 1},
        {"an IPv4 header checksum that is wrong", 4, nullptr, [](Built &b) { b[2][14 + 11] ^= 1; },
         2},
        {"a TCP checksum that is wrong in the first", 6, nullptr,
         [](Built &b) { b[0].back() ^= 1; }, 0},
        {"more segments than a run holds", 6,
         [](Frames &f) { f = flowSegments(flow(6, false), TcpRun::maxSegments + 1, 100, 100); },
         nullptr, TcpRun::maxSegments},
        {"a super-frame of 64 KiB and a byte", 4,
         [](Frames &f) { f = flowSegments(flow(4, false), 9, 8000, 65482 - 8 * 8000); }, nullptr, 8,
         9000},
        {"longer than the MTU allows", 4, nullptr, nullptr, 0, 1000 + 40 - 1},
        {"an MTU not known", 6, nullptr, nullptr, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Frames frames = flowSegments(flow(c.version, false), 3, 1000, 1000);
        if (c.frames) c.frames(frames);
        Built segs = built(frames);
        if (c.bytes) c.bytes(segs);
        Merged m = merge(segs, c.mtu);
        EXPECT_EQ(m.joined, c.joined);
        if (m.joined == 1) {
            EXPECT_EQ(m.frame, segs[0]);
            EXPECT_EQ(m.vnet, Bytes(host::vnetHeaderSize, 0));
        }
    }
}

// Whatever a frame claims, a run reads nothing past its end: every prefix of
// segments, as it came and with its IP length agreeing, placed against an
// unmapped page, as the first of a run and as the next.
TEST(HostCoalesce, EveryPrefixStaysInsideTheFrame) {
    Frame v6 = flow(6, true);
    v6.tcpOptions = timestamps;
    for (const Frame &f : {flow(4, false), v6}) {
        Bytes first = build(flowSegments(f, 2, 300, 300)[0], Sum::valid);
        Bytes next = build(flowSegments(f, 2, 300, 300)[1], Sum::valid);
        size_t l3 = f.inbandTag ? 18 : 14;
        GuardPage guard;
        for (size_t n = 1; n <= next.size(); n++) {
            for (const Bytes &b : {slice(next, 0, n), endingAt(next, l3, n)}) {
                const unsigned char *at = guard.place(b.data(), n);
                TcpRun run;
                run.start(at, (uint32_t)n, 1500);
                ASSERT_TRUE(run.start(first.data(), (uint32_t)first.size(), 1500));
                EXPECT_EQ(run.extends(at, (uint32_t)n), n == next.size());
            }
        }
    }
}
