#!/usr/bin/python3
"""Forwarding throughput of vexel-host with raw: ports against the Linux
kernel's own IPv4 forwarding, on the same veth pairs and the same traffic.

    gen ns                 router ns                   sink ns
    g0 ------------------- r0          r1 ------------------ s0
    10.0.1.2 -> 10.0.2.2   (vexel-host or ip_forward)   counts rx_packets

The traffic generator (a small C program compiled here: sendmmsg on a
packet socket, bypassing the queueing discipline) sends IPv4 UDP frames from
g0 to r0's MAC with GEN_THREADS threads, each with its own socket, pinned to a
CPU of its own and sending 64 flows of its own. The router forwards them out
of r1 to a next hop whose MAC is not s0's, so the sink's stack drops them at
once; s0's rx_packets counts what arrived. r0's receive processing is steered
(RPS) to CPUs of its own, as NIC queues' interrupts would be: one CPU per
worker, the flows hashed over them, so that the kernel's forwarding and the
packet socket's ring delivery are not done on the generator's CPUs. The veths
have WORKERS queues each way. vexel-host runs WORKERS packet threads
(--workers; with several, its raw ports spread the frames over one ring per
worker with a PACKET_FANOUT hash group), pinned with --cores to CPUs apart
from the generator's and the receive CPUs. First vexel-host routes with raw:r0
and raw:r1, configured by a tiny control plane in this script; then the
kernel routes the same traffic with ip_forward. Each is measured RUNS times
for SECONDS seconds (the first second of each run is not counted); the
medians, the generator's offered rate and their ratio are printed.

Run as root: ./bench/forward_throughput.py [--vexel-host PATH] [--seconds 10]
[--runs 3] [--size 60] [--workers 1] [--gen-threads 2] [--rps-cpus LIST].
Needs ip (iproute2) and gcc, installed with apt-get when missing. The
namespaces are removed at the end, also on failure.
"""

import argparse
import ctypes
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

GENERATOR = r"""
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define BATCH 64

static void mac(const char *t, unsigned char *m) {
    unsigned v[6];
    if (sscanf(t, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) exit(2);
    for (int i = 0; i < 6; i++) m[i] = (unsigned char)v[i];
}

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct gen {
    const char **argv;
    int size;
    double seconds;
    int first; /* UDP source port of the thread's first flow */
    int cpu;   /* where the thread runs; -1: anywhere */
    long long sent;
};

static void *send_loop(void *arg) {
    struct gen *g = arg;
    const char **argv = g->argv;
    int size = g->size;
    if (g->cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(g->cpu, &set);
        pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
    }
    int fd = socket(AF_PACKET, SOCK_RAW, 0);
    if (fd < 0) { perror("socket"); exit(1); }
    int one = 1;
    setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof(one));
    int buf = 16 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof(buf));
    struct sockaddr_ll sll = {0};
    sll.sll_family = AF_PACKET;
    sll.sll_ifindex = (int)if_nametoindex(argv[1]);
    sll.sll_protocol = htons(ETH_P_IP);
    if (sll.sll_ifindex == 0) { perror("interface"); exit(1); }
    static __thread unsigned char frames[BATCH][1514];
    struct iovec iov[BATCH];
    struct mmsghdr msg[BATCH];
    memset(msg, 0, sizeof(msg));
    for (int i = 0; i < BATCH; i++) {
        unsigned char *f = frames[i];
        memset(f, 0, 1514);
        mac(argv[3], f);
        mac(argv[2], f + 6);
        f[12] = 0x08, f[13] = 0x00;
        struct iphdr *ip = (struct iphdr *)(f + 14);
        ip->version = 4, ip->ihl = 5, ip->ttl = 64, ip->protocol = IPPROTO_UDP;
        ip->tot_len = htons((unsigned short)(size - 14));
        inet_pton(AF_INET, argv[4], &ip->saddr);
        inet_pton(AF_INET, argv[5], &ip->daddr);
        unsigned sum = 0;
        unsigned short *w = (unsigned short *)ip;
        for (int k = 0; k < 10; k++) sum += w[k];
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        ip->check = (unsigned short)~sum;
        struct udphdr *udp = (struct udphdr *)(f + 34);
        udp->source = htons((unsigned short)(g->first + i)); /* a flow per frame */
        udp->dest = htons(9);
        udp->len = htons((unsigned short)(size - 34));
        iov[i].iov_base = f;
        iov[i].iov_len = (size_t)size;
        msg[i].msg_hdr.msg_name = &sll;
        msg[i].msg_hdr.msg_namelen = sizeof(sll);
        msg[i].msg_hdr.msg_iov = &iov[i];
        msg[i].msg_hdr.msg_iovlen = 1;
    }
    double end = now() + g->seconds;
    while (now() < end) {
        for (int r = 0; r < 16; r++) {
            int n = sendmmsg(fd, msg, BATCH, 0);
            if (n > 0) g->sent += n;
        }
    }
    return NULL;
}

/* gen IFNAME SRCMAC DSTMAC SRCIP DSTIP SIZE SECONDS THREADS: thread i runs
   on the i-th CPU this process may use (round robin when there are fewer). */
int main(int argc, char **argv) {
    if (argc != 9) return 2;
    int size = atoi(argv[6]), threads = atoi(argv[8]);
    if (size < 42 || size > 1514 || threads < 1 || threads > 64) return 2;
    cpu_set_t mine;
    int cpus[CPU_SETSIZE], ncpus = 0;
    if (sched_getaffinity(0, sizeof(mine), &mine) == 0)
        for (int c = 0; c < CPU_SETSIZE; c++)
            if (CPU_ISSET(c, &mine)) cpus[ncpus++] = c;
    struct gen g[64];
    pthread_t t[64];
    double start = now();
    for (int i = 0; i < threads; i++) {
        g[i] = (struct gen){(const char **)argv, size, atof(argv[7]), 10000 + 64 * i,
                            ncpus > 1 ? cpus[i % ncpus] : -1, 0};
        pthread_create(&t[i], NULL, send_loop, &g[i]);
    }
    long long sent = 0;
    for (int i = 0; i < threads; i++) {
        pthread_join(t[i], NULL);
        sent += g[i].sent;
    }
    printf("%lld %.6f\n", sent, now() - start);
    return 0;
}
"""

