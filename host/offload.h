// Work a Linux stack left for the device on a frame a raw port received: a
// checksum to fill in, or a TCP or UDP super-frame (GSO) to cut into frames
// the wire carries. The kernel says what is left in a virtio_net header in
// front of each frame (PACKET_VNET_HDR) or, with less detail, in the ring
// status of the frame; either becomes an Offload, and a Segmenter does the
// work, copying each finished frame into a buffer of the caller's. The way
// back: a TcpRun gathers TCP segments to be sent into one super-frame for
// the kernel to cut. Nothing here touches a socket, allocates or reads
// outside the frame.
#pragma once

#include <cstdint>

namespace host {

// What is left to do for one received frame.
struct Offload {
    enum class Gso : uint8_t {
        none,
        tcp4, // TCP over IPv4
        tcp6, // TCP over IPv6
        tcp,  // TCP over either family (the ring status does not say which)
        udp,  // UDP over either family: the payload is cut into gsoSize datagrams
    };
    Gso gso = Gso::none;
    // The checksum is left for the device. With csumStart known (>= 0), the
    // field csumOffset bytes behind it holds the pseudo-header's sum, and
    // the sum of every byte from csumStart to the frame's end goes there;
    // both count from the frame's first byte as received.
    bool csumPartial = false;
    int csumStart = -1, csumOffset = 0;
    // Payload bytes per segment; 0: as many as the MTU allows (TCP only).
    int gsoSize = 0;

    bool any() const { return csumPartial || gso != Gso::none; }
};

// The virtio_net header that PACKET_VNET_HDR puts in front of a frame, in
// the host's byte order.
constexpr int vnetHeaderSize = 10;

// The facts of such a header. False for a GSO kind that cannot be cut here.
bool offloadFromVnet(const unsigned char *header, Offload &o);

// The facts of a ring frame's tp_status: TP_STATUS_CSUMNOTREADY (a
// checksum, place unknown) and TP_STATUS_GSO_TCP.
Offload offloadFromStatus(uint32_t status);

// One received frame turned into the frames the engine gets: the frame
// itself with its checksum filled in, or its segments. Every frame written
// carries the VLAN tag the kernel took off, if any, behind the MAC
// addresses, and is at most the received length + 4 bytes long.
class Segmenter {
  public:
    // `frame`, `len`: as received. `tag`: TPID << 16 | TCI of the tag to put
    // back, 0 for none. `mtu`: the receiving interface's (0: unknown), the
    // largest IP packet a TCP segment makes. False when the headers do not
    // allow the work (cut off, not the protocol named, lengths that do not
    // agree): the frame must be dropped.
    bool start(const unsigned char *frame, uint32_t len, uint32_t tag, const Offload &o, int mtu);

    // Frames start() made of it: 1, or the number of segments.
    int count() const { return count_; }
    // Whether they are the segments of a super-frame.
    bool segmented() const { return mode_ == Mode::segments && gso_; }
    // Writes frame i (0 .. count()-1) at `out`; returns its length.
    uint32_t write(int i, unsigned char *out) const;

  private:
    enum class Mode : uint8_t {
        copy,     // nothing left to do
        seeded,   // sum from csumStart to the end into the field at csumOffset
        sctp,     // the SCTP packet's CRC32c
        segments, // headers rebuilt for each of count_ payload pieces
    };
    template <class F> uint32_t writeSegment(int i, unsigned char *out) const;

    const unsigned char *src_ = nullptr;
    uint32_t len_ = 0;
    uint32_t tag_ = 0;
    Mode mode_ = Mode::seeded;
    bool gso_ = false;
    int count_ = 0;
    int csumStart_ = 0, csumOffset_ = 0;
    // Offsets into the frame as received: the IP header, the L4 header, the
    // L4 payload and the IP packet's end.
    int version_ = 0, proto_ = 0;
    uint32_t l3_ = 0, l4_ = 0, payload_ = 0, end_ = 0;
    uint32_t mss_ = 0; // payload bytes per segment
};

// Consecutive TCP segments of one flow on their way out of one interface,
// handed back to the kernel as one super-frame: the first segment's headers
// with every segment's payload behind them, and a virtio_net header that
// has the kernel (or the device) cut it into exactly those segments again.
// A segment joins only when that cut gives it back byte for byte: the same
// headers apart from what the cut rewrites (lengths, checksums, IPv4 id,
// sequence number, PSH and FIN), the IPv4 id and the sequence number
// following on, every segment but the last of the first one's size, each
// frame within what the interface's MTU allows (a super-frame is not held
// to it), and checksums that were right (the cut computes them anew).
class TcpRun {
  public:
    // Segments, and bytes of super-frame from its first byte, a run holds
    // at most. A device takes super-frames shorter than 64 KiB; the kernel
    // would cut longer ones itself, which it does not for a packet socket
    // that passes by the queueing discipline.
    static constexpr int maxSegments = 64;
    static constexpr uint32_t maxBytes = 65535;

    // Begins a run with `frame`, `len`, to go out of an interface of MTU
    // `mtu` (0: unknown). False when it cannot begin one (then nothing
    // joins it either).
    bool start(const unsigned char *frame, uint32_t len, int mtu);
    // Whether `frame`, `len` is the run's next segment. If so it now counts
    // in the run, and its payload, the bytes from headerBytes() on, goes
    // behind the payload of the segment before it.
    bool extends(const unsigned char *frame, uint32_t len);

    int segments() const { return count_; }
    // The first segment's header bytes, from the frame's start to its
    // payload: the same for every segment.
    uint32_t headerBytes() const { return payload_; }
    // Writes the virtio_net header for the run at `vnet`, and turns
    // `frame`, the first segment with every payload behind it, into the
    // super-frame: its lengths and flags those of the whole run, the TCP
    // checksum field the pseudo-header's sum. With one segment the header is
    // all zero and the frame stays as it is.
    void finish(unsigned char *vnet, unsigned char *frame) const;

  private:
    static constexpr uint32_t maxHeader = 22 + 40 + 60;
    unsigned char first_[maxHeader]; // the first segment's headers
    int count_ = 0;
    int version_ = 0;
    uint32_t l3_ = 0, l4_ = 0, payload_ = 0;
    uint32_t limit_ = 0;           // largest segment frame
    uint32_t mss_ = 0, bytes_ = 0; // payload bytes per segment, and in all
    uint32_t nextSeq_ = 0, lastId_ = 0;
    unsigned char lastFlags_ = 0;
};

} // namespace host
