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

#include "merge_offloads.h"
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

[[noreturn]] void openFailed(Port &p, int index, const char *what) {
    fprintf(stderr, "%s: port %d (%s): %s: %s\n", program_invocation_short_name, index,
            p.config.text.c_str(), what, strerror(errno));
    exit(1);
}

// The interface's current name (it may have been renamed since start-up).
void ifaceRequest(Port &p, ifreq &ifr) {
    memset(&ifr, 0, sizeof(ifr));
    char name[IF_NAMESIZE];
    if (if_indextoname((unsigned)p.ifindex.load(std::memory_order_relaxed), name) == nullptr)
        snprintf(name, sizeof(name), "%s", p.config.ifname.c_str());
    memcpy(ifr.ifr_name, name, IF_NAMESIZE);
    ifr.ifr_name[IF_NAMESIZE - 1] = 0;
}

bool readFlags(Port &p, ifreq &ifr) {
    ifaceRequest(p, ifr);
    return ioctl(p.fd, SIOCGIFFLAGS, &ifr) == 0;
}

// First line of a small text file, without its line end.
bool readLine(const std::string &path, std::string &out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n < 0) return false;
    buf[n] = 0;
    buf[strcspn(buf, "\r\n")] = 0;
    out = buf;
    return true;
}

bool ethtool(Port &p, void *cmd) {
    ifreq ifr;
    ifaceRequest(p, ifr);
    ifr.ifr_data = (char *)cmd;
    return ioctl(p.fd, SIOCETHTOOL, &ifr) == 0;
}

const char *duplexText(int d) {
    switch (d) {
    case DUPLEX_HALF:
        return "half";
    case DUPLEX_FULL:
        return "full";
    default:
        return "unknown";
    }
}

const char *portText(int port) {
    switch (port) {
    case PORT_TP:
        return "tp";
    case PORT_AUI:
        return "aui";
    case PORT_BNC:
        return "bnc";
    case PORT_MII:
        return "mii";
    case PORT_FIBRE:
        return "fibre";
    case PORT_DA:
        return "da";
    case PORT_NONE:
        return "none";
    default:
        return "other";
    }
}

void linkSettings(Port &p, Report &r) {
    // The settings and room for the three link-mode masks behind them, at
    // most 127 words each.
    alignas(ethtool_link_settings) unsigned char room[sizeof(ethtool_link_settings) + 3 * 127 * 4];
    ethtool_link_settings *ls = (ethtool_link_settings *)room;
    memset(room, 0, sizeof(room));
    ls->cmd = ETHTOOL_GLINKSETTINGS;
    bool ok = ethtool(p, ls);
    if (ok && ls->link_mode_masks_nwords < 0) {
        int8_t words = (int8_t)-ls->link_mode_masks_nwords;
        memset(room, 0, sizeof(room));
        ls->cmd = ETHTOOL_GLINKSETTINGS;
        ls->link_mode_masks_nwords = words;
        ok = ethtool(p, ls);
    }
    uint32_t speed;
    int duplex, port, autoneg;
    if (ok && ls->link_mode_masks_nwords > 0) {
        speed = ls->speed;
        duplex = ls->duplex;
        port = ls->port;
        autoneg = ls->autoneg;
    } else {
        ethtool_cmd c;
        memset(&c, 0, sizeof(c));
        c.cmd = ETHTOOL_GSET;
        if (!ethtool(p, &c)) return;
        speed = ethtool_cmd_speed(&c);
        duplex = c.duplex;
        port = c.port;
        autoneg = c.autoneg;
    }
    if (speed == (uint32_t)SPEED_UNKNOWN || speed == 0)
        r.line("speed unknown");
    else
        r.line("speed %uMb/s", speed);
    r.line("duplex %s", duplexText(duplex));
    r.line("port %s", portText(port));
    r.line("autoneg %s", autoneg == AUTONEG_ENABLE ? "on" : "off");
}

const char *moduleText(uint32_t type) {
    switch (type) {
    case ETH_MODULE_SFF_8079:
        return "sff-8079";
    case ETH_MODULE_SFF_8472:
        return "sff-8472";
    case ETH_MODULE_SFF_8636:
        return "sff-8636";
    case ETH_MODULE_SFF_8436:
        return "sff-8436";
    default:
        return "unknown";
    }
}

} // namespace

