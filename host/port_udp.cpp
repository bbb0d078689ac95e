// UDP ports: one Ethernet frame per datagram, exchanged with one peer. The
// socket is connected to the peer, so the kernel passes only the peer's
// datagrams. The state and MTU are what the control plane last set.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "port.h"

namespace host {

void openUdpPort(Port &p, int index) {
    const PortConfig &s = p.config;
    int fd = socket(s.local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fprintf(stderr, "%s: port %d (%s): socket: %s\n", program_invocation_short_name, index,
                s.text.c_str(), strerror(errno));
        exit(1);
    }
    int buf = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
    if (bind(fd, (const sockaddr *)&s.local, s.localLen) != 0) {
        fprintf(stderr, "%s: port %d (%s): cannot bind %s: %s\n", program_invocation_short_name,
                index, s.text.c_str(), addrText(s.local).c_str(), strerror(errno));
        exit(1);
    }
    if (connect(fd, (const sockaddr *)&s.peer, s.peerLen) != 0) {
        fprintf(stderr, "%s: port %d (%s): cannot connect to %s: %s\n",
                program_invocation_short_name, index, s.text.c_str(), addrText(s.peer).c_str(),
                strerror(errno));
        exit(1);
    }
    p.fd = fd;
}

int receiveUdp(Port &p, unsigned char *buf) {
    // MSG_TRUNC: the result is the datagram's length even when it is longer
    // than the room given, so an oversize frame is seen and dropped whole.
    ssize_t n = recv(p.fd, buf, maxFrame, MSG_TRUNC);
    if (n < 0) {
        // A refused earlier send (no peer listening) shows up here; the
        // port goes on.
        if (errno != EINTR && errno != ECONNREFUSED) {
            bump(p.cnt.rxErrors);
            usleep(1000);
        }
        return -1;
    }
    if (n > maxFrame) {
        bump(p.cnt.rxOversize);
        return -1;
    }
    if (p.state.load(std::memory_order_relaxed) == 0) {
        bump(p.cnt.rxDown);
        return -1;
    }
    bump(p.cnt.rxPackets);
    bump(p.cnt.rxBytes, n);
    return (int)n;
}

// The largest frame the MTU lets through: the MTU plus the Ethernet header,
// and four bytes more for a frame that carries a VLAN tag.
static bool fitsMtu(const unsigned char *frame, int len, int mtu) {
    int limit = mtu + 14;
    if (len >= 14) {
        int type = frame[12] << 8 | frame[13];
        if (type == 0x8100 || type == 0x88a8) limit += 4;
    }
    return len <= limit;
}

void sendUdp(Port &p, const unsigned char *frame, int len) {
    if (p.state.load(std::memory_order_relaxed) == 0) {
        bump(p.cnt.txDown);
        return;
    }
    if (!fitsMtu(frame, len, p.mtu.load(std::memory_order_relaxed))) {
        bump(p.cnt.txMtu);
        return;
    }
    ssize_t n;
    do {
        n = send(p.fd, frame, (size_t)len, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n != len) {
        bump(p.cnt.txErrors);
        return;
    }
    bump(p.cnt.txPackets);
    bump(p.cnt.txBytes, len);
}

void statsUdp(Port &p, Report &r) {
    r.line("kind udp");
    r.line("local %s", addrText(p.config.local).c_str());
    r.line("peer %s", addrText(p.config.peer).c_str());
    r.line("state %d", p.state.load(std::memory_order_relaxed));
    r.line("mtu %d", p.mtu.load(std::memory_order_relaxed));
    statsHost(p, r);
}

void xcvrsUdp(Port &p, Report &r) {
    r.line("kind udp");
    r.line("module none");
    r.line("link %s", p.state.load(std::memory_order_relaxed) != 0 ? "up" : "down");
    r.line("local %s", addrText(p.config.local).c_str());
    r.line("peer %s", addrText(p.config.peer).c_str());
}

} // namespace host
