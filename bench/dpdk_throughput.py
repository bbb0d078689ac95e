#!/usr/bin/python3
"""Forwarding throughput of vexel-host with dpdk: ports, beside DPDK's own
testpmd and Open vSwitch's DPDK datapath on the same memif pairs, the same
traffic and the same cores; then vexel-host's raw: ports beside the kernel.

    generator testpmd        forwarder under test          sink testpmd
    txonly, memif server     memif client    memif client  rxonly, memif server
    gen.sock  ===========>   port 0          port 1  ====> sink.sock
    W queues, W cores        W workers on W cores          W queues, W cores

The generator sends 64-byte IPv4/UDP frames to the forwarder's MAC (the
mac= of its memif end) from source addresses that change frame by frame
(many flows). With --generator random (the default) it is a small DPDK
program of this script (RANDOM_GENERATOR, built with gcc and pkg-config's
libdpdk flags), which sends to the addresses of a file the script writes,
cycling through them: for vexel-host's full table, --destinations
(1 000 000) random addresses in random routes of the very table it loads,
so that every frame has a route and the lookups spread over the whole
table; for OVS, addresses in the prefixes it has rules for; with the one
route (or rule), addresses in it; for testpmd, those of the full table.
Each of its W sending lcores keeps prebuilt frames and rewrites their
addresses, source port and checksum before sending them again. With
--generator testpmd it is dpdk-testpmd --forward-mode=txonly
--txonly-multi-flow, which sends to one destination address inside the
first route of the table: every lookup the same. A memif pair with W
queues carries them to the forwarder, which sends them out of a second memif
pair with W queues to the sink (--forward-mode=rxonly), which counts them.
Every process runs with --no-huge (the memif rings live in memfd memory;
vexel-host runs in memory, the others with a --file-prefix of their own);
the testpmds' main lcores share one CPU, their forwarding lcores, the
forwarder's workers and the forwarder's other threads each have CPUs of
their own. With W workers the generator has W cores and W queues, one per
memif ring (a memif ring has one writer), the sink W cores. A memif client
may not ask for more rings than the server has queues, and OVS sends on
W + 1 queues (one for its main thread, and its PMDs take queues from 1 on):
with OVS the forwarder's ends are the memif servers and the sink has W + 1
queues (its W cores share them); with the others the generator and the sink
are the servers.

Forwarders, each with W = 1, 2, 4 (--workers):
  - none: the generator straight into the sink (the rig's ceiling; the
    generator must offer more than any forwarder forwards: its offered rate,
    the frames handed to tx_burst (testpmd's TX-packets + TX-dropped), is
    printed for every run too, and the frames the ring took);
  - testpmd --forward-mode=io and --forward-mode=mac (DPDK's own loop);
  - Open vSwitch (ovs-vswitchd-dpdk, its own ovsdb in a temp dir, in a
    namespace of its own), memif ports of type dpdk with W rx queues pinned
    to its PMD cores, OpenFlow rules doing a router's work for every frame:
    match ip, the router's MAC and nw_dst PREFIX (priority = prefix length,
    so the longest prefix wins), actions dec_ttl, mod_dl_src, mod_dl_dst,
    output; with OVS_RULES (1 000) prefixes of the route table and with the
    one route alone;
  - vexel-host with --eal "--no-huge ...", --workers W, --cores, two
    dpdk:net_memif... ports and a udp: CPU port, routing in VRF 1 with
    ROUTES (1 000 000) Internet-like IPv4 routes (prefix lengths mixed as in a
    full table, mostly /24, random addresses) over 1 000 neighbours, all out
    of port 1, and with the one route alone; configured by the small control
    plane of forward_throughput.py.
Each forwarder is measured RUNS times for SECONDS seconds after a warm-up:
the sink's RX-packets deltas over the window give Mpps. The table shows the
medians, and the ratios vexel / testpmd mac, vexel / OVS and vexel W
workers / vexel 1 worker; their headers name the generator.

Last, forward_throughput.py runs (a subprocess) with --workers W for the
raw: ports beside the kernel's ip_forward on veths, its generator with
several pinned threads so that it offers more than either forwards.

Run as root: ./bench/dpdk_throughput.py [--vexel-host PATH] [--seconds 5]
[--runs 3] [--workers 1,2,4] [--routes 1000000] [--ovs-rules 1000]
[--generator random|testpmd] [--destinations 1000000]
[--skip-ovs] [--skip-raw] [--skip-vexel] [--skip-testpmd] [--keep-logs]
[--vexel-eal "--no-huge -m 1024"] [--vexel-memif client]. Needs dpdk-testpmd
and DPDK's headers (dpdk-dev), gcc, pkg-config,
ovs-vswitchd-dpdk (openvswitch-switch-dpdk), ip and taskset, installed with
apt-get when missing. No hugepages are reserved; every process, socket,
namespace, DPDK runtime directory and OVS database it makes is removed at
the end, also on failure or on a signal.
"""

import array
import atexit
import itertools
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from forward_throughput import (  # noqa: E402
    VexelHost, bench_arguments, checked, cpu_list, ensure_tools, run)

TESTPMD = "dpdk-testpmd"
OVS_VSWITCHD = "/usr/lib/openvswitch-switch-dpdk/ovs-vswitchd-dpdk"
MAC = {
    "r0": "02:00:00:00:01:01",  # the forwarder's memif end towards the generator
    "r1": "02:00:00:00:02:01",  # its end towards the sink
    "sink": "02:00:00:00:02:02",
}
SOURCE = "198.18.0.1"
TAG = f"vxd{os.getpid() % 100000}"
SERIAL = itertools.count()
MEMORY_MB = 1024  # each DPDK process's --no-huge memory
MBUFS = 65536  # each testpmd's mbufs
GEN_MEMORY_MB = 256  # the random generator's --no-huge memory

