// The command reader: splits a control line into words, echoes it, and runs
// the command whose name is word 0.
#include <cstdio>
#include <cstring>

#include "commands/commands.h"
#include "commands/words.h"
#include "control/control.h"
#include "table/store.h"

extern "C" {
char portStatsBuf[VEXEL_STATS_SIZE];
int portStatsLen = 0;
}

namespace vexel {

std::mutex statsAnswerLock;

namespace {

// Every command name, in test order. A name whose family has no handler
// yet is recognised and does nothing.
const char *const commandNames[] = {
    "quit", "xcvrs", "stats", "state", "mtu",
    "mylabel4", "mylabel6", "unlabel4", "unlabel6", "label4", "label6", "vpnlabel4", "vpnlabel6",
    "pwhelab", "cpulabel",
    "sampler4", "sampler6",
    "polkaidx", "polkapoly", "mpolkaidx", "mpolkapoly", "nshifc", "nshnei", "nshloc",
    "portvrf", "tcpmss4in", "tcpmss6in", "ttlset4in", "ttlset6in", "tcpmss4out", "tcpmss6out",
    "ttlset4out", "ttlset6out", "verify4", "verify6", "pmtud4in", "pmtud6in", "pmtud4out",
    "pmtud6out", "mplsttl4", "mplsttl6", "flowdis4", "flowdis6", "mplspack", "nshpack",
    "loconnifc", "loconnnei", "nshconn", "xconnect",
    "bridgevpls", "bridgelabel",
    "portbridge",
    "bridgemac", "routedmac", "bridgevxlan4", "bridgevxlan6", "bridgeetherip4", "bridgeetherip6",
    "bridgeeoip4", "bridgeeoip6", "bridgesreth4", "bridgesreth6", "bridgepckoudp4",
    "bridgepckoudp6", "bridgesrv4", "bridgesrv6",
    "portvlan", "portqinq",
    "myaddr4", "route4", "labroute4", "vpnroute4", "srvroute4", "polroute4", "mpolroute4",
    "droproute4", "neigh4", "pwhenei4", "myaddr6", "route6", "labroute6", "vpnroute6",
    "srvroute6", "polroute6", "mpolroute6", "droproute6", "neigh6", "pwhenei6", "labsnei",
    "mysrv4", "mysrv6", "bridgesrv",
    "inacl4", "inacl6", "outacl4", "outacl6",
    "ratein", "rateout", "inqos4", "inqos6", "outqos4", "outqos6",
    "natcfg4", "natcfg6",
    "copp4", "copp6",
    "nattrns4", "nattrns6",
    "inspect4", "inspect6",
    "inqos", "outqos",
    "flowspec4", "flowspec6", "pbr4norm", "pbr6norm", "pbr4vrf", "pbr6vrf", "pbr4hop", "pbr6hop",
    "pbr4lab", "pbr6lab",
    "hairpin", "portbundle", "bundlevlan", "bundleqinq", "pppoe", "pppwhe",
    "gre4", "gre6", "mgre4", "mgre6", "ipip4", "ipip6", "tmux4", "tmux6", "l3tp4", "l3tp6",
    "l2tp4", "l2tp6", "amt4", "amt6", "gtp4", "gtp6",
    "sgttag", "sgtset", "monitor",
    "mlocal4", "mlocal6", "mroute4", "mroute6", "duplabloc4", "duplabloc6", "duplabel4",
    "duplabel6", "mlabroute4", "mlabroute6", "bierlabel4", "bierlabel6", "bierlabloc4",
    "bierlabloc6", "mbierroute4", "mbierroute6", "mbiervpnrou4", "mbiervpnrou6", "mneiroute4",
    "mneiroute6",
    "packout", "neighout",
};
constexpr int commandTotal = sizeof(commandNames) / sizeof(commandNames[0]);
static_assert(commandTotal == 169);

int cmdQuit(packet_context *, char **, bool) { return 1; }

// The port-level commands carry the port in word 1 and act only on data
// ports.
bool dataPort(int port) { return port >= 0 && port < dataPorts; }

int cmdState(packet_context *, char **w, bool) {
    int port = readNum(w[1]);
    if (dataPort(port)) setState(port, readNum(w[2]));
    return 0;
}

int cmdMtu(packet_context *, char **w, bool) {
    int port = readNum(w[1]);
    if (dataPort(port)) setMtu(port, readNum(w[2]));
    return 0;
}

// The answer's closing line always fits: whatever the host appended, the
// length is cut back so that at most this many bytes remain for it.
constexpr int closingRoom = 128;

void buildAnswer(int port, const char *kind,
                 void (*host)(int, char *, char *, int *)) {
    std::lock_guard<std::mutex> hold(statsAnswerLock);
    int n = snprintf(portStatsBuf, closingRoom, "%s_beg %i\r\n", kind, port);
    if (n >= closingRoom) n = closingRoom - 1;
    portStatsLen = n;
    char prefix[closingRoom];
    snprintf(prefix, sizeof(prefix), "%s_txt %i ", kind, port);
    int len = portStatsLen;
    host(port, portStatsBuf, prefix, &len);
    if (len < 0) len = 0;
    if (len > VEXEL_STATS_SIZE - closingRoom) len = VEXEL_STATS_SIZE - closingRoom;
    n = snprintf(portStatsBuf + len, closingRoom, "%s_end %i\r\n", kind, port);
    if (n >= closingRoom) n = closingRoom - 1;
    portStatsLen = len + n;
}

int cmdXcvrs(packet_context *, char **w, bool) {
    int port = readNum(w[1]);
    if (dataPort(port)) buildAnswer(port, "xcvrs", getXcvrs);
    return 0;
}

int cmdStats(packet_context *, char **w, bool) {
    int port = readNum(w[1]);
    if (dataPort(port)) buildAnswer(port, "stats", getStats);
    return 0;
}

const CommandSpec channelCommands[] = {
    {"quit", cmdQuit}, {"xcvrs", cmdXcvrs}, {"stats", cmdStats},
    {"state", cmdState}, {"mtu", cmdMtu},
};

// The command names in an open-addressed table: a name's hash picks its
// first probe, and a lookup compares whole names only where the hashes and
// lengths agree.
constexpr unsigned nameSlots = 512; // a power of two, more than twice the names
static_assert(nameSlots >= 2 * commandTotal);

inline uint32_t nameHash(const char *name, size_t len) {
    uint32_t h = (uint32_t)len;
    for (size_t i = 0; i < len; i++) h = h * 31u + (unsigned char)name[i];
    return h * 0x9e3779b1u;
}

struct Index {
    struct Slot {
        const char *name = nullptr;
        uint32_t hash = 0;
        uint32_t len = 0;
        int position = -1;
    } slots[nameSlots];
    CommandFn handlers[commandTotal] = {};

