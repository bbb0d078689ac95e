// Command-line parsing for vexel-host. Everything is checked before anything
// is opened: a bad argument ends the process with exit status 2.
#include "options.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <net/if.h>
#include <netdb.h>
#include <set>

namespace host {

namespace {

const char usageText[] =
    "Usage: %s --control HOST:PORT [OPTION]... PORT...\n"
    "Runs the Vexel forwarding engine on the given ports, configured by the control\n"
    "plane at HOST:PORT.\n"
    "\n"
    "Options:\n"
    "  --control HOST:PORT  the control plane, reached over TCP (required). HOST is a\n"
    "                       name or an address, an IPv6 literal in brackets\n"
    "                       ([::1]:9000). Retried until it answers.\n"
    "  --platform NAME      platform name announced in the hello (default vexel-host)\n"
    "  --cpu-port N         the port that carries frames to and from the control\n"
    "                       plane (default 0; must be one of the ports)\n"
    "  --user UID           user id to drop to once the ports are open (default 1)\n"
    "  --group GID          group id to drop to once the ports are open (default 1)\n"
    "  -h, --help           print this help and exit\n"
    "\n"
    "Ports, numbered 0, 1, ... in the order given (1 to 128 of them):\n"
    "  udp:LOCALIP:LOCALPORT:PEERIP:PEERPORT\n"
    "                       one Ethernet frame per UDP datagram, received on\n"
    "                       LOCALIP:LOCALPORT from PEERIP:PEERPORT only and sent\n"
    "                       there; IPv6 addresses in brackets\n"
    "                       (udp:[::1]:5000:[::1]:5001)\n"
    "  raw:IFNAME           the Linux interface IFNAME through an AF_PACKET socket\n"
    "                       (needs CAP_NET_RAW; setting its state and MTU needs\n"
    "                       CAP_NET_ADMIN, which is kept across the drop)\n"
    "\n"
    "Environment:\n"
    "  vexelNOCMDS          when set (to any value, even empty), command lines from\n"
    "                       the control plane are not echoed on standard output\n"
    "\n"
    "Exit status: 0 after --help, 2 for a bad argument, 1 when a port cannot be\n"
    "opened or the engine stops (the control plane said quit or closed the\n"
    "connection).\n";

[[noreturn]] void badArgument(const char *format, ...) __attribute__((format(printf, 1, 2)));

[[noreturn]] void badArgument(const char *format, ...) {
    fprintf(stderr, "%s: ", program_invocation_short_name);
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fprintf(stderr, "\nTry '%s --help' for more information.\n", program_invocation_short_name);
    exit(2);
}

// Decimal integer in [lo, hi], nothing else in the text.
bool readInt(const char *text, long lo, long hi, int &out) {
    if (*text == 0) return false;
    for (const char *c = text; *c; c++) {
        if (!(*c >= '0' && *c <= '9') && !(c == text && *c == '-')) return false;
    }
    errno = 0;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (errno != 0 || *end != 0 || v < lo || v > hi) return false;
    out = (int)v;
    return true;
}

// Reads HOST:PORT at s and advances s past it; HOST is "[...]" or runs up
// to the next ':'. The port is the digits that follow.
bool readHostPort(const char *&s, std::string &hostPart, std::string &portPart, bool &bracketed) {
    bracketed = *s == '[';
    if (bracketed) {
        const char *e = strchr(s, ']');
        if (e == nullptr) return false;
        hostPart.assign(s + 1, e);
        s = e + 1;
    } else {
        const char *e = s;
        while (*e != 0 && *e != ':')
            e++;
        hostPart.assign(s, e);
        s = e;
    }
    if (hostPart.empty() || *s != ':') return false;
    s++;
    const char *e = s;
    while (*e >= '0' && *e <= '9')
        e++;
    portPart.assign(s, e);
    s = e;
    int port;
    return readInt(portPart.c_str(), 1, 65535, port);
}

// Resolves one endpoint. Numeric hosts only where `numeric`; a bracketed
// host must be IPv6, an unbracketed numeric one IPv4.
bool resolve(const std::string &hostPart, const std::string &portPart, bool bracketed, bool numeric,
             int sockType, std::vector<Endpoint> &out, std::string &why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = sockType;
    hints.ai_flags = AI_NUMERICSERV | (numeric || bracketed ? AI_NUMERICHOST : 0);
    addrinfo *res = nullptr;
    int rc = getaddrinfo(hostPart.c_str(), portPart.c_str(), &hints, &res);
    if (rc != 0) {
        why = gai_strerror(rc);
        return false;
    }
    for (addrinfo *a = res; a != nullptr; a = a->ai_next) {
        if (bracketed && a->ai_family != AF_INET6) continue;
        if (numeric && !bracketed && a->ai_family != AF_INET) continue;
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Endpoint ep;
        memcpy(&ep.addr, a->ai_addr, a->ai_addrlen);
        ep.len = a->ai_addrlen;
        out.push_back(ep);
    }
    freeaddrinfo(res);
    if (out.empty()) {
        why = bracketed ? "not an IPv6 address" : "not an IPv4 address";
        return false;
    }
    return true;
}

void parseControl(const char *text, Options &o) {
    const char *s = text;
    std::string h, p, why;
    bool br;
    if (!readHostPort(s, h, p, br) || *s != 0)
        badArgument("--control: expected HOST:PORT with a port from 1 to 65535 (an IPv6 "
                    "literal in brackets, e.g. [::1]:9000), got '%s'",
                    text);
    if (!resolve(h, p, br, false, SOCK_STREAM, o.control, why))
        badArgument("--control: cannot resolve '%s': %s", text, why.c_str());
    o.controlText = text;
}

void parseUdpPort(const char *text, PortConfig &pc) {
    const char *s = text + 4;
    std::string lh, lp, ph, pp, why;
    bool lbr, pbr;
    bool ok =
        readHostPort(s, lh, lp, lbr) && *s++ == ':' && readHostPort(s, ph, pp, pbr) && *s == 0;
    if (!ok)
        badArgument("port '%s': expected udp:LOCALIP:LOCALPORT:PEERIP:PEERPORT with ports "
                    "from 1 to 65535 (IPv6 addresses in brackets)",
                    text);
    std::vector<Endpoint> local, peer;
    if (!resolve(lh, lp, lbr, true, SOCK_DGRAM, local, why))
        badArgument("port '%s': bad local address '%s': %s", text, lh.c_str(), why.c_str());
    if (!resolve(ph, pp, pbr, true, SOCK_DGRAM, peer, why))
        badArgument("port '%s': bad peer address '%s': %s", text, ph.c_str(), why.c_str());
    if (local[0].addr.ss_family != peer[0].addr.ss_family)
        badArgument("port '%s': local and peer addresses must be of one family", text);
    pc.kind = PortKind::udp;
    pc.local = local[0].addr;
    pc.localLen = local[0].len;
    pc.peer = peer[0].addr;
    pc.peerLen = peer[0].len;
    pc.name = text;
}

// The kernel's rule for interface names.
bool validIfname(const char *n) {
    size_t len = strlen(n);
    if (len == 0 || len >= IFNAMSIZ || !strcmp(n, ".") || !strcmp(n, "..")) return false;
    for (const char *c = n; *c; c++) {
        if (*c == '/' || *c == ':' || *c <= ' ' || *c == 0x7f) return false;
    }
    return true;
}

PortConfig parsePort(const char *text) {
    PortConfig pc;
    pc.text = text;
    if (!strncmp(text, "udp:", 4)) {
        parseUdpPort(text, pc);
    } else if (!strncmp(text, "raw:", 4)) {
        if (!validIfname(text + 4))
            badArgument("port '%s': '%s' is not a valid interface name", text, text + 4);
        pc.kind = PortKind::raw;
        pc.ifname = text + 4;
        pc.name = pc.ifname;
    } else {
        badArgument("port '%s': expected udp:LOCALIP:LOCALPORT:PEERIP:PEERPORT or raw:IFNAME",
                    text);
    }
    return pc;
}

bool validPlatform(const char *p) {
    size_t len = strlen(p);
    if (len == 0 || len > 64) return false;
    for (const char *c = p; *c; c++) {
        if (*c <= ' ' || *c >= 0x7f) return false;
    }
    return true;
}

} // namespace

Options parseOptions(int argc, char **argv) {
    enum { optControl = 256, optPlatform, optCpuPort, optUser, optGroup };
    static const option longOptions[] = {
        {"control", required_argument, nullptr, optControl},
        {"platform", required_argument, nullptr, optPlatform},
        {"cpu-port", required_argument, nullptr, optCpuPort},
        {"user", required_argument, nullptr, optUser},
        {"group", required_argument, nullptr, optGroup},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    Options o;
    const char *control = nullptr;
    const char *cpuPortText = nullptr;
    opterr = 0;
    for (;;) {
        int c = getopt_long(argc, argv, ":h", longOptions, nullptr);
        if (c == -1) break;
        switch (c) {
        case 'h':
            printf(usageText, program_invocation_short_name);
            exit(0);
        case optControl:
            control = optarg;
            break;
        case optPlatform:
            if (!validPlatform(optarg))
                badArgument("--platform: expected 1 to 64 printable characters without "
                            "spaces, got '%s'",
                            optarg);
            o.platform = optarg;
            break;
        case optCpuPort:
            cpuPortText = optarg;
            break;
        case optUser:
            if (!readInt(optarg, 0, 0x7fffffff, o.user))
                badArgument("--user: expected a numeric user id, got '%s'", optarg);
            break;
        case optGroup:
            if (!readInt(optarg, 0, 0x7fffffff, o.group))
                badArgument("--group: expected a numeric group id, got '%s'", optarg);
            break;
        case ':':
            badArgument("option '%s' needs an argument", argv[optind - 1]);
        default:
            if (optopt != 0) badArgument("unknown option '-%c'", optopt);
            badArgument("unknown option '%s'", argv[optind - 1]);
        }
    }
    if (control == nullptr) badArgument("--control HOST:PORT is required");
    int count = argc - optind;
    if (count < 1) badArgument("no ports given");
    if (count > VEXEL_MAX_PORTS)
        badArgument("%d ports given, at most %d are possible", count, VEXEL_MAX_PORTS);
    std::set<std::string> seen;
    for (int i = optind; i < argc; i++) {
        PortConfig pc = parsePort(argv[i]);
        std::string key = pc.kind == PortKind::raw ? "raw:" + pc.ifname : pc.name;
        if (!seen.insert(key).second) badArgument("port '%s' given twice", argv[i]);
        o.ports.push_back(pc);
    }
    if (cpuPortText != nullptr && !readInt(cpuPortText, 0, count - 1, o.cpuPort))
        badArgument("--cpu-port: expected one of the ports, 0 to %d, got '%s'", count - 1,
                    cpuPortText);
    parseControl(control, o);
    return o;
}

} // namespace host
