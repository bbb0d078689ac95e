// The workers: packet threads with a packet context each, pinned to their
// cores, serving the receive queues of the ports through their drivers.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <err.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <vector>

#include "driver.h"
#include "port.h"
#include "receive.h"

namespace host {

namespace {

// What a context's `scar` points at: which thread's context it is. The
// pools do not need it; it tells contexts apart in a debugger.
struct ContextOwner {
    int worker; // -1: the command thread
};

ContextOwner owners[maxWorkers];
ContextOwner commandOwner{-1};

// A worker that polls looks at the descriptors of its other queues every
// this many rounds. After this many rounds in a row without a frame it
// naps between rounds, until the next frame: an idle router does not burn
// its cores, a busy one never naps.
constexpr unsigned peekRounds = 64;
constexpr int idleRounds = 4096;
constexpr long napNanoseconds = 50000;
// Rounds with frames between two flushes of the gathered counters.
constexpr int flushRounds = 16;

void pin(int worker) {
    if ((size_t)worker >= settings.cores.size()) return;
    int core = settings.cores[(size_t)worker];
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    int rc = pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
    if (rc != 0)
        fprintf(stderr, "%s: worker %d: cannot pin to core %d: %s\n", program_invocation_short_name,
                worker, core, strerror(rc));
}

// The worker of queue q of port `index`.
int workerOf(const Port &p, int index, int q) {
    return (p.queues > 1 ? q : index) % settings.workers;
}

} // namespace

void *commandThreadScar() {
    return &commandOwner;
}

void deliverFrame(packet_context &ctx, int port, int len) {
    ctx.stat = ifaceStat[port];
    processDataPacket(&ctx, len, port);
    // sendPack in this host never takes a buffer, but should the context
    // come back without one, it gets a fresh one before the next frame.
    if (ctx.data == nullptr &&
        allocPack(&ctx.dataHandle, &ctx.data, VEXEL_PACKET_SIZE, ctx.scar) != 0) {
        errno = ENOMEM;
        err(1, "error allocating memory");
    }
    // Spares a clone sent away are replaced; one that cannot be replaced
    // now only means that clones are skipped until it can.
    refillContext(&ctx);
}

void runWorker(int worker) {
    pin(worker);
    owners[worker].worker = worker;
    packet_context ctx{};
    ctx.scar = &owners[worker];
    // With other workers beside it, the counters every frame raises are
    // gathered and flushed every few rounds; alone, it writes them at once,
    // which costs less where no other core wants their cache lines.
    if (initContext(&ctx) != 0 || gatherCounters(settings.workers > 1) != 0) {
        errno = ENOMEM;
        err(1, "error initializing context");
    }
    // The drivers of the ports, each once: the thread takes its send
    // queues from each.
    std::vector<const Driver *> used;
    for (int i = 0; i < portCount; i++) {
        const Driver *d = ports[i].config.driver;
        if (std::find(used.begin(), used.end(), d) == used.end()) used.push_back(d);
    }
    std::vector<void (*)()> flushes;
    for (const Driver *d : used) {
        if (d->attach != nullptr) d->attach(worker);
        if (d->flush != nullptr) flushes.push_back(d->flush);
    }
    // This worker's queues, and the descriptors it waits on for them: the
    // poll results of queue k start at revents[first[k]].
    std::vector<RxQueue> mine;
    std::vector<size_t> first;
    std::vector<pollfd> fds;
    bool busy = false;
    for (int i = 0; i < portCount; i++) {
        Port &p = ports[i];
        for (int q = 0; q < p.queues; q++) {
            if (workerOf(p, i, q) != worker) continue;
            RxQueue rq;
            rq.port = &p;
            rq.index = i;
            rq.queue = q;
            mine.push_back(rq);
            first.push_back(fds.size());
            if (p.config.driver->busy) {
                busy = true;
                continue;
            }
            int wait[2];
            int n = p.config.driver->waitFds(rq, wait);
            for (int k = 0; k < n && k < 2; k++)
                fds.push_back({wait[k], POLLIN, 0});
        }
    }
    std::vector<short> revents(fds.size() + 1, 0);
    auto look = [&](int timeout) {
        if (poll(fds.data(), (nfds_t)fds.size(), timeout) <= 0) return;
        for (size_t k = 0; k < fds.size(); k++)
            revents[k] = fds[k].revents;
    };
    unsigned round = 0;
    int idle = 0;
    int unflushed = 0;
    for (;;) {
        int got = 0;
        for (size_t k = 0; k < mine.size(); k++)
            got += mine[k].port->config.driver->receive(mine[k], ctx, revents.data() + first[k]);
        // What the frames made the engine send leaves now. What they counted
        // reaches the shared counters when the worker runs out of frames and
        // at least every flushRounds rounds: each flush moves the cache lines
        // of the busy records' counters (and of the fields beside them that
        // every frame reads) from the other workers' cores, so a loaded
        // worker does it once for hundreds of frames rather than per burst.
        for (void (*f)() : flushes)
            f();
        if (got == 0 || ++unflushed == flushRounds) {
            flushCounters();
            unflushed = 0;
        }
        std::fill(revents.begin(), revents.end(), 0);
        if (!busy) {
            // With frames taken the worker only looks: there may be more.
            look(got > 0 ? 0 : -1);
            continue;
        }
        if (got > 0)
            idle = 0;
        else if (idle < idleRounds)
            idle++;
        if (!fds.empty() && (++round % peekRounds == 0 || idle == idleRounds)) look(0);
        if (idle == idleRounds) {
            timespec nap{0, napNanoseconds};
            nanosleep(&nap, nullptr);
        }
    }
}

} // namespace host
