// The drivers built into vexel-host, and the settings they share.
#include "driver.h"

namespace host {

Settings &settings = *new Settings;

const Driver *const drivers[] = {
    &udpDriver,
    &rawDriver,
#ifdef VEXEL_WITH_DPDK
    &dpdkDriver,
#endif
};

const int driverCount = (int)(sizeof(drivers) / sizeof(drivers[0]));

} // namespace host
