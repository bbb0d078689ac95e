// The command reader: splits a control line into words, echoes it, and runs
// the command whose name is word 0.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "commands/commands.h"
#include "commands/words.h"
#include "control/control.h"
#include "control/line_bytes.h"
#include "table/fatal.h"
#include "table/store.h"

extern "C" {
char portStatsBuf[VEXEL_STATS_SIZE];
int portStatsLen = 0;
}

namespace vexel {

std::mutex statsAnswerLock;

namespace {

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

// Word 1 of these is the port; they act on data ports only.
const CommandSpec channelCommands[] = {
    {"quit", cmdQuit, "Ends the command loop: the data plane stops (\"command thread exited\").",
     "", "quit"},
    {"xcvrs", cmdXcvrs,
     "Asks for the port's transceiver text, answered between xcvrs_beg and xcvrs_end lines.",
     "port data port", "xcvrs 0"},
    {"stats", cmdStats,
     "Asks for the port's statistics text, answered between stats_beg and stats_end lines.",
     "port data port", "stats 0"},
    {"state", cmdState, "Sets a data port down (0) or up (1) through the host.",
     "port data port; bool state: 0 down, 1 up", "state 1 1"},
    {"mtu", cmdMtu, "Sets a data port's MTU through the host.", "port data port; mtu MTU in bytes",
     "mtu 1 9000"},
};

// The command names in an open-addressed table, made from the families'
// tables in their order (a name that comes again later is never found: the
// first one is run). Every name fits in 16 bytes, so a name is its two
// zero-padded 8-byte halves: a lookup hashes them and compares them whole,
// never byte by byte.
constexpr int maxCommands = 256;
constexpr unsigned nameSlots = 512; // a power of two, at least twice the names
static_assert(nameSlots >= 2 * maxCommands);
constexpr size_t nameRoom = 16;

struct NameKey {
    uint64_t lo, hi;
};

inline uint32_t nameHash(NameKey k) {
    uint64_t h = (k.lo ^ (k.hi * 0xc2b2ae3d27d4eb4full)) * 0x9e3779b97f4a7c15ull;
    return (uint32_t)(h >> 55); // the top 9 bits: a slot
}

// The first `len` bytes at `name` as a key; `readable` bytes from `name` on
// may be read. A name longer than any command's gives the empty key.
inline NameKey nameKey(const char *name, size_t len, size_t readable) {
    NameKey k{0, 0};
    if (len == 0 || len > nameRoom) return k;
    if (readable >= nameRoom) {
        memcpy(&k.lo, name, 8);
        memcpy(&k.hi, name + 8, 8);
        if (len < 8) {
            k.lo &= ~0ull >> (64 - 8 * len);
            k.hi = 0;
        } else if (len < 16) {
            k.hi &= len == 8 ? 0 : ~0ull >> (128 - 8 * len);
        }
    } else {
        unsigned char b[nameRoom] = {};
        memcpy(b, name, len);
        memcpy(&k.lo, b, 8);
        memcpy(&k.hi, b + 8, 8);
    }
    return k;
}

struct Index {
    struct Slot {
        NameKey key{0, 0}; // all zero: a free slot (no name is empty)
        int position = -1;
    } slots[nameSlots];
    CommandFn handlers[maxCommands] = {};
    const char *names[maxCommands] = {};
    int total = 0;

    int find(NameKey k) const {
        if (k.lo == 0) return -1;
        for (unsigned i = nameHash(k);; i = (i + 1) & (nameSlots - 1)) {
            const Slot &s = slots[i];
            if (s.key.lo == k.lo && s.key.hi == k.hi) return s.position;
            if (s.key.lo == 0) return -1;
        }
    }
    int find(const char *name) const {
        size_t len = strlen(name);
        return find(nameKey(name, len, len + 1));
    }

