// Checksum completion and segmentation of received frames (offload.h).
//
// Sums are taken in the byte order of memory: the ones' complement sum of
// 16-bit words does not depend on it, so a sum loaded and stored as the
// machine's own words lands in the frame the right way round.
#include "offload.h"

#include <algorithm>
#include <cstring>
#include <linux/if_packet.h>

namespace host {

namespace {

// TP_STATUS_GSO_TCP, newer than some kernel headers.
constexpr uint32_t tpStatusGsoTcp = 1u << 8;

// The virtio_net header (linux/virtio_net.h, which C++ cannot include).
struct VnetHeader {
    uint8_t flags;
    uint8_t gsoType;
    uint16_t hdrLen;
    uint16_t gsoSize;
    uint16_t csumStart;
    uint16_t csumOffset;
};
static_assert(sizeof(VnetHeader) == vnetHeaderSize);
constexpr uint8_t vnetNeedsCsum = 1;
constexpr uint8_t gsoNone = 0, gsoTcp4 = 1, gsoTcp6 = 4, gsoUdpL4 = 5, gsoEcn = 0x80;

constexpr int protoTcp = 6, protoUdp = 17, protoSctp = 132;
constexpr unsigned char tcpFin = 0x01, tcpSyn = 0x02, tcpRst = 0x04, tcpPsh = 0x08, tcpUrg = 0x20,
                        tcpCwr = 0x80;

uint32_t load16(const unsigned char *p) {
    return (uint32_t)p[0] << 8 | p[1];
}
void store16(unsigned char *p, uint32_t v) {
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}
uint32_t load32(const unsigned char *p) {
    return load16(p) << 16 | load16(p + 2);
}
void store32(unsigned char *p, uint32_t v) {
    store16(p, v >> 16);
    store16(p + 2, v);
}

// The ones' complement sum of n bytes added to acc, an odd last byte taken
// as the high byte of a word. 64-bit loads, their halves summed apart: no
// carry is lost for far more than 64 KiB.
uint64_t sumBytes(const unsigned char *p, uint32_t n, uint64_t acc) {
    uint64_t lo = 0, hi = 0;
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t v;
        memcpy(&v, p, 8);
        lo += (uint32_t)v;
        hi += v >> 32;
    }
    acc += lo + hi;
    if (n >= 4) {
        uint32_t v;
        memcpy(&v, p, 4);
        acc += v;
        p += 4;
        n -= 4;
    }
    if (n >= 2) {
        uint16_t v;
        memcpy(&v, p, 2);
        acc += v;
        p += 2;
        n -= 2;
    }
    if (n == 1) {
        unsigned char last[2] = {p[0], 0};
        uint16_t v;
        memcpy(&v, last, 2);
        acc += v;
    }
    return acc;
}

uint16_t foldSum(uint64_t acc) {
    while (acc >> 16)
        acc = (acc & 0xffff) + (acc >> 16);
    return (uint16_t)acc;
}

// A 16-bit value as it would be summed from a frame.
uint64_t word(uint32_t v) {
    unsigned char b[2];
    store16(b, v);
    uint16_t w;
    memcpy(&w, b, 2);
    return w;
}

// The checksum of a sum, stored where it goes.
void storeChecksum(unsigned char *at, uint64_t sum, bool zeroIsNone) {
    uint16_t c = (uint16_t)~foldSum(sum);
    // UDP sends "no checksum" as 0, so a computed 0 goes as its other form.
    if (c == 0 && zeroIsNone) c = 0xffff;
    memcpy(at, &c, 2);
}

struct Crc32cTable {
    uint32_t t[256];
    constexpr Crc32cTable() : t() {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
            t[i] = c;
        }
    }
};
constexpr Crc32cTable crcTable;

uint32_t crc32c(const unsigned char *p, uint32_t n) {
    uint32_t c = ~0u;
    for (uint32_t i = 0; i < n; i++)
        c = crcTable.t[(c ^ p[i]) & 0xff] ^ (c >> 8);
    return ~c;
}

