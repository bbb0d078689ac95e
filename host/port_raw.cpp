// Raw ports: a Linux interface through AF_PACKET sockets with memory-mapped
// rings. Each port has one socket with a TPACKET_V3 receive ring, read by the
// port's receive thread; frames are sent through one socket per receive
// thread, many frames per sendmmsg call, bypassing the queueing discipline,
// consecutive TCP segments of a flow as one super-frame.
// State, MTU, counters and transceiver data are the interface's own, read
// and set through the kernel; every failure there is tolerated. A port whose
// interface goes away stays, absent, until an interface of its name appears
// again, and then takes that one up with a new socket and ring.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <memory>
#include <mutex>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "burst.h"
#include "driver.h"
#include "link_watch.h"
#include "merge_offloads.h"
#include "netif.h"
#include "offload.h"
#include "port.h"
#include "receive.h"

#ifndef PACKET_QDISC_BYPASS
#define PACKET_QDISC_BYPASS 20
#endif
#ifndef PACKET_IGNORE_OUTGOING
#define PACKET_IGNORE_OUTGOING 23
#endif

namespace host {

namespace {

[[noreturn]] void openFailed(const Port &p, int index, const char *what) {
    fprintf(stderr, "%s: port %d (%s): %s: %s\n", program_invocation_short_name, index,
            p.config.text.c_str(), what, strerror(errno));
    exit(1);
}

// The interface's current name (it may have been renamed since start-up).
std::string currentName(const Port &p) {
    char name[IF_NAMESIZE];
    if (if_indextoname((unsigned)p.ifindex.load(std::memory_order_relaxed), name) == nullptr)
        return p.config.ifname;
    return name;
}

// A receive ring: blocks large enough for the largest frame a packet
// buffer holds plus the kernel's frame header, 4 MiB per ring, one ring per
// worker. The kernel hands a block over when it is full or 1 ms after its
// first frame.
constexpr int ringBlockSize = 1 << 17;
constexpr int ringBlockCount = 32;
constexpr int ringBlockTimeoutMs = 1;
static_assert(ringBlockSize > maxFrame + 4 + 256, "a block must hold the largest frame");

// A send queue: frames copied out of the engine's buffers, each with the
// address of its port, handed to the kernel in one sendmmsg. With offload
// headers (vnetHeaders below) each entry is a virtio_net header and its
// frame behind it, and consecutive TCP segments for one port share an
// entry as one super-frame (TcpRun, offload.h): the last entry, the last
// bytes of the queue, grows by each payload.
constexpr int queueFrames = 64;
constexpr size_t queueBytes = 256 << 10;
constexpr size_t segmentBytes = (size_t)vnetHeaderSize + maxFrame + 4;
static_assert(queueBytes >= (size_t)VEXEL_PACKET_SIZE + vnetHeaderSize,
              "a queue must hold the largest frame");

struct SendQueue {
    int fd = -1; // bound to no interface: receives nothing, sends anywhere
    int count = 0;
    size_t used = 0;
    unsigned char *bytes = nullptr;
    Port *port[queueFrames];
    sockaddr_ll addr[queueFrames];
    iovec iov[queueFrames];
    mmsghdr msg[queueFrames];
    // The frames each entry stands for, and their lengths summed: what the
    // port counts, as if they went one by one.
    int segments[queueFrames];
    int64_t frameBytes[queueFrames];
    // The last entry is a run that later segments may still join.
    TcpRun run;
    bool runOpen = false;
    // Room for one segment and its header, cut again from a refused run.
    unsigned char *segment = nullptr;
};

SendQueue *queues_ = nullptr;
int queueCount = 0;
thread_local SendQueue *myQueue = nullptr;

void setFlag(int fd, int option) {
    int one = 1;
    setsockopt(fd, SOL_PACKET, option, &one, sizeof(one));
}

// Offloads. Linux stacks behind the interface (a veth's peer above all)
// leave TCP and UDP checksums for the device to fill in and hand over
// super-frames of up to 64 KiB for it to cut; the receive does that work
// (offload.h) before the engine sees a frame. The kernel says what is left
// in a virtio_net header in front of every frame where it can; else the
// ring status tells less, and segments are cut to the interface's MTU. The
// same header in front of a frame sent hands the kernel work in turn: the
// send queues give it runs of TCP segments as one super-frame to cut.
//
// Decided on the first send queue's socket, made before any port's socket,
// and the same for every socket after it: every socket of a port and every
// queue gets the header.
bool vnetTried = false, vnetHeaders = false;

// Asks for the header on a new socket. False when it is refused though the
// first socket had it.
bool askVnetHeaders(int fd) {
    int one = 1;
    bool ok = setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof(one)) == 0;
    if (!vnetTried) {
        vnetTried = true;
        vnetHeaders = ok;
    }
    return ok || !vnetHeaders;
}

// Packet sockets are opened while the process may still open them: one
// queue per worker, made with the first raw port.
void createSendQueues(Port &p, int index) {
    queueCount = settings.workers;
    queues_ = new SendQueue[queueCount];
    for (int i = 0; i < queueCount; i++) {
        SendQueue &q = queues_[i];
        q.fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        if (q.fd < 0) openFailed(p, index, "packet socket");
        if (!askVnetHeaders(q.fd)) openFailed(p, index, "PACKET_VNET_HDR");
        setFlag(q.fd, PACKET_QDISC_BYPASS);
        int buf = 4 << 20;
        setsockopt(q.fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
        void *m = mmap(nullptr, queueBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (m == MAP_FAILED) openFailed(p, index, "send queue");
        q.bytes = (unsigned char *)m;
        m = mmap(nullptr, segmentBytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (m == MAP_FAILED) openFailed(p, index, "send queue");
        q.segment = (unsigned char *)m;
    }
}

// The destination of a frame: the port's interface, and the frame's own
// ethertype as its protocol.
void addressFor(sockaddr_ll &a, int ifindex, const unsigned char *frame, int len) {
    memset(&a, 0, sizeof(a));
    a.sll_family = AF_PACKET;
    a.sll_ifindex = ifindex;
    if (len >= 14) memcpy(&a.sll_protocol, frame + 12, 2);
}

// `frames` frames of `bytes` bytes in all.
void countSent(Port &p, int64_t bytes, int64_t frames = 1) {
    bump(p.cnt.txPackets, frames);
    bump(p.cnt.txBytes, bytes);
}

void countRefused(Port &p, int error, int64_t frames = 1) {
    if (error == EMSGSIZE)
        bump(p.cnt.txMtu, frames);
    else if (error == ENETDOWN || error == ENXIO || error == ENODEV)
        bump(p.cnt.txDown, frames);
    else
        bump(p.cnt.txErrors, frames);
}

// What a port's new socket needs before its ring is made: the header asked
// for, and the interface's receive offloads that merge frames turned off.
// False, errno set, when the header is refused though the first socket had
// it.
bool prepareOffloads(int fd, int ifindex) {
    if (!askVnetHeaders(fd)) return false;
    char name[IF_NAMESIZE];
    if (if_indextoname((unsigned)ifindex, name) != nullptr) stopMergingOffloads(fd, name);
    return true;
}

// The work left on a received frame. False when the header names offloads
// this host cannot do.
bool offloadOf(const tpacket3_hdr *h, Offload &o) {
    if (!vnetHeaders) {
        o = offloadFromStatus(h->tp_status);
        return true;
    }
    if (h->tp_mac < TPACKET3_HDRLEN + vnetHeaderSize) return false;
    return offloadFromVnet((const unsigned char *)h + h->tp_mac - vnetHeaderSize, o);
}

// A super-frame, to be cut into segments.
bool superFrame(const tpacket3_hdr *h) {
    Offload o;
    return !offloadOf(h, o) || o.gso != Offload::Gso::none;
}

// The interface's MTU now (0: unknown), read when the port takes up its
// interface; the link watcher and "mtu" keep Port::mtu current after that.
int currentMtu(Port &p) {
    return netif::mtu(p.fd, currentName(p).c_str());
}

// A frame left with work `o` (`ok`: offloadOf could read it), `tag` the
// VLAN tag to put back (offload.h): the frame with its checksum filled in,
// or each of its segments in turn, goes into the context's buffer and
// through the engine. One the work cannot be done on is dropped and counted.
void receiveOffloaded(Port &p, int port, packet_context &ctx, const tpacket3_hdr *h, bool ok,
                      const Offload &o, uint32_t tag) {
    const unsigned char *frame = (const unsigned char *)h + h->tp_mac;
    Segmenter s;
    // Without the header, the segment size of TCP super-frames comes from
    // the interface's MTU.
    int mtu = ok && !vnetHeaders && o.gso != Offload::Gso::none
                  ? p.mtu.load(std::memory_order_relaxed)
                  : 0;
    if (!ok || !s.start(frame, h->tp_snaplen, tag, o, mtu)) {
        bump(p.cnt.rxOffloadErrors);
        return;
    }
    if (s.segmented()) {
        bump(p.cnt.rxGsoFrames);
        bump(p.cnt.rxGsoSegments, s.count());
    } else {
        bump(p.cnt.rxCsumCompleted);
    }
    for (int i = 0; i < s.count(); i++) {
        // The engine may have given the buffer away: each segment goes into
        // the one the context holds now.
        uint32_t n = s.write(i, ctx.data + VEXEL_HEADER_SIZE);
        bump(p.cnt.rxPackets);
        bump(p.cnt.rxBytes, n);
        deliverFrame(ctx, port, (int)n);
    }
}

// One frame at once, from a thread without a queue.
void sendNow(Port &p, int ifindex, const unsigned char *frame, int len) {
    sockaddr_ll a;
    addressFor(a, ifindex, frame, len);
    // With the header, the port's socket takes one in front of each frame:
    // all zero, a whole frame with nothing left to do.
    static const unsigned char noOffload[vnetHeaderSize] = {};
    iovec iov[2] = {{(void *)noOffload, sizeof(noOffload)}, {(void *)frame, (size_t)len}};
    int first = vnetHeaders ? 0 : 1;
    msghdr m{};
    m.msg_name = &a;
    m.msg_namelen = sizeof(a);
    m.msg_iov = iov + first;
    m.msg_iovlen = (size_t)(2 - first);
    ssize_t n;
    do {
        n = sendmsg(p.fd, &m, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (vnetHeaders && n >= 0) n -= vnetHeaderSize;
    if (n == len)
        countSent(p, len);
    else
        countRefused(p, n < 0 ? errno : 0);
}

// Entries stay aligned for the kernel's copy.
size_t aligned(size_t n) {
    return (n + 63) & ~(size_t)63;
}

// The last entry takes no more segments: a run of two or more becomes its
// super-frame, with its header in front.
void closeRun(SendQueue &q) {
    if (!q.runOpen) return;
    q.runOpen = false;
    unsigned char *entry = (unsigned char *)q.iov[q.count - 1].iov_base;
    q.run.finish(entry, entry + vnetHeaderSize);
}

// Appends the payload of `frame` to the queue's last entry when the frame
// continues the run there, for the same port and interface. False, the
// queue unchanged, when it does not.
bool extendRun(SendQueue &q, Port &p, int ifindex, const unsigned char *frame, int len) {
    int last = q.count - 1;
    if (q.port[last] != &p || q.addr[last].sll_ifindex != ifindex) return false;
    uint32_t head = q.run.headerBytes();
    if ((uint32_t)len <= head) return false;
    size_t n = (size_t)len - head;
    iovec &v = q.iov[last];
    size_t end = (size_t)((unsigned char *)v.iov_base - q.bytes) + v.iov_len;
    if (end + n > queueBytes || !q.run.extends(frame, (uint32_t)len)) return false;
    memcpy(q.bytes + end, frame + head, n);
    v.iov_len += n;
    q.used = aligned(end + n);
    q.segments[last]++;
    q.frameBytes[last] += len;
    return true;
}

// Entry i, a run the kernel refused as a super-frame, goes again as the
// segments it was made of, each a frame of its own. The kernel refuses a
// super-frame it would have to cut itself (a device without segmentation
// for it), which it does not for a socket that passes by the queueing
// discipline; and, as it may refuse any frame, when a queue is full.
void sendSegments(SendQueue &q, int i) {
    Port &p = *q.port[i];
    unsigned char *entry = (unsigned char *)q.iov[i].iov_base;
    Offload o;
    Segmenter s;
    if (!offloadFromVnet(entry, o) ||
        !s.start(entry + vnetHeaderSize, (uint32_t)(q.iov[i].iov_len - vnetHeaderSize), 0, o, 0)) {
        countRefused(p, 0, q.segments[i]);
        return;
    }
    memset(q.segment, 0, vnetHeaderSize);
    msghdr m{};
    m.msg_name = &q.addr[i];
    m.msg_namelen = sizeof(q.addr[i]);
    for (int k = 0; k < s.count(); k++) {
        uint32_t len = s.write(k, q.segment + vnetHeaderSize);
        iovec v{q.segment, vnetHeaderSize + (size_t)len};
        m.msg_iov = &v;
        m.msg_iovlen = 1;
        ssize_t n;
        do {
            n = sendmsg(q.fd, &m, MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n == (ssize_t)v.iov_len)
            countSent(p, len);
        else
            countRefused(p, n < 0 ? errno : 0);
    }
}

void flush(SendQueue &q) {
    closeRun(q);
    int i = 0;
    while (i < q.count) {
        int n = sendmmsg(q.fd, q.msg + i, (unsigned)(q.count - i), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The kernel refused the first entry left: a run goes again
            // segment by segment unless the interface is down or gone, a
            // frame is counted refused. The rest are tried.
            int e = n < 0 ? errno : 0;
            if (q.segments[i] > 1 && e != ENETDOWN && e != ENXIO && e != ENODEV)
                sendSegments(q, i);
            else
                countRefused(*q.port[i], e, q.segments[i]);
            i++;
            continue;
        }
        for (int k = i; k < i + n; k++) {
            Port &p = *q.port[k];
            countSent(p, q.frameBytes[k], q.segments[k]);
            if (q.segments[k] > 1) {
                bump(p.cnt.txGsoFrames);
                bump(p.cnt.txGsoSegments, q.segments[k]);
            }
        }
        i += n;
    }
    q.count = 0;
    q.used = 0;
}

// Checks the kernel's block before trusting its offsets: a frame must lie
// inside the block.
bool frameInBlock(const unsigned char *block, const tpacket3_hdr *h, uint32_t blockSize) {
    size_t at = (size_t)((const unsigned char *)h - block);
    return at + TPACKET3_HDRLEN <= blockSize && at + h->tp_mac + h->tp_snaplen <= blockSize;
}

// The engine's hints run over the frames of a block in bursts of this many.
constexpr int blockBurst = 64;

// The frames of a receive block in order, each checked to lie inside the
// block; null after the last one or at the first that does not (`bad`).
struct BlockFrames {
    const unsigned char *block;
    uint32_t size, left, at;
    bool bad = false;
    BlockFrames(const unsigned char *b, uint32_t blockSize) : block(b), size(blockSize) {
        const tpacket_block_desc *bd = (const tpacket_block_desc *)b;
        left = bd->hdr.bh1.num_pkts;
        at = bd->hdr.bh1.offset_to_first_pkt;
    }
    const tpacket3_hdr *next() {
        if (left == 0 || at >= size) return nullptr;
        const tpacket3_hdr *h = (const tpacket3_hdr *)(block + at);
        if (!frameInBlock(block, h, size)) {
            bad = true;
            left = 0;
            return nullptr;
        }
        left--;
        if (h->tp_next_offset == 0)
            left = 0;
        else
            at += h->tp_next_offset;
        return h;
    }
};

// Copies one received frame into the context's buffer, the VLAN tag the
// kernel took off put back behind the MAC addresses, and runs the engine;
// a frame left with work to do goes through receiveOffloaded.
void receiveFrame(Port &p, int port, packet_context &ctx, const tpacket3_hdr *h) {
    const sockaddr_ll *from =
        (const sockaddr_ll *)((const unsigned char *)h + TPACKET_ALIGN(sizeof(tpacket3_hdr)));
    if (from->sll_pkttype == PACKET_OUTGOING) return;
    const unsigned char *frame = (const unsigned char *)h + h->tp_mac;
    uint32_t len = h->tp_snaplen;
    bool tagged = (h->tp_status & TP_STATUS_VLAN_VALID) && len >= 12;
    uint32_t total = len + (tagged ? 4 : 0);
    if (len < h->tp_len || total > (uint32_t)maxFrame) {
        bump(p.cnt.rxOversize);
        return;
    }
    unsigned char *buf = ctx.data + VEXEL_HEADER_SIZE;
    int tpid = (h->tp_status & TP_STATUS_VLAN_TPID_VALID) ? h->hv1.tp_vlan_tpid : 0x8100;
    int tci = h->hv1.tp_vlan_tci;
    Offload o;
    bool known = offloadOf(h, o);
    if (!known || o.any()) {
        uint32_t tag = tagged ? (uint32_t)tpid << 16 | (uint32_t)tci : 0;
        receiveOffloaded(p, port, ctx, h, known, o, tag);
        return;
    }
    if (tagged) {
        memcpy(buf, frame, 12);
        buf[12] = (unsigned char)(tpid >> 8);
        buf[13] = (unsigned char)tpid;
        buf[14] = (unsigned char)(tci >> 8);
        buf[15] = (unsigned char)tci;
        memcpy(buf + 16, frame + 12, len - 12);
    } else {
        memcpy(buf, frame, len);
    }
    bump(p.cnt.rxPackets);
    bump(p.cnt.rxBytes, total);
    deliverFrame(ctx, port, (int)total);
}

// A socket error (the interface went down, or away) is taken and cleared,
// so that poll waits again. True when the interface may be gone.
bool clearError(int fd, Port &p) {
    int e = 0;
    socklen_t l = sizeof(e);
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &l);
    bool gone = e == ENETDOWN || e == ENXIO || e == ENODEV;
    if (e != 0 && !gone) bump(p.cnt.rxErrors);
    return gone;
}

// Reading the kernel's ring counters resets them; the host adds them up.
void takeRingDrops(int fd, Port &p) {
    tpacket_stats_v3 ts{};
    socklen_t tl = sizeof(ts);
    if (getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &ts, &tl) == 0)
        bump(p.ringDrops, ts.tp_drops);
}

constexpr size_t ringBytes = (size_t)ringBlockSize * ringBlockCount;

// A packet socket with its receive ring, bound to one interface.
struct RingSocket {
    int fd = -1;
    unsigned char *ring = nullptr;
    int group = 0; // the fan-out group
};

// Opens a packet socket on interface `ifindex`, with its receive ring
// mapped, bound to the interface and promiscuous: the first open of a port
// and every re-attach. With `fanout` the socket joins the port's fan-out
// group `rs.group` (`create`: a new group, whose number rs.group becomes).
// Returns null, or the step that failed with errno telling why, having
// closed what it opened.
const char *openRing(int ifindex, RingSocket &rs, bool fanout, bool create) {
    void *m = MAP_FAILED;
    // Protocol 0 receives nothing until the bind names the interface, so no
    // other interface's frame slips in first.
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) return "packet socket";
    auto failed = [&](const char *what) {
        int e = errno;
        if (m != MAP_FAILED) munmap(m, ringBytes);
        close(fd);
        errno = e;
        return what;
    };
    int version = TPACKET_V3;
    if (setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof(version)) != 0)
        return failed("PACKET_VERSION");
    // Offloads: before the ring, which fixes the frames' layout.
    if (!prepareOffloads(fd, ifindex)) return failed("PACKET_VNET_HDR");
    // Frames the interface sends (ours among them) are not received back.
    // Kernels without the option mark them outgoing, and the receive skips
    // them.
    setFlag(fd, PACKET_IGNORE_OUTGOING);
    setFlag(fd, PACKET_QDISC_BYPASS);
    tpacket_req3 req{};
    req.tp_block_size = ringBlockSize;
    req.tp_block_nr = ringBlockCount;
    req.tp_frame_size = ringBlockSize;
    req.tp_frame_nr = ringBlockCount;
    req.tp_retire_blk_tov = ringBlockTimeoutMs;
    if (setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof(req)) != 0)
        return failed("receive ring");
    m = mmap(nullptr, ringBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) return failed("receive ring mapping");
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = ifindex;
    if (bind(fd, (sockaddr *)&sll, sizeof(sll)) != 0) return failed("bind");
    packet_mreq mr{};
    mr.mr_ifindex = ifindex;
    mr.mr_type = PACKET_MR_PROMISC;
    if (setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof(mr)) != 0)
        return failed("promiscuous mode");
    if (fanout) {
        // Frames of one flow go to one ring, in order: a hash of the flow
        // picks the ring. The kernel numbers a new group itself.
        int type = PACKET_FANOUT_HASH | (create ? PACKET_FANOUT_FLAG_UNIQUEID : 0);
        int arg = (create ? 0 : rs.group) | type << 16;
        if (setsockopt(fd, SOL_PACKET, PACKET_FANOUT, &arg, sizeof(arg)) != 0)
            return failed("fan-out group");
        socklen_t len = sizeof(arg);
        if (create && getsockopt(fd, SOL_PACKET, PACKET_FANOUT, &arg, &len) != 0)
            return failed("fan-out group");
        rs.group = arg & 0xffff;
    }
    rs.fd = fd;
    rs.ring = (unsigned char *)m;
    return nullptr;
}

// No interface has this index (any more).
bool linkGone(int ifindex) {
    char name[IF_NAMESIZE];
    return if_indextoname((unsigned)ifindex, name) == nullptr &&
           (errno == ENXIO || errno == ENODEV);
}

// One worker's receive ring of a port, and the eventfd in that worker's
// poll set: a write wakes it to look at its interface again (each ring is
// re-attached by its own worker).
struct Ring {
    int fd = -1;
    unsigned char *ring = nullptr;
    int wake = -1;
    int ifindex = 0; // the interface the ring is bound to
    int next = 0;    // the block read next
    bool failureSaid = false;
    std::atomic<int64_t> frames{0}; // taken off the ring
};

// What a raw port keeps: its rings, one per worker, all in one fan-out
// group when there are several. Re-attaches take the lock one at a time,
// so that the rings of one interface make one group.
struct RawPort {
    std::unique_ptr<Ring[]> rings; // fixed once the port is open
    size_t ringCount = 0;
    Ring *begin() { return rings.get(); }
    Ring *end() { return rings.get() + ringCount; }
    std::mutex attach;
    int groupIfindex = 0, group = 0; // under `attach`
    // The departure of the interface is said once, by the first ring to see it.
    std::atomic<bool> present{true};
};

RawPort &rawOf(Port &p) {
    return *(RawPort *)p.impl;
}

void note(const Port &p, int port, const char *format, ...) __attribute__((format(printf, 3, 4)));
void note(const Port &p, int port, const char *format, ...) {
    char text[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    fprintf(stderr, "%s: port %d (%s): %s\n", program_invocation_short_name, port,
            p.config.ifname.c_str(), text);
}

// On the ring's worker, woken or after a socket error: marks the port absent
// when its interface is gone, and attaches the ring to the interface the
// port is attached to now, or, while it is absent, to an interface of its
// name if there is one: a new socket takes the old one's number, and the old
// ring is unmapped. The ring that makes the port present again wakes the
// others to follow. True when the ring changed.
bool checkLink(Port &p, int port, RawPort &rp, Ring &r) {
    bool changed = false;
    for (;;) {
        int now = p.ifindex.load();
        if (now != 0 && linkGone(now)) {
            p.ifindex.compare_exchange_strong(now, 0);
            now = 0;
        }
        if (now != 0 && r.ifindex == now) return changed;
        if (now == 0 && rp.present.exchange(false)) note(p, port, "interface gone");
        std::lock_guard<std::mutex> hold(rp.attach);
        int ifindex = now != 0 ? now : (int)if_nametoindex(p.config.ifname.c_str());
        if (ifindex == 0) return changed;
        bool fanout = rp.ringCount > 1;
        bool create = fanout && rp.groupIfindex != ifindex;
        RingSocket rs;
        rs.group = rp.group;
        const char *failed = openRing(ifindex, rs, fanout, create);
        if (failed == nullptr) {
            // What the old ring dropped is counted before its socket goes.
            takeRingDrops(r.fd, p);
            if (dup3(rs.fd, r.fd, O_CLOEXEC) < 0) {
                int e = errno;
                munmap(rs.ring, ringBytes);
                close(rs.fd);
                errno = e;
                failed = "socket swap";
            }
        }
        if (failed != nullptr) {
            if (!r.failureSaid) note(p, port, "cannot re-attach: %s: %s", failed, strerror(errno));
            r.failureSaid = true;
            return changed;
        }
        r.failureSaid = false;
        if (create) {
            rp.groupIfindex = ifindex;
            rp.group = rs.group;
        }
        close(rs.fd);
        munmap(r.ring, ringBytes);
        r.ring = rs.ring;
        r.ifindex = ifindex;
        changed = true;
        if (now != 0) return changed;
        int expected = 0;
        if (!p.ifindex.compare_exchange_strong(expected, ifindex)) {
            // Another ring attached the port meanwhile: follow it.
            if (expected != ifindex) continue;
            return changed;
        }
        p.mtu.store(currentMtu(p), std::memory_order_relaxed);
        // Deleted again before the store: the watcher found nothing to reset.
        if (linkGone(ifindex)) continue;
        rp.present = true;
        bump(p.cnt.reattached);
        note(p, port, "re-attached, ifindex %d", ifindex);
        wakeRawPort(p);
        return changed;
    }
}

bool rawParse(const char *device, PortConfig &pc, std::string &why) {
    if (!netif::validName(device)) {
        why = std::string("'") + device + "' is not a valid interface name";
        return false;
    }
    pc.ifname = device;
    pc.name = device;
    return true;
}

void rawOpen(Port &p, int index, int queues) {
    int ifindex = (int)if_nametoindex(p.config.ifname.c_str());
    if (ifindex == 0) openFailed(p, index, "no such interface");
    if (queues_ == nullptr) createSendQueues(p, index);
    RawPort *rp = new RawPort;
    rp->rings.reset(new Ring[(size_t)queues]);
    rp->ringCount = (size_t)queues;
    rp->groupIfindex = ifindex;
    for (int q = 0; q < queues; q++) {
        Ring &r = rp->rings[(size_t)q];
        RingSocket rs;
        rs.group = rp->group;
        if (const char *failed = openRing(ifindex, rs, queues > 1, q == 0))
            openFailed(p, index, failed);
        rp->group = rs.group;
        r.fd = rs.fd;
        r.ring = rs.ring;
        r.ifindex = ifindex;
        r.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (r.wake < 0) openFailed(p, index, "eventfd");
    }
    p.impl = rp;
    p.queues = queues;
    // The first ring's socket, whose number never changes, takes the
    // interface ioctls.
    p.fd = rp->rings[0].fd;
    p.ifindex.store(ifindex);
    p.mtu.store(currentMtu(p), std::memory_order_relaxed);
}

int rawWaitFds(const RxQueue &q, int *fds) {
    Ring &r = rawOf(*q.port).rings[(size_t)q.queue];
    fds[0] = r.fd;
    fds[1] = r.wake;
    return 2;
}

// One block of the ring a call: every frame of it through the engine, the
// hints given a burst ahead.
int rawReceive(RxQueue &q, packet_context &ctx, const short *revents) {
    Port &p = *q.port;
    RawPort &rp = rawOf(p);
    Ring &r = rp.rings[(size_t)q.queue];
    bool look = false;
    if (revents[0] & POLLERR) look = clearError(r.fd, p);
    if (revents[1] & POLLIN) {
        uint64_t count;
        look = read(r.wake, &count, sizeof(count)) == (ssize_t)sizeof(count) || look;
    }
    // A new ring starts at its first block.
    if (look && checkLink(p, q.index, rp, r)) r.next = 0;
    unsigned char *block = r.ring + (size_t)r.next * (size_t)ringBlockSize;
    tpacket_block_desc *bd = (tpacket_block_desc *)block;
    uint32_t status = __atomic_load_n(&bd->hdr.bh1.block_status, __ATOMIC_ACQUIRE);
    if ((status & TP_STATUS_USER) == 0) return 0;
    BlockFrames frames(block, (uint32_t)ringBlockSize);
    int taken = 0;
    for (;;) {
        const tpacket3_hdr *h[blockBurst];
        unsigned char *at[blockBurst];
        int lens[blockBurst];
        int n = 0;
        for (; n < blockBurst; n++) {
            h[n] = frames.next();
            if (h[n] == nullptr) break;
            // Frames whose VLAN tag the kernel took off reach the engine
            // tagged, and get no hints; nor do super-frames, which reach it
            // as many segments.
            bool none = (h[n]->tp_status & TP_STATUS_VLAN_VALID) != 0 || superFrame(h[n]);
            at[n] = none ? nullptr : (unsigned char *)h[n] + h[n]->tp_mac;
            lens[n] = none ? 0 : (int)h[n]->tp_snaplen;
        }
        if (n == 0) break;
        runBurst(q.index, at, lens, n, [&](int i) { receiveFrame(p, q.index, ctx, h[i]); });
        taken += n;
    }
    if (frames.bad) bump(p.cnt.rxErrors);
    bump(r.frames, taken);
    __atomic_store_n(&bd->hdr.bh1.block_status, (uint32_t)TP_STATUS_KERNEL, __ATOMIC_RELEASE);
    r.next = (r.next + 1) % ringBlockCount;
    // A block was taken, even an empty one: there may be more.
    return taken > 0 ? taken : 1;
}

void rawAttach(int worker) {
    if (worker >= 0 && worker < queueCount) myQueue = &queues_[worker];
}

void rawFlush() {
    if (myQueue != nullptr && myQueue->count > 0) flush(*myQueue);
}

void sendRaw(Port &p, const unsigned char *frame, int len) {
    // While the interface is gone the frame goes nowhere.
    int ifindex = p.ifindex.load(std::memory_order_relaxed);
    if (ifindex == 0) {
        bump(p.cnt.txDown);
        return;
    }
    SendQueue *q = myQueue;
    if (q == nullptr) {
        sendNow(p, ifindex, frame, len);
        return;
    }
    if (q->runOpen && extendRun(*q, p, ifindex, frame, len)) return;
    closeRun(*q);
    size_t head = vnetHeaders ? vnetHeaderSize : 0;
    if (q->count == queueFrames || q->used + head + (size_t)len > queueBytes) flush(*q);
    int i = q->count++;
    unsigned char *entry = q->bytes + q->used;
    // A whole frame: nothing left for the kernel to do.
    memset(entry, 0, head);
    unsigned char *copy = entry + head;
    memcpy(copy, frame, (size_t)len);
    q->used += aligned(head + (size_t)len);
    q->port[i] = &p;
    q->segments[i] = 1;
    q->frameBytes[i] = len;
    addressFor(q->addr[i], ifindex, frame, len);
    q->iov[i] = {entry, head + (size_t)len};
    msghdr &m = q->msg[i].msg_hdr;
    memset(&m, 0, sizeof(m));
    m.msg_name = &q->addr[i];
    m.msg_namelen = sizeof(q->addr[i]);
    m.msg_iov = &q->iov[i];
    m.msg_iovlen = 1;
    // Later segments may join it, up to what the MTU allows each.
    q->runOpen =
        vnetHeaders && q->run.start(copy, (uint32_t)len, p.mtu.load(std::memory_order_relaxed));
}

// 1 while the interface is there, up and running (operationally up), else 0.
int rawState(Port &p) {
    if (p.ifindex.load(std::memory_order_relaxed) == 0) return 0;
    int f;
    if (!netif::flags(p.fd, currentName(p).c_str(), f)) return 0;
    return (f & IFF_UP) && (f & IFF_RUNNING) ? 1 : 0;
}

int rawSetState(Port &p, int state) {
    netif::setUp(p.fd, currentName(p).c_str(), state != 0);
    return 0;
}

// An MTU whose frames (with a VLAN tag) would not fit a packet buffer is
// ignored: they could be neither received whole nor built by the engine.
int rawSetMtu(Port &p, int mtu) {
    if (mtu > maxFrame - 18) return 0;
    if (netif::setMtu(p.fd, currentName(p).c_str(), mtu))
        p.mtu.store(mtu, std::memory_order_relaxed);
    return 0;
}

void rawStats(Port &p, Report &r) {
    RawPort &rp = rawOf(p);
    std::string name = currentName(p);
    r.line("kind raw");
    r.line("ifname %s", name.c_str());
    int ifindex = p.ifindex.load(std::memory_order_relaxed);
    r.line("ifindex %d", ifindex);
    r.line("attached %s", ifindex != 0 ? "yes" : "no");
    if (int mtu = netif::mtu(p.fd, name.c_str())) r.line("mtu %d", mtu);
    for (const Ring &ring : rp)
        takeRingDrops(ring.fd, p);
    // One ring per worker, each with blocks of this size, and the frames
    // each took: the fan-out at work.
    r.line("rings %zu", rp.ringCount);
    for (size_t k = 0; k < rp.ringCount; k++)
        r.line("ring_%zu_frames %lld", k,
               (long long)rp.rings[k].frames.load(std::memory_order_relaxed));
    r.line("ring_blocks %d", ringBlockCount);
    r.line("ring_block_size %d", ringBlockSize);
    r.line("ring_drops %lld", (long long)p.ringDrops.load(std::memory_order_relaxed));
    // Where the receive learns what the sending stack left undone.
    r.line("offload_facts %s", vnetHeaders ? "vnet_header" : "ring_status");
    netif::stateLines(p.fd, name.c_str(), r);
    statsHost(p, r);
    statsOffloads(p, r);
}

void rawXcvrs(Port &p, Report &r) {
    r.line("kind raw");
    netif::transceiverLines(p.fd, currentName(p).c_str(), r);
}

} // namespace

void wakeRawPort(Port &p) {
    if (p.impl == nullptr) return;
    uint64_t one = 1;
    for (const Ring &r : rawOf(p)) {
        ssize_t n = write(r.wake, &one, sizeof(one));
        (void)n; // a full counter still wakes the worker
    }
}

const Driver rawDriver = {
    .prefix = "raw:",
    .form = "raw:IFNAME",
    .usage = "  raw:IFNAME           the Linux interface IFNAME through AF_PACKET sockets,\n"
             "                       one ring per worker in a fan-out group (needs\n"
             "                       CAP_NET_RAW; setting its state and MTU needs\n"
             "                       CAP_NET_ADMIN, which is kept across the drop)\n",
    .parse = rawParse,
    .setup = nullptr,
    .open = rawOpen,
    .busy = false,
    .waitFds = rawWaitFds,
    .attach = rawAttach,
    .receive = rawReceive,
    .send = sendRaw,
    .flush = rawFlush,
    .state = rawState,
    .setState = rawSetState,
    .setMtu = rawSetMtu,
    .stats = rawStats,
    .xcvrs = rawXcvrs,
};

} // namespace host
