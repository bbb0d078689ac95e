// Command-line parsing for vexel-host. Everything is checked before anything
// is opened: a bad argument ends the process with exit status 2.
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <netdb.h>
#include <sched.h>
#include <set>
#include <sys/un.h>

namespace host {

namespace {

// Turns the argument vector into a checked Options value or ends the process. parseOptions reads
// the options first, then hands each remaining word to parsePort, where the driver with the
// matching prefix reads it, and last settles the values that depend on others. Helpers that end in
// badArgument never hand a bad value back, so later steps can rely on what they got. readHostPort
// and resolve return false instead, and leave the message to the caller. The text below is a
// printf format with one %s, so a literal percent sign in it would have to be doubled.
const char usageHead[] =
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
    "                       plane and no data traffic (default 0, said on stderr;\n"
    "                       must be one of the ports)\n"
    "  --workers N          packet threads (1 to 64, default 1, or one per core of\n"
    "                       --cores): each port gets a receive queue per worker\n"
    "                       where it can have several, and each worker sends\n"
    "                       through queues of its own\n"
    "  --cores LIST         the cores the workers are pinned to, one each, as\n"
    "                       numbers and ranges (2,3 or 2-5; default: the cores this\n"
    "                       process may use, from its second one on); the other\n"
    "                       threads keep off them where cores are left\n"
    "  --eal \"ARGS\"         options for DPDK's EAL, as one argument of words\n"
    "                       (for example \"--no-huge -m 512\"; hugepages by default)\n"
    "  --user UID           user id to drop to once the ports are open (default 1)\n"
    "  --group GID          group id to drop to once the ports are open (default 1)\n"
    "  --console unix:PATH  serve the operator console on a UNIX socket too, to one\n"
    "                       client at a time (vexelctl console PATH, or socat);\n"
    "                       standard input stays a console as well\n"
    "  --console-mode MODE  permission bits of that socket, in octal (default 0600:\n"
    "                       the user that started vexel-host alone)\n"
    "  --version            print the version and exit\n"
    "  -h, --help           print this help and exit\n"
    "\n"
    "Ports, numbered 0, 1, ... in the order given (1 to 128 of them):\n";

// Written with fputs, not as a format. The usage text of each driver goes between the head and
// this tail, so the list of ports follows the driver table.
const char usageTail[] =
    "\n"
    "Environment:\n"
    "  vexelNOCMDS          when set (to any value, even empty), command lines from\n"
    "                       the control plane are not echoed on standard output\n"
    "  vexelNOCONS          when set, standard input is no console (--console is)\n"
    "\n"
    "The commands of the control plane: docs/commands.md (installed:\n"
    "share/doc/vexel/commands.md).\n"
    "\n"
    "Exit status: 0 after --help and --version, 2 for a bad argument, 1 when a port\n"
    "or the console socket cannot be opened or the engine stops (the control plane\n"
    "said quit or closed the connection), 128 + N after signal N (SIGTERM, SIGINT).\n";

// Declared apart from its definition because GCC takes an attribute in this position on a
// declaration only. It has the compiler check the arguments of each call against the format.
[[noreturn]] void badArgument(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Callers depend on this not returning: parsePort has no return value after its last call, and the
// option switch goes on using a value right after the check that guards it.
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
    // strtol alone would also accept leading white space and a plus sign, so the characters are
    // checked first. A minus sign passes in first place only.
    for (const char *c = text; *c; c++) {
        if (!(*c >= '0' && *c <= '9') && !(c == text && *c == '-')) return false;
    }
    // strtol reports overflow through errno but does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    // A lone "-" passes the loop above but converts nothing: end stays at the text and *end is the
    // minus sign, so it is refused here. The range test comes before the cast, which therefore
    // cannot truncate.
    if (errno != 0 || *end != 0 || v < lo || v > hi) return false;
    out = (int)v;
    return true;
}

} // namespace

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
    // Both forms meet here with s behind the host. An IPv6 literal without brackets fails:
    // "::1:9000" has an empty host, and "fe80::1:9000" gives host "fe80" and then no digits for
    // the port.
    if (hostPart.empty() || *s != ':') return false;
    s++;
    const char *e = s;
    while (*e >= '0' && *e <= '9')
        e++;
    portPart.assign(s, e);
    s = e;
    int port;
    // Only the range matters, the number itself is dropped: resolve takes the port as text. An
    // empty port or one too long for a long fails here too.
    return readInt(portPart.c_str(), 1, 65535, port);
}

