// What the drivers of Linux interfaces share: the interface ioctls on any
// socket, ethtool requests and their answers as report lines, and sysfs.
// Every call tolerates failure.
#pragma once

#include <cstdint>
#include <string>

#include "port.h"

struct ifreq;

namespace host {

namespace netif {

// The kernel's rule for interface names.
bool validName(const char *name);

// A request for the interface of this name.
void request(ifreq &ifr, const char *ifname);

bool flags(int fd, const char *ifname, int &out);
bool setUp(int fd, const char *ifname, bool up);
// 0: unknown.
int mtu(int fd, const char *ifname);
bool setMtu(int fd, const char *ifname, int mtu);

// An ethtool command (ETHTOOL_...) on the interface; true when the kernel
// took it (ETHTOOL_SFEATURES answers with flags, not 0).
bool ethtool(int fd, const char *ifname, void *cmd);

// First line of a small text file, without its line end.
bool readLine(const std::string &path, std::string &out);

// A transceiver module's type (ETH_MODULE_SFF_8079 and the like, the
// numbers DPDK's RTE_ETH_MODULE_SFF_* take too) as "xcvrs" names it.
const char *moduleText(uint32_t type);

// Lines of an interface, as "stats" and "xcvrs" show them: "admin",
// "running", "operstate" and every counter of its sysfs statistics, sorted
// by name; the driver, link settings, link and module.
void stateLines(int fd, const char *ifname, Report &r);
void transceiverLines(int fd, const char *ifname, Report &r);

} // namespace netif

} // namespace host
