// The interface code the drivers of Linux interfaces share (netif.h).
#include "netif.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace host {

namespace netif {

// Each call fills an ifreq with the interface name, sends one or two ioctls on the caller's socket
// and reports failure through its result. Ethtool commands go through one wrapper, and the kernel
// writes the answer into the caller's own struct. The report functions at the end build on these
// calls and on sysfs text files; a query that fails leaves its lines out, except that a module
// query without an answer is reported as no module.
bool validName(const char *n) {
    size_t len = strlen(n);
    // IFNAMSIZ counts the terminating zero, so 15 characters is the longest name. The two dot
    // names would be directories in sysfs paths.
    if (len == 0 || len >= IFNAMSIZ || !strcmp(n, ".") || !strcmp(n, "..")) return false;
    for (const char *c = n; *c; c++) {
        if (*c == '/' || *c == ':' || *c <= ' ' || *c == 0x7f) return false;
    }
    return true;
}

// Clears the whole struct so that no stale bytes reach the kernel. A name that is too long is cut
// to 15 characters, still terminated, and may then match another interface.
void request(ifreq &ifr, const char *ifname) {
    memset(&ifr, 0, sizeof(ifr));
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", ifname);
}

bool flags(int fd, const char *ifname, int &out) {
    ifreq ifr;
    request(ifr, ifname);
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) return false;
    out = ifr.ifr_flags;
    return true;
}

// Reads the flags first because the set request carries the whole flag word; sending IFF_UP alone
// would ask for the other flags to be cleared.
bool setUp(int fd, const char *ifname, bool up) {
    ifreq ifr;
    request(ifr, ifname);
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) return false;
    if (up)
        ifr.ifr_flags |= IFF_UP;
    else
        ifr.ifr_flags &= ~IFF_UP;
    return ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
}

int mtu(int fd, const char *ifname) {
    ifreq ifr;
    request(ifr, ifname);
    return ioctl(fd, SIOCGIFMTU, &ifr) == 0 ? ifr.ifr_mtu : 0;
}

bool setMtu(int fd, const char *ifname, int mtu) {
    ifreq ifr;
    request(ifr, ifname);
    ifr.ifr_mtu = mtu;
    return ioctl(fd, SIOCSIFMTU, &ifr) == 0;
}

// cmd points to a struct that begins with the command number. It must have room for any array the
// kernel appends, since the answer overwrites it in place.
bool ethtool(int fd, const char *ifname, void *cmd) {
    ifreq ifr;
    request(ifr, ifname);
    ifr.ifr_data = (char *)cmd;
    return ioctl(fd, SIOCETHTOOL, &ifr) >= 0;
}

// Takes one read of at most 255 bytes, so a longer line is cut. out is left alone on failure, and
// an empty file gives an empty string.
bool readLine(const std::string &path, std::string &out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n < 0) return false;
    buf[n] = 0;
    // Without a line end, strcspn stops at the terminating zero and this changes nothing.
    buf[strcspn(buf, "\r\n")] = 0;
    out = buf;
    return true;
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

