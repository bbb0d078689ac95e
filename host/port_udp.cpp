// UDP ports: one Ethernet frame per datagram, exchanged with one peer. The
// socket is connected to the peer, so the kernel passes only the peer's
// datagrams. The state and MTU are what the control plane last set.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "driver.h"
#include "options.h"
#include "port.h"
#include "receive.h"

namespace host {

namespace {

bool udpParse(const char *device, PortConfig &pc, std::string &why) {
    const char *s = device;
    std::string lh, lp, ph, pp;
    bool lbr, pbr;
    bool ok =
        readHostPort(s, lh, lp, lbr) && *s++ == ':' && readHostPort(s, ph, pp, pbr) && *s == 0;
    if (!ok) {
        why = "expected udp:LOCALIP:LOCALPORT:PEERIP:PEERPORT with ports from 1 to 65535 (IPv6 "
              "addresses in brackets)";
        return false;
    }
    std::vector<Endpoint> local, peer;
    std::string reason;
    if (!resolve(lh, lp, lbr, true, SOCK_DGRAM, local, reason)) {
        why = "bad local address '" + lh + "': " + reason;
        return false;
    }
    if (!resolve(ph, pp, pbr, true, SOCK_DGRAM, peer, reason)) {
        why = "bad peer address '" + ph + "': " + reason;
        return false;
    }
    if (local[0].addr.ss_family != peer[0].addr.ss_family) {
        why = "local and peer addresses must be of one family";
        return false;
    }
    pc.local = local[0].addr;
    pc.localLen = local[0].len;
    pc.peer = peer[0].addr;
    pc.peerLen = peer[0].len;
    pc.name = pc.text;
    return true;
}

void udpOpen(Port &p, int index, int) {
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
    p.queues = 1;
}

int udpWaitFds(const RxQueue &q, int *fds) {
    fds[0] = q.port->fd;
    return 1;
}

// Datagrams waiting on the socket, at most a burst a call, each frame
// through the engine as it comes.
constexpr int udpBurst = 32;

int udpReceive(RxQueue &q, packet_context &ctx, const short *revents) {
    Port &p = *q.port;
    if ((revents[0] & (POLLIN | POLLERR)) == 0) return 0;
    int taken = 0;
    while (taken < udpBurst) {
        // MSG_TRUNC: the result is the datagram's length even when it is
        // longer than the room given, so an oversize frame is seen and
        // dropped whole.
        ssize_t n = recv(p.fd, ctx.data + VEXEL_HEADER_SIZE, maxFrame, MSG_TRUNC | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            // A refused earlier send (no peer listening) shows up here; the
            // port goes on.
            if (errno != EINTR && errno != ECONNREFUSED) {
                bump(p.cnt.rxErrors);
                break;
            }
            continue;
        }
        taken++;
        if (n > maxFrame) {
            bump(p.cnt.rxOversize);
            continue;
        }
        if (p.state.load(std::memory_order_relaxed) == 0) {
            bump(p.cnt.rxDown);
            continue;
        }
        bump(p.cnt.rxPackets);
        bump(p.cnt.rxBytes, n);
        deliverFrame(ctx, q.index, (int)n);
    }
    return taken;
}

void udpSend(Port &p, const unsigned char *frame, int len) {
    if (!mayLeave(p, frame, len)) return;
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

int udpState(Port &p) {
    return p.state.load(std::memory_order_relaxed);
}

int udpSetState(Port &p, int state) {
    p.state.store(state, std::memory_order_relaxed);
    return 0;
}

// An MTU outside what an Ethernet interface takes (68 .. 65535) is refused,
// as the kernel refuses it for a real interface.
int udpSetMtu(Port &p, int mtu) {
    if (mtu < 68 || mtu > 65535) return -1;
    p.mtu.store(mtu, std::memory_order_relaxed);
    return 0;
}

void udpStats(Port &p, Report &r) {
    r.line("kind udp");
    r.line("local %s", addrText(p.config.local).c_str());
    r.line("peer %s", addrText(p.config.peer).c_str());
    r.line("state %d", p.state.load(std::memory_order_relaxed));
    r.line("mtu %d", p.mtu.load(std::memory_order_relaxed));
    statsHost(p, r);
}

void udpXcvrs(Port &p, Report &r) {
    r.line("kind udp");
    r.line("module none");
    r.line("link %s", p.state.load(std::memory_order_relaxed) != 0 ? "up" : "down");
    r.line("local %s", addrText(p.config.local).c_str());
    r.line("peer %s", addrText(p.config.peer).c_str());
}

} // namespace

const Driver udpDriver = {
    .prefix = "udp:",
    .form = "udp:LOCALIP:LOCALPORT:PEERIP:PEERPORT",
    .usage = "  udp:LOCALIP:LOCALPORT:PEERIP:PEERPORT\n"
             "                       one Ethernet frame per UDP datagram, received on\n"
             "                       LOCALIP:LOCALPORT from PEERIP:PEERPORT only and sent\n"
             "                       there; IPv6 addresses in brackets\n"
             "                       (udp:[::1]:5000:[::1]:5001)\n",
    .parse = udpParse,
    .setup = nullptr,
    .open = udpOpen,
    .busy = false,
    .waitFds = udpWaitFds,
    .attach = nullptr,
    .receive = udpReceive,
    .send = udpSend,
    .flush = nullptr,
    .state = udpState,
    .setState = udpSetState,
    .setMtu = udpSetMtu,
    .stats = udpStats,
    .xcvrs = udpXcvrs,
};

} // namespace host