// Appends to `out` and judges success by whether it is empty at the end, so callers pass an empty
// vector. An address of the wrong family is skipped rather than refused, and it is an error only
// when none is left.
bool resolve(const std::string &hostPart, const std::string &portPart, bool bracketed, bool numeric,
             int sockType, std::vector<Endpoint> &out, std::string &why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = sockType;
    // AI_NUMERICHOST keeps getaddrinfo from looking up a name, so a bracketed host is never sent
    // to a name server, even where names are allowed.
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
        // The copy below goes into a sockaddr_storage, so a longer address must not reach it.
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

namespace {

void parseControl(const char *text, Options &o) {
    const char *s = text;
    std::string h, p, why;
    bool br;
    // readHostPort accepts text behind the port, but here nothing may follow: "host:80x" stops at
    // "x" and is refused.
    if (!readHostPort(s, h, p, br) || *s != 0)
        badArgument("--control: expected HOST:PORT with a port from 1 to 65535 (an IPv6 "
                    "literal in brackets, e.g. [::1]:9000), got '%s'",
                    text);
    if (!resolve(h, p, br, false, SOCK_STREAM, o.control, why))
        badArgument("--control: cannot resolve '%s': %s", text, why.c_str());
    o.controlText = text;
}

// PREFIX + DEVICE, through the driver of that prefix.
PortConfig parsePort(const char *text) {
    PortConfig pc;
    pc.text = text;
    std::string forms;
    for (int i = 0; i < driverCount; i++) {
        const Driver *d = drivers[i];
        size_t n = strlen(d->prefix);
        // Builds the list for the message at the end as the loop goes: three forms read "A, B or
        // C". It is complete only when no driver matched, the one case that uses it.
        forms += forms.empty() ? "" : (i + 1 == driverCount ? " or " : ", ");
        forms += d->form;
        if (strncmp(text, d->prefix, n) != 0) continue;
        std::string why;
        pc.driver = d;
        if (!d->parse(text + n, pc, why)) badArgument("port '%s': %s", text, why.c_str());
        return pc;
    }
    badArgument("port '%s': expected %s", text, forms.c_str());
}

// Numbers and ranges, "2,3,8-11", each a core this process may run on.
std::vector<int> parseCores(const char *text) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof(allowed), &allowed);
    std::vector<int> cores;
    std::string list = text;
    size_t at = 0;
    for (;;) {
        size_t end = list.find(',', at);
        // For the last item `end` is npos, which substr takes as "to the end of the text". An
        // empty item, as in "2,,3" or "2,", goes on to readInt and is refused there.
        std::string item = list.substr(at, end == std::string::npos ? end : end - at);
        size_t dash = item.find('-');
        int lo, hi;
        // A single number is a range of one. "2-5" splits at the dash into lo 2 and hi 5; "-3"
        // leaves nothing before the dash, "2--5" gives -5 for hi, and "5-2" fails lo <= hi. The
        // bound CPU_SETSIZE - 1 keeps CPU_ISSET inside the mask.
        bool ok = dash == std::string::npos
                      ? readInt(item.c_str(), 0, CPU_SETSIZE - 1, lo) && (hi = lo, true)
                      : readInt(item.substr(0, dash).c_str(), 0, CPU_SETSIZE - 1, lo) &&
                            readInt(item.substr(dash + 1).c_str(), 0, CPU_SETSIZE - 1, hi) &&
                            lo <= hi;
        if (!ok)
            badArgument("--cores: expected core numbers and ranges such as 2,3 or 2-5, got '%s'",
                        text);
        for (int c = lo; c <= hi; c++) {
            if (!CPU_ISSET(c, &allowed))
                badArgument("--cores: core %d is not one this process may run on", c);
            if (std::find(cores.begin(), cores.end(), c) != cores.end())
                badArgument("--cores: core %d given twice", c);
            cores.push_back(c);
        }
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return cores;
}

// Without --cores: the cores this process may run on from its second one
// on (the first is left to the kernel and the other threads), round again
// when there are fewer than workers.
std::vector<int> defaultCores(int workers) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    std::vector<int> mine;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
        for (int c = 0; c < CPU_SETSIZE; c++)
            if (CPU_ISSET(c, &allowed)) mine.push_back(c);
    }
    std::vector<int> cores;
    if (mine.empty()) return cores;
    // The first core is skipped only when enough others remain. With cores 0 to 3, three workers
    // get 1, 2, 3 and four get 0, 1, 2, 3; with cores 0 and 1, three workers get 0, 1, 0.
    size_t first = mine.size() > (size_t)workers ? 1 : 0;
    for (int w = 0; w < workers; w++)
        cores.push_back(mine[(first + (size_t)w) % mine.size()]);
    return cores;
}