    int find(const char *name, size_t len) const {
        uint32_t h = nameHash(name, len);
        for (unsigned i = h >> 23;; i = (i + 1) & (nameSlots - 1)) {
            const Slot &s = slots[i];
            if (s.name == nullptr) return -1;
            if (s.hash == h && s.len == len && memcmp(s.name, name, len) == 0) return s.position;
        }
    }

    Index() {
        static_assert(nameSlots == 1u << 9);
        for (int i = 0; i < commandTotal; i++) {
            size_t len = strlen(commandNames[i]);
            uint32_t h = nameHash(commandNames[i], len);
            unsigned at = h >> 23;
            while (slots[at].name != nullptr) at = (at + 1) & (nameSlots - 1);
            slots[at] = {commandNames[i], h, (uint32_t)len, i};
        }
        CommandList families[] = {
            channelCommands, portCommands(), routeCommands(), labelCommands(),
            bridgeCommands(), polkaNshCommands(), aclCommands(), policerCommands(),
            natCommands(), tunnelCommands(), bundleCommands(), multicastCommands(),
            policyCommands(), injectCommands(),
        };
        for (CommandList family : families)
            for (const CommandSpec &c : family) {
                int at = find(c.name, strlen(c.name));
                if (at >= 0) handlers[at] = c.fn;
            }
    }
};

const Index &index() {
    static const Index idx;
    return idx;
}

} // namespace

namespace {

// What each byte is to the splitter: part of a word, a separator, or the
// end of the line.
enum : unsigned char { inWord, separator, terminator };
struct ByteKinds {
    unsigned char kind[256] = {};
    constexpr ByteKinds() {
        kind[(unsigned char)' '] = kind[(unsigned char)'/'] = kind[(unsigned char)'_'] = separator;
        kind[0] = kind[(unsigned char)'\n'] = kind[(unsigned char)'\r'] = terminator;
    }
};
constexpr ByteKinds byteKinds;

// Words 0 .. n of the line into words[]; returns n and leaves *end at the
// terminator (now a zero byte).
int splitWords(char *line, char **words, char **end) {
    int n = 0;
    words[0] = line;
    char *p = line;
    for (;;) {
        unsigned char kind = byteKinds.kind[(unsigned char)*p];
        if (kind == inWord) {
            p++;
            continue;
        }
        if (kind == separator) {
            *p = 0;
            n++;
            words[n] = p + 1;
            if (n == VEXEL_MAX_WORDS) {
                p[1] = 0;
                *end = p + 1;
                return n;
            }
            p++;
            continue;
        }
        *p = 0;
        *end = p;
        return n;
    }
}

} // namespace

void splitLine(char *line, SplitLine &out) {
    char *end;
    int n = splitWords(line, out.words, &end);
    for (int i = n + 1; i < VEXEL_MAX_WORDS; i++) out.words[i] = end;
    out.last = n;
}

namespace {

// The command thread's word list. Slots past the line's last word point at
// one shared empty text; between lines only the slots the previous line
// filled and this one does not are pointed back at it.
struct CommandWords {
    SplitLine split;
    int filled = 0; // slots 1 .. filled hold words of the previous line
    char empty[8] = {};
    CommandWords() {
        for (char *&w : split.words) w = empty;
    }
};

SplitLine &splitCommand(char *line) {
    static thread_local CommandWords cw;
    // Nothing writes into a word, but an empty text it stays whatever
    // happens.
    cw.empty[0] = 0;
    char *end;
    int n = splitWords(line, cw.split.words, &end);
    for (int i = n + 1; i <= cw.filled; i++) cw.split.words[i] = cw.empty;
    cw.filled = n;
    cw.split.last = n;
    return cw.split;
}

} // namespace

int commandCount() { return commandTotal; }
const char *commandName(int i) { return commandNames[i]; }

int commandIndex(const char *name) { return index().find(name, strlen(name)); }

bool commandHandled(const char *name) {
    int i = commandIndex(name);
    return i >= 0 && index().handlers[i] != nullptr;
}

} // namespace vexel

extern "C" VEXEL_EXPORT int doOneCommand(struct packet_context *ctx, unsigned char *line) {
    using namespace vexel;
    SplitLine &split = splitCommand((char *)line);
    if (printCmds) {
        fputs("rx: ", stdout);
        for (int i = 0; i <= split.last; i++) printf("'%s' ", split.words[i]);
        putchar('\n');
    }
    const char *op = split.words[1];
    bool del = op[0] == 'd' && op[1] == 'e' && op[2] == 'l' && op[3] == 0;
    // Blocks whose grace period passed are freed by the table and tree
    // operations themselves and by the command loop between lines.
    const Index &idx = index();
    // Word 0 ends where word 1 begins, unless it is the only word.
    const char *name = split.words[0];
    size_t len = split.last > 0 ? (size_t)(split.words[1] - name - 1) : strlen(name);
    int at = idx.find(name, len);
    if (at < 0) return 0;
    CommandFn fn = idx.handlers[at];
    if (fn == nullptr) return 0;
    return fn(ctx, split.words, del);
}
