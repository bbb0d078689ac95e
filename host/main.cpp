// vexel-host: loads the engine, owns its ports, buffers, threads and the
// connection to the control plane.
//
// Start-up: check the whole command line, open the ports, connect to the
// control plane (retrying until it answers), register the ports with the
// engine, send the hello, then run the command, reporting, console and
// receive threads. The process ends only through the engine's fatal stops.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <err.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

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

void *receiveThread(void *arg) {
    receiveLoop((int)(intptr_t)arg);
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

    Options o = parseOptions(argc, argv);

    portCount = (int)o.ports.size();
    ports = new Port[portCount];
    bool anyRaw = false;
    for (int i = 0; i < portCount; i++) {
        ports[i].config = o.ports[i];
        if (ports[i].config.kind == PortKind::raw) {
            anyRaw = true;
            openRawPort(ports[i], i);
        } else {
            openUdpPort(ports[i], i);
        }
    }
    // One context per receive thread and the command thread's.
    createPools(portCount + 1);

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

    if (anyRaw) prepareDrop(o.user);
    doNegotiate(o.platform.data());
    if (anyRaw) finishDrop();

    startThread(commandThread, nullptr);
    startThread(reportingThread, nullptr);
    // The console thread (doMainLoop) starts here.
    startThread(consoleThread, nullptr);
    for (int i = 0; i < portCount; i++)
        startThread(receiveThread, (void *)(intptr_t)i);

    for (;;)
        pause();
}
