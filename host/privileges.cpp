// Keeping CAP_NET_ADMIN and CAP_NET_RAW across the engine's drop to an
// unprivileged user: "state" and "mtu" still reach raw interfaces afterwards,
// and a raw port whose interface comes back opens a new packet socket on it.
// Everything else root could do is given up: only the capabilities the drop
// itself needs (CAP_SETUID, CAP_SETGID) survive until it is done, and then
// only those two.
#include <cstdint>
#include <cstring>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "privileges.h"

namespace host {

namespace {

bool setCapabilities(uint64_t caps) {
    __user_cap_header_struct hdr;
    memset(&hdr, 0, sizeof(hdr));
    hdr.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[2];
    memset(data, 0, sizeof(data));
    data[0].permitted = data[0].effective = (uint32_t)caps;
    data[1].permitted = data[1].effective = (uint32_t)(caps >> 32);
    return syscall(SYS_capset, &hdr, data) == 0;
}

constexpr uint64_t bit(int cap) {
    return 1ull << cap;
}

constexpr uint64_t kept = bit(CAP_NET_ADMIN) | bit(CAP_NET_RAW);

bool keeping = false;

} // namespace

void prepareDrop(int user) {
    keeping = false;
    if (geteuid() != 0 || user == 0) return;
    if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return;
    if (!setCapabilities(kept | bit(CAP_SETUID) | bit(CAP_SETGID))) {
        prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
        return;
    }
    keeping = true;
}

void finishDrop() {
    if (!keeping) return;
    keeping = false;
    prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
    // After the change of user the effective set is empty; the permitted set
    // still holds the four. Keep two of them, and make them effective.
    setCapabilities(kept);
}

} // namespace host
