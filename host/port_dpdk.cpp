// DPDK ports: a device DPDK drives, named as DPDK names it (a PCI address
// bound to vfio-pci, or a virtual device with its arguments). One EAL for the
// process and one mbuf pool for all such ports.
//
// Each receive queue is polled by one worker (RSS spreads the flows over
// the queues), and each worker sends on a send queue of its own: the frames
// it sends wait in its buffer, up to a burst, until its flush. Threads that
// are not workers, and workers beyond the device's send queues, put their
// frames into the port's lock-free ring, drained by the worker that polls
// receive queue 0 (it never sleeps) on send queue 0.
//
// Every frame is copied: received ones out of their mbufs into the
// context's data buffer, sent ones into fresh mbufs.
#define ALLOW_EXPERIMENTAL_API 1

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <vector>

#include <rte_dev.h>
#include <rte_eal.h>
#include <rte_errno.h>
#include <rte_ethdev.h>
#include <rte_lcore.h>
#include <rte_log.h>
#include <rte_mbuf.h>
#include <rte_mempool.h>
#include <rte_pci.h>
#include <rte_ring.h>

#include "burst.h"
#include "driver.h"
#include "netif.h"
#include "port.h"
#include "receive.h"

namespace host {

namespace {

constexpr int burst = 32; // frames a receive call takes, and a send buffer holds
constexpr uint16_t rxDescs = 1024, txDescs = 1024;
constexpr unsigned ringSize = 1024; // frames from other threads waiting for worker 0
constexpr unsigned poolCache = 256;
constexpr int ringDrain = 4; // bursts worker 0 takes from a ring at each flush

constexpr int foldFlushes = 16; // flushes between two folds of a worker's port counts

// A worker's frames for one port, sent together at its flush, and what it
// counted on the port since its last fold into the port's counters: every
// worker has its own cache lines, so that workers never write a line
// another one writes.
struct alignas(64) SendBuffer {
    int count = 0;
    int flushes = 0; // since the last fold
    rte_mbuf *frames[burst];
    int64_t rxPackets = 0, rxBytes = 0, txPackets = 0, txBytes = 0;
};

// The frames one receive queue took (written by the queue's worker only),
// on a line of its own.
struct alignas(64) QueueCount {
    std::atomic<int64_t> frames{0};
};

struct DpdkPort {
    Port *port = nullptr;
    int index = 0;
    std::string device;
    uint16_t id = 0;
    rte_eth_dev_info info{};
    int rxQueues = 1, txQueues = 1;
    uint16_t rxDescs = 0, txDescs = 0;
    bool chain = false;  // sends frames longer than one mbuf as chains
    int maxSegments = 0; // in a chain the device takes
    bool linkCtl = true; // the device sets its link up and down
    rte_ring *ring = nullptr;
    // The worker that polls receive queue 0, once it has: it drains the
    // ring and owns send queue 0, the next worker queue 1, and so on.
    std::atomic<int> drainer{-1};
    std::unique_ptr<SendBuffer[]> send;    // one per worker
    std::unique_ptr<QueueCount[]> rxQueue; // one per receive queue
};

// The process-wide DPDK state, set before any worker starts.
int workerCount = 1;
rte_mempool *pool = nullptr;
std::vector<std::string> named; // every port's device, once each, in command-line order
std::vector<DpdkPort *> found;  // devices looked up for the pool's size
// The open ports: never destroyed, as the workers go on flushing while exit
// runs the destructors of globals.
DpdkPort *dpdkPorts[VEXEL_MAX_PORTS];
int dpdkPortCount = 0;
thread_local int worker = -1; // the calling thread's worker, -1 for others
// The mbuf of the frame the worker is running through the engine, whose
// bytes are in the context's buffer by now: the first frame the engine
// sends takes it instead of a fresh one (null once taken, and on threads
// that are not workers).
thread_local rte_mbuf *spare = nullptr;

DpdkPort &of(Port &p) {
    return *static_cast<DpdkPort *>(p.impl);
}

const char *me() {
    return program_invocation_short_name;
}

[[noreturn]] void portFatal(int index, const Port &p, const char *what, const char *reason) {
    fprintf(stderr, "%s: port %d (%s): DPDK: %s: %s\n", me(), index, p.config.text.c_str(), what,
            reason);
    exit(1);
}

// The device part of DEVICE, before its first comma.
std::string deviceName(const std::string &device) {
    return device.substr(0, device.find(','));
}

bool isPci(const std::string &device) {
    rte_pci_addr addr;
    return rte_pci_addr_parse(deviceName(device).c_str(), &addr) == 0;
}

bool dpdkParse(const char *device, PortConfig &pc, std::string &why) {
    if (*device == 0) {
        why = "no device after dpdk: (a PCI address or a virtual device such as "
              "net_tap0,iface=vx0)";
        return false;
    }
    for (const char *c = device; *c; c++) {
        if ((unsigned char)*c <= ' ' || *c == 0x7f) {
            why = "the device text holds a space or a control character";
            return false;
        }
    }
    pc.device = device;
    pc.name = device;
    return true;
}

// Whether the user's EAL words hold one of the options (as a word of its
// own, with "=value", or for short options with the value joined on).
bool hasOption(const std::vector<std::string> &words, std::initializer_list<const char *> names) {
    for (const std::string &w : words) {
        for (const char *n : names) {
            size_t len = strlen(n);
            if (w.compare(0, len, n) != 0) continue;
            if (w.size() == len || w[len] == '=' || n[1] != '-') return true;
        }
    }
    return false;
}

// The core for the EAL's main lcore: the first this process may use that no
// worker is pinned to, else the first it may use.
int mainCore(const cpu_set_t &allowed, const std::vector<int> &cores) {
    int first = -1;
    for (int c = 0; c < CPU_SETSIZE; c++) {
        if (!CPU_ISSET(c, &allowed)) continue;
        if (first < 0) first = c;
        if (std::find(cores.begin(), cores.end(), c) == cores.end()) return c;
    }
    return first < 0 ? 0 : first;
}

void dpdkSetup(const Settings &s) {
    workerCount = std::max(1, s.workers);
    const Port *firstPort = nullptr;
    int firstIndex = 0;
    bool anyPci = false;
    std::vector<std::string> extra;
    for (int i = 0; i < portCount; i++) {
        const PortConfig &pc = ports[i].config;
        if (pc.driver != &dpdkDriver) continue;
        if (firstPort == nullptr) {
            firstPort = &ports[i];
            firstIndex = i;
        }
        if (std::find(named.begin(), named.end(), pc.device) == named.end())
            named.push_back(pc.device);
    }
    for (const std::string &device : named) {
        if (!isPci(device)) continue;
        anyPci = true;
        extra.push_back("-a");
        extra.push_back(device);
    }
    const std::vector<std::string> &user = s.eal;
    if (!anyPci && !hasOption(user, {"-a", "--allow", "-b", "--block", "--no-pci"}))
        extra.push_back("--no-pci");
    // Nothing shared with other processes, so that several instances run
    // side by side. Without hugepages the EAL takes no --in-memory, but no
    // shared configuration is the part of it that matters there.
    if (!hasOption(user, {"--file-prefix", "--in-memory", "--proc-type", "--no-shconf"}))
        extra.push_back(hasOption(user, {"--no-huge"}) ? "--no-shconf" : "--in-memory");
    cpu_set_t saved;
    CPU_ZERO(&saved);
    bool haveAffinity = pthread_getaffinity_np(pthread_self(), sizeof(saved), &saved) == 0;
    if (!hasOption(user, {"-l", "--lcores", "-c"}) && haveAffinity)
        extra.push_back("-l" + std::to_string(mainCore(saved, s.cores)));
    if (!hasOption(user, {"--log-level"})) extra.push_back("--log-level=notice");

    // The EAL keeps pointers into argv: the words live as long as the
    // process, never destroyed.
    std::vector<std::string> &words = *new std::vector<std::string>;
    words.push_back(me());
    words.insert(words.end(), user.begin(), user.end());
    words.insert(words.end(), extra.begin(), extra.end());
    std::vector<char *> &argv = *new std::vector<char *>;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    // Its messages go to standard error, standard output being the console's.
    rte_openlog_stream(stderr);
    // The EAL parses its words with getopt: 0 makes getopt start afresh
    // after the host's own parsing.
    optind = 0;
    int rc = rte_eal_init((int)words.size(), argv.data());
    int error = rte_errno;
    if (haveAffinity) pthread_setaffinity_np(pthread_self(), sizeof(saved), &saved);
    if (rc < 0) {
        static const Port none{};
        portFatal(firstIndex, firstPort != nullptr ? *firstPort : none, "cannot start the EAL",
                  rte_strerror(error));
    }
}

// The device's port id, probing a device that is not PCI first.
bool findDevice(const std::string &device, uint16_t &id, std::string &why) {
    if (!isPci(device)) {
        int rc = rte_dev_probe(device.c_str());
        if (rc < 0 && rc != -EEXIST) {
            why = std::string("cannot probe the device: ") + rte_strerror(-rc);
            return false;
        }
    }
    rte_dev_iterator it;
    uint16_t port = RTE_MAX_ETHPORTS;
    RTE_ETH_FOREACH_MATCHING_DEV(port, device.c_str(), &it) {
        rte_eth_iterator_cleanup(&it);
        break;
    }
    if (port == RTE_MAX_ETHPORTS &&
        rte_eth_dev_get_port_by_name(deviceName(device).c_str(), &port) != 0)
        port = RTE_MAX_ETHPORTS;
    if (port == RTE_MAX_ETHPORTS) {
        why = isPci(device) ? "no such device (is it bound to vfio-pci?)"
                            : "the device was probed but gives no port";
        return false;
    }
    id = port;
    return true;
}

// What a port needs and holds of the pool at most: its descriptors, its
// ring, and the workers' send buffers.
unsigned poolShare(const DpdkPort &d) {
    return (unsigned)(d.rxQueues * d.rxDescs + d.txQueues * d.txDescs) + ringSize +
           (unsigned)(workerCount * burst);
}

// Looks the device up and settles its queues and descriptors; null, with
// the reason in `why`, when it cannot.
DpdkPort *discover(const std::string &device, std::string &why) {
    auto d = std::make_unique<DpdkPort>();
    d->device = device;
    if (!findDevice(device, d->id, why)) return nullptr;
    int rc = rte_eth_dev_info_get(d->id, &d->info);
    if (rc != 0) {
        why = std::string("cannot read the device's information: ") + rte_strerror(-rc);
        return nullptr;
    }
    const rte_eth_dev_info &info = d->info;
    // A device without RSS may still spread frames over its queues (memif,
    // vhost and ring devices take each frame on the queue the peer sent it
    // through): it gets a queue per worker all the same. Hardware that puts
    // every frame on queue 0 leaves the others idle.
    d->rxQueues = std::max(1, std::min<int>(workerCount, info.max_rx_queues));
    d->txQueues = std::max(1, std::min<int>(workerCount, info.max_tx_queues));
    uint16_t nrx = rxDescs, ntx = txDescs;
    rc = rte_eth_dev_adjust_nb_rx_tx_desc(d->id, &nrx, &ntx);
    if (rc != 0) {
        why = std::string("cannot settle the descriptor counts: ") + rte_strerror(-rc);
        return nullptr;
    }
    d->rxDescs = nrx;
    d->txDescs = ntx;
    return d.release();
}

void makePool() {
    unsigned n = 1024; // frames in flight through the workers and the other threads
    for (const DpdkPort *d : found)
        n += poolShare(*d);
    n += (unsigned)(workerCount + 1) * (poolCache * 3 / 2 + burst);
    pool = rte_pktmbuf_pool_create("vexel_frames", n, poolCache, 0, RTE_MBUF_DEFAULT_BUF_SIZE,
                                   SOCKET_ID_ANY);
}

void configure(DpdkPort &d) {
    Port &p = *d.port;
    const rte_eth_dev_info &info = d.info;
    auto fail = [&](const char *step, int rc) {
        portFatal(d.index, p, step, rte_strerror(rc < 0 ? -rc : rc));
    };
    rte_eth_conf conf{};
    uint64_t rss =
        (RTE_ETH_RSS_IP | RTE_ETH_RSS_UDP | RTE_ETH_RSS_TCP) & info.flow_type_rss_offloads;
    if (d.rxQueues > 1 && rss != 0) {
        conf.rxmode.mq_mode = RTE_ETH_MQ_RX_RSS;
        conf.rx_adv_conf.rss_conf.rss_hf = rss;
    }
    // Frames longer than an mbuf arrive as chains rather than not at all, and
    // leave as chains where the device takes them.
    if (info.rx_offload_capa & RTE_ETH_RX_OFFLOAD_SCATTER)
        conf.rxmode.offloads |= RTE_ETH_RX_OFFLOAD_SCATTER;
    if (info.tx_offload_capa & RTE_ETH_TX_OFFLOAD_MULTI_SEGS) {
        conf.txmode.offloads |= RTE_ETH_TX_OFFLOAD_MULTI_SEGS;
        d.chain = true;
        d.maxSegments = std::min<int>(
            info.tx_desc_lim.nb_seg_max ? info.tx_desc_lim.nb_seg_max : 0xffff,
            info.tx_desc_lim.nb_mtu_seg_max ? info.tx_desc_lim.nb_mtu_seg_max : 0xffff);
    } else if (info.tx_offload_capa & RTE_ETH_TX_OFFLOAD_MBUF_FAST_FREE) {
        // No chains, one pool, no mbuf shared: the device may free them fast.
        conf.txmode.offloads |= RTE_ETH_TX_OFFLOAD_MBUF_FAST_FREE;
    }
    int rc = rte_eth_dev_configure(d.id, (uint16_t)d.rxQueues, (uint16_t)d.txQueues, &conf);
    if (rc != 0) fail("cannot configure the device", rc);
    int socket = rte_eth_dev_socket_id(d.id);
    for (int q = 0; q < d.rxQueues; q++) {
        rc = rte_eth_rx_queue_setup(d.id, (uint16_t)q, d.rxDescs, (unsigned)socket, nullptr, pool);
        if (rc != 0) fail("cannot set up a receive queue", rc);
    }
    for (int q = 0; q < d.txQueues; q++) {
        rc = rte_eth_tx_queue_setup(d.id, (uint16_t)q, d.txDescs, (unsigned)socket, nullptr);
        if (rc != 0) fail("cannot set up a send queue", rc);
    }
    std::string ringName = "vexel_send" + std::to_string(d.index);
    d.ring = rte_ring_create(ringName.c_str(), ringSize, SOCKET_ID_ANY, RING_F_SC_DEQ);
    if (d.ring == nullptr) fail("cannot create the send ring", rte_errno);
    d.send = std::make_unique<SendBuffer[]>((size_t)workerCount);
    d.rxQueue = std::make_unique<QueueCount[]>((size_t)d.rxQueues);
    rc = rte_eth_dev_start(d.id);
    if (rc != 0) fail("cannot start the device", rc);
    // A router takes frames for its own addresses, its tunnels' and its
    // neighbours' alike; a device that has no such mode passes them anyway.
    rc = rte_eth_promiscuous_enable(d.id);
    if (rc != 0 && rc != -ENOTSUP) fail("cannot enable promiscuous mode", rc);
    uint16_t mtu = 0;
    if (rte_eth_dev_get_mtu(d.id, &mtu) == 0 && mtu != 0) p.mtu.store(mtu);
    p.queues = d.rxQueues;
    if (d.txQueues < workerCount)
        fprintf(stderr,
                "%s: port %d (%s): the device has %d send queue%s for %d workers: %d of "
                "them send through the queue of the worker that polls receive queue 0\n",
                me(), d.index, p.config.text.c_str(), d.txQueues, d.txQueues == 1 ? "" : "s",
                workerCount, workerCount - d.txQueues);
}

void dpdkOpen(Port &p, int index, int queues) {
    workerCount = std::max(workerCount, queues);
    std::string why;
    if (pool == nullptr) {
        // Every device is looked up before the pool is made, so that it is
        // sized for all of them; one that fails here fails again, with its
        // port named, when that port opens.
        for (const std::string &device : named)
            if (DpdkPort *d = discover(device, why)) found.push_back(d);
        makePool();
        if (pool == nullptr)
            portFatal(index, p, "cannot create the mbuf pool", rte_strerror(rte_errno));
    }
    DpdkPort *d = nullptr;
    for (DpdkPort *f : found)
        if (f->device == p.config.device && f->port == nullptr) d = f;
    if (d == nullptr && (d = discover(p.config.device, why)) == nullptr)
        portFatal(index, p, "cannot open the device", why.c_str());
    for (int i = 0; i < dpdkPortCount; i++)
        if (const DpdkPort *o = dpdkPorts[i]; o->id == d->id)
            portFatal(index, p, "cannot open the device",
                      ("it is port " + std::to_string(o->index) + " already").c_str());
    d->port = &p;
    d->index = index;
    p.impl = d;
    configure(*d);
    dpdkPorts[dpdkPortCount++] = d;
}

void dpdkAttach(int w) {
    worker = w;
    // An lcore id gives the thread its mempool cache; without one the pool
    // is used directly, which still works.
    if (rte_thread_register() != 0)
        fprintf(stderr, "%s: DPDK: worker %d has no lcore (%s); mbufs come without a cache\n", me(),
                w, rte_strerror(rte_errno));
}

// Hands frames to send queue q, counting them in the calling worker's
// buffer b; whatever the device does not take even at a second try is
// dropped and counted.
void transmit(DpdkPort &d, SendBuffer &b, int q, rte_mbuf **frames, int count) {
    Port &p = *d.port;
    int64_t bytes = 0;
    for (int i = 0; i < count; i++)
        bytes += frames[i]->pkt_len;
    int sent = rte_eth_tx_burst(d.id, (uint16_t)q, frames, (uint16_t)count);
    if (sent < count)
        sent += rte_eth_tx_burst(d.id, (uint16_t)q, frames + sent, (uint16_t)(count - sent));
    if (sent < count) {
        for (int i = sent; i < count; i++)
            bytes -= frames[i]->pkt_len;
        rte_pktmbuf_free_bulk(frames + sent, (unsigned)(count - sent));
        bump(p.cnt.txErrors, count - sent);
    }
    b.txPackets += sent;
    b.txBytes += bytes;
}

// What a worker counted on the port reaches the port's counters.
void fold(DpdkPort &d, SendBuffer &b) {
    Port &p = *d.port;
    if (b.rxPackets != 0) {
        bump(p.cnt.rxPackets, b.rxPackets);
        bump(p.cnt.rxBytes, b.rxBytes);
        b.rxPackets = b.rxBytes = 0;
    }
    if (b.txPackets != 0) {
        bump(p.cnt.txPackets, b.txPackets);
        bump(p.cnt.txBytes, b.txBytes);
        b.txPackets = b.txBytes = 0;
    }
    b.flushes = 0;
}

// The frame in fresh mbufs, chained when it is longer than one holds; null
// when the pool is empty, or (`tooLong`) the device takes no chain that long.
rte_mbuf *copyOut(const DpdkPort &d, const unsigned char *frame, int len, bool &tooLong) {
    tooLong = false;
    rte_mbuf *head = spare;
    if (head != nullptr) {
        spare = nullptr;
        rte_pktmbuf_reset(head);
    } else if ((head = rte_pktmbuf_alloc(pool)) == nullptr) {
        return nullptr;
    }
    int room = rte_pktmbuf_tailroom(head);
    if (len > room) {
        int segments = (len + room - 1) / room;
        if (!d.chain || segments > d.maxSegments) {
            rte_pktmbuf_free(head);
            tooLong = true;
            return nullptr;
        }
    }
    rte_mbuf *last = head;
    int at = 0;
    for (;;) {
        int n = std::min(len - at, (int)rte_pktmbuf_tailroom(last));
        memcpy(rte_pktmbuf_mtod(last, unsigned char *), frame + at, (size_t)n);
        last->data_len = (uint16_t)n;
        at += n;
        if (at == len) break;
        rte_mbuf *next = rte_pktmbuf_alloc(pool);
        if (next == nullptr) {
            rte_pktmbuf_free(head);
            return nullptr;
        }
        last->next = next;
        head->nb_segs++;
        last = next;
    }
    head->pkt_len = (uint32_t)len;
    return head;
}

// The send queue worker w owns on the port, -1 when it has none (it is no
// worker, the device has fewer queues, or the drainer is not known yet: its
// frames go through the ring).
int sendQueue(const DpdkPort &d, int w) {
    if (w < 0) return -1;
    int first = d.drainer.load(std::memory_order_acquire);
    if (first < 0) return -1;
    int q = (w - first + workerCount) % workerCount;
    return q < d.txQueues ? q : -1;
}

void dpdkSend(Port &p, const unsigned char *frame, int len) {
    DpdkPort &d = of(p);
    if (!mayLeave(p, frame, len)) return;
    bool tooLong;
    rte_mbuf *m = copyOut(d, frame, len, tooLong);
    if (m == nullptr) {
        bump(tooLong ? p.cnt.txMtu : p.cnt.txNoBuffer);
        return;
    }
    int q = sendQueue(d, worker);
    if (q >= 0) {
        SendBuffer &b = d.send[worker];
        b.frames[b.count++] = m;
        if (b.count == burst) {
            transmit(d, b, q, b.frames, b.count);
            b.count = 0;
        }
        return;
    }
    if (rte_ring_mp_enqueue(d.ring, m) != 0) {
        rte_pktmbuf_free(m);
        bump(p.cnt.txErrors);
    }
}

void dpdkFlush() {
    int w = worker;
    if (w < 0) return;
    for (int i = 0; i < dpdkPortCount; i++) {
        DpdkPort *d = dpdkPorts[i];
        SendBuffer &b = d->send[w];
        if (b.count > 0) {
            transmit(*d, b, sendQueue(*d, w), b.frames, b.count);
            b.count = 0;
        }
        if (d->drainer.load(std::memory_order_relaxed) == w) {
            rte_mbuf *frames[burst];
            for (int i = 0; i < ringDrain; i++) {
                unsigned n = rte_ring_sc_dequeue_burst(d->ring, (void **)frames, burst, nullptr);
                if (n == 0) break;
                transmit(*d, b, 0, frames, (int)n);
            }
        }
        // The port's counters lag a worker's frames by a few rounds at most.
        if (++b.flushes == foldFlushes) fold(*d, b);
    }
}

int dpdkReceive(RxQueue &q, packet_context &ctx, const short *revents) {
    (void)revents;
    Port &p = *q.port;
    DpdkPort &d = of(p);
    rte_mbuf *m[burst];
    if (q.queue == 0 && d.drainer.load(std::memory_order_relaxed) < 0)
        d.drainer.store(worker, std::memory_order_release);
    int n = rte_eth_rx_burst(d.id, (uint16_t)q.queue, m, burst);
    if (n == 0) return 0;
    if (p.state.load(std::memory_order_relaxed) == 0) {
        bump(p.cnt.rxDown, n);
        rte_pktmbuf_free_bulk(m, (unsigned)n);
        return n;
    }
    unsigned char *frames[burst];
    int lens[burst];
    for (int i = 0; i < n; i++) {
        frames[i] =
            m[i]->pkt_len <= (uint32_t)maxFrame ? rte_pktmbuf_mtod(m[i], unsigned char *) : nullptr;
        lens[i] = m[i]->data_len;
    }
    int64_t taken = 0, bytes = 0, oversize = 0;
    runBurst(q.index, frames, lens, n, [&](int i) {
        const rte_mbuf *s = m[i];
        int len = (int)s->pkt_len;
        if (frames[i] == nullptr) {
            oversize++;
            return;
        }
        unsigned char *to = ctx.data + VEXEL_HEADER_SIZE;
        for (int at = 0; s != nullptr && at < len; s = s->next) {
            int part = std::min<int>(s->data_len, len - at);
            memcpy(to + at, rte_pktmbuf_mtod(s, const unsigned char *), (size_t)part);
            at += part;
        }
        taken++;
        bytes += len;
        bool single = m[i]->nb_segs == 1;
        spare = single ? m[i] : nullptr;
        deliverFrame(ctx, q.index, len);
        // Taken by a frame sent on (and maybe sent and freed already): the
        // burst no longer owns it.
        if (single && spare == nullptr) m[i] = nullptr;
        spare = nullptr;
    });
    int left = 0;
    for (int i = 0; i < n; i++)
        if (m[i] != nullptr) m[left++] = m[i];
    if (left > 0) rte_pktmbuf_free_bulk(m, (unsigned)left);
    if (taken > 0) {
        SendBuffer &b = d.send[worker];
        b.rxPackets += taken;
        b.rxBytes += bytes;
        bump(d.rxQueue[q.queue].frames, taken);
    }
    if (oversize > 0) bump(p.cnt.rxOversize, oversize);
    return n;
}

bool linkUp(const DpdkPort &d) {
    rte_eth_link link{};
    return rte_eth_link_get_nowait(d.id, &link) == 0 && link.link_status == RTE_ETH_LINK_UP;
}

int dpdkState(Port &p) {
    return p.state.load(std::memory_order_relaxed) != 0 && linkUp(of(p)) ? 1 : 0;
}

// A device that cannot set its link keeps it as it is; the port is down all
// the same (it neither sends nor receives).
int dpdkSetState(Port &p, int state) {
    DpdkPort &d = of(p);
    p.state.store(state != 0 ? 1 : 0, std::memory_order_relaxed);
    if (!d.linkCtl) return 0;
    int rc = state != 0 ? rte_eth_dev_set_link_up(d.id) : rte_eth_dev_set_link_down(d.id);
    if (rc == -ENOTSUP) d.linkCtl = false;
    return 0;
}

int dpdkSetMtu(Port &p, int mtu) {
    DpdkPort &d = of(p);
    if (mtu < 68 || mtu > maxFrame - 18) return -1;
    if (rte_eth_dev_set_mtu(d.id, (uint16_t)mtu) != 0) return -1;
    p.mtu.store(mtu, std::memory_order_relaxed);
    return 0;
}

std::string macText(uint16_t id) {
    rte_ether_addr mac{};
    if (rte_eth_macaddr_get(id, &mac) != 0) return "unknown";
    char text[RTE_ETHER_ADDR_FMT_SIZE];
    rte_ether_format_addr(text, sizeof(text), &mac);
    return text;
}

void linkLines(const DpdkPort &d, Report &r) {
    rte_eth_link link{};
    if (rte_eth_link_get_nowait(d.id, &link) != 0) {
        r.line("link unknown");
        return;
    }
    r.line("link %s", link.link_status == RTE_ETH_LINK_UP ? "up" : "down");
    if (link.link_speed == RTE_ETH_SPEED_NUM_NONE || link.link_speed == RTE_ETH_SPEED_NUM_UNKNOWN)
        r.line("speed unknown");
    else
        r.line("speed %uMb/s", link.link_speed);
    r.line("duplex %s", link.link_duplex == RTE_ETH_LINK_FULL_DUPLEX ? "full" : "half");
    r.line("autoneg %s", link.link_autoneg == RTE_ETH_LINK_AUTONEG ? "on" : "off");
}

void dpdkStats(Port &p, Report &r) {
    DpdkPort &d = of(p);
    r.line("kind dpdk");
    r.line("device %s", p.config.device.c_str());
    r.line("port_id %u", d.id);
    r.line("driver %s", d.info.driver_name != nullptr ? d.info.driver_name : "unknown");
    r.line("mac %s", macText(d.id).c_str());
    r.line("state %d", p.state.load(std::memory_order_relaxed));
    r.line("link %s", linkUp(d) ? "up" : "down");
    r.line("mtu %d", p.mtu.load(std::memory_order_relaxed));
    r.line("rx_queues %d", d.rxQueues);
    r.line("tx_queues %d", d.txQueues);
    rte_eth_stats st{};
    if (rte_eth_stats_get(d.id, &st) == 0) {
        r.line("ipackets %llu", (unsigned long long)st.ipackets);
        r.line("opackets %llu", (unsigned long long)st.opackets);
        r.line("ibytes %llu", (unsigned long long)st.ibytes);
        r.line("obytes %llu", (unsigned long long)st.obytes);
        r.line("imissed %llu", (unsigned long long)st.imissed);
        r.line("ierrors %llu", (unsigned long long)st.ierrors);
        r.line("oerrors %llu", (unsigned long long)st.oerrors);
        r.line("rx_nombuf %llu", (unsigned long long)st.rx_nombuf);
    }
    for (int q = 0; q < d.rxQueues; q++)
        r.line("rx_queue_%d_packets %lld", q,
               (long long)d.rxQueue[q].frames.load(std::memory_order_relaxed));
    int n = rte_eth_xstats_get_names(d.id, nullptr, 0);
    if (n > 0) {
        std::vector<rte_eth_xstat_name> names((size_t)n);
        std::vector<rte_eth_xstat> values((size_t)n);
        int got = rte_eth_xstats_get_names(d.id, names.data(), (unsigned)n);
        int vals = rte_eth_xstats_get(d.id, values.data(), (unsigned)n);
        if (got == n && vals == n) {
            for (const rte_eth_xstat &x : values)
                if (x.id < (uint64_t)n)
                    r.line("%s %llu", names[x.id].name, (unsigned long long)x.value);
        }
    }
    statsHost(p, r);
}

// DPDK numbers module types as the kernel does: netif names them.
static_assert(RTE_ETH_MODULE_SFF_8079 == 0x1 && RTE_ETH_MODULE_SFF_8472 == 0x2 &&
                  RTE_ETH_MODULE_SFF_8636 == 0x3 && RTE_ETH_MODULE_SFF_8436 == 0x4,
              "module types as the kernel's ETH_MODULE_SFF_*");

void dpdkXcvrs(Port &p, Report &r) {
    DpdkPort &d = of(p);
    r.line("kind dpdk");
    r.line("driver %s", d.info.driver_name != nullptr ? d.info.driver_name : "unknown");
    rte_eth_dev_module_info module{};
    if (rte_eth_dev_get_module_info(d.id, &module) == 0)
        r.line("module %s", netif::moduleText(module.type));
    else
        r.line("module none");
    linkLines(d, r);
}

} // namespace

const Driver dpdkDriver = {
    .prefix = "dpdk:",
    .form = "dpdk:DEVICE",
    .usage = "  dpdk:DEVICE          a device driven by DPDK, as DPDK names it: a PCI address\n"
             "                       bound to vfio-pci (dpdk:0000:03:00.0) or a virtual\n"
             "                       device with its arguments (dpdk:net_tap0,iface=vx0,\n"
             "                       dpdk:net_memif0,role=client,socket=/run/a.sock,\n"
             "                       dpdk:net_af_xdp0,iface=eth1); see --eal\n",
    .parse = dpdkParse,
    .setup = dpdkSetup,
    .open = dpdkOpen,
    .busy = true,
    .waitFds = nullptr,
    .attach = dpdkAttach,
    .receive = dpdkReceive,
    .send = dpdkSend,
    .flush = dpdkFlush,
    .state = dpdkState,
    .setState = dpdkSetState,
    .setMtu = dpdkSetMtu,
    .stats = dpdkStats,
    .xcvrs = dpdkXcvrs,
};

} // namespace host
