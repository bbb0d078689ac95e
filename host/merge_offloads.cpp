// Receive offloads that merge frames, turned off on the interfaces of raw
// ports and turned back on at exit (merge_offloads.h). The features are
// found by name in the kernel's feature strings (ETH_SS_FEATURES) and read
// and set as bit masks (ETHTOOL_GFEATURES, ETHTOOL_SFEATURES).
#include "merge_offloads.h"
#include "netif.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <mutex>
#include <net/if.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace host {

namespace {

// Stopping reads an interface's features, switches off the merging ones that are both available
// and requested, and records them by interface name; restoring walks those records and requests
// the same ones again. The records and both flags are shared under one mutex. The first record
// registers the restore with atexit, and once the restore has begun, both entry points return at
// once. Features are looked up by name after each read, so no bit number is kept between calls.
constexpr int mergingCount = 3;
const char *const merging[mergingCount] = {"rx-gro", "rx-lro", "rx-gro-hw"};

// What was turned off on an interface of this name.
struct Changed {
    std::string ifname;
    // Indexed like merging. True means turned off here, so the restore touches no other feature.
    bool off[mergingCount];
};

// Never freed: the restore runs at exit, and a receive thread may still
// take a port up again while it does.
std::mutex *lock = new std::mutex;
std::vector<Changed> *changed = new std::vector<Changed>;
// Once restored is set, a port taken up late in the exit keeps its offloads, since nothing would
// turn them back on.
bool registered = false, restored = false;

// An interface's features: their names and bit masks.
struct Features {
    uint32_t count = 0;
    std::vector<char> names; // count strings of ETH_GSTRING_LEN bytes
    std::vector<ethtool_get_features_block> blocks;

    // Asks in turn for the number of features, their names and their masks, each answer sizing the
    // next request. After false the fields may be half filled, so use them only after true.
    bool read(int fd, const char *ifname) {
        // The kernel appends one 32-bit count per set asked for, here one, hence the 4. The 7
        // rounds up to whole 64-bit words, which also keep the struct aligned.
        uint64_t info[(sizeof(ethtool_sset_info) + 4 + 7) / 8] = {};
        ethtool_sset_info *si = (ethtool_sset_info *)info;
        si->cmd = ETHTOOL_GSSET_INFO;
        si->sset_mask = 1ull << ETH_SS_FEATURES;
        // The kernel clears the bit of a set the interface lacks, so data[0] counts only while the
        // bit is still there.
        if (!netif::ethtool(fd, ifname, si) || !(si->sset_mask & (1ull << ETH_SS_FEATURES)))
            return false;
        count = si->data[0];
        if (count == 0 || count > 4096) return false;
        std::vector<uint64_t> s((sizeof(ethtool_gstrings) + count * ETH_GSTRING_LEN + 7) / 8);
        ethtool_gstrings *gs = (ethtool_gstrings *)s.data();
        gs->cmd = ETHTOOL_GSTRINGS;
        gs->string_set = ETH_SS_FEATURES;
        gs->len = count;
        if (!netif::ethtool(fd, ifname, gs) || gs->len != count) return false;
        names.assign((const char *)gs->data, (const char *)gs->data + count * ETH_GSTRING_LEN);
        uint32_t n = words();
        std::vector<uint64_t> g(
            (sizeof(ethtool_gfeatures) + n * sizeof(ethtool_get_features_block) + 7) / 8);
        ethtool_gfeatures *gf = (ethtool_gfeatures *)g.data();
        gf->cmd = ETHTOOL_GFEATURES;
        gf->size = n;
        if (!netif::ethtool(fd, ifname, gf)) return false;
        blocks.assign(gf->features, gf->features + n);
        return true;
    }
    uint32_t words() const { return (count + 31) / 32; }
    // The index found is also the feature's bit number in the masks. The comparison is bounded
    // because a name may fill its slot without a terminating zero.
    int find(const char *name) const {
        for (uint32_t i = 0; i < count; i++)
            if (strncmp(&names[i * ETH_GSTRING_LEN], name, ETH_GSTRING_LEN) == 0) return (int)i;
        return -1;
    }
    // Feature 37, for example, is bit 5 of block 1.
    static uint32_t bit(int i) { return 1u << (i % 32); }
    bool available(int i) const { return blocks[i / 32].available & bit(i); }
    bool requested(int i) const { return blocks[i / 32].requested & bit(i); }
    bool active(int i) const { return blocks[i / 32].active & bit(i); }
};

// Asks for the features `which` (true entries of merging) on or off.
bool request(int fd, const char *ifname, const Features &f, const bool *which, bool on) {
    uint32_t n = f.words();
    std::vector<uint64_t> room(
        (sizeof(ethtool_sfeatures) + n * sizeof(ethtool_set_features_block) + 7) / 8);
    ethtool_sfeatures *sf = (ethtool_sfeatures *)room.data();
    sf->cmd = ETHTOOL_SFEATURES;
    sf->size = n;
    bool any = false;
    for (int k = 0; k < mergingCount; k++) {
        int i = which[k] ? f.find(merging[k]) : -1;
        if (i < 0) continue;
        // valid selects the bits the kernel is to change and requested gives their new value.
        // Turning off therefore sets valid alone, and features left out of valid keep their state.
        sf->features[i / 32].valid |= Features::bit(i);
        if (on) sf->features[i / 32].requested |= Features::bit(i);
        any = true;
    }
    // True only means the kernel took the request. A feature may still be active, which is why
    // stopMergingOffloads reads the state again.
    return any && netif::ethtool(fd, ifname, sf);
}

// The caller holds the lock. Entries are merged, not replaced: a feature turned off earlier is no
// longer requested on a second call, so its entry in off is false then and must not erase the
// record.
void remember(const char *ifname, const bool *off) {
    for (Changed &c : *changed) {
        if (c.ifname == ifname) {
            for (int k = 0; k < mergingCount; k++)
                c.off[k] = c.off[k] || off[k];
            return;
        }
    }
    Changed c{ifname, {}};
    memcpy(c.off, off, sizeof(c.off));
    changed->push_back(c);
    if (!registered) {
        registered = true;
        atexit(restoreMergingOffloads);
    }
}

} // namespace

