// Work a Linux stack left for the device on a frame a raw port received: a
// checksum to fill in, or a TCP or UDP super-frame (GSO) to cut into frames
// the wire carries. The kernel says what is left in a virtio_net header in
// front of each frame (PACKET_VNET_HDR) or, with less detail, in the ring
// status of the frame; either becomes an Offload, and a Segmenter does the
// work, copying each finished frame into a buffer of the caller's. Nothing
// here touches a socket, allocates or reads outside the frame.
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

} // namespace host