MAC = {
    "g0": "02:00:00:00:01:02",
    "r0": "02:00:00:00:01:01",
    "r1": "02:00:00:00:02:01",
    "s0": "02:00:00:00:02:02",
    "hop": "02:00:00:00:02:99",  # the next hop: not s0, so the sink drops at once
}
CLONE_NEWNET = 0x40000000


def run(*args, check=True, **kw):
    r = subprocess.run(list(args), capture_output=True, text=True, **kw)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(args)}: {r.stderr.strip()}")
    return r


def ensure_tools(need):
    """Installs the Debian packages of the tools ({tool: package}) not found."""
    missing = [pkg for tool, pkg in need.items() if shutil.which(tool) is None]
    if missing:
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        run("apt-get", "update", env=env)
        run("apt-get", "install", "-y", *missing, env=env)


class Namespaces:
    """The three namespaces and two veth pairs; removed by close()."""

    def __init__(self, queues=1):
        tag = os.getpid() % 100000
        self.gen, self.rtr, self.sink = (f"vxb{tag}{n}" for n in ("gen", "rtr", "sink"))
        self.queues = queues
        self.made = []

    def create(self):
        for ns in (self.gen, self.rtr, self.sink):
            run("ip", "netns", "add", ns)
            self.made.append(ns)
            self.sysctl(ns, "net.ipv6.conf.all.disable_ipv6", 1)
            self.sysctl(ns, "net.ipv6.conf.default.disable_ipv6", 1)
            run("ip", "-n", ns, "link", "set", "lo", "up")
        q = ("numtxqueues", str(self.queues), "numrxqueues", str(self.queues))
        run("ip", "-n", self.gen, "link", "add", "g0", *q, "type", "veth", "peer", "name", "r0",
            *q, "netns", self.rtr)
        run("ip", "-n", self.sink, "link", "add", "s0", *q, "type", "veth", "peer", "name", "r1",
            *q, "netns", self.rtr)
        for ns, dev in ((self.gen, "g0"), (self.rtr, "r0"), (self.rtr, "r1"), (self.sink, "s0")):
            run("ip", "-n", ns, "link", "set", dev, "address", MAC[dev])
            run("ip", "-n", ns, "link", "set", dev, "up")
        self.sysctl(self.rtr, "net.ipv4.ip_forward", 0)

    def steer(self, cpus):
        """Receive processing of r0 on the given CPUs (RPS, flows hashed over
        them, the same on every receive queue): the kernel's forwarding and
        the packet socket's ring delivery run there, not on the generator's
        CPUs."""
        if cpus:
            mask = sum(1 << c for c in cpus)
            paths = " ".join(f"/sys/class/net/r0/queues/rx-{q}/rps_cpus"
                             for q in range(self.queues))
            run("ip", "netns", "exec", self.rtr, "sh", "-c",
                f"for p in {paths}; do echo {mask:x} > $p; done")

    def sysctl(self, ns, key, value):
        run("ip", "netns", "exec", ns, "sysctl", "-qw", f"{key}={value}")

    def rx_packets(self):
        out = run("ip", "-n", self.sink, "-j", "-s", "link", "show", "dev", "s0").stdout
        return json.loads(out)[0]["stats64"]["rx"]["packets"]

    def close(self):
        for ns in self.made:
            run("ip", "netns", "del", ns, check=False)
        self.made = []