# The random generator (--generator random), compiled at run time against
# DPDK's headers.
RANDOM_GENERATOR = r'''/* A memif peer that sends 64-byte IPv4/UDP frames as fast as it can, one
 * sending lcore per queue, to the destinations of a file (network-order
 * 32-bit addresses, back to back), cycling through them, from source
 * addresses and ports that change frame by frame.
 *
 *   gen EAL-ARGS -- DSTFILE DST-MAC
 *
 * Driven through its standard input, one command a line, each answer ended
 * by the prompt "gen> ": start, stop, stats (the frames handed to tx_burst
 * and the frames it took, over all lcores, so far), quit.
 *
 * Every lcore owns TEMPLATES prebuilt frames and sends them over and over:
 * before a template goes out again the bytes that change (the addresses,
 * the source port and the header checksum) are rewritten, and its
 * reference count is bumped so that the PMD's free after sending leaves it
 * alive. A template the PMD still holds (its count above one: a zero-copy
 * ring not yet drained) is skipped, so no frame is written while the PMD
 * may read it. Frames the ring does not take are dropped, as testpmd's
 * txonly does: the next burst goes on with the next destinations. */
#include <rte_eal.h>
#include <rte_ethdev.h>
#include <rte_lcore.h>
#include <rte_mbuf.h>
#include <rte_ether.h>
#include <rte_ip.h>
#include <rte_udp.h>
#include <rte_cycles.h>
#include <rte_pause.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <errno.h>

#define TEMPLATES 256
#define BURST 32
#define FRAME 64
#define RING 1024

struct sender {
	uint16_t queue;
	uint32_t first;	/* its first destination */
	uint64_t handed __rte_cache_aligned;
	uint64_t taken;
} __rte_cache_aligned;

static struct sender senders[RTE_MAX_LCORE];
static uint32_t *dsts;
static uint32_t ndst;
static struct rte_mempool *pool;
static struct rte_ether_addr src_mac, dst_mac;
static volatile int running, quitting;
static const uint16_t port = 0;

static inline uint16_t fold(uint32_t s)
{
	s = (s & 0xffff) + (s >> 16);
	s = (s & 0xffff) + (s >> 16);
	return (uint16_t)~s;
}

static struct rte_mbuf *template(void)
{
	struct rte_mbuf *m = rte_pktmbuf_alloc(pool);
	if (!m)
		rte_exit(EXIT_FAILURE, "no mbuf for a template\n");
	char *p = rte_pktmbuf_append(m, FRAME);
	if (!p)
		rte_exit(EXIT_FAILURE, "no room for a frame\n");
	memset(p, 0, FRAME);
	struct rte_ether_hdr *eth = (struct rte_ether_hdr *)p;
	eth->dst_addr = dst_mac;
	eth->src_addr = src_mac;
	eth->ether_type = rte_cpu_to_be_16(RTE_ETHER_TYPE_IPV4);
	struct rte_ipv4_hdr *ip = (struct rte_ipv4_hdr *)(eth + 1);
	ip->version_ihl = RTE_IPV4_VHL_DEF;
	ip->total_length = rte_cpu_to_be_16(FRAME - sizeof(*eth));
	ip->time_to_live = 64;
	ip->next_proto_id = IPPROTO_UDP;
	struct rte_udp_hdr *udp = (struct rte_udp_hdr *)(ip + 1);
	udp->dst_port = rte_cpu_to_be_16(9);
	udp->dgram_len = rte_cpu_to_be_16(FRAME - sizeof(*eth) - sizeof(*ip));
	return m;
}

/* The one's complement sum of a header's 16-bit words as they lie in
 * memory, the addresses and the checksum left out (they are zero here). */
static uint32_t partial_sum(const struct rte_ipv4_hdr *ip)
{
	uint16_t w[10];
	uint32_t s = 0;
	memcpy(w, ip, sizeof(w));
	for (int i = 0; i < 10; i++)
		s += w[i];
	return s;
}

static int send_loop(void *arg)
{
	(void)arg;
	struct sender *me = &senders[rte_lcore_id()];
	struct rte_mbuf *tpl[TEMPLATES], *burst[BURST];
	for (int i = 0; i < TEMPLATES; i++)
		tpl[i] = template();
	const uint32_t base = partial_sum(rte_pktmbuf_mtod_offset(tpl[0], struct rte_ipv4_hdr *,
								  sizeof(struct rte_ether_hdr)));
	uint32_t d = me->first, flow = me->queue * 0x9e37u, t = 0;
	uint64_t handed = 0, taken = 0;
	while (!quitting) {
		if (!running) {
			rte_pause();
			continue;
		}
		unsigned n = 0;
		for (unsigned k = 0; k < BURST; k++) {
			struct rte_mbuf *m = tpl[t];
			t = (t + 1) % TEMPLATES;
			if (rte_mbuf_refcnt_read(m) != 1)
				continue;	/* the PMD still has it */
			struct rte_ipv4_hdr *ip = rte_pktmbuf_mtod_offset(m, struct rte_ipv4_hdr *,
									  sizeof(struct rte_ether_hdr));
			struct rte_udp_hdr *udp = (struct rte_udp_hdr *)(ip + 1);
			/* 2^17 sources of 198.18.0.0/15 times 16384 ports */
			uint32_t src = rte_cpu_to_be_32(0xc6120000u | (flow & 0x1ffff));
			uint32_t dst = dsts[d];
			if (++d == ndst)
				d = 0;
			ip->src_addr = src;
			ip->dst_addr = dst;
			ip->hdr_checksum = fold(base + (src & 0xffff) + (src >> 16) +
						(dst & 0xffff) + (dst >> 16));
			udp->src_port = rte_cpu_to_be_16(1024 + ((flow >> 3) & 0x3fff));
			flow += 0x10001;
			rte_mbuf_refcnt_update(m, 1);
			burst[n++] = m;
		}
		uint16_t sent = rte_eth_tx_burst(port, me->queue, burst, n);
		for (unsigned k = sent; k < n; k++)
			rte_mbuf_refcnt_update(burst[k], -1);
		handed += n;
		taken += sent;
		__atomic_store_n(&me->handed, handed, __ATOMIC_RELAXED);
		__atomic_store_n(&me->taken, taken, __ATOMIC_RELAXED);
	}
	return 0;
}

static void load(const char *path)
{
	FILE *f = fopen(path, "rb");
	if (!f)
		rte_exit(EXIT_FAILURE, "%s: %s\n", path, strerror(errno));
	fseek(f, 0, SEEK_END);
	long size = ftell(f);
	rewind(f);
	ndst = size / 4;
	dsts = malloc(size + 4);
	if (!ndst || !dsts || fread(dsts, 4, ndst, f) != ndst)
		rte_exit(EXIT_FAILURE, "%s: no destinations\n", path);
	fclose(f);
}

int main(int argc, char **argv)
{
	int used = rte_eal_init(argc, argv);
	if (used < 0)
		rte_exit(EXIT_FAILURE, "EAL: %s\n", rte_strerror(rte_errno));
	argc -= used;
	argv += used;
	if (argc != 3 || rte_ether_unformat_addr(argv[2], &dst_mac) != 0)
		rte_exit(EXIT_FAILURE, "usage: gen EAL-ARGS -- DSTFILE DST-MAC\n");
	load(argv[1]);
	if (rte_eth_dev_count_avail() != 1)
		rte_exit(EXIT_FAILURE, "one port wanted, %u here\n", rte_eth_dev_count_avail());
	unsigned queues = rte_lcore_count() - 1;
	if (queues == 0)
		rte_exit(EXIT_FAILURE, "no sending lcore\n");
	pool = rte_pktmbuf_pool_create("gen", queues * (TEMPLATES + 2 * RING) + 4096, 256, 0,
				       RTE_MBUF_DEFAULT_BUF_SIZE, rte_socket_id());
	if (!pool)
		rte_exit(EXIT_FAILURE, "mempool: %s\n", rte_strerror(rte_errno));
	struct rte_eth_conf conf;
	memset(&conf, 0, sizeof(conf));
	if (rte_eth_dev_configure(port, queues, queues, &conf) < 0)
		rte_exit(EXIT_FAILURE, "port configure failed\n");
	for (unsigned q = 0; q < queues; q++) {
		if (rte_eth_rx_queue_setup(port, q, RING, rte_socket_id(), NULL, pool) < 0 ||
		    rte_eth_tx_queue_setup(port, q, RING, rte_socket_id(), NULL) < 0)
			rte_exit(EXIT_FAILURE, "queue %u setup failed\n", q);
	}
	if (rte_eth_dev_start(port) < 0)
		rte_exit(EXIT_FAILURE, "port start failed\n");
	rte_eth_macaddr_get(port, &src_mac);
	unsigned lcore, q = 0;
	RTE_LCORE_FOREACH_WORKER(lcore) {
		senders[lcore].queue = q;
		senders[lcore].first = (uint32_t)((uint64_t)ndst * q / queues);
		q++;
		rte_eal_remote_launch(send_loop, NULL, lcore);
	}
	printf("%u sending lcores, %u destinations\ngen> ", queues, ndst);
	fflush(stdout);
	char line[256];
	while (fgets(line, sizeof(line), stdin)) {
		line[strcspn(line, "\r\n")] = 0;
		if (!strcmp(line, "start")) {
			running = 1;
		} else if (!strcmp(line, "stop")) {
			running = 0;
		} else if (!strcmp(line, "stats")) {
			uint64_t handed = 0, taken = 0;
			RTE_LCORE_FOREACH_WORKER(lcore) {
				handed += __atomic_load_n(&senders[lcore].handed, __ATOMIC_RELAXED);
				taken += __atomic_load_n(&senders[lcore].taken, __ATOMIC_RELAXED);
			}
			printf("handed %lu taken %lu\n", handed, taken);
		} else if (!strcmp(line, "quit")) {
			break;
		} else if (line[0]) {
			printf("unknown command %s\n", line);
		}
		printf("gen> ");
		fflush(stdout);
	}
	running = 0;
	quitting = 1;
	rte_eal_mp_wait_lcore();
	rte_eth_dev_stop(port);
	rte_eth_dev_close(port);
	rte_eal_cleanup();
	return 0;
}
'''


