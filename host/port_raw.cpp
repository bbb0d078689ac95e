// Raw ports: a Linux interface through an AF_PACKET socket, one recv or send
// per frame. State, MTU, counters and transceiver data are the interface's
// own, read and set through the kernel; every failure there is tolerated.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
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
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "port.h"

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
    if (if_indextoname((unsigned)p.ifindex, name) == nullptr)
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

void openRawPort(Port &p, int index) {
    p.ifindex = (int)if_nametoindex(p.config.ifname.c_str());
    if (p.ifindex == 0) openFailed(p, index, "no such interface");
    // Protocol 0 receives nothing until the bind names the interface, so no
    // other interface's frame slips in first.
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) openFailed(p, index, "packet socket");
    p.fd = fd;
    int one = 1;
    // VLAN tags the driver took off are given back in the auxiliary data.
    if (setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &one, sizeof(one)) != 0)
        openFailed(p, index, "PACKET_AUXDATA");
    setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof(one));
    int buf = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = p.ifindex;
    if (bind(fd, (sockaddr *)&sll, sizeof(sll)) != 0) openFailed(p, index, "bind");
    packet_mreq mr{};
    mr.mr_ifindex = p.ifindex;
    mr.mr_type = PACKET_MR_PROMISC;
    if (setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof(mr)) != 0)
        openFailed(p, index, "promiscuous mode");
}

int receiveRaw(Port &p, unsigned char *buf) {
    sockaddr_ll from{};
    iovec iov{buf, (size_t)maxFrame};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(tpacket_auxdata))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n = recvmsg(p.fd, &msg, MSG_TRUNC);
    if (n < 0) {
        if (errno != EINTR && errno != ENETDOWN) {
            bump(p.cnt.rxErrors);
            usleep(1000);
        }
        return -1;
    }
    if (from.sll_pkttype == PACKET_OUTGOING) return -1;
    const tpacket_auxdata *aux = nullptr;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA &&
            c->cmsg_len >= CMSG_LEN(sizeof(tpacket_auxdata)))
            aux = (const tpacket_auxdata *)CMSG_DATA(c);
    }
    bool tagged = aux != nullptr && (aux->tp_status & TP_STATUS_VLAN_VALID) && n >= 12;
    if (n > maxFrame || (tagged && n + 4 > maxFrame)) {
        bump(p.cnt.rxOversize);
        return -1;
    }
    if (tagged) {
        int tpid = (aux->tp_status & TP_STATUS_VLAN_TPID_VALID) ? aux->tp_vlan_tpid : 0x8100;
        memmove(buf + 16, buf + 12, (size_t)n - 12);
        buf[12] = (unsigned char)(tpid >> 8);
        buf[13] = (unsigned char)tpid;
        buf[14] = (unsigned char)(aux->tp_vlan_tci >> 8);
        buf[15] = (unsigned char)aux->tp_vlan_tci;
        n += 4;
    }
    bump(p.cnt.rxPackets);
    bump(p.cnt.rxBytes, n);
    return (int)n;
}

void sendRaw(Port &p, const unsigned char *frame, int len) {
    ssize_t n;
    do {
        n = send(p.fd, frame, (size_t)len, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n != len) {
        if (n < 0 && errno == EMSGSIZE)
            bump(p.cnt.txMtu);
        else if (n < 0 && errno == ENETDOWN)
            bump(p.cnt.txDown);
        else
            bump(p.cnt.txErrors);
        return;
    }
    bump(p.cnt.txPackets);
    bump(p.cnt.txBytes, len);
}

// 1 while the interface is up and running (operationally up), else 0.
int stateRaw(Port &p) {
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

void setMtuRaw(Port &p, int mtu) {
    ifreq ifr;
    ifaceRequest(p, ifr);
    ifr.ifr_mtu = mtu;
    ioctl(p.fd, SIOCSIFMTU, &ifr);
}

void statsRaw(Port &p, Report &r) {
    ifreq ifr;
    ifaceRequest(p, ifr);
    std::string name = ifr.ifr_name;
    r.line("kind raw");
    r.line("ifname %s", name.c_str());
    r.line("ifindex %d", p.ifindex);
    if (ioctl(p.fd, SIOCGIFMTU, &ifr) == 0) r.line("mtu %d", ifr.ifr_mtu);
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