    Index() {
        for (const CommandFamily &family : commandFamilies())
            for (const CommandSpec &c : family.commands) {
                size_t len = strlen(c.name);
                if (len == 0 || len > nameRoom) fatal("command name does not fit the index");
                NameKey k = nameKey(c.name, len, len + 1);
                if (find(k) >= 0) continue;
                if (total == maxCommands) fatal("more commands than the index holds");
                unsigned at = nameHash(k);
                while (slots[at].key.lo != 0)
                    at = (at + 1) & (nameSlots - 1);
                slots[at] = {k, total};
                handlers[total] = c.fn;
                names[total] = c.name;
                total++;
            }
    }
};

const Index &buildIndex() {
    static const Index idx;
    return idx;
}

// Built on first use; afterwards one load per line.
std::atomic<const Index *> builtIndex{nullptr};

inline const Index &index() {
    const Index *idx = builtIndex.load(std::memory_order_acquire);
    if (__builtin_expect(idx == nullptr, 0)) {
        idx = &buildIndex();
        builtIndex.store(idx, std::memory_order_release);
    }
    return *idx;
}

} // namespace

namespace {

// Where splitting stopped.
struct SplitEnd {
    int last;  // index of the last word
    char *end; // the terminator (now a zero byte) or the cut after word 128
    char *nul; // the line's first zero byte as it arrived: reading up to it is safe
};

// Acts on one separator or terminator at q; true when splitting stops.
inline bool splitAt(char *q, char **words, int &n, char *&end) {
    if (byteKinds.kind[(unsigned char)*q] == terminator) {
        *q = 0;
        end = q;
        return true;
    }
    *q = 0;
    n++;
    words[n] = q + 1;
    if (n == VEXEL_MAX_WORDS) {
        q[1] = 0;
        end = q + 1;
        return true;
    }
    return false;
}

// Words 0 .. n of the line into words[]. The line is first measured up to
// its zero byte, so that the 16-byte blocks never reach past it; each block
// then has its separators and terminators found at once; the separators in
// front of the first terminator end words (the bytes behind it stay as they
// are).
SplitEnd splitWords(char *line, char **words) {
    size_t total = strlen(line) + 1; // with the zero byte: always a terminator in range
    char *nul = line + total - 1;
    int n = 0;
    char *end = nul;
    words[0] = line;
    if (total < 16) {
        for (char *q = line;; q++)
            if (byteKinds.kind[(unsigned char)*q] != inWord && splitAt(q, words, n, end))
                return {n, end, nul};
    }
    for (size_t off = 0;; off += 16) {
        // The last block ends at the zero byte.
        size_t at;
        BlockBits k = blockFrom(line, off, total, at);
        char *base = line + at;
        unsigned sep = k.sep, term = k.term;
        unsigned before = term != 0 ? (term & -term) - 1 : 0xffffu; // bytes in front of the end
        sep &= before;
        if (n + 16 >= VEXEL_MAX_WORDS) {
            // Near the last slot: one separator at a time, for the cut.
            for (unsigned m = sep | (term & -term); m != 0; m &= m - 1)
                if (splitAt(base + __builtin_ctz(m), words, n, end)) return {n, end, nul};
            continue;
        }
        for (unsigned m = sep; m != 0; m &= m - 1) {
            char *q = base + __builtin_ctz(m);
            *q = 0;
            words[++n] = q + 1;
        }
        if (term != 0) {
            end = base + __builtin_ctz(term);
            *end = 0;
            return {n, end, nul};
        }
    }
}

} // namespace

void splitLine(char *line, SplitLine &out) {
    SplitEnd s = splitWords(line, out.words);
    for (int i = s.last + 1; i < VEXEL_MAX_WORDS; i++) out.words[i] = s.end;
    out.last = s.last;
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

struct SplitCommand {
    SplitLine &split;
    SplitEnd at;
};

SplitCommand splitCommand(char *line) {
    static thread_local CommandWords cw;
    // Nothing writes into a word, but an empty text it stays whatever
    // happens.
    cw.empty[0] = 0;
    SplitEnd s = splitWords(line, cw.split.words);
    for (int i = s.last + 1; i <= cw.filled; i++) cw.split.words[i] = cw.empty;
    cw.filled = s.last;
    cw.split.last = s.last;
    return {cw.split, s};
}

} // namespace

int commandCount() {
    return index().total;
}
// Made on first use, whichever static initializer asks first.
std::span<const CommandFamily> commandFamilies() {
    static const CommandFamily families[] = {
        {"Control channel", channelCommands},
        {"Ports and sub-interfaces", portCommands()},
        {"Routes and neighbours", routeCommands()},
        {"MPLS labels", labelCommands()},
        {"Bridges", bridgeCommands()},
        {"PolKA and NSH", polkaNshCommands()},
        {"Access lists", aclCommands()},
        {"Policers and QoS", policerCommands()},
        {"NAT", natCommands()},
        {"IP tunnels", tunnelCommands()},
        {"Bundles, hairpins and PPPoE", bundleCommands()},
        {"Multicast and BIER", multicastCommands()},
        {"Inspection, flowspec, policy routing, CoPP and port tags", policyCommands()},
        {"Packet injection", injectCommands()},
    };
    return families;
}
const char *commandName(int i) {
    return index().names[i];
}

int commandIndex(const char *name) { return index().find(name); }

} // namespace vexel

extern "C" VEXEL_EXPORT int doOneCommand(struct packet_context *ctx, unsigned char *line) {
    using namespace vexel;
    SplitCommand sc = splitCommand((char *)line);
    SplitLine &split = sc.split;
    if (printCmds) {
        fputs("rx: ", stdout);
        for (int i = 0; i <= split.last; i++) printf("'%s' ", split.words[i]);
        putchar('\n');
    }
    const char *op = split.words[1];
    bool del = op[0] == 'd' && op[1] == 'e' && op[2] == 'l' && op[3] == 0;
    // Blocks whose grace period passed are freed by the table and tree
    // operations themselves and by the command loop between lines.
    // Word 0 ends where word 1 begins, or where splitting stopped.
    char *name = split.words[0];
    size_t len = (size_t)((split.last > 0 ? split.words[1] - 1 : sc.at.end) - name);
    const Index &idx = index();
    int at = idx.find(nameKey(name, len, (size_t)(sc.at.nul - name) + 1));
    if (at < 0) return 0;
    CommandFn fn = idx.handlers[at];
    if (fn == nullptr) return 0;
    return fn(ctx, split.words, del);
}