namespace {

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

// Tries the newer link settings command first and falls back to ETHTOOL_GSET where that gives no
// usable answer. If both fail, none of the four lines is written.
void linkSettings(int fd, const char *ifname, Report &r) {
    // The settings and room for the three link-mode masks behind them, at
    // most 127 words each.
    alignas(ethtool_link_settings) unsigned char room[sizeof(ethtool_link_settings) + 3 * 127 * 4];
    ethtool_link_settings *ls = (ethtool_link_settings *)room;
    memset(room, 0, sizeof(room));
    ls->cmd = ETHTOOL_GLINKSETTINGS;
    // Sent with a mask size of 0, this only asks for the size: the kernel answers with the word
    // count negated. An answer of -4, for example, makes the second request carry 4 and return the
    // real settings.
    bool ok = ethtool(fd, ifname, ls);
    if (ok && ls->link_mode_masks_nwords < 0) {
        int8_t words = (int8_t)-ls->link_mode_masks_nwords;
        // The first answer has overwritten the struct, so it is cleared and the command set again.
        memset(room, 0, sizeof(room));
        ls->cmd = ETHTOOL_GLINKSETTINGS;
        ls->link_mode_masks_nwords = words;
        ok = ethtool(fd, ifname, ls);
    }
    uint32_t speed;
    int duplex, port, autoneg;
    // Only a positive word count marks settings that were really filled in.
    if (ok && ls->link_mode_masks_nwords > 0) {
        speed = ls->speed;
        duplex = ls->duplex;
        port = ls->port;
        autoneg = ls->autoneg;
    } else {
        ethtool_cmd c;
        memset(&c, 0, sizeof(c));
        c.cmd = ETHTOOL_GSET;
        if (!ethtool(fd, ifname, &c)) return;
        speed = ethtool_cmd_speed(&c);
        duplex = c.duplex;
        port = c.port;
        autoneg = c.autoneg;
    }
    // SPEED_UNKNOWN is -1, which is all ones in the unsigned speed, hence the cast.
    if (speed == (uint32_t)SPEED_UNKNOWN || speed == 0)
        r.line("speed unknown");
    else
        r.line("speed %uMb/s", speed);
    r.line("duplex %s", duplexText(duplex));
    r.line("port %s", portText(port));
    r.line("autoneg %s", autoneg == AUTONEG_ENABLE ? "on" : "off");
}

} // namespace

void stateLines(int fd, const char *ifname, Report &r) {
    int f;
    if (flags(fd, ifname, f)) {
        r.line("admin %s", (f & IFF_UP) ? "up" : "down");
        r.line("running %s", (f & IFF_RUNNING) ? "yes" : "no");
    }
    // The name becomes part of a path, which is why validName refuses slashes and dot names.
    std::string dir = std::string("/sys/class/net/") + ifname;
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
    // readdir returns entries in no fixed order; sorting keeps the report the same from call to
    // call.
    std::sort(files.begin(), files.end());
    for (const std::string &name : files) {
        if (readLine(dir + "/" + name, v)) r.line("%s %s", name.c_str(), v.c_str());
    }
}

void transceiverLines(int fd, const char *ifname, Report &r) {
    ethtool_drvinfo di;
    memset(&di, 0, sizeof(di));
    di.cmd = ETHTOOL_GDRVINFO;
    if (ethtool(fd, ifname, &di)) {
        // These fixed-size fields are terminated by hand, so printing them cannot run past their
        // end.
        di.driver[sizeof(di.driver) - 1] = 0;
        di.version[sizeof(di.version) - 1] = 0;
        di.fw_version[sizeof(di.fw_version) - 1] = 0;
        di.bus_info[sizeof(di.bus_info) - 1] = 0;
        if (di.driver[0]) r.line("driver %s", di.driver);
        if (di.version[0]) r.line("version %s", di.version);
        if (di.fw_version[0]) r.line("firmware %s", di.fw_version);
        if (di.bus_info[0]) r.line("bus %s", di.bus_info);
    }
    linkSettings(fd, ifname, r);
    ethtool_value link;
    memset(&link, 0, sizeof(link));
    link.cmd = ETHTOOL_GLINK;
    if (ethtool(fd, ifname, &link)) r.line("link %s", link.data ? "up" : "down");
    ethtool_modinfo mi;
    memset(&mi, 0, sizeof(mi));
    mi.cmd = ETHTOOL_GMODULEINFO;
    // Any failure is reported as no module, including a driver that does not support the query.
    if (ethtool(fd, ifname, &mi)) {
        r.line("module %s", moduleText(mi.type));
        r.line("module_eeprom %u", mi.eeprom_len);
    } else {
        r.line("module none");
    }
}

} // namespace netif

} // namespace host
