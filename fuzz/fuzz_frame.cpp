// Frames into processDataPacket against the rich configuration. The first
// byte picks the receiving port (low four bits) and whether the host takes
// the buffers it is handed (bit 4); the rest is the frame.
// A reporting tick runs before every frame.
//
// Every frame also runs with the plain routed path off, in a twin of this
// process forked once the configuration is loaded, which gets every frame
// this process gets: both start each frame on the same state, and must send
// the same frames and leave every counter the same.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine_state.h"
#include "fuzz_host.h"
#include "pipeline/stages.h"

namespace {

// One frame through the pipeline: what was sent, then every counter. The
// reporting thread's tick comes first: policers are full and the punt
// budget is back at 10, as they are most of the time.
std::string outcome(const uint8_t *data, size_t size) {
    fuzzhost::reportTick();
    fuzzhost::setTakeBuffers((data[0] & 0x10) != 0);
    std::string log;
    fuzzhost::logSends(&log);
    fuzzhost::receiveFrame(data + 1, size - 1, data[0] % fuzzhost::kPorts);
    fuzzhost::logSends(nullptr);
    return log + "--\n" + engineCounters();
}

// Messages between the twins: a length word, then the bytes. False at the
// end of the pipe.
bool put(int fd, const std::string &s) {
    uint32_t n = (uint32_t)s.size();
    std::string m((const char *)&n, 4);
    m += s;
    for (size_t at = 0; at < m.size();) {
        ssize_t w = write(fd, m.data() + at, m.size() - at);
        if (w < 0 && errno == EINTR) continue; // libFuzzer's timeout alarm
        if (w <= 0) return false;
        at += (size_t)w;
    }
    return true;
}

bool readFull(int fd, char *to, size_t n) {
    for (size_t at = 0; at < n;) {
        ssize_t r = read(fd, to + at, n - at);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        at += (size_t)r;
    }
    return true;
}

bool get(int fd, std::string &s) {
    uint32_t n;
    if (!readFull(fd, (char *)&n, 4)) return false;
    s.resize(n);
    return readFull(fd, s.data(), n);
}

int toTwin = -1, fromTwin = -1;

// The twin: every frame it is sent with the plain routed path off, until
// the pipe ends.
[[noreturn]] void twin(int in, int out) {
    vexel::plainPathOff = 1;
    std::string frame;
    while (get(in, frame))
        if (!put(out, outcome((const uint8_t *)frame.data(), frame.size()))) break;
    _exit(0);
}

void startTwin() {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) abort();
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) abort();
    if (child == 0) {
        close(down[1]);
        close(up[0]);
        twin(down[0], up[1]);
    }
    close(down[0]);
    close(up[1]);
    toTwin = down[1];
    fromTwin = up[0];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool loaded = [] {
        fuzzhost::startEngine();
        fuzzhost::loadRichConfig();
        startTwin();
        return true;
    }();
    (void)loaded;
    if (size < 1) return 0;
    if (!put(toTwin, std::string((const char *)data, size))) abort();
    std::string on = outcome(data, size);
    std::string off;
    if (!get(fromTwin, off)) {
        fprintf(stderr, "fuzz_frame: the twin without the plain routed path ended\n");
        abort();
    }
    if (on != off) {
        fprintf(stderr, "fuzz_frame: the plain routed path and the general steps differ\n");
        fprintf(stderr, "--- plain path on:\n%s\n--- plain path off:\n%s\n", on.c_str(),
                off.c_str());
        abort();
    }
    return 0;
}