namespace {

// The receive ring: blocks large enough for the largest frame a packet
// buffer holds plus the kernel's frame header, 4 MiB per port. The kernel
// hands a block over when it is full or 1 ms after its first frame.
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

SendQueue *queues = nullptr;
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
// queue per receive thread, made with the first raw port.
void createSendQueues(Port &p, int index) {
    queueCount = portCount;
    queues = new SendQueue[queueCount];
    for (int i = 0; i < queueCount; i++) {
        SendQueue &q = queues[i];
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
    ifreq ifr;
    ifaceRequest(p, ifr);
    return ioctl(p.fd, SIOCGIFMTU, &ifr) == 0 ? ifr.ifr_mtu : 0;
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

// The engine's prefetch hints run over a block's frames in bursts of 16:
// before a burst is received, step 1 for the third burst on, step 2 for
// the next one and step 3 for this one.
constexpr int hintBurst = 16, tableBursts = 3;

// The next burst of `it` to prefetchDataBurst's step `step`. Frames whose
// VLAN tag the kernel took off reach the engine tagged, and get none; nor
// do super-frames, which reach it as many segments.
void hints(int port, BlockFrames &it, int step) {
    unsigned char *at[hintBurst];
    int lens[hintBurst];
    int n = 0;
    for (; n < hintBurst; n++) {
        const tpacket3_hdr *h = it.next();
        if (h == nullptr) break;
        bool none = (h->tp_status & TP_STATUS_VLAN_VALID) != 0 || superFrame(h);
        at[n] = none ? nullptr : (unsigned char *)h + h->tp_mac;
        lens[n] = none ? 0 : (int)h->tp_snaplen;
    }
    if (n > 0) prefetchDataBurst(port, step, at, lens, n);
}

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
bool clearError(Port &p) {
    int e = 0;
    socklen_t l = sizeof(e);
    getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &e, &l);
    bool gone = e == ENETDOWN || e == ENXIO || e == ENODEV;
    if (e != 0 && !gone) bump(p.cnt.rxErrors);
    return gone;
}

// Reading the kernel's ring counters resets them; the host adds them up.
void takeRingDrops(Port &p) {
    tpacket_stats_v3 ts{};
    socklen_t tl = sizeof(ts);
    if (getsockopt(p.fd, SOL_PACKET, PACKET_STATISTICS, &ts, &tl) == 0)
        bump(p.ringDrops, ts.tp_drops);
}

constexpr size_t ringBytes = (size_t)ringBlockSize * ringBlockCount;

// A packet socket with its receive ring, bound to one interface.
struct RingSocket {
    int fd = -1;
    unsigned char *ring = nullptr;
};

// Opens a packet socket on interface `ifindex`, with its receive ring
// mapped, bound to the interface and promiscuous: the first open of a port
// and every re-attach. Returns null, or the step that failed with errno
// telling why, having closed what it opened.
const char *openRing(int ifindex, RingSocket &rs) {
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

// What the receive thread last said about its interface: each departure is
// said once, and so is a failed re-attach while the port is absent.
struct LinkNotes {
    bool present = true;
    bool failureSaid = false;
};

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

// On the receive thread, woken or after a socket error: marks the port
// absent when its interface is gone, and then attaches it to an interface
// of its name if there is one: a new socket takes the old one's number, and
// the old ring is unmapped. True when the ring changed.
bool checkLink(Port &p, int port, LinkNotes &notes) {
    bool changed = false;
    for (;;) {
        int now = p.ifindex.load();
        if (now != 0 && linkGone(now)) {
            p.ifindex.compare_exchange_strong(now, 0);
            now = 0;
        }
        if (now != 0) return changed;
        if (notes.present) {
            note(p, port, "interface gone");
            notes.present = false;
            notes.failureSaid = false;
        }
        int ifindex = (int)if_nametoindex(p.config.ifname.c_str());
        if (ifindex == 0) return changed;
        RingSocket rs;
        const char *failed = openRing(ifindex, rs);
        if (failed == nullptr) {
            // What the old ring dropped is counted before its socket goes.
            takeRingDrops(p);
            if (dup3(rs.fd, p.fd, O_CLOEXEC) < 0) {
                int e = errno;
                munmap(rs.ring, ringBytes);
                close(rs.fd);
                errno = e;
                failed = "socket swap";
            }
        }
        if (failed != nullptr) {
            if (!notes.failureSaid)
                note(p, port, "cannot re-attach: %s: %s", failed, strerror(errno));
            notes.failureSaid = true;
            return changed;
        }
        close(rs.fd);
        munmap(p.ring, ringBytes);
        p.ring = rs.ring;
        changed = true;
        p.ifindex.store(ifindex);
        p.mtu.store(currentMtu(p), std::memory_order_relaxed);
        // Deleted again before the store: the watcher found nothing to reset.
        if (linkGone(ifindex)) continue;
        notes.present = true;
        bump(p.cnt.reattached);
        note(p, port, "re-attached, ifindex %d", ifindex);
        return changed;
    }
}

} // namespace

void openRawPort(Port &p, int index) {
    int ifindex = (int)if_nametoindex(p.config.ifname.c_str());
    if (ifindex == 0) openFailed(p, index, "no such interface");
    if (queues == nullptr) createSendQueues(p, index);
    RingSocket rs;
    if (const char *failed = openRing(ifindex, rs)) openFailed(p, index, failed);
    p.fd = rs.fd;
    p.ring = rs.ring;
    p.ringBlocks = ringBlockCount;
    p.ringBlockSize = ringBlockSize;
    p.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (p.wake < 0) openFailed(p, index, "eventfd");
    p.ifindex.store(ifindex);
    p.mtu.store(currentMtu(p), std::memory_order_relaxed);
}

void receiveRawLoop(Port &p, int port, packet_context &ctx) {
    int next = 0;
    LinkNotes notes;
    for (;;) {
        unsigned char *block = p.ring + (size_t)next * (size_t)p.ringBlockSize;
        tpacket_block_desc *bd = (tpacket_block_desc *)block;
        uint32_t status = __atomic_load_n(&bd->hdr.bh1.block_status, __ATOMIC_ACQUIRE);
        if ((status & TP_STATUS_USER) == 0) {
            // Nothing more to read: what the frames so far made the engine
            // send leaves now, then the thread waits.
            flushRawSends();
            pollfd pfd[2] = {{p.fd, POLLIN, 0}, {p.wake, POLLIN, 0}};
            int n = poll(pfd, 2, -1);
            bool look = false;
            if (n > 0 && (pfd[0].revents & POLLERR)) look = clearError(p);
            if (n > 0 && (pfd[1].revents & POLLIN)) {
                uint64_t count;
                look = read(p.wake, &count, sizeof(count)) == (ssize_t)sizeof(count) || look;
            }
            // A new ring starts at its first block.
            if (look && checkLink(p, port, notes)) next = 0;
            continue;
        }
        BlockFrames frames(block, (uint32_t)p.ringBlockSize);
        BlockFrames table = frames, route = frames, neigh = frames;
        for (int i = 0; i < tableBursts; i++)
            hints(port, table, 1);
        hints(port, route, 2);
        for (bool more = true; more;) {
            hints(port, table, 1);
            hints(port, route, 2);
            hints(port, neigh, 3);
            for (int i = 0; i < hintBurst; i++) {
                const tpacket3_hdr *h = frames.next();
                if (h == nullptr) {
                    more = false;
                    break;
                }
                receiveFrame(p, port, ctx, h);
            }
        }
        if (frames.bad) bump(p.cnt.rxErrors);
        __atomic_store_n(&bd->hdr.bh1.block_status, (uint32_t)TP_STATUS_KERNEL, __ATOMIC_RELEASE);
        next = (next + 1) % p.ringBlocks;
        flushRawSends();
    }
}

void useSendQueue(int index) {
    if (index >= 0 && index < queueCount) myQueue = &queues[index];
}

void flushRawSends() {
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
int stateRaw(Port &p) {
    if (p.ifindex.load(std::memory_order_relaxed) == 0) return 0;
    ifreq ifr;
    if (!readFlags(p, ifr)) return 0;
    return (ifr.ifr_flags & IFF_UP) && (ifr.ifr_flags & IFF_RUNNING) ? 1 : 0;
}

void setStateRaw(Port &p, int state) {
    ifreq ifr;
    if (!readFlags(p, ifr)) return;
    if (state != 0)
        ifr.ifr_flags |= IFF_UP;
    else
        ifr.ifr_flags &= ~IFF_UP;
    ioctl(p.fd, SIOCSIFFLAGS, &ifr);
}

// An MTU whose frames (with a VLAN tag) would not fit a packet buffer is
// refused: they could be neither received whole nor built by the engine.
void setMtuRaw(Port &p, int mtu) {
    if (mtu > maxFrame - 18) return;
    ifreq ifr;
    ifaceRequest(p, ifr);
    ifr.ifr_mtu = mtu;
    if (ioctl(p.fd, SIOCSIFMTU, &ifr) == 0) p.mtu.store(mtu, std::memory_order_relaxed);
}

void statsRaw(Port &p, Report &r) {
    ifreq ifr;
    ifaceRequest(p, ifr);
    std::string name = ifr.ifr_name;
    r.line("kind raw");
    r.line("ifname %s", name.c_str());
    int ifindex = p.ifindex.load(std::memory_order_relaxed);
    r.line("ifindex %d", ifindex);
    r.line("attached %s", ifindex != 0 ? "yes" : "no");
    if (ioctl(p.fd, SIOCGIFMTU, &ifr) == 0) r.line("mtu %d", ifr.ifr_mtu);
    takeRingDrops(p);
    r.line("ring_blocks %d", p.ringBlocks);
    r.line("ring_block_size %d", p.ringBlockSize);
    r.line("ring_drops %lld", (long long)p.ringDrops.load(std::memory_order_relaxed));
    // Where the receive learns what the sending stack left undone.
    r.line("offload_facts %s", vnetHeaders ? "vnet_header" : "ring_status");
    if (readFlags(p, ifr)) {
        r.line("admin %s", (ifr.ifr_flags & IFF_UP) ? "up" : "down");
        r.line("running %s", (ifr.ifr_flags & IFF_RUNNING) ? "yes" : "no");
    }
    std::string dir = "/sys/class/net/" + name;
    std::string v;
    if (readLine(dir + "/operstate", v)) r.line("operstate %s", v.c_str());
    dir += "/statistics";
    std::vector<std::string> files;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] != '.') files.push_back(e->d_name);
        }
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    for (const std::string &f : files) {
        if (readLine(dir + "/" + f, v)) r.line("%s %s", f.c_str(), v.c_str());
    }
    statsHost(p, r);
}