# --- leaving the machine as found ---------------------------------------

class Reaper:
    """What to undo at the end, last made first; run once, at exit, after a
    failure or on a signal."""

    def __init__(self):
        self.undo = []
        self.lock = threading.Lock()

    def add(self, fn):
        with self.lock:
            self.undo.append(fn)
        return fn

    def drop(self, fn):
        with self.lock:
            if fn in self.undo:
                self.undo.remove(fn)

    def run_one(self, fn):
        self.drop(fn)
        try:
            fn()
        except Exception as e:  # the rest must still go
            print(f"  cleanup: {e}", file=sys.stderr)

    def all(self):
        while True:
            with self.lock:
                if not self.undo:
                    return
                fn = self.undo.pop()
            try:
                fn()
            except Exception as e:
                print(f"  cleanup: {e}", file=sys.stderr)


REAPER = Reaper()
atexit.register(REAPER.all)


def kill(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def spawn(cmd, log, **kw):
    """A child process with its output in `log`, killed at the end."""
    proc = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT, **kw)
    REAPER.add(lambda: kill(proc))
    return proc


def dpdk_runtime(prefix):
    """DPDK's runtime directory of a --file-prefix, removed at the end."""
    path = f"/var/run/dpdk/{prefix}"
    REAPER.add(lambda: shutil.rmtree(path, ignore_errors=True))
    return prefix


# --- routes ---------------------------------------------------------------

# The length mix of a full IPv4 table (as bench/prefixes.h): about 60 % /24,
# then /22, /23, /21, /20, /19, /18, /16, /17, a few /8../15 and a few
# longer than /24.
LENGTHS = [(24, 60.5), (22, 10.0), (23, 9.5), (21, 5.5), (20, 4.5), (19, 3.2), (18, 2.2),
           (16, 1.6), (17, 1.3), (15, 0.25), (14, 0.15), (13, 0.1), (12, 0.06), (11, 0.03),
           (10, 0.02), (9, 0.01), (8, 0.01), (25, 0.3), (26, 0.2), (27, 0.12), (28, 0.12),
           (29, 0.12), (30, 0.1), (32, 0.1)]


def ip4(a):
    return f"{a >> 24}.{a >> 16 & 255}.{a >> 8 & 255}.{a & 255}"


def internet_routes(count, seed=1):
    """`count` distinct (address, length) prefixes over the unicast space
    (first byte 1..223 without 10 and 127); the first one is a /24, the
    generator's destination lies in it."""
    rng = random.Random(seed)
    lengths, weights = zip(*LENGTHS)
    seen, out = set(), []
    while len(out) < count:
        for length in rng.choices(lengths, weights, k=min(65536, 2 * (count - len(out)))):
            first = rng.randrange(1, 224)
            if first in (10, 127):
                continue
            a = (first << 24 | rng.getrandbits(24)) & (0xFFFFFFFF << (32 - length))
            if (a, length) in seen or (not out and length != 24):
                continue
            seen.add((a, length))
            out.append((a, length))
            if len(out) == count:
                break
    return out