// The two IP families: what parsing, segmenting and the pseudo-header need.
struct Ip4 {
    static constexpr int version = 4;
    // The header at ip, `room` bytes before the frame ends: its length, the
    // L4 protocol, the packet's length. Fragments are refused.
    static bool parse(const unsigned char *ip, uint32_t room, uint32_t &hdr, int &proto,
                      uint32_t &total) {
        if (room < 20 || ip[0] >> 4 != 4) return false;
        hdr = (uint32_t)(ip[0] & 15) * 4;
        total = load16(ip + 2);
        if (hdr < 20 || total < hdr || total > room) return false;
        if (load16(ip + 6) & 0x3fff) return false;
        proto = ip[9];
        return true;
    }
    // Segment i of a packet whose headers take `hdr` bytes up to the L4
    // header, `l4Bytes` from there: its length, its id, its checksum.
    static void rewrite(unsigned char *ip, uint32_t hdr, uint32_t l4Bytes, int i) {
        store16(ip + 2, hdr + l4Bytes);
        store16(ip + 4, load16(ip + 4) + (uint32_t)i);
        ip[10] = ip[11] = 0;
        storeChecksum(ip + 10, sumBytes(ip, hdr, 0), false);
    }
    static uint64_t pseudo(const unsigned char *ip, int proto, uint32_t l4Bytes) {
        return sumBytes(ip + 12, 8, word((uint32_t)proto) + word(l4Bytes));
    }
};

struct Ip6 {
    static constexpr int version = 6;
    // Hop-by-hop and destination options are walked; the L4 protocol is
    // the first other next header (a routing or fragment header among
    // them: neither is segmented, since the pseudo-header's destination
    // or the payload would not be the packet's own).
    static bool parse(const unsigned char *ip, uint32_t room, uint32_t &hdr, int &proto,
                      uint32_t &total) {
        if (room < 40 || ip[0] >> 4 != 6) return false;
        uint32_t payload = load16(ip + 4);
        total = 40 + payload;
        if (payload == 0 || total > room) return false;
        int next = ip[6];
        hdr = 40;
        while (next == 0 || next == 60) {
            if (hdr + 8 > total) return false;
            next = ip[hdr];
            hdr += ((uint32_t)ip[hdr + 1] + 1) * 8;
            if (hdr > total) return false;
        }
        proto = next;
        return true;
    }
    static void rewrite(unsigned char *ip, uint32_t hdr, uint32_t l4Bytes, int) {
        store16(ip + 4, hdr - 40 + l4Bytes);
    }
    static uint64_t pseudo(const unsigned char *ip, int proto, uint32_t l4Bytes) {
        return sumBytes(ip + 8, 32, word((uint32_t)proto) + word(l4Bytes >> 16) + word(l4Bytes));
    }
};

// Where a frame's headers are: up to two VLAN tags in the frame, IPv4 or
// IPv6, and the whole L4 header of TCP, UDP and SCTP.
struct Headers {
    int version = 0, proto = -1;
    uint32_t l3 = 0, l4 = 0, payload = 0, end = 0;
};

template <class F> bool parseIp(const unsigned char *f, uint32_t len, uint32_t at, Headers &h) {
    uint32_t hdr, total;
    if (!F::parse(f + at, len - at, hdr, h.proto, total)) return false;
    h.version = F::version;
    h.l3 = at;
    h.l4 = at + hdr;
    h.end = at + total;
    uint32_t l4Len = 0;
    if (h.proto == protoTcp) {
        if (h.l4 + 20 > h.end) return false;
        l4Len = (uint32_t)(f[h.l4 + 12] >> 4) * 4;
        if (l4Len < 20) return false;
    } else if (h.proto == protoUdp) {
        l4Len = 8;
    } else if (h.proto == protoSctp) {
        l4Len = 12;
    }
    h.payload = h.l4 + l4Len;
    return h.payload <= h.end;
}

bool parseHeaders(const unsigned char *f, uint32_t len, Headers &h) {
    if (len < 14) return false;
    uint32_t at = 12;
    uint32_t type = load16(f + at);
    for (int tags = 0; tags < 2 && (type == 0x8100 || type == 0x88a8); tags++) {
        at += 4;
        if (at + 2 > len) return false;
        type = load16(f + at);
    }
    at += 2;
    if (type == 0x0800) return parseIp<Ip4>(f, len, at, h);
    if (type == 0x86dd) return parseIp<Ip6>(f, len, at, h);
    return false;
}

} // namespace

