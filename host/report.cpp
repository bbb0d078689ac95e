// Answer lines for "stats" and "xcvrs", and what every port kind reports.
#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>
#include <netinet/in.h>

#include "port.h"

namespace host {

// Builds report text in a fixed buffer, one prefixed line at a time, and feeds it a port's
// counters from two tables of names and fields. The shared length advances only once a whole line
// fits, so the text ends on a line boundary. The first line that does not fit silences that Report
// for later ones.
void Report::line(const char *format, ...) {
    if (full_) return;
    int at = *len_;
    if (at < 0 || at >= reportLimit) {
        full_ = true;
        return;
    }
    // A body over 511 characters is cut here; the line ending is added afterwards, so it survives.
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    int room = reportLimit - at;
    int n = snprintf(buf_ + at, (size_t)room, "%s%s\r\n", prefix_, text);
    // snprintf returns the length it wanted without the terminator: with 10 bytes of room, 9
    // characters fit and 10 do not. The partial line is then cut off at its start.
    if (n < 0 || n >= room) {
        buf_[at] = 0;
        full_ = true;
        return;
    }
    *len_ = at + n;
}

std::string addrText(const sockaddr_storage &a) {
    char text[INET6_ADDRSTRLEN + 16];
    char ip[INET6_ADDRSTRLEN] = "?";
    // Any family other than AF_INET6 is read as IPv4.
    if (a.ss_family == AF_INET6) {
        const sockaddr_in6 &s = (const sockaddr_in6 &)a;
        inet_ntop(AF_INET6, &s.sin6_addr, ip, sizeof(ip));
        snprintf(text, sizeof(text), "[%s]:%u", ip, ntohs(s.sin6_port));
    } else {
        const sockaddr_in &s = (const sockaddr_in &)a;
        inet_ntop(AF_INET, &s.sin_addr, ip, sizeof(ip));
        snprintf(text, sizeof(text), "%s:%u", ip, ntohs(s.sin_port));
    }
    return text;
}

// Relaxed loads: counters reported together may come from slightly different moments.
static long long get(const std::atomic<int64_t> &c) {
    return (long long)c.load(std::memory_order_relaxed);
}

// The host's own counters, in the order they are reported: those of every
// port, then those only raw ports keep.
struct CounterLine {
    const char *name;
    // A pointer to member names no port, so one constant table serves them all.
    std::atomic<int64_t> PortCounters::*field;
};

constexpr CounterLine everyPort[] = {
    {"host_rx_packets", &PortCounters::rxPackets},
    {"host_rx_bytes", &PortCounters::rxBytes},
    {"host_tx_packets", &PortCounters::txPackets},
    {"host_tx_bytes", &PortCounters::txBytes},
    {"host_rx_dropped_down", &PortCounters::rxDown},
    {"host_rx_dropped_oversize", &PortCounters::rxOversize},
    {"host_rx_errors", &PortCounters::rxErrors},
    {"host_tx_dropped_down", &PortCounters::txDown},
    {"host_tx_dropped_mtu", &PortCounters::txMtu},
    {"host_tx_errors", &PortCounters::txErrors},
    {"host_tx_dropped_no_buffer", &PortCounters::txNoBuffer},
};

constexpr CounterLine rawPorts[] = {
    {"host_reattached", &PortCounters::reattached},
    {"host_rx_csum_completed", &PortCounters::rxCsumCompleted},
    {"host_rx_gso_frames", &PortCounters::rxGsoFrames},
    {"host_rx_gso_segments", &PortCounters::rxGsoSegments},
    {"host_rx_offload_errors", &PortCounters::rxOffloadErrors},
    {"host_tx_gso_frames", &PortCounters::txGsoFrames},
    {"host_tx_gso_segments", &PortCounters::txGsoSegments},
};

template <size_t N> void counterLines(const Port &p, Report &r, const CounterLine (&lines)[N]) {
    for (const CounterLine &l : lines)
        r.line("%s %lld", l.name, get(p.cnt.*l.field));
}

void statsHost(Port &p, Report &r) {
    counterLines(p, r, everyPort);
}

// Kept apart from statsHost so that udpStats can leave these lines out.
void statsOffloads(Port &p, Report &r) {
    counterLines(p, r, rawPorts);
}

} // namespace host