def socket_in(ns, family, kind):
    """A socket created inside network namespace ns (it stays there)."""
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    home = os.open("/proc/self/ns/net", os.O_RDONLY)
    target = os.open(f"/var/run/netns/{ns}", os.O_RDONLY)
    try:
        if libc.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        try:
            return socket.socket(family, kind)
        finally:
            if libc.setns(home, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns back")
    finally:
        os.close(home)
        os.close(target)


class ControlPlane:
    """Listens for vexel-host's connection, reads the hello, sends the
    routing commands and keeps reading what vexel-host reports."""

    def __init__(self, ns):
        self.listener = socket_in(ns, socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.conn = None
        self.lines = []
        self.cond = threading.Condition()

    def accept(self, timeout=10.0):
        self.listener.settimeout(timeout)
        self.conn, _ = self.listener.accept()
        self.conn.settimeout(None)
        threading.Thread(target=self._reader, daemon=True).start()

    def _reader(self):
        buf = b""
        while True:
            try:
                data = self.conn.recv(65536)
            except OSError:
                data = b""
            with self.cond:
                if not data:
                    self.lines.append(None)
                    self.cond.notify_all()
                    return
                buf += data
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    self.lines.append(line.decode(errors="replace").rstrip("\r"))
                self.cond.notify_all()

    def wait_for(self, prefix, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for i, line in enumerate(self.lines):
                    if line is None:
                        raise RuntimeError("vexel-host closed the control connection")
                    if line.startswith(prefix):
                        found = self.lines[: i + 1]
                        del self.lines[: i + 1]
                        return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise RuntimeError(f"no '{prefix}' line from vexel-host")
                self.cond.wait(left)

    def send(self, *lines):
        self.conn.sendall(b"".join(line.encode() + b"\n" for line in lines))

    def close(self):
        for s in (self.conn, self.listener):
            if s is not None:
                s.close()


def generate(nets, gen, args):
    """Runs the generator in the gen namespace; returns the sink's packet
    rate over the run less its first second, and the generator's rate."""
    seconds = args.seconds
    proc = subprocess.Popen(
        ["ip", "netns", "exec", nets.gen, *pinned(cpu_plan(args)[0]), gen, "g0", MAC["g0"],
         MAC["r0"], "10.0.1.2", "10.0.2.2", str(args.size), str(seconds),
         str(args.gen_threads)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(1.0)
    first, t0 = nets.rx_packets(), time.monotonic()
    time.sleep(seconds - 1.5)
    last, t1 = nets.rx_packets(), time.monotonic()
    out, err = proc.communicate(timeout=seconds + 30)
    if proc.returncode != 0:
        raise RuntimeError(f"generator failed: {err.strip()}")
    sent, took = out.split()
    return (last - first) / (t1 - t0), int(sent) / float(took)


def cpu_plan(args):
    """CPUs for the generator's threads and for vexel-host (its first one for
    the threads that are not workers, the next WORKERS for the workers), all
    apart from the receive CPUs and from each other; None where there are
    too few."""
    cpus = [c for c in sorted(os.sched_getaffinity(0)) if c not in args.rps_cpus]
    if len(cpus) < args.gen_threads + args.workers + 1:
        return None, None
    return cpus[-args.gen_threads :], cpus[: -args.gen_threads]


def worker_options(args):
    """vexel-host's --workers and --cores for this run."""
    host = cpu_plan(args)[1]
    options = ["--workers", str(args.workers)]
    if host:
        options += ["--cores", ",".join(map(str, host[1 : 1 + args.workers]))]
    return options


def pinned(cpus):
    return ["taskset", "-c", ",".join(map(str, cpus))] if cpus else []


class VexelHost:
    """vexel-host in namespace ns with raw ports on `ifnames` (or the port
    arguments `ports` as given) and a udp: CPU port last, connected to a
    ControlPlane of this script; `prefix` goes in front of its command line
    (taskset), `options` after its name (--workers ...); its standard error
    goes to `log` (a file) or is dropped. Ends with close()."""

    def __init__(self, ns, path, ifnames, prefix=(), options=(), ports=None, log=None,
                 timeout=10.0):
        ports = list(ports) if ports is not None else [f"raw:{n}" for n in ifnames]
        self.cp = ControlPlane(ns)
        self.cpu = socket_in(ns, socket.AF_INET, socket.SOCK_DGRAM)
        self.cpu.bind(("127.0.0.1", 0))
        probe = socket_in(ns, socket.AF_INET, socket.SOCK_DGRAM)
        probe.bind(("127.0.0.1", 0))
        local = probe.getsockname()[1]
        probe.close()
        env = dict(os.environ, vexelNOCMDS="1", vexelNOCONS="1")
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", ns, *prefix, path, *options,
             "--control", f"127.0.0.1:{self.cp.port}", "--cpu-port", str(len(ports)), *ports,
             f"udp:127.0.0.1:{local}:127.0.0.1:{self.cpu.getsockname()[1]}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=log if log is not None else subprocess.DEVNULL, env=env)
        try:
            self.cp.accept(timeout)
            self.cp.wait_for("nomore")
        except BaseException:
            self.close()
            raise

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.cp.close()
        self.cpu.close()


def measure_vexel(nets, gen, args):
    host = VexelHost(nets.rtr, args.vexel_host, ["r0", "r1"], pinned(cpu_plan(args)[1]),
                     worker_options(args))
    cp = host.cp
    try:
        # Both raw ports routed in VRF 1; 10.0.2.0/24 behind the next hop on r1.
        cp.send(
            "portvrf_add_0_1",
            "portvrf_add_1_1",
            f"neigh4_add_6_10.0.2.2_{MAC['hop']}_1_{MAC['r1']}_1",
            "route4_add_10.0.2.0_24_6_10.0.2.2_1",
            "stats 0",
        )
        cp.wait_for("stats_end 0")
        results = []
        for i in range(args.runs):
            results.append(generate(nets, gen, args))
            print(f"  vexel run {i + 1}: {results[-1][0]:,.0f} pps forwarded "
                  f"(offered {results[-1][1]:,.0f} pps)", flush=True)
        cp.send("stats 0")
        drops = [l for l in cp.wait_for("stats_end 0") if " ring_drops " in l]
        if drops:
            print(f"  vexel r0 {drops[0].split(' ', 2)[2]}", flush=True)
        return results
    finally:
        host.close()


def measure_kernel(nets, gen, args):
    r = nets.rtr
    run("ip", "-n", r, "addr", "add", "10.0.1.1/24", "dev", "r0")
    run("ip", "-n", r, "addr", "add", "10.0.2.1/24", "dev", "r1")
    run("ip", "-n", r, "neigh", "replace", "10.0.2.2", "lladdr", MAC["hop"], "dev", "r1",
        "nud", "permanent")
    nets.sysctl(r, "net.ipv4.ip_forward", 1)
    try:
        results = []
        for i in range(args.runs):
            results.append(generate(nets, gen, args))
            print(f"  kernel run {i + 1}: {results[-1][0]:,.0f} pps forwarded "
                  f"(offered {results[-1][1]:,.0f} pps)", flush=True)
        return results
    finally:
        nets.sysctl(r, "net.ipv4.ip_forward", 0)


def bench_arguments(doc, seconds):
    """The options every vexel-host benchmark script takes."""
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    p.add_argument("--vexel-host", default=os.path.join(here, "..", "build", "vexel-host"))
    p.add_argument("--seconds", type=type(seconds), default=seconds)
    p.add_argument("--runs", type=int, default=3)
    return p


def checked(args, name):
    """The arguments, once the script may run: as root, with a vexel-host."""
    if os.geteuid() != 0:
        sys.exit(f"{name}: needs root")
    if not os.access(args.vexel_host, os.X_OK):
        sys.exit(f"{name}: no vexel-host at {args.vexel_host}")
    args.vexel_host = os.path.abspath(args.vexel_host)
    return args


def cpu_list(text):
    """CPUs written as numbers and ranges: 2,3 or 2-5."""
    out = []
    for part in filter(None, text.split(",")):
        first, _, last = part.partition("-")
        out += range(int(first), int(last or first) + 1)
    return out


def main():
    p = bench_arguments(__doc__, 10.0)
    p.add_argument("--size", type=int, default=60, help="frame size without FCS (42..1514)")
    p.add_argument("--workers", type=int, default=1,
                   help="vexel-host's packet threads, and r0's receive CPUs and veth queues")
    p.add_argument("--gen-threads", type=int, default=2,
                   help="sending threads of the generator, each on a CPU of its own")
    p.add_argument("--rps-cpus", type=str, default=None,
                   help="CPUs for r0's receive processing (default: the last WORKERS CPUs; "
                        "-1: where the frames are sent)")
    args = checked(p.parse_args(), "forward_throughput")
    if args.seconds < 3:
        sys.exit("forward_throughput: --seconds must be at least 3")
    cpus = sorted(os.sched_getaffinity(0))
    if args.rps_cpus is None:
        args.rps_cpus = cpus[-args.workers :] if len(cpus) > args.workers + 1 else []
    else:
        args.rps_cpus = [] if args.rps_cpus.strip() == "-1" else cpu_list(args.rps_cpus)
    ensure_tools({"ip": "iproute2", "gcc": "gcc", "taskset": "util-linux"})
    # A termination signal unwinds like an error, so the namespaces go.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    nets = Namespaces(args.workers)
    with tempfile.TemporaryDirectory() as tmp:
        gen = os.path.join(tmp, "gen")
        with open(gen + ".c", "w") as f:
            f.write(GENERATOR)
        run("gcc", "-O2", "-pthread", "-o", gen, gen + ".c")
        try:
            nets.create()
            nets.steer(args.rps_cpus)
            gen_cpus, host_cpus = cpu_plan(args)
            print(f"{args.runs} runs of {args.seconds:g} s, {args.size}-byte frames, "
                  f"{args.workers} vexel-host workers on CPUs "
                  f"{' '.join(worker_options(args)[3:]) or 'any'}, "
                  f"{args.gen_threads} generator threads on CPUs "
                  f"{','.join(map(str, gen_cpus or [])) or 'any'}, r0 received on CPUs "
                  f"{','.join(map(str, args.rps_cpus)) or 'of the sender'}", flush=True)
            vexel = measure_vexel(nets, gen, args)
            kernel = measure_kernel(nets, gen, args)
        finally:
            nets.close()
    v = statistics.median(r[0] for r in vexel)
    k = statistics.median(r[0] for r in kernel)
    offered = statistics.median(r[1] for r in vexel + kernel)
    print(f"generator offered:    {offered:,.0f} pps (median)")
    print(f"vexel-host raw ports: {v:,.0f} pps (median)")
    print(f"linux ip_forward:     {k:,.0f} pps (median)")
    print(f"ratio vexel/kernel:   {v / k:.2f}" if k > 0 else "ratio: kernel forwarded nothing")


if __name__ == "__main__":
    main()