bool offloadFromVnet(const unsigned char *header, Offload &o) {
    VnetHeader v;
    memcpy(&v, header, sizeof(v));
    o = Offload{};
    if (v.flags & vnetNeedsCsum) {
        o.csumPartial = true;
        o.csumStart = v.csumStart;
        o.csumOffset = v.csumOffset;
    }
    switch (v.gsoType & ~gsoEcn) {
    case gsoNone:
        return true;
    case gsoTcp4:
        o.gso = Offload::Gso::tcp4;
        break;
    case gsoTcp6:
        o.gso = Offload::Gso::tcp6;
        break;
    case gsoUdpL4:
        o.gso = Offload::Gso::udp;
        break;
    default: // UDP fragmentation offload, or a kind unknown here
        return false;
    }
    o.gsoSize = v.gsoSize;
    return true;
}

Offload offloadFromStatus(uint32_t status) {
    Offload o;
    o.csumPartial = (status & TP_STATUS_CSUMNOTREADY) != 0;
    if (status & tpStatusGsoTcp) o.gso = Offload::Gso::tcp;
    return o;
}

bool Segmenter::start(const unsigned char *frame, uint32_t len, uint32_t tag, const Offload &o,
                      int mtu) {
    src_ = frame;
    len_ = len;
    tag_ = tag;
    count_ = 0;
    gso_ = o.gso != Offload::Gso::none;
    Headers h;
    bool parsed = parseHeaders(frame, len, h);
    version_ = h.version;
    proto_ = h.proto;
    l3_ = h.l3;
    l4_ = h.l4;
    payload_ = h.payload;
    end_ = h.end;
    if (!gso_) {
        if (len < 14) return false;
        if (!o.csumPartial) {
            mode_ = Mode::copy;
        } else if (parsed && proto_ == protoSctp &&
                   (o.csumStart < 0 || (uint32_t)o.csumStart == l4_)) {
            // SCTP's checksum is a CRC, whatever the field is seeded with.
            mode_ = Mode::sctp;
        } else if (o.csumStart >= 0) {
            // Any protocol, tunnelled ones too: the stack put the
            // pseudo-header's sum in the field.
            if (o.csumStart < 14 || o.csumOffset < 0 ||
                (uint32_t)o.csumStart + (uint32_t)o.csumOffset + 2 > len)
                return false;
            csumStart_ = o.csumStart;
            csumOffset_ = o.csumOffset;
            mode_ = Mode::seeded;
        } else {
            // The place is unknown: the headers tell it, and the checksum
            // is computed whole.
            if (!parsed || (proto_ != protoTcp && proto_ != protoUdp)) return false;
            mode_ = Mode::segments;
            mss_ = end_ - payload_;
        }
        count_ = 1;
        return true;
    }
    if (!parsed) return false;
    bool tcp = proto_ == protoTcp;
    switch (o.gso) {
    case Offload::Gso::tcp4:
        if (!tcp || version_ != 4) return false;
        break;
    case Offload::Gso::tcp6:
        if (!tcp || version_ != 6) return false;
        break;
    case Offload::Gso::tcp:
        if (!tcp) return false;
        break;
    default:
        if (proto_ != protoUdp) return false;
        break;
    }
    uint32_t mss = o.gsoSize > 0 ? (uint32_t)o.gsoSize : 0;
    // TCP segments are cut to what the MTU carries; UDP datagrams keep the
    // size the sender chose.
    uint32_t hdrBytes = payload_ - l3_;
    if (tcp && mtu > 0 && (uint32_t)mtu > hdrBytes) {
        uint32_t fit = (uint32_t)mtu - hdrBytes;
        if (mss == 0 || fit < mss) mss = fit;
    }
    if (mss == 0) return false;
    mss_ = mss;
    uint32_t bytes = end_ - payload_;
    count_ = bytes == 0 ? 1 : (int)((bytes + mss - 1) / mss);
    mode_ = Mode::segments;
    return true;
}

