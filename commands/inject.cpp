// Frames the control plane sends itself: "packout" out of a port (or
// sub-interface, bundle, hairpin), "neighout" to a neighbour with its
// rewrite and encapsulation. Both run on the command thread's context and
// send each copy from a nested context in its spare buffers.
//
// Words: 2 copies, 3 frame length L counted from the destination MAC,
// 4 output port or neighbour id, 6 security group tag, 7 flow hash, 8 the
// frame as hex text starting with the destination MAC.
#include <cstring>

#include "base/bytes.h"
#include "commands/commands.h"
#include "commands/words.h"
#include "table/store.h"

namespace vexel {

namespace {

// The frame length must cover the MAC addresses and fit, with the 512-byte
// headroom, into a packet buffer.
constexpr int minFrame = 12;
constexpr int maxFrame = VEXEL_PACKET_SIZE - 500;
// At most this many copies per line: the command thread stays responsive
// whatever number a line carries.
constexpr int maxCopies = 65536;

unsigned char decoded[VEXEL_PACKET_SIZE];

// Counters for injected frames when the CPU port is not a registered port.
iface_counters unregisteredCpu;

enum class Target { port, neigh };

int inject(packet_context *ctx, char **w, Target target) {
    int copies = readNum(w[2]);
    if (copies > maxCopies) copies = maxCopies;
    int len = readNum(w[3]);
    int out = readNum(w[4]);
    int cpu = cpuPort;
    ctx->stat = cpu >= 0 && cpu < VEXEL_MAX_PORTS && ifaceStat[cpu] != nullptr ? ifaceStat[cpu]
                                                                               : &unregisteredCpu;
    ctx->sgt = readNum(w[6]);
    ctx->hash = (uint32_t)readNum(w[7]);
    if (len < minFrame || len > maxFrame) return 0;

    memset(decoded, 0, sizeof(decoded));
    readHex(w[8], decoded, (int)sizeof(decoded));

    neigh_entry *neigh = nullptr;
    if (target == Target::neigh) {
        int32_t key = out;
        neigh = tableLookup<neigh_entry>(&neigh_table, &key);
        if (neigh == nullptr) return 0;
    }
    int ethtyp = (int)get16(decoded + 12);
    for (int i = 0; i < copies; i++) {
        // Fails without a spare buffer 2 or when spare 3 cannot be had.
        packet_context nested;
        if (shiftContext(&nested, ctx) != 0) break;
        memcpy(nested.data + VEXEL_HEADER_SIZE, decoded + 12, (size_t)(len - 12));
        memcpy(ctx->hdr, decoded, 16);
        if (target == Target::port)
            send2subif(&nested, out, VEXEL_HEADER_SIZE, len - 12, ethtyp);
        else
            send2neigh(&nested, neigh, VEXEL_HEADER_SIZE, len - 12, ethtyp);
        unshiftContext(&nested, ctx);
    }
    return 0;
}

int cmdPackout(packet_context *ctx, char **w, bool) {
    return inject(ctx, w, Target::port);
}
int cmdNeighout(packet_context *ctx, char **w, bool) {
    return inject(ctx, w, Target::neigh);
}

// What the commands' words are (commands/commands.h says how to read them).
constexpr const char *packoutWords =
    "any operation (not read); num number of copies; num frame "
    "length in bytes, from the destination MAC; port output port; any ignored; num security "
    "group tag; u32 flow hash; frame the frame as hex text, from the destination MAC";
constexpr const char *neighoutWords =
    "any operation (not read); num number of copies; num frame "
    "length in bytes, from the destination MAC; nei neighbour; any ignored; num security group "
    "tag; u32 flow hash; frame the frame as hex text, from the destination MAC (the neighbour "
    "rewrites the MACs)";

const CommandSpec commands[] = {
    {"packout", cmdPackout, "Sends a frame given as hex text out of a port.", packoutWords,
     "packout add 1 60 1 0 0 0 "
     "ffffffffffff020000000001080600010800060400010200000000010a0000010000000000000a000002"
     "000000000000000000000000000000000000"},
    {"neighout", cmdNeighout, "Sends a frame given as hex text to a neighbour.", neighoutWords,
     "neighout add 1 60 4096 0 0 0 "
     "ffffffffffff0200000000010800450000240001000040110000c6120101c61201020400040000100000"
     "000000000000000000000000000000000000"},
};

} // namespace

CommandList injectCommands() {
    return commands;
}

} // namespace vexel