void stopMergingOffloads(int fd, const char *ifname) {
    std::lock_guard<std::mutex> hold(*lock);
    if (restored) return;
    Features f;
    if (!f.read(fd, ifname)) return;
    bool off[mergingCount] = {}, on[mergingCount] = {}, any = false;
    for (int k = 0; k < mergingCount; k++) {
        int i = f.find(merging[k]);
        if (i < 0) continue;
        on[k] = f.active(i);
        // Goes by requested, not active, so a feature that is asked for but not in force is turned
        // off and remembered too.
        if (f.available(i) && f.requested(i)) off[k] = any = true;
    }
    if (any && request(fd, ifname, f, off, false)) {
        remember(ifname, off);
        Features now;
        if (now.read(fd, ifname)) {
            for (int k = 0; k < mergingCount; k++) {
                int i = now.find(merging[k]);
                // If the second read fails, on keeps the earlier state and the features that were
                // active are reported as staying on.
                on[k] = i >= 0 && now.active(i);
            }
        }
    } else {
        memset(off, 0, sizeof(off));
    }
    std::string turned, stays;
    for (int k = 0; k < mergingCount; k++) {
        // Being still active wins over having been turned off, so a feature is named once at most.
        std::string &to = on[k] ? stays : turned;
        if (!on[k] && !off[k]) continue;
        to += to.empty() ? "" : ", ";
        to += merging[k];
    }
    if (turned.empty() && stays.empty()) return;
    std::string line = program_invocation_short_name;
    line += ": interface ";
    line += ifname;
    line += ": ";
    if (!turned.empty()) line += "turned off " + turned + " until exit";
    if (!turned.empty() && !stays.empty()) line += "; ";
    if (!stays.empty()) line += stays + " stays on";
    fprintf(stderr, "%s\n", line.c_str());
}

void restoreMergingOffloads() {
    std::lock_guard<std::mutex> hold(*lock);
    if (restored) return;
    restored = true;
    if (changed->empty()) return;
    // Any socket takes the ethtool ioctls; this one needs no privilege.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    for (const Changed &c : *changed) {
        if (if_nametoindex(c.ifname.c_str()) == 0) continue;
        Features f;
        // A fresh read, because an interface made again under this name may number its features
        // differently.
        if (f.read(fd, c.ifname.c_str())) request(fd, c.ifname.c_str(), f, c.off, true);
    }
    close(fd);
}

} // namespace host