template <class F> uint32_t Segmenter::writeSegment(int i, unsigned char *out) const {
    uint32_t s = tag_ ? 4 : 0;
    uint32_t from = payload_ + (uint32_t)i * mss_;
    uint32_t n = std::min(mss_, end_ - from);
    memcpy(out + 12 + s, src_ + 12, payload_ - 12);
    memcpy(out + s + payload_, src_ + from, n);
    unsigned char *ip = out + s + l3_, *l4 = out + s + l4_;
    uint32_t l4Bytes = payload_ - l4_ + n;
    F::rewrite(ip, l4_ - l3_, l4Bytes, i);
    unsigned char *check;
    if (proto_ == protoTcp) {
        store32(l4 + 4, load32(l4 + 4) + (uint32_t)i * mss_);
        if (i + 1 < count_) l4[13] &= (unsigned char)~(tcpFin | tcpPsh);
        if (i > 0) l4[13] &= (unsigned char)~tcpCwr;
        check = l4 + 16;
    } else {
        store16(l4 + 4, l4Bytes);
        check = l4 + 6;
    }
    check[0] = check[1] = 0;
    storeChecksum(check, sumBytes(l4, l4Bytes, F::pseudo(ip, proto_, l4Bytes)), proto_ == protoUdp);
    return s + payload_ + n;
}

uint32_t Segmenter::write(int i, unsigned char *out) const {
    uint32_t s = tag_ ? 4 : 0;
    memcpy(out, src_, 12);
    if (s) {
        store16(out + 12, tag_ >> 16);
        store16(out + 14, tag_);
    }
    switch (mode_) {
    case Mode::copy:
        memcpy(out + 12 + s, src_ + 12, len_ - 12);
        return len_ + s;
    case Mode::seeded: {
        memcpy(out + 12 + s, src_ + 12, len_ - 12);
        unsigned char *at = out + s + csumStart_;
        storeChecksum(at + csumOffset_, sumBytes(at, len_ - (uint32_t)csumStart_, 0), true);
        return len_ + s;
    }
    case Mode::sctp: {
        memcpy(out + 12 + s, src_ + 12, len_ - 12);
        unsigned char *l4 = out + s + l4_;
        memset(l4 + 8, 0, 4);
        uint32_t c = crc32c(l4, end_ - l4_);
        // Stored least significant byte first.
        for (int k = 0; k < 4; k++)
            l4[8 + k] = (unsigned char)(c >> (8 * k));
        return len_ + s;
    }
    case Mode::segments:
        break;
    }
    return version_ == 4 ? writeSegment<Ip4>(i, out) : writeSegment<Ip6>(i, out);
}

namespace {

// A TCP segment as a run takes it: Ethernet with up to two VLAN tags, IPv4
// without options and not a fragment or IPv6 with TCP right behind it, the
// frame ending where the IP packet does, and right checksums.
struct TcpSegment {
    int version = 0, tags = 0;
    uint32_t l3 = 0, l4 = 0, payload = 0;
};

bool tcpSegment(const unsigned char *f, uint32_t len, TcpSegment &s) {
    Headers h;
    if (!parseHeaders(f, len, h) || h.proto != protoTcp || h.end != len) return false;
    const unsigned char *ip = f + h.l3;
    uint64_t pseudo;
    if (h.version == 4) {
        if (h.l4 - h.l3 != 20 || foldSum(sumBytes(ip, 20, 0)) != 0xffff) return false;
        pseudo = Ip4::pseudo(ip, protoTcp, len - h.l4);
    } else {
        if (h.l4 - h.l3 != 40) return false;
        pseudo = Ip6::pseudo(ip, protoTcp, len - h.l4);
    }
    s.version = h.version;
    s.tags = (int)(h.l3 - 14) / 4;
    s.l3 = h.l3;
    s.l4 = h.l4;
    s.payload = h.payload;
    return foldSum(sumBytes(f + s.l4, len - s.l4, pseudo)) == 0xffff;
}

bool sameBytes(const unsigned char *a, const unsigned char *b, uint32_t from, uint32_t to) {
    return memcmp(a + from, b + from, to - from) == 0;
}

} // namespace

