// The raw port's offload work on hostile frames. The input is a virtio_net
// header (10 bytes), or with the top bit of its first byte set the facts of
// a ring status; then the receiving interface's MTU (2 bytes), a VLAN tag
// (4 bytes) and the frame. The frame is cut and completed as the receive
// does; its segments then go through the send queue's runs as the engine
// would send them back, and each run the runs make of them is cut again:
// it must give back its segments byte for byte. Every buffer is exactly as
// long as its contents may be, so a read or write past one is reported.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/offload.h"

namespace {

using host::Offload;
using host::Segmenter;
using host::TcpRun;
using host::vnetHeaderSize;

constexpr size_t prefix = vnetHeaderSize + 2 + 4;

// The segments of one frame, each in a buffer of its own length.
std::vector<std::vector<unsigned char>> cut(const unsigned char *frame, uint32_t len, uint32_t tag,
                                            const Offload &o, int mtu) {
    std::vector<std::vector<unsigned char>> out;
    Segmenter s;
    if (!s.start(frame, len, tag, o, mtu)) return out;
    for (int i = 0; i < s.count(); i++) {
        // Written frames are at most the received length and a tag long.
        std::vector<unsigned char> room(len + 4);
        uint32_t n = s.write(i, room.data());
        if (n > room.size()) abort();
        room.resize(n);
        out.push_back(std::move(room));
    }
    return out;
}

// A run of `segments` [from, to), turned into its super-frame and cut
// again, must give them back.
void checkRun(const TcpRun &run, const std::vector<std::vector<unsigned char>> &segments,
              size_t from, size_t to) {
    if (to - from < 2) return;
    std::vector<unsigned char> frame(segments[from]);
    for (size_t k = from + 1; k < to; k++)
        frame.insert(frame.end(), segments[k].begin() + run.headerBytes(), segments[k].end());
    unsigned char vnet[vnetHeaderSize];
    run.finish(vnet, frame.data());
    Offload o;
    if (!host::offloadFromVnet(vnet, o)) abort();
    auto again = cut(frame.data(), (uint32_t)frame.size(), 0, o, 0);
    if (again.size() != to - from) abort();
    for (size_t k = from; k < to; k++)
        if (again[k - from] != segments[k]) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < prefix) return 0;
    Offload o;
    if (data[0] & 0x80) {
        uint32_t status;
        memcpy(&status, data + 1, 4);
        o = host::offloadFromStatus(status);
    } else if (!host::offloadFromVnet(data, o)) {
        return 0;
    }
    int mtu = data[vnetHeaderSize] | data[vnetHeaderSize + 1] << 8;
    uint32_t tag;
    memcpy(&tag, data + vnetHeaderSize + 2, 4);
    if ((tag >> 16) != 0x8100 && (tag >> 16) != 0x88a8) tag = 0;
    // The frame in a buffer of its own, exactly its length.
    std::vector<unsigned char> frame(data + prefix, data + size);
    auto segments = cut(frame.data(), (uint32_t)frame.size(), tag, o, mtu);
    TcpRun run;
    size_t first = 0;
    bool open = false;
    for (size_t k = 0; k < segments.size(); k++) {
        if (open && run.extends(segments[k].data(), (uint32_t)segments[k].size())) continue;
        if (open) checkRun(run, segments, first, k);
        first = k;
        open = run.start(segments[k].data(), (uint32_t)segments[k].size(), 1500 + 8);
    }
    if (open) checkRun(run, segments, first, segments.size());
    return 0;
}
