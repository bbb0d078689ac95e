// Answer lines for "stats" and "xcvrs", and what every port kind reports.
#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>
#include <netinet/in.h>

#include "port.h"

namespace host {

void Report::line(const char *format, ...) {
    if (full_) return;
    int at = *len_;
    if (at < 0 || at >= reportLimit) {
        full_ = true;
        return;
    }
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    int room = reportLimit - at;
    int n = snprintf(buf_ + at, (size_t)room, "%s%s\r\n", prefix_, text);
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

static long long get(const std::atomic<int64_t> &c) {
    return (long long)c.load(std::memory_order_relaxed);
}

void statsHost(Port &p, Report &r) {
    const PortCounters &c = p.cnt;
    r.line("host_rx_packets %lld", get(c.rxPackets));
    r.line("host_rx_bytes %lld", get(c.rxBytes));
    r.line("host_tx_packets %lld", get(c.txPackets));
    r.line("host_tx_bytes %lld", get(c.txBytes));
    r.line("host_rx_dropped_down %lld", get(c.rxDown));
    r.line("host_rx_dropped_oversize %lld", get(c.rxOversize));
    r.line("host_rx_errors %lld", get(c.rxErrors));
    r.line("host_tx_dropped_down %lld", get(c.txDown));
    r.line("host_tx_dropped_mtu %lld", get(c.txMtu));
    r.line("host_tx_errors %lld", get(c.txErrors));
    if (p.config.kind == PortKind::raw) {
        r.line("host_reattached %lld", get(c.reattached));
        r.line("host_rx_csum_completed %lld", get(c.rxCsumCompleted));
        r.line("host_rx_gso_frames %lld", get(c.rxGsoFrames));
        r.line("host_rx_gso_segments %lld", get(c.rxGsoSegments));
        r.line("host_rx_offload_errors %lld", get(c.rxOffloadErrors));
        r.line("host_tx_gso_frames %lld", get(c.txGsoFrames));
        r.line("host_tx_gso_segments %lld", get(c.txGsoSegments));
    }
}

} // namespace host
