// The link watcher: one rtnetlink socket that hears every RTM_NEWLINK and
// RTM_DELLINK of the host's network namespace. A raw port's receive thread
// may sit in poll on the socket of a deleted interface for ever: only a
// message from outside (the port's eventfd) gets it going again.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "driver.h"
#include "link_watch.h"
#include "port.h"

namespace host {

namespace {

int nl = -1;

// Room for one datagram of link messages. One cut short wakes every port
// to look at its interface itself.
alignas(nlmsghdr) unsigned char messages[1 << 16];

void wakeAll() {
    for (int i = 0; i < portCount; i++) {
        if (ports[i].config.driver == &rawDriver) wakeRawPort(ports[i]);
    }
}

// A deleted interface makes its port absent here already, so that senders
// stop at once; a new interface of a port's name wakes that port. The MTU
// of a port's interface, where the message has it, is the port's now.
void linkChanged(bool deleted, int index, const char *name, int mtu) {
    for (int i = 0; i < portCount; i++) {
        Port &p = ports[i];
        if (p.config.driver != &rawDriver) continue;
        if (!deleted && mtu > 0 && index > 0 && p.ifindex.load() == index)
            p.mtu.store(mtu, std::memory_order_relaxed);
        if (deleted) {
            int expected = index;
            if (index > 0 && p.ifindex.compare_exchange_strong(expected, 0)) wakeRawPort(p);
        } else if (name != nullptr && p.config.ifname == name && p.ifindex.load() != index) {
            wakeRawPort(p);
        }
    }
}

// The interface name and MTU of a link message: `named` when it carries a
// well-formed name, `mtu` 0 when it carries no MTU. Attributes after a
// malformed one are not read.
void linkAttrs(const unsigned char *attrs, size_t len, char (&name)[IF_NAMESIZE], bool &named,
               int &mtu) {
    named = false;
    mtu = 0;
    bool nameSeen = false; // the first name attribute counts
    size_t at = 0;
    while (at + sizeof(rtattr) <= len) {
        const rtattr *a = (const rtattr *)(attrs + at);
        if (a->rta_len < sizeof(rtattr) || a->rta_len > len - at) return;
        size_t n = a->rta_len - RTA_LENGTH(0);
        if (a->rta_type == IFLA_IFNAME && !nameSeen) {
            nameSeen = true;
            const char *s = (const char *)RTA_DATA(a);
            size_t k = strnlen(s, n);
            if (k > 0 && k < IF_NAMESIZE) {
                memcpy(name, s, k);
                name[k] = 0;
                named = true;
            }
        } else if (a->rta_type == IFLA_MTU && n >= sizeof(uint32_t)) {
            uint32_t v;
            memcpy(&v, RTA_DATA(a), sizeof(v));
            mtu = v <= 0x7fffffff ? (int)v : 0;
        }
        at += RTA_ALIGN((size_t)a->rta_len);
    }
}

// Every message of one datagram, each checked to lie inside it.
void readMessages(const unsigned char *buf, size_t len) {
    size_t at = 0;
    while (at + sizeof(nlmsghdr) <= len) {
        const nlmsghdr *h = (const nlmsghdr *)(buf + at);
        if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > len - at) return;
        if (h->nlmsg_type == NLMSG_OVERRUN) wakeAll();
        if ((h->nlmsg_type == RTM_NEWLINK || h->nlmsg_type == RTM_DELLINK) &&
            h->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
            const ifinfomsg *ifi = (const ifinfomsg *)NLMSG_DATA(h);
            const unsigned char *attrs = (const unsigned char *)h + NLMSG_SPACE(sizeof(ifinfomsg));
            size_t attrLen = h->nlmsg_len > NLMSG_SPACE(sizeof(ifinfomsg))
                                 ? h->nlmsg_len - NLMSG_SPACE(sizeof(ifinfomsg))
                                 : 0;
            char name[IF_NAMESIZE];
            bool named;
            int mtu;
            linkAttrs(attrs, attrLen, name, named, mtu);
            linkChanged(h->nlmsg_type == RTM_DELLINK, ifi->ifi_index, named ? name : nullptr, mtu);
        }
        at += NLMSG_ALIGN((size_t)h->nlmsg_len);
    }
}

} // namespace

void openLinkWatch() {
    nl = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (nl >= 0) {
        // Room for a burst: a namespace going away deletes all its links at once.
        int size = 1 << 20;
        setsockopt(nl, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        sockaddr_nl sa{};
        sa.nl_family = AF_NETLINK;
        sa.nl_groups = RTMGRP_LINK;
        if (bind(nl, (sockaddr *)&sa, sizeof(sa)) == 0) return;
    }
    fprintf(stderr, "%s: link watch: %s\n", program_invocation_short_name, strerror(errno));
    exit(1);
}

void watchLinks() {
    for (;;) {
        sockaddr_nl from{};
        iovec iov{messages, sizeof(messages)};
        msghdr m{};
        m.msg_name = &from;
        m.msg_namelen = sizeof(from);
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        ssize_t n = recvmsg(nl, &m, 0);
        if (n < 0) {
            // Messages were lost: every port looks at its interface itself.
            if (errno == ENOBUFS) wakeAll();
            continue;
        }
        // Only the kernel speaks for the links.
        if (m.msg_namelen != sizeof(from) || from.nl_pid != 0) continue;
        if (m.msg_flags & MSG_TRUNC) wakeAll();
        readMessages(messages, (size_t)n);
    }
}

} // namespace host