def destination(routes):
    """An address in the first route that no longer route of the table
    covers, so that the first route is the one that matches it."""
    base, length = routes[0]
    longer = [(a, n) for a, n in routes[1:] if n > length and a >> (32 - length) == base >> (32 - length)]
    for host in range(1, 255):
        d = base | host
        if not any(d >> (32 - n) == a >> (32 - n) for a, n in longer):
            return ip4(d)
    raise RuntimeError("no free address in the first route")


def neighbours(count):
    """(id, address, MAC) of the next hops, from the control plane's range."""
    return [(4096 + i, f"100.64.{i >> 8}.{i & 255}", f"02:00:00:aa:{i >> 8:02x}:{i & 255:02x}")
            for i in range(count)]


def namespace(name):
    """A network namespace with its loopback up, removed at the end."""
    ns = f"{TAG}{name}{next(SERIAL)}"
    run("ip", "netns", "add", ns)
    REAPER.add(lambda: run("ip", "netns", "del", ns, check=False))
    run("ip", "-n", ns, "link", "set", "lo", "up")
    return ns


# --- testpmd ----------------------------------------------------------------

class Testpmd:
    """dpdk-testpmd in interactive mode, driven through its standard input:
    `cpus` are its lcores' CPUs (the first for the main lcore, one
    forwarding lcore on each of the others), `vdevs` its ports."""

    PROMPT = "testpmd> "

    def __init__(self, name, cpus, vdevs, mode, queues, extra, tmp):
        prefix = dpdk_runtime(f"{TAG}{name}")
        lcores = ",".join(f"{i}@{c}" for i, c in enumerate(cpus))
        cmd = ["stdbuf", "-oL", TESTPMD, "--lcores", lcores, "--no-huge", "-m", str(MEMORY_MB),
               "--no-pci", f"--file-prefix={prefix}", "--log-level=lib.eal:error"]
        for v in vdevs:
            cmd += ["--vdev", v]
        cmd += ["--", "-i", f"--forward-mode={mode}", f"--nb-cores={len(cpus) - 1}",
                f"--rxq={queues}", f"--txq={queues}", f"--total-num-mbufs={MBUFS}", *extra]
        self._spawn(name, cmd, tmp)

    def _spawn(self, name, cmd, tmp):
        self.name = name
        self.logpath = os.path.join(tmp, f"{name}.log")
        self.out = ""
        self.cond = threading.Condition()
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        self.reap = REAPER.add(self._kill)
        threading.Thread(target=self._reader, daemon=True).start()
        self.wait_prompt(0, 60)

    def _reader(self):
        with open(self.logpath, "w") as log:
            fd = self.proc.stdout.fileno()
            while True:
                # Raw reads: the prompt that ends an answer has no newline.
                data = os.read(fd, 65536).decode(errors="replace")
                if not data:
                    with self.cond:
                        self.out += "\0"  # the end
                        self.cond.notify_all()
                    return
                log.write(data)
                with self.cond:
                    self.out += data
                    self.cond.notify_all()

    def wait_prompt(self, start, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                at = self.out.find(self.PROMPT, start)
                if at >= 0:
                    return self.out[start:at]
                if "\0" in self.out[start:]:
                    raise RuntimeError(f"{self.name} ended:\n{self.tail()}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise RuntimeError(f"{self.name} does not answer:\n{self.tail()}")
                self.cond.wait(left)

    def tail(self, lines=25):
        return "\n".join(self.out.replace("\0", "").splitlines()[-lines:])

    def cmd(self, line, timeout=30):
        with self.cond:
            start = len(self.out)
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        # The answer ends with the next prompt (the prompt before it was
        # already in the output).
        return self.wait_prompt(start + 1, timeout)

    def port_stats(self):
        """{port: (RX-packets, TX-packets)}"""
        text = self.cmd("show port stats all")
        out = {}
        for m in re.finditer(r"NIC statistics for port (\d+).*?RX-packets:\s*(\d+).*?"
                             r"TX-packets:\s*(\d+)", text, re.S):
            out[int(m.group(1))] = (int(m.group(2)), int(m.group(3)))
        if not out:
            raise RuntimeError(f"testpmd {self.name}: no port stats in:\n{text}")
        return out

    def rx(self):
        return sum(rx for rx, _ in self.port_stats().values())

    def offered(self):
        """TX-packets + TX-dropped of the forwarding streams so far: every
        frame the generator built, taken by the ring or not."""
        text = self.cmd("show fwd stats all")
        m = re.search(r"Accumulated forward statistics.*?TX-packets:\s*(\d+)\s+TX-dropped:\s*(\d+)",
                      text, re.S)
        if not m:
            raise RuntimeError(f"testpmd {self.name}: no forward stats in:\n{text}")
        return int(m.group(1)) + int(m.group(2)), int(m.group(1))

    def _kill(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.proc.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired, ValueError):
                pass
        kill(self.proc)

    def close(self):
        REAPER.run_one(self.reap)


class RandomGenerator(Testpmd):
    """The random generator (RANDOM_GENERATOR) on one memif port: `cpus` as
    for Testpmd, a sending lcore and a queue on each CPU but the first, to
    the destinations of the file `dsts`; driven through its standard input
    as testpmd is."""

    PROMPT = "gen> "

    def __init__(self, name, binary, cpus, vdev, dsts, tmp):
        prefix = dpdk_runtime(f"{TAG}{name}")
        lcores = ",".join(f"{i}@{c}" for i, c in enumerate(cpus))
        self._spawn(name, [binary, "--lcores", lcores, "--no-huge", "-m", str(GEN_MEMORY_MB),
                           "--no-pci", f"--file-prefix={prefix}", "--log-level=lib.eal:error",
                           "--vdev", vdev, "--", dsts, MAC["r0"]], tmp)

    def cmd(self, line, timeout=30):
        # Unlike testpmd's, an answer may be the prompt alone.
        with self.cond:
            start = len(self.out)
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.wait_prompt(start, timeout)

    def offered(self):
        """The frames handed to tx_burst so far and those it took."""
        text = self.cmd("stats")
        m = re.search(r"handed (\d+) taken (\d+)", text)
        if not m:
            raise RuntimeError(f"{self.name}: no stats in:\n{text}")
        return int(m.group(1)), int(m.group(2))


def build_generator(tmp):
    """The random generator's binary, built in `tmp`."""
    src, binary = os.path.join(tmp, "gen.c"), os.path.join(tmp, "gen")
    with open(src, "w") as f:
        f.write(RANDOM_GENERATOR)
    flags = run("pkg-config", "--cflags", "--libs", "libdpdk").stdout.split()
    run("gcc", "-O2", "-o", binary, src, *flags)
    return binary


def write_destinations(path, routes, count, seed):
    """`count` addresses, each in a route of `routes` drawn at random (so
    that every one has a route, and the lookups spread over the table), as
    the generator reads them: network-order 32-bit words."""
    rng = random.Random(seed)
    out = array.array("I")
    for _ in range(count):
        a, length = routes[rng.randrange(len(routes))]
        out.append(a | rng.getrandbits(32 - length) if length < 32 else a)
    if sys.byteorder == "little":
        out.byteswap()
    with open(path, "wb") as f:
        out.tofile(f)
    return path


def memif(index, sock, role, mac=None):
    v = f"net_memif{index},role={role},socket={sock},id=0,socket-abstract=no"
    return v + (f",mac={mac}" if mac else "")


# --- forwarders -------------------------------------------------------------

class TestpmdForwarder:
    def __init__(self, mode, rig, w):
        self.name = f"testpmd {mode}"
        extra = [f"--eth-peer=1,{MAC['sink']}", f"--eth-peer=0,{MAC['sink']}"] if mode == "mac" else []
        self.pmd = Testpmd(f"fwd{mode}{w}", [rig.cpus["fwd_main"], *rig.cpus["fwd"][:w]],
                           [memif(0, rig.gen_sock, "client", MAC["r0"]),
                            memif(1, rig.sink_sock, "client", MAC["r1"])],
                           mode, w, extra, rig.tmp)
        self.pmd.cmd("start")

    def report(self):
        pass

    def close(self):
        self.pmd.close()


class OvsForwarder:
    """ovs-vswitchd-dpdk with a database of its own in a temp dir, in a
    namespace of its own (its bridge's internal port is a tap)."""

    def __init__(self, rig, w, routes, hops):
        self.name = "OVS"
        d = tempfile.mkdtemp(prefix="ovs-", dir=rig.tmp)
        self.dir = d
        self.ns = namespace("ovs")
        env = dict(os.environ, OVS_RUNDIR=d, OVS_DBDIR=d, OVS_LOGDIR=d, OVS_PKGDATADIR=d,
                   OVS_SYSCONFDIR=d)
        self.env = env
        db = os.path.join(d, "conf.db")
        run("ovsdb-tool", "create", db, "/usr/share/openvswitch/vswitch.ovsschema")
        self.dbsock = os.path.join(d, "db.sock")
        ns = ["ip", "netns", "exec", self.ns]
        main = str(rig.cpus["fwd_main"])
        self.ovsdb = spawn([*ns, "taskset", "-c", main, "ovsdb-server", db,
                            f"--remote=punix:{self.dbsock}", f"--unixctl={d}/ovsdb.ctl",
                            f"--log-file={d}/ovsdb.log", f"--pidfile={d}/ovsdb.pid"],
                           open(os.path.join(d, "ovsdb.out"), "w"), env=env)
        self.wait(lambda: os.path.exists(self.dbsock), "ovsdb-server's socket")
        prefix = dpdk_runtime(f"{TAG}ovs{w}")
        cores = rig.cpus["fwd"][:w]
        self.vsctl("--no-wait", "init")
        self.vsctl("--no-wait", "set", "Open_vSwitch", ".", "other_config:dpdk-init=true",
                   # --legacy-mem (which --no-huge implies anyway) keeps OVS
                   # from adding --in-memory, which --no-huge refuses.
                   f"other_config:dpdk-extra=--no-huge --legacy-mem -m {MEMORY_MB} --no-pci "
                   f"--file-prefix={prefix}",
                   f"other_config:dpdk-lcore-mask={1 << rig.cpus['fwd_main']:#x}",
                   f"other_config:pmd-cpu-mask={sum(1 << c for c in cores):#x}",
                   "other_config:pmd-rxq-assign=roundrobin")
        log = open(os.path.join(d, "vswitchd.out"), "w")
        self.vswitchd = spawn([*ns, "taskset", "-c", ",".join(map(str, [main, *map(str, cores)])),
                               OVS_VSWITCHD, f"unix:{self.dbsock}", f"--unixctl={d}/vswitchd.ctl",
                               f"--log-file={d}/vswitchd.log", f"--pidfile={d}/vswitchd.pid"],
                              log, env=env)
        self.wait(lambda: os.path.exists(f"{d}/vswitchd.ctl"), "ovs-vswitchd's control socket", 60)
        # The sink's end has as many queues each way as OVS sends on (W + 1),
        # so p1 receives on W + 1 (nothing comes) and p0 on W.
        rxqs = {"p0": w, "p1": w + 1}
        self.vsctl("add-br", "brv", "--", "set", "bridge", "brv", "datapath_type=netdev",
                   "fail-mode=secure", timeout=60)
        for n, (port, sock, mac) in enumerate((("p0", rig.gen_sock, MAC["r0"]),
                                               ("p1", rig.sink_sock, MAC["r1"]))):
            self.vsctl("add-port", "brv", port, "--", "set", "Interface", port, "type=dpdk",
                       f"options:dpdk-devargs={memif(n, sock, 'server', mac)}",
                       f"options:n_rxq={rxqs[port]}",
                       "other_config:pmd-rxq-affinity=" +
                       ",".join(f"{q}:{cores[q % w]}" for q in range(rxqs[port])),
                       f"ofport_request={n + 1}", timeout=60)
        state = self.vsctl("get", "Interface", "p0", "error").stdout.strip()
        if state not in ("[]", ""):
            raise RuntimeError(f"OVS port p0: {state}")
        mgmt = f"unix:{d}/brv.mgmt"
        run("ovs-ofctl", "del-flows", mgmt, env=env)
        flows = os.path.join(d, "flows")
        with open(flows, "w") as f:
            for a, length in routes:
                hop = hops[(a >> 8) % len(hops)]
                f.write(f"priority={100 + length},ip,dl_dst={MAC['r0']},nw_dst={ip4(a)}/{length},"
                        f"actions=dec_ttl,mod_dl_src:{MAC['r1']},mod_dl_dst:{hop[2]},output:2\n")
            f.write("priority=0,actions=drop\n")
        run("ovs-ofctl", "add-flows", mgmt, flows, env=env, timeout=600)
        self.rules = len(routes)
        self.mgmt = mgmt

    def vsctl(self, *args, timeout=30):
        return run("ovs-vsctl", f"--db=unix:{self.dbsock}", f"--timeout={timeout}", *args,
                   env=self.env, timeout=timeout + 10)

    def wait(self, ready, what, timeout=20):
        deadline = time.monotonic() + timeout
        while not ready():
            if time.monotonic() > deadline:
                raise RuntimeError(f"no {what} after {timeout} s; log in {self.dir}")
            time.sleep(0.1)

    def report(self):
        out = run("ovs-appctl", f"--target={self.dir}/vswitchd.ctl", "dpctl/show", "-s",
                  env=self.env, check=False).stdout
        flows = run("ovs-appctl", f"--target={self.dir}/vswitchd.ctl", "dpctl/dump-flows",
                    env=self.env, check=False).stdout.count("\n")
        for line in out.splitlines():
            if "RX packets" in line or "TX packets" in line or "lookups" in line:
                print(f"    ovs {line.strip()}")
        print(f"    ovs datapath flows: {flows}")

    def close(self):
        for p in (self.vswitchd, self.ovsdb):
            kill(p)
        run("ip", "netns", "del", self.ns, check=False)


class VexelForwarder:
    """vexel-host with the two memif ends as dpdk: ports and a udp: CPU
    port, in a namespace of its own, routing in VRF 1."""

    def __init__(self, rig, w, routes, hops, args):
        self.name = "vexel"
        self.ns = namespace("vx")
        cores = rig.cpus["fwd"][:w]
        eal = args.vexel_eal
        m = re.search(r"--file-prefix[= ](\S+)", eal)
        if m:
            dpdk_runtime(m.group(1))
        self.logpath = os.path.join(rig.tmp, f"vexel{w}-{len(routes)}.log")
        self.log = open(self.logpath, "w")
        role = args.vexel_memif
        ports = [f"dpdk:{memif(0, rig.gen_sock, role, MAC['r0'])}",
                 f"dpdk:{memif(1, rig.sink_sock, role, MAC['r1'])}"]
        allowed = ",".join(map(str, [rig.cpus["fwd_main"], *cores]))
        self.host = VexelHost(self.ns, args.vexel_host, [], ["taskset", "-c", allowed],
                              ["--eal", eal, "--workers", str(w),
                               "--cores", ",".join(map(str, cores))],
                              ports=ports, log=self.log, timeout=60)
        self.reap = REAPER.add(self.host.close)
        cp = self.host.cp
        cp.send("portvrf_add_0_1", "portvrf_add_1_1")
        cp.send(*(f"neigh4_add_{i}_{ip}_{mac}_1_{MAC['r1']}_1" for i, ip, mac in hops))
        t0 = time.monotonic()
        chunk = []
        for a, length in routes:
            i, ip, _ = hops[(a >> 8) % len(hops)]
            chunk.append(f"route4_add_{ip4(a)}_{length}_{i}_{ip}_1")
            if len(chunk) == 10000:
                cp.send(*chunk)
                chunk = []
        cp.send(*chunk, "stats 0")
        cp.wait_for("stats_end 0", timeout=600)
        self.load = time.monotonic() - t0
        print(f"    vexel: {len(routes):,} routes and {len(hops):,} neighbours loaded "
              f"in {self.load:.1f} s", flush=True)

    def report(self):
        """The dpdk ports' counters, as vexel-host reports them."""
        cp = self.host.cp
        for port in (0, 1):
            cp.send(f"stats {port}")
            lines = cp.wait_for(f"stats_end {port}", timeout=30)
            keep = [l for l in lines if re.search(r"packets|drop|error|miss", l)]
            for l in keep:
                print(f"    vexel port {port}: {l}")
        if self.host.proc.poll() is not None:
            print(f"    vexel-host ended with {self.host.proc.returncode}")

    def close(self):
        REAPER.run_one(self.reap)
        self.log.close()
        run("ip", "netns", "del", self.ns, check=False)


# --- the rig ----------------------------------------------------------------

class Rig:
    def __init__(self, args, tmp, cpus):
        self.args, self.tmp, self.cpus = args, tmp, cpus
        self.dst = None
        self.generator = None  # the random generator's binary, or testpmd's txonly
        self.serial = 0

    def measure(self, label, w, make=None, server=False, sendq=None, dsts=None):
        """Runs the generator and the sink with `w` queues and the forwarder
        `make(w)` between them (none: the generator straight into the sink);
        returns [(forwarded pps, offered pps)] for each run. The generator
        and the sink are the memif servers, or the clients if `server` (the
        forwarder's ends are the servers then); `sendq`: the forwarder's send
        queues, when not w (the sink has as many, its w cores share them);
        `dsts`: the random generator's destination file."""
        self.serial += 1
        self.gen_sock = os.path.join(self.tmp, f"g{self.serial}.sock")
        self.sink_sock = os.path.join(self.tmp, f"s{self.serial}.sock")
        c = self.cpus
        parts = []
        role = "client" if server else "server"
        try:
            fwd = make(w) if make and server else None
            if fwd:
                parts.append(fwd)
            if self.generator:
                gen = RandomGenerator(f"gen{self.serial}", self.generator,
                                      [c["main"], *c["gen"][:w]], memif(0, self.gen_sock, role),
                                      dsts, self.tmp)
            else:
                gen = Testpmd(f"gen{self.serial}", [c["main"], *c["gen"][:w]],
                              [memif(0, self.gen_sock, role)], "txonly", w,
                              ["--txonly-multi-flow", f"--eth-peer=0,{MAC['r0']}",
                               f"--tx-ip={SOURCE},{self.dst}"], self.tmp)
            parts.append(gen)
            sink_sock = self.sink_sock if make else self.gen_sock
            sink = Testpmd(f"sink{self.serial}", [c["main"], *c["sink"][:w]],
                           [memif(0, sink_sock, role if make else "client", MAC["sink"])],
                           "rxonly", sendq or w, [], self.tmp)
            parts.append(sink)
            sink.cmd("start")
            if make and not server:
                fwd = make(w)
                parts.append(fwd)
            gen.cmd("start")
            deadline = time.monotonic() + 60
            first = sink.rx()
            while sink.rx() - first < 100000:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"{label}: nothing reaches the sink\n"
                                       f"generator: {gen.tail(8)}\nsink: {sink.tail(8)}")
                time.sleep(0.2)
            time.sleep(self.args.warmup)
            results = []
            for i in range(self.args.runs):
                s0, (g0, t0), m0 = sink.rx(), gen.offered(), time.monotonic()
                time.sleep(self.args.seconds)
                s1, (g1, t1), m1 = sink.rx(), gen.offered(), time.monotonic()
                fwd_pps, off_pps = (s1 - s0) / (m1 - m0), (g1 - g0) / (m1 - m0)
                results.append((fwd_pps, off_pps))
                print(f"  {label}, {w} workers, run {i + 1}: {fwd_pps / 1e6:7.3f} Mpps forwarded "
                      f"(offered {off_pps / 1e6:.3f}, taken by the ring "
                      f"{(t1 - t0) / (m1 - m0) / 1e6:.3f})", flush=True)
            if fwd:
                fwd.report()
            return results
        finally:
            for p in reversed(parts):
                p.close()


def plan_cpus(most):
    """The testpmds' main lcores on the first CPU; the generator's, the
    sink's and the forwarder's `most` CPUs each; then one for the
    forwarder's other threads (its main lcore, OVS's handlers)."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 3 * most + 2:
        sys.exit(f"dpdk_throughput: {3 * most + 2} CPUs needed for {most} workers, "
                 f"{len(cpus)} here")
    return {"main": cpus[0], "gen": cpus[1 : 1 + most], "sink": cpus[1 + most : 1 + 2 * most],
            "fwd": cpus[1 + 2 * most : 1 + 3 * most], "fwd_main": cpus[1 + 3 * most]}


def has_dpdk_ports(path):
    r = subprocess.run([path, "--help"], capture_output=True, text=True)
    return "dpdk:" in r.stdout + r.stderr


def raw_part(args, w):
    """forward_throughput.py with w workers; returns (offered, vexel, kernel)
    pps or None."""
    cpus = len(os.sched_getaffinity(0))
    gen = min(max(2, 2 * w), cpus - 1 - 2 * w)
    if gen < 1:
        print(f"  raw, {w} workers: too few CPUs")
        return None
    here = os.path.dirname(os.path.abspath(__file__))
    cmd = [sys.executable, os.path.join(here, "forward_throughput.py"), "--vexel-host",
           args.vexel_host, "--seconds", str(max(3.0, args.seconds)), "--runs", str(args.runs),
           "--workers", str(w), "--gen-threads", str(gen)]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    REAPER.add(lambda: kill(proc))
    got = {}
    for line in proc.stdout:
        print(f"  raw {w}w | {line.rstrip()}", flush=True)
        m = re.match(r"(generator offered|vexel-host raw ports|linux ip_forward):\s*([\d,]+) pps",
                     line)
        if m:
            got[m.group(1)] = int(m.group(2).replace(",", ""))
    proc.wait()
    if proc.returncode != 0 or len(got) != 3:
        print(f"  raw, {w} workers: forward_throughput.py failed ({proc.returncode})")
        return None
    return got["generator offered"], got["vexel-host raw ports"], got["linux ip_forward"]


def main():
    p = bench_arguments(__doc__, 5.0)
    p.add_argument("--workers", default="1,2,4", help="worker counts to measure")
    p.add_argument("--routes", type=int, default=1000000, help="vexel-host's full table")
    p.add_argument("--neighbours", type=int, default=1000)
    p.add_argument("--ovs-rules", type=int, default=1000,
                   help="prefixes of the table loaded into OVS as OpenFlow rules")
    p.add_argument("--warmup", type=float, default=2.0, help="seconds before the first run")
    p.add_argument("--vexel-eal", default="--no-huge -m 1024",
                   help="vexel-host's --eal (it runs in memory unless given a --file-prefix)")
    p.add_argument("--vexel-memif", choices=("client", "server"), default="client",
                   help="the role of vexel-host's memif ends")
    p.add_argument("--generator", choices=("testpmd", "random"), default="random",
                   help="testpmd's txonly (one destination) or the random generator "
                        "(destinations all over the forwarder's routes)")
    p.add_argument("--destinations", type=int, default=1000000,
                   help="the random generator's destinations for the full table")
    p.add_argument("--skip-ovs", action="store_true")
    p.add_argument("--skip-raw", action="store_true")
    p.add_argument("--skip-vexel", action="store_true", help="measure the others only")
    p.add_argument("--skip-testpmd", action="store_true")
    p.add_argument("--keep-logs", action="store_true",
                   help="keep the temp dir with every process's log")
    args = checked(p.parse_args(), "dpdk_throughput")
    workers = sorted(set(cpu_list(args.workers)))
    ensure_tools({TESTPMD: "dpdk-dev", "ip": "iproute2", "taskset": "util-linux",
                  "stdbuf": "coreutils", "gcc": "gcc", "pkg-config": "pkg-config"})
    if not args.skip_ovs:
        ensure_tools({OVS_VSWITCHD: "openvswitch-switch-dpdk", "ovsdb-tool": "openvswitch-common"})
    # A termination signal unwinds like an error: everything made goes.
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, lambda *_: sys.exit(1))
    vexel = not args.skip_vexel and has_dpdk_ports(args.vexel_host)
    if not args.skip_vexel and not vexel:
        print(f"dpdk_throughput: {args.vexel_host} has no dpdk: ports; vexel-host skipped")
    cpus = plan_cpus(max(workers))
    t0 = time.monotonic()
    routes = internet_routes(args.routes)
    hops = neighbours(args.neighbours)
    table = {}  # (forwarder, workers) -> [(forwarded, offered)]
    raw = {}
    tmp = tempfile.mkdtemp(prefix="vexel-dpdk-")
    if args.keep_logs:
        print(f"logs in {tmp}")
    else:
        REAPER.add(lambda: shutil.rmtree(tmp, ignore_errors=True))
    try:
        rig = Rig(args, tmp, cpus)
        rig.dst = destination(routes)
        r0 = routes[0]
        ovs_routes = routes[: args.ovs_rules]
        # The random generator's destinations: in the routes of the
        # forwarder under test (any will do for testpmd).
        dsts = {}
        if args.generator == "random":
            rig.generator = build_generator(tmp)
            dsts = {"full": write_destinations(os.path.join(tmp, "full.dst"), routes,
                                               args.destinations, 2),
                    "ovs": write_destinations(os.path.join(tmp, "ovs.dst"), ovs_routes,
                                              min(args.destinations, 65536), 3),
                    "one": write_destinations(os.path.join(tmp, "one.dst"), routes[:1], 4096, 4)}
            frames = (f"64-byte frames from the random generator to {args.destinations:,} random "
                      f"addresses in random routes of the table (OVS: of its "
                      f"{len(ovs_routes):,} rules; 1 route/rule: in {ip4(r0[0])}/{r0[1]})")
        else:
            frames = (f"64-byte frames from testpmd txonly to {rig.dst} "
                      f"(in {ip4(r0[0])}/{r0[1]})")
        print(f"{args.runs} runs of {args.seconds:g} s after {args.warmup:g} s, {frames}, "
              f"{len(routes):,} routes generated in {time.monotonic() - t0:.1f} s; CPUs: "
              f"testpmd mains {cpus['main']}, generator {cpus['gen']}, sink {cpus['sink']}, "
              f"forwarder {cpus['fwd']} + {cpus['fwd_main']}", flush=True)
        for w in workers:
            # (label, forwarder, whether its memif ends are the servers, its
            # send queues, the destinations)
            todo = [("rig", None, False, None, "full")]
            if not args.skip_testpmd:
                todo += [("testpmd io", lambda w: TestpmdForwarder("io", rig, w), False, None,
                          "full"),
                         ("testpmd mac", lambda w: TestpmdForwarder("mac", rig, w), False, None,
                          "full")]
            if not args.skip_ovs:
                # OVS gives its ports a send queue more than it has PMD
                # threads (one for its main thread, and its PMDs do not all
                # send on the first W); a memif server refuses a client with
                # more rings than its own queues, so OVS's ends are the
                # servers and the sink receives on W + 1 rings.
                todo += [(f"OVS {len(ovs_routes):,} rules",
                          lambda w: OvsForwarder(rig, w, ovs_routes, hops), True, w + 1, "ovs"),
                         ("OVS 1 rule", lambda w: OvsForwarder(rig, w, routes[:1], hops), True,
                          w + 1, "one")]
            if vexel:
                server = args.vexel_memif == "server"
                todo += [(f"vexel {len(routes):,} routes",
                          lambda w: VexelForwarder(rig, w, routes, hops, args), server, None,
                          "full"),
                         ("vexel 1 route",
                          lambda w: VexelForwarder(rig, w, routes[:1], hops, args), server, None,
                          "one")]
            for label, make, server, sendq, where in todo:
                try:
                    table[(label, w)] = rig.measure(label, w, make, server, sendq,
                                                    dsts.get(where))
                except Exception as e:
                    print(f"  {label}, {w} workers: FAILED: {e}", flush=True)
        if not args.skip_raw:
            for w in workers:
                got = raw_part(args, w)
                if got:
                    raw[w] = got
    finally:
        REAPER.all()
    summary(table, raw, workers, "the random generator, destinations all over the routes"
            if args.generator == "random" else "testpmd txonly, one destination")


def summary(table, raw, workers, generator):
    med = {k: statistics.median(r[0] for r in v) / 1e6 for k, v in table.items()}
    off = {k: statistics.median(r[1] for r in v) / 1e6 for k, v in table.items()}
    for w, (o, v, k) in raw.items():
        med[("raw: vexel-host", w)], med[("raw: linux ip_forward", w)] = v / 1e6, k / 1e6
        off[("raw: vexel-host", w)] = off[("raw: linux ip_forward", w)] = o / 1e6
    labels = list(dict.fromkeys(k[0] for k in med))
    width = max([len(l) for l in labels] + [20])
    print(f"\nMpps forwarded (median; offered by the generator in brackets; generator: "
          f"{generator})")
    print(f"{'forwarder':{width}}" + "".join(f"{f'{w} workers':>22}" for w in workers))
    for l in labels:
        cells = []
        for w in workers:
            if (l, w) in med:
                cells.append(f"{med[(l, w)]:8.3f} ({off[(l, w)]:7.3f})")
            else:
                cells.append("-")
        print(f"{l:{width}}" + "".join(f"{c:>22}" for c in cells))
    vexels = [l for l in labels if l.startswith("vexel")]
    pairs = [(v, "testpmd mac") for v in vexels]
    for v in vexels:
        ovs = [l for l in labels if l.startswith("OVS") and ("1 r" in l) == ("1 r" in v)]
        pairs += [(v, o) for o in ovs]
    pairs += [("raw: vexel-host", "raw: linux ip_forward")]
    lines = []
    for a, b in pairs:
        cells = [f"{med[(a, w)] / med[(b, w)]:.2f}" if (a, w) in med and (b, w) in med and
                 med[(b, w)] > 0 else "-" for w in workers]
        if any(c != "-" for c in cells):
            lines.append((f"{a} / {b}", cells))
    for a in vexels + ["raw: vexel-host"]:
        cells = [f"{med[(a, w)] / med[(a, 1)]:.2f}" if (a, w) in med and (a, 1) in med and
                 med[(a, 1)] > 0 else "-" for w in workers]
        if any(c != "-" for c in cells):
            lines.append((f"{a}: W workers / 1 worker", cells))
    if lines:
        width = max(len(l[0]) for l in lines)
        print(f"\nratios ({generator})")
        print(f"{'':{width}}" + "".join(f"{f'{w} workers':>12}" for w in workers))
        for name, cells in lines:
            print(f"{name:{width}}" + "".join(f"{c:>12}" for c in cells))


if __name__ == "__main__":
    main()
