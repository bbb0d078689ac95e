// The ports of vexel-host: one record per data port, its kind's driver
// (driver.h) behind it, and the answer lines of "stats" and "xcvrs".
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <sys/socket.h>

#include "vexel.h"

namespace host {

struct Driver;

// Counters the host keeps itself. Like the engine's counters they are raised
// with a relaxed load and store: two threads sending on one port at the same
// moment may lose an increment.
struct PortCounters {
    std::atomic<int64_t> rxPackets{0}, rxBytes{0};
    std::atomic<int64_t> txPackets{0}, txBytes{0};
    std::atomic<int64_t> rxDown{0};     // received while the port was set down
    std::atomic<int64_t> rxOversize{0}; // longer than a packet buffer holds
    std::atomic<int64_t> rxErrors{0};
    std::atomic<int64_t> txDown{0}; // not sent: the port was down or its interface gone
    std::atomic<int64_t> txMtu{0};  // not sent: longer than the MTU allows
    std::atomic<int64_t> txErrors{0};
    std::atomic<int64_t> txNoBuffer{0}; // not sent: no buffer to copy it into
    std::atomic<int64_t> reattached{0}; // raw: times the port took up its interface again
    // raw: frames the sending stack left work on (offload.h). Their segments
    // count in rxPackets and rxBytes, each as a frame of its own.
    std::atomic<int64_t> rxCsumCompleted{0}; // whole frames whose checksum was filled in
    std::atomic<int64_t> rxGsoFrames{0};     // super-frames cut into segments
    std::atomic<int64_t> rxGsoSegments{0};   // the segments they made
    std::atomic<int64_t> rxOffloadErrors{0}; // dropped: the work was not possible
    // raw: runs of TCP segments handed to the kernel as one super-frame, and
    // the segments in them (also counted in txPackets and txBytes).
    std::atomic<int64_t> txGsoFrames{0};
    std::atomic<int64_t> txGsoSegments{0};
};

inline void bump(std::atomic<int64_t> &c, int64_t v = 1) {
    c.store(c.load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
}

// What the command line says about one port.
struct PortConfig {
    const Driver *driver = nullptr; // its kind (driver.h)
    std::string text;               // as given on the command line
    std::string name;               // the name announced to the control plane
    std::string ifname;             // raw: the interface
    std::string device;             // dpdk: the device, as DPDK takes it
    sockaddr_storage local{}, peer{};
    socklen_t localLen = 0, peerLen = 0;
};

struct Port {
    PortConfig config;
    // Receive queues, one per worker at most (set by the driver's open).
    int queues = 1;
    // What the driver keeps of its own for the port.
    void *impl = nullptr;
    // udp: the socket. raw: the first ring's socket, which takes the
    // interface ioctls (a re-attach puts its new socket under the same
    // number).
    int fd = -1;
    // raw: the interface while the port is attached to it; 0 while the
    // interface is gone, and a frame sent then is counted in txDown without
    // reaching the kernel. Set by the ring that attaches, reset by whoever
    // first sees the interface go.
    std::atomic<int> ifindex{0};
    // raw: the frames the kernel dropped because a receive ring was full.
    std::atomic<int64_t> ringDrops{0};
    // udp: what the control plane last set. A port whose state is 0 neither
    // sends nor receives; frames longer than the MTU allows are not sent.
    std::atomic<int> state{1};
    // udp: as above. raw: the interface's, as last read or heard from the
    // kernel (0: unknown); no super-frame is sent with segments longer than
    // it allows, which the kernel does not check.
    std::atomic<int> mtu{1500};
    PortCounters cnt;
};

// Every port, numbered in command-line order; set up once before any thread
// starts and never resized.
extern Port *ports;
extern int portCount;

// Largest frame a receive puts at offset 512 of a packet buffer.
constexpr int maxFrame = VEXEL_PACKET_SIZE - VEXEL_HEADER_SIZE;

// The largest frame the MTU lets through: the MTU plus the Ethernet header,
// and four bytes more for a frame that carries a VLAN tag.
inline bool fitsMtu(const unsigned char *frame, int len, int mtu) {
    int limit = mtu + 14;
    if (len >= 14) {
        int type = frame[12] << 8 | frame[13];
        if (type == 0x8100 || type == 0x88a8) limit += 4;
    }
    return len <= limit;
}

// For ports whose state and MTU the host keeps itself: false, counted, when
// the frame may not leave (the port is down, or the frame too long).
inline bool mayLeave(Port &p, const unsigned char *frame, int len) {
    if (p.state.load(std::memory_order_relaxed) == 0) {
        bump(p.cnt.txDown);
        return false;
    }
    if (!fitsMtu(frame, len, p.mtu.load(std::memory_order_relaxed))) {
        bump(p.cnt.txMtu);
        return false;
    }
    return true;
}

// Answer text for "stats" and "xcvrs": appends whole lines, prefix + text +
// CR LF, at buf + *len, advancing *len, never past reportLimit bytes of the
// buffer (the library keeps the rest for its closing line), always leaving
// the text NUL-terminated. A line that does not fit is left out, and so is
// everything after it.
constexpr int reportLimit = VEXEL_STATS_SIZE - 256;

class Report {
  public:
    Report(char *buf, const char *prefix, int *len) : buf_(buf), prefix_(prefix), len_(len) {}
    void line(const char *format, ...) __attribute__((format(printf, 2, 3)));

  private:
    char *buf_;
    const char *prefix_;
    int *len_;
    bool full_ = false;
};

// Counter lines every kind reports alike, and those of a port whose
// receive completes the sending stack's offloads (offload.h).
void statsHost(Port &p, Report &r);
void statsOffloads(Port &p, Report &r);

// Socket address as text, IPv6 in brackets: "[::1]:9000".
std::string addrText(const sockaddr_storage &a);

} // namespace host