// Words of --eal, split at white space.
std::vector<std::string> words(const char *text) {
    std::vector<std::string> out;
    std::string w;
    for (const char *c = text;; c++) {
        // The terminating zero counts as a separator, so the last word is stored before the loop
        // ends. Runs of white space yield no empty words.
        if (*c == 0 || *c == ' ' || *c == '\t' || *c == '\n') {
            if (!w.empty()) out.push_back(w);
            w.clear();
            if (*c == 0) break;
        } else {
            w += *c;
        }
    }
    return out;
}

// unix:PATH, PATH short enough for a socket address.
void parseConsole(const char *text, Options &o) {
    const char *path = strncmp(text, "unix:", 5) == 0 ? text + 5 : nullptr;
    if (path == nullptr || *path == 0) badArgument("--console: expected unix:PATH, got '%s'", text);
    // The comparison is >= because sun_path must also hold the terminating zero.
    if (strlen(path) >= sizeof(sockaddr_un::sun_path))
        badArgument("--console: the socket path '%s' is longer than %zu bytes", path,
                    sizeof(sockaddr_un::sun_path) - 1);
    o.consolePath = path;
}

bool validPlatform(const char *p) {
    size_t len = strlen(p);
    if (len == 0 || len > 64) return false;
    for (const char *c = p; *c; c++) {
        // Bytes from 0x80 up are refused whether char is signed or not: as negative values they
        // fail the first test, as positive ones the second.
        if (*c <= ' ' || *c >= 0x7f) return false;
    }
    return true;
}

} // namespace