bool TcpRun::start(const unsigned char *frame, uint32_t len, int mtu) {
    count_ = 0;
    TcpSegment s;
    if (mtu <= 0 || !tcpSegment(frame, len, s) || s.payload > maxHeader) return false;
    unsigned char flags = frame[s.l4 + 13];
    if (flags & (tcpSyn | tcpRst | tcpUrg | tcpCwr)) return false;
    limit_ = (uint32_t)mtu + 14 + 4 * (uint32_t)s.tags;
    if (len <= s.payload || len > limit_) return false;
    memcpy(first_, frame, s.payload);
    version_ = s.version;
    l3_ = s.l3;
    l4_ = s.l4;
    payload_ = s.payload;
    mss_ = bytes_ = len - s.payload;
    nextSeq_ = load32(frame + l4_ + 4) + mss_;
    lastId_ = version_ == 4 ? load16(frame + l3_ + 4) : 0;
    lastFlags_ = flags;
    count_ = 1;
    return true;
}

bool TcpRun::extends(const unsigned char *frame, uint32_t len) {
    // Only the last segment may be short, or carry PSH or FIN.
    if (count_ == 0 || count_ >= maxSegments || (lastFlags_ & (tcpPsh | tcpFin)) ||
        bytes_ != (uint32_t)count_ * mss_)
        return false;
    TcpSegment s;
    if (len > limit_ || !tcpSegment(frame, len, s)) return false;
    if (s.version != version_ || s.l3 != l3_ || s.l4 != l4_ || s.payload != payload_) return false;
    uint32_t n = len - payload_;
    if (n == 0 || n > mss_ || payload_ + bytes_ + n > maxBytes) return false;
    const unsigned char *a = first_, *b = frame;
    // Ethernet and tags; IPv4's version, length, TOS, flags, fragment
    // offset, TTL, protocol and addresses, or IPv6's version, class, flow,
    // next header, hop limit and addresses.
    bool same = version_ == 4 ? sameBytes(a, b, 0, l3_ + 2) && sameBytes(a, b, l3_ + 6, l3_ + 10) &&
                                    sameBytes(a, b, l3_ + 12, l3_ + 20)
                              : sameBytes(a, b, 0, l3_ + 4) && sameBytes(a, b, l3_ + 6, l3_ + 40);
    // TCP's ports, acknowledgement, data offset, window, urgent pointer and
    // options; the flags apart from PSH and FIN.
    same = same && sameBytes(a, b, l4_, l4_ + 4) && sameBytes(a, b, l4_ + 8, l4_ + 13) &&
           sameBytes(a, b, l4_ + 14, l4_ + 16) && sameBytes(a, b, l4_ + 18, payload_) &&
           (b[l4_ + 13] & ~(tcpPsh | tcpFin)) == a[l4_ + 13];
    if (!same || load32(b + l4_ + 4) != nextSeq_) return false;
    // The cut numbers IPv4 ids up from the first segment's.
    uint32_t id = version_ == 4 ? load16(b + l3_ + 4) : 0;
    if (version_ == 4 && id != ((lastId_ + 1) & 0xffff)) return false;
    count_++;
    bytes_ += n;
    nextSeq_ += n;
    lastId_ = id;
    lastFlags_ = b[l4_ + 13];
    return true;
}

void TcpRun::finish(unsigned char *vnet, unsigned char *frame) const {
    VnetHeader v{};
    if (count_ >= 2) {
        unsigned char *ip = frame + l3_, *l4 = frame + l4_;
        uint32_t l4Bytes = payload_ - l4_ + bytes_;
        uint64_t pseudo;
        if (version_ == 4) {
            Ip4::rewrite(ip, l4_ - l3_, l4Bytes, 0);
            pseudo = Ip4::pseudo(ip, protoTcp, l4Bytes);
        } else {
            Ip6::rewrite(ip, l4_ - l3_, l4Bytes, 0);
            pseudo = Ip6::pseudo(ip, protoTcp, l4Bytes);
        }
        l4[13] = (unsigned char)(first_[l4_ + 13] | (lastFlags_ & (tcpPsh | tcpFin)));
        // What a stack leaves for the device: the pseudo-header's sum, not
        // complemented; the rest is summed over each segment when cut.
        uint16_t seed = foldSum(pseudo);
        memcpy(l4 + 16, &seed, 2);
        v.flags = vnetNeedsCsum;
        v.gsoType = version_ == 4 ? gsoTcp4 : gsoTcp6;
        v.hdrLen = (uint16_t)payload_;
        v.gsoSize = (uint16_t)mss_;
        v.csumStart = (uint16_t)l4_;
        v.csumOffset = 16;
    }
    memcpy(vnet, &v, sizeof(v));
}

} // namespace host