void xcvrsRaw(Port &p, Report &r) {
    r.line("kind raw");
    ethtool_drvinfo di;
    memset(&di, 0, sizeof(di));
    di.cmd = ETHTOOL_GDRVINFO;
    if (ethtool(p, &di)) {
        di.driver[sizeof(di.driver) - 1] = 0;
        di.version[sizeof(di.version) - 1] = 0;
        di.fw_version[sizeof(di.fw_version) - 1] = 0;
        di.bus_info[sizeof(di.bus_info) - 1] = 0;
        if (di.driver[0]) r.line("driver %s", di.driver);
        if (di.version[0]) r.line("version %s", di.version);
        if (di.fw_version[0]) r.line("firmware %s", di.fw_version);
        if (di.bus_info[0]) r.line("bus %s", di.bus_info);
    }
    linkSettings(p, r);
    ethtool_value link;
    memset(&link, 0, sizeof(link));
    link.cmd = ETHTOOL_GLINK;
    if (ethtool(p, &link)) r.line("link %s", link.data ? "up" : "down");
    ethtool_modinfo mi;
    memset(&mi, 0, sizeof(mi));
    mi.cmd = ETHTOOL_GMODULEINFO;
    if (ethtool(p, &mi)) {
        r.line("module %s", moduleText(mi.type));
        r.line("module_eeprom %u", mi.eeprom_len);
    } else {
        r.line("module none");
    }
}

} // namespace host