// Values that need the number of ports or of workers are kept as text in the option loop and read
// after it, so the options may come in any order. An option given twice takes its last value.
Options parseOptions(int argc, char **argv) {
    // Starting at 256 keeps these apart from the characters getopt_long returns: 'h', ':' and '?'.
    enum {
        optControl = 256,
        optPlatform,
        optCpuPort,
        optUser,
        optGroup,
        optWorkers,
        optCores,
        optEal,
        optConsole,
        optConsoleMode,
        optVersion
    };
    static const option longOptions[] = {
        {"control", required_argument, nullptr, optControl},
        {"platform", required_argument, nullptr, optPlatform},
        {"cpu-port", required_argument, nullptr, optCpuPort},
        {"user", required_argument, nullptr, optUser},
        {"group", required_argument, nullptr, optGroup},
        {"workers", required_argument, nullptr, optWorkers},
        {"cores", required_argument, nullptr, optCores},
        {"eal", required_argument, nullptr, optEal},
        {"console", required_argument, nullptr, optConsole},
        {"console-mode", required_argument, nullptr, optConsoleMode},
        {"version", no_argument, nullptr, optVersion},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    Options o;
    const char *control = nullptr;
    const char *cpuPortText = nullptr;
    const char *coresText = nullptr;
    bool workersGiven = false;
    // Silences getopt's own messages. With the leading ':' in the option string, a missing
    // argument is returned as ':' and an unknown option as '?', and both are reported through
    // badArgument.
    opterr = 0;
    for (;;) {
        int c = getopt_long(argc, argv, ":h", longOptions, nullptr);
        if (c == -1) break;
        switch (c) {
        // Acts at once: a bad option before it has already ended the process, while anything after
        // it, and a missing --control, goes unnoticed.
        case 'h':
            printf(usageHead, program_invocation_short_name);
            for (int i = 0; i < driverCount; i++)
                fputs(drivers[i]->usage, stdout);
            fputs(usageTail, stdout);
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
        case optWorkers:
            if (!readInt(optarg, 1, maxWorkers, o.settings.workers))
                badArgument("--workers: expected a number from 1 to %d, got '%s'", maxWorkers,
                            optarg);
            // Tells an explicit count from the default, since only without one does --cores set
            // the number of workers.
            workersGiven = true;
            break;
        case optCores:
            coresText = optarg;
            break;
        case optEal:
            o.settings.eal = words(optarg);
            break;
        case optConsole:
            parseConsole(optarg, o);
            break;
        case optConsoleMode: {
            char *end = nullptr;
            errno = 0;
            long mode = strtol(optarg, &end, 8);
            // The test of the first character refuses an empty argument, and the sign or white
            // space strtol would skip. "08" stops at the 8, so *end is not zero.
            if (*optarg < '0' || *optarg > '7' || errno != 0 || *end != 0 || mode > 0777)
                badArgument("--console-mode: expected permission bits in octal, 0 to 0777, "
                            "got '%s'",
                            optarg);
            o.consoleMode = (unsigned)mode;
            break;
        }
        case optVersion:
            printf("%s %s\n", program_invocation_short_name, VEXEL_VERSION);
            exit(0);
        case ':':
            badArgument("option '%s' needs an argument", argv[optind - 1]);
        default:
            // optopt is 0 for an unknown long option, which is then shown as the word getopt has
            // just passed.
            if (optopt != 0) badArgument("unknown option '-%c'", optopt);
            badArgument("unknown option '%s'", argv[optind - 1]);
        }
    }
    if (control == nullptr) badArgument("--control HOST:PORT is required");
    // getopt_long moves words that are not options to the end of argv, so ports may stand between
    // options. From optind on only ports are left.
    int count = argc - optind;
    if (count < 1) badArgument("no ports given");
    if (count > VEXEL_MAX_PORTS)
        badArgument("%d ports given, at most %d are possible", count, VEXEL_MAX_PORTS);
    std::set<std::string> seen;
    for (int i = optind; i < argc; i++) {
        PortConfig pc = parsePort(argv[i]);
        // The key uses the name the driver read, not the text given, so two spellings with the
        // same name count as one port. The prefix keeps equal names of different drivers apart.
        std::string key = pc.driver->prefix + pc.name;
        if (!seen.insert(key).second) badArgument("port '%s' given twice", argv[i]);
        o.ports.push_back(pc);
    }
    o.cpuPortGiven = cpuPortText != nullptr;
    // The upper bound is the last port's number, so this has to wait until the ports are counted.
    if (cpuPortText != nullptr && !readInt(cpuPortText, 0, count - 1, o.cpuPort))
        badArgument("--cpu-port: expected one of the ports, 0 to %d, got '%s'", count - 1,
                    cpuPortText);
    if (coresText != nullptr) {
        o.settings.cores = parseCores(coresText);
        int given = (int)o.settings.cores.size();
        // With "--cores 2-5" alone there are four workers. With "--workers 2" as well, the resize
        // below keeps cores 2 and 3; with "--workers 6" the list is too short and refused.
        if (!workersGiven) o.settings.workers = given > maxWorkers ? maxWorkers : given;
        if (given < o.settings.workers)
            badArgument("--cores: %d workers need %d cores, %d given", o.settings.workers,
                        o.settings.workers, given);
        o.settings.cores.resize((size_t)o.settings.workers);
    } else {
        o.settings.cores = defaultCores(o.settings.workers);
    }
    // Comes last because a name lookup can take time: every other mistake is reported without
    // waiting for it.
    parseControl(control, o);
    return o;
}

} // namespace host
