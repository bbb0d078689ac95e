// Port drivers: each port kind is one table of operations, and the host
// (the seven host functions, the workers, the command line) calls a port
// only through its table. A new kind of port is one new file and one table
// in `drivers`.
#pragma once

#include <string>
#include <vector>

#include "port.h"

namespace host {

constexpr int maxWorkers = 64;

// What the command line says about the packet threads and the drivers.
struct Settings {
    int workers = 1;              // packet threads, each with its own receive and send queues
    std::vector<int> cores;       // the core of each worker (workers entries)
    std::vector<std::string> eal; // DPDK: the EAL's options, as separate words
};

// Never destroyed: workers read it while exit runs the destructors of
// globals.
extern Settings &settings;

// One receive queue of a port, served by one worker alone.
struct RxQueue {
    Port *port = nullptr;
    int index = 0; // the port's number
    int queue = 0; // 0 .. Port::queues - 1
};

struct Driver {
    // "udp:": a port given as PREFIX + DEVICE is of this kind.
    const char *prefix;
    // How such a port is written: "udp:LOCALIP:LOCALPORT:PEERIP:PEERPORT".
    const char *form;
    // Its lines in the usage text.
    const char *usage;
    // Checks DEVICE, the text after the prefix, and fills in pc.name (the
    // name announced in the hello) and what else the driver keeps there.
    // False, with the reason in `why`, when it is not valid.
    bool (*parse)(const char *device, PortConfig &pc, std::string &why);
    // Once, before the first port of this kind opens, when there is one,
    // with every port's configuration in place; may be null. Ends the
    // process with a message on failure.
    void (*setup)(const Settings &s);
    // Opens port `index` with up to `queues` receive queues (one per worker)
    // and sets Port::queues to the number it has. Before the control plane
    // is contacted; a failure writes a message naming the port and ends the
    // process with status 1.
    void (*open)(Port &p, int index, int queues);
    // True: the queues are polled, never waited on (a worker serving one
    // never sleeps).
    bool busy;
    // The descriptors a worker waits on for queue q (readable, or in error,
    // means work), at most two; returns how many. Null for busy drivers.
    int (*waitFds)(const RxQueue &q, int *fds);
    // On worker `worker`'s thread, once before its first receive; may be
    // null. Gives the thread its send queues.
    void (*attach)(int worker);
    // Takes what queue q has received and runs it through the engine
    // (deliverFrame), at most a burst or a ring block a call. `revents` are
    // the poll results of waitFds' descriptors since the last call (0 when
    // not polled). Returns the frames taken. Never blocks.
    int (*receive)(RxQueue &q, packet_context &ctx, const short *revents);
    // Sends one frame; the frame is copied before the call returns, so the
    // caller keeps its buffer. On a worker the copy may wait in the thread's
    // send queue until flush.
    void (*send)(Port &p, const unsigned char *frame, int len);
    // Hands what the calling thread queued to the devices; may be null.
    void (*flush)();
    // The host functions: getState, setState, setMtu, getStats, getXcvrs.
    int (*state)(Port &p);
    int (*setState)(Port &p, int state); // 0 done or ignored, -1 refused
    int (*setMtu)(Port &p, int mtu);     // 0 done or ignored, -1 refused
    void (*stats)(Port &p, Report &r);
    void (*xcvrs)(Port &p, Report &r);
};

extern const Driver udpDriver;
extern const Driver rawDriver;
#ifdef VEXEL_WITH_DPDK
extern const Driver dpdkDriver;
#endif

// Every driver built in, in the order the usage text lists them.
extern const Driver *const drivers[];
extern const int driverCount;

} // namespace host
