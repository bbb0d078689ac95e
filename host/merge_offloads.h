// The receive offloads that merge frames (GRO, LRO, hardware GRO) on the
// interfaces of raw ports: off while vexel-host owns them, since the engine
// forwards frames as they came and merged ones would be too large for the
// wire; back on when it exits normally.
#pragma once

namespace host {

// Turns off those of the three that are on and can be changed on interface
// `ifname`, through the ethtool ioctls on socket `fd`, and says so in one
// line on stderr, as well as any that stays on. Remembers what it changed by
// interface name; the first change registers the restore with atexit.
// Failures are tolerated.
void stopMergingOffloads(int fd, const char *ifname);

// Turns back on what stopMergingOffloads changed, on the interfaces of those
// names that still exist (one deleted and made again gets it too). Run at
// exit; does nothing the second time.
void restoreMergingOffloads();

} // namespace host
