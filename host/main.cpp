// vexel-host: loads the engine, owns its ports, buffers, threads and the
// connection to the control plane.
//
// Start-up: check the whole command line, open the ports, connect to the
// control plane (retrying until it answers), register the ports with the
// engine, send the hello, then run the command, reporting and console
// threads, the workers, and with raw ports the link watcher. The process ends
// only through the engine's fatal stops, or SIGTERM or SIGINT, always
// through exit.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <err.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "console_socket.h"
#include "driver.h"
#include "link_watch.h"
#include "options.h"
#include "pool.h"
#include "port.h"
#include "privileges.h"
#include "receive.h"
#include "vexel.h"

namespace host {

Port *ports = nullptr;
int portCount = 0;

namespace {

// Connects to the control plane, trying every address HOST resolved to,
// every 200 ms until one answers. Says once that it is waiting.
int connectControl(const Options &o) {
    bool told = false;
    for (;;) {
        int lastError = 0;
        for (const Endpoint &ep : o.control) {
            int fd = socket(ep.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                lastError = errno;
                continue;
            }
            if (connect(fd, (const sockaddr *)&ep.addr, ep.len) == 0) {
                int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                if (told)
                    fprintf(stderr, "%s: connected to the control plane at %s\n",
                            program_invocation_short_name, o.controlText.c_str());
                return fd;
            }
            lastError = errno;
            close(fd);
        }
        if (!told) {
            fprintf(stderr, "%s: control plane at %s does not answer (%s), retrying\n",
                    program_invocation_short_name, o.controlText.c_str(), strerror(lastError));
            told = true;
        }
        usleep(200000);
    }
}

void startThread(void *(*body)(void *), void *arg) {
    pthread_t t;
    int rc = pthread_create(&t, nullptr, body, arg);
    if (rc != 0) {
        errno = rc;
        err(1, "cannot start a thread");
    }
    pthread_detach(t);
}

void *commandThread(void *) {
    doSockLoop();
    return nullptr;
}

void *reportingThread(void *) {
    doStatLoop();
    return nullptr;
}

void *consoleThread(void *) {
    doMainLoop();
    return nullptr;
}

void *workerThread(void *arg) {
    runWorker((int)(intptr_t)arg);
}

void *linkWatchThread(void *) {
    watchLinks();
}

// SIGTERM and SIGINT are blocked in every thread and read here from a
// signalfd: the process then ends through exit, so that what it changed on
// its interfaces is put back (atexit), with the status a shell gives a
// process the signal killed. The exit runs on this thread, which must hold
// CAP_NET_ADMIN for that. The first such thread (`stoppable`) stops when
// the eventfd stopSignals is written; a signal read before that still ends
// the process.
int endSignals = -1, stopSignals = -1;

void *signalThread(void *stoppable) {
    pollfd p[2] = {{endSignals, POLLIN, 0}, {stopSignals, POLLIN, 0}};
    for (;;) {
        if (poll(p, stoppable ? 2 : 1, -1) <= 0) continue;
        signalfd_siginfo si;
        if ((p[0].revents & POLLIN) && read(endSignals, &si, sizeof(si)) == (ssize_t)sizeof(si))
            exit(128 + (int)si.ssi_signo);
        if (stoppable && (p[1].revents & POLLIN)) return nullptr;
    }
}

// The threads that are not workers (this one and every thread it starts
// from here on, the signal thread `signals` too) keep off the workers'
// cores, where the process has other cores.
void keepOffWorkers(pthread_t signals) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return;
    for (int core : settings.cores)
        CPU_CLR(core, &set);
    if (CPU_COUNT(&set) == 0) return;
    sched_setaffinity(0, sizeof(set), &set);
    pthread_setaffinity_np(signals, sizeof(set), &set);
}

} // namespace

} // namespace host

int main(int argc, char **argv) {
    using namespace host;
    // The echo of command lines is a log: one line at a time, even into a
    // pipe. A control plane that went away must end the process through the
    // command thread, not kill it with SIGPIPE on a write.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    sigset_t ends;
    sigemptyset(&ends);
    sigaddset(&ends, SIGTERM);
    sigaddset(&ends, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ends, nullptr);
    endSignals = signalfd(-1, &ends, SFD_CLOEXEC);
    stopSignals = eventfd(0, EFD_CLOEXEC);
    if (endSignals < 0 || stopSignals < 0) err(1, "cannot take SIGTERM and SIGINT");
    pthread_t signals;
    if (int rc = pthread_create(&signals, nullptr, signalThread, &stopSignals)) {
        errno = rc;
        err(1, "cannot start a thread");
    }

    Options o = parseOptions(argc, argv);

    settings = o.settings;
    keepOffWorkers(signals);
    // The CPU port carries the control plane's frames and no data traffic:
    // an operator who did not pick it should know which port went.
    if (!o.cpuPortGiven)
        fprintf(stderr,
                "%s: no --cpu-port given: port %d (%s) is the CPU port, which carries frames "
                "to and from the control plane and no data traffic\n",
                program_invocation_short_name, o.cpuPort, o.ports[(size_t)o.cpuPort].text.c_str());
    if (!o.consolePath.empty()) openConsoleSocket(o.consolePath, (mode_t)o.consoleMode);

    portCount = (int)o.ports.size();
    ports = new Port[portCount];
    bool anyRaw = false, anyDevice = false;
    std::vector<const Driver *> setUp;
    // Every port is known to the drivers' set-up (DPDK's EAL probes them
    // all at once) before the first one opens.
    for (int i = 0; i < portCount; i++)
        ports[i].config = o.ports[i];
    for (int i = 0; i < portCount; i++) {
        const Driver *d = ports[i].config.driver;
        anyRaw = anyRaw || d == &rawDriver;
        anyDevice = anyDevice || d != &udpDriver;
        if (d->setup != nullptr && std::find(setUp.begin(), setUp.end(), d) == setUp.end()) {
            d->setup(settings);
            setUp.push_back(d);
        }
        d->open(ports[i], i, settings.workers);
    }
    // Raw ports outlive their interfaces: a watcher hears of them going and
    // coming back from here on.
    if (anyRaw) openLinkWatch();
    // One context per worker and the command thread's.
    createPools(settings.workers + 1);

    int sock = connectControl(o);

    for (int i = 0; i < portCount; i++)
        initIface(i, ports[i].config.name.data());
    initTables();
    dataPorts = portCount;
    cpuPort = o.cpuPort;
    commandSock = sock;
    commandScar = commandThreadScar();
    dropUser = o.user;
    dropGroup = o.group;

    // Capabilities belong to threads: the drop leaves CAP_NET_ADMIN with
    // this one only, so the signal thread is made again after it. A signal
    // that comes meanwhile waits for it.
    uint64_t one = 1;
    if (write(stopSignals, &one, sizeof(one)) != (ssize_t)sizeof(one))
        err(1, "cannot take SIGTERM and SIGINT");
    pthread_join(signals, nullptr);
    if (anyDevice) prepareDrop(o.user);
    doNegotiate(o.platform.data());
    if (anyDevice) finishDrop();
    startThread(signalThread, nullptr);

    startThread(commandThread, nullptr);
    startThread(reportingThread, nullptr);
    // The console thread (doMainLoop) starts here, and the console socket's.
    startThread(consoleThread, nullptr);
    startThread(consoleSocketThread, nullptr);
    for (int w = 0; w < settings.workers; w++)
        startThread(workerThread, (void *)(intptr_t)w);
    if (anyRaw) startThread(linkWatchThread, nullptr);

    for (;;)
        pause();
}
