#!/usr/bin/python3
"""Route loads as a user sees them: how long vexel-host takes to take in a
full table from its control plane and to withdraw it again, at what line
rate, and how much memory the table costs it.

vexel-host runs as a user starts it, in a network namespace of its own: one
udp: data port (port 0) and a udp: CPU port, its control connection over TCP
to this script, which is the control plane (forward_throughput.py's
VexelHost). For each load the script first sends the neighbours and the
barrier "stats 0" and waits for its answer "stats_end 0"; then it reads
vexel-host's resident memory (VmRSS of /proc/PID/status), sends every route
line and the barrier, and takes the time from the first route line to the
barrier's answer and the resident memory again; then it withdraws the same
routes (route4_del / route6_del) the same way. The loads:

  v4        1 000 000 Internet-like IPv4 routes (dpdk_throughput.py's
            internet_routes: prefix lengths mixed as in a full table, mostly
            /24, random addresses) over 1 000 neighbours, in VRF 1;
  v6        230 000 Internet-like IPv6 routes (the shapes of bench/prefixes.h's
            ipv6Internet: mostly /48, then /32, /44, /40, /56, /64, under the
            regional registries' blocks, one /32 per organisation and the
            longer prefixes mostly inside those) over 1 000 neighbours, VRF 1;
  v6random  200 000 IPv6 routes with the same length mix at uniformly random
            addresses under 2000::/3 (prefixes.h's ipv6Random), the worst case;
  vrfs      1 000 VRFs of 1 000 IPv4 routes each (the v4 set cut in slices of
            1 000), all over the 1 000 neighbours of VRF 1: each VRF comes into
            being with its first route, so that its creation is timed too.

Each load is measured RUNS times, each time in a fresh vexel-host, and the
medians are printed in one table: routes, load time, route lines per second,
the growth of resident memory over the load, withdraw time, lines per second,
and the resident memory left after the withdrawal (over the memory before the
load). Times end at the barrier's answer, which vexel-host passes on at its
next 100 ms tick. The route lines are made before the clock starts and are
sent in chunks of about 1 MiB (sendall); the script prints for each run how
long sending took and the CPU time it spent doing so, which shows that the
script is not what limits the rate. vexel-host reports the counters of every
route to its control plane every 15 seconds, during the loads as well; the
script reads those reports and drops them. The tree's memory asks for
transparent huge pages (MADV_HUGEPAGE): where the kernel compacts memory for
such a fault (/sys/kernel/mm/transparent_hugepage/defrag set to madvise), a
load waits for it, and one run's time differs from the next; each run's line
gives the machine's compaction stalls during its load.

A load that would leave the machine short of memory is stopped: when the
available memory (MemAvailable) falls below --min-free MiB (default a
quarter of the machine's), vexel-host is ended, the run reported as stopped
with the time and RSS growth it had reached, and no further runs of that
load are made.

Run as root: ./bench/route_load.py [--vexel-host PATH] [--runs 3]
[--only v4,v6,v6random,vrfs] [--scale 1.0] [--min-free MiB] [--keep-logs].
--scale multiplies every route count (for vrfs the number of VRFs; a VRF
keeps 1 000 routes).
Needs ip (iproute2), installed with apt-get when missing. vexel-host, its
namespace and the temp dir with its log are removed at the end, also on
failure or on a signal.
"""

import argparse
import ipaddress
import os
import random
import shutil
import signal
import socket
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import forward_throughput  # noqa: E402
from forward_throughput import (  # noqa: E402
    ControlPlane, VexelHost, checked, ensure_tools, run, socket_in)
from dpdk_throughput import (  # noqa: E402
    REAPER, internet_routes, ip4, namespace, neighbours)

ROUTER_MAC = "02:00:00:00:01:01"  # vexel-host's own MAC towards the neighbours
CHUNK = 1 << 20  # bytes of route lines handed to sendall at once
LOADS = ("v4", "v6", "v6random", "vrfs")
VRF_ROUTES = 1000  # routes of each VRF of the vrfs load


class Control(ControlPlane):
    """forward_throughput's control plane, reading in bulk: the full report
    of every route's counters comes every 15 s, a million lines with the IPv4
    table, and is dropped as it arrives (only the barrier's answer and the
    lines before it are kept)."""

    def _reader(self):
        rest = b""
        while True:
            try:
                data = self.conn.recv(1 << 20)
            except OSError:
                data = b""
            if not data:
                with self.cond:
                    self.lines.append(None)
                    self.cond.notify_all()
                return
            parts = (rest + data).split(b"\n")
            rest = parts.pop()
            keep = [p.decode(errors="replace").rstrip("\r") for p in parts
                    if not p.split(b" ", 1)[0].endswith(b"_cnt")]
            if keep:
                with self.cond:
                    self.lines.extend(keep)
                    self.cond.notify_all()


# VexelHost makes its control plane by this name.
forward_throughput.ControlPlane = Control


# --- the IPv6 sets, shaped as bench/prefixes.h's ipv6Internet and ipv6Random

# /48 45 %, /32 12 %, /44 10 %, /40 8 %, /56 6 %, /64 5 %, the last 14 %
# over /29../47.
MIX6 = [(48, 45), (32, 12), (44, 10), (40, 8), (56, 6), (64, 5), (29, 2.5), (30, 0.5),
        (31, 0.3), (33, 1.0), (34, 0.8), (35, 0.4), (36, 2.0), (37, 0.3), (38, 0.5), (39, 0.3),
        (41, 0.3), (42, 0.8), (43, 0.3), (45, 1.0), (46, 1.5), (47, 1.5)]
# The registries' blocks: first 32 bits, block length, share of the table.
BLOCKS = [(0x20010000, 16, 6), (0x24000000, 12, 25), (0x26000000, 12, 20),
          (0x28000000, 12, 12), (0x2A000000, 12, 35), (0x2C000000, 12, 2)]
ORGANISATIONS = 50000


def mask128(length):
    return ((1 << 128) - 1) ^ ((1 << (128 - length)) - 1)


def distinct6(count, rng, draw):
    """`count` distinct (address, length) IPv6 prefixes, lengths from MIX6,
    the 128-bit address from draw(length) with its host bits cleared; a
    duplicate is drawn again at the same length, so that the mix holds where
    addresses are scarce (the /32s of the allocations)."""
    lengths, weights = zip(*MIX6)
    seen, out = set(), []
    while len(out) < count:
        for length in rng.choices(lengths, weights, k=min(65536, count - len(out))):
            mask = mask128(length)
            for _ in range(64):
                p = (draw(length) & mask, length)
                if p not in seen:
                    seen.add(p)
                    out.append(p)
                    break
    return out


def ipv6_internet(count, seed=11):
    """An Internet-like table: each of 50 000 organisations holds a /32 in
    a registry's block; a /32 prefix is an allocation, a /29../31 the
    aggregate around one; 90 % of the longer prefixes lie inside an
    allocation picked with a density falling as 1/sqrt of its rank (the
    busiest organisations hold most), the rest anywhere in a block."""
    rng = random.Random(seed)
    bases, sizes, weights = zip(*BLOCKS)

    def in_block():
        i = rng.choices(range(len(BLOCKS)), weights)[0]
        return bases[i] | rng.getrandbits(32 - sizes[i])

    alloc, taken = [], set()
    while len(alloc) < ORGANISATIONS:
        a = in_block()
        if a not in taken:
            taken.add(a)
            alloc.append(a)

    def draw(length):
        if length <= 32:
            return alloc[rng.randrange(ORGANISATIONS)] << 96
        if rng.random() < 0.9:
            top = alloc[min(ORGANISATIONS - 1, int(rng.random() ** 2 * ORGANISATIONS))]
        else:
            top = in_block()
        return top << 96 | rng.getrandbits(96)

    return distinct6(count, rng, draw)


def ipv6_random(count, seed=12):
    """The worst case: the same length mix at random addresses in 2000::/3."""
    rng = random.Random(seed)
    return distinct6(count, rng, lambda length: 1 << 125 | rng.getrandbits(125))


def neighbours6(count):
    """(id, address, MAC) of the IPv6 next hops."""
    return [(4096 + i, f"2001:db8:ffff::{i + 1:x}", f"02:00:00:bb:{i >> 8:02x}:{i & 255:02x}")
            for i in range(count)]


# --- the loads ---------------------------------------------------------------

class Load:
    """One load: its setup lines (neighbours), its route lines and their
    withdrawals, joined into chunks of about CHUNK bytes."""

    def __init__(self, name, setup, adds, dels, made):
        self.name, self.setup, self.routes, self.made = name, setup, len(adds), made
        self.adds, self.dels = chunks(adds), chunks(dels)


def chunks(lines):
    out, part, size = [], [], 0
    for line in lines:
        part.append(line)
        size += len(line) + 1
        if size >= CHUNK:
            out.append(("\n".join(part) + "\n").encode())
            part, size = [], 0
    if part:
        out.append(("\n".join(part) + "\n").encode())
    return out


def neighbour_lines(family, hops):
    return [f"neigh{family}_add_{i}_{ip}_{mac}_1_{ROUTER_MAC}_0" for i, ip, mac in hops]


def make_v4(count, vrfs=False):
    t0 = time.monotonic()
    routes = internet_routes(count)
    hops = neighbours(min(1000, count))
    adds, dels = [], []
    for n, (a, length) in enumerate(routes):
        i, ip, _ = hops[(a >> 8) % len(hops)]
        vrf = 1 + n // VRF_ROUTES if vrfs else 1
        words = f"{ip4(a)}_{length}_{i}_{ip}_{vrf}"
        adds.append("route4_add_" + words)
        dels.append("route4_del_" + words)
    return Load("vrfs" if vrfs else "v4", neighbour_lines(4, hops), adds, dels,
                time.monotonic() - t0)


def make_v6(name, count):
    t0 = time.monotonic()
    routes = ipv6_internet(count) if name == "v6" else ipv6_random(count)
    hops = neighbours6(min(1000, count))
    adds, dels = [], []
    for a, length in routes:
        i, ip, _ = hops[(a >> 80) % len(hops)]
        words = f"{ipaddress.IPv6Address(a).compressed}_{length}_{i}_{ip}_1"
        adds.append("route6_add_" + words)
        dels.append("route6_del_" + words)
    return Load(name, neighbour_lines(6, hops), adds, dels, time.monotonic() - t0)


def make_load(name, scale):
    if name == "v4":
        return make_v4(max(1, round(1000000 * scale)))
    if name == "vrfs":
        return make_v4(max(1, round(1000 * scale)) * VRF_ROUTES, vrfs=True)
    return make_v6(name, max(1, round((230000 if name == "v6" else 200000) * scale)))


# --- measuring ---------------------------------------------------------------

def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for process {pid}")


def meminfo_mib(field):
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise RuntimeError(f"no {field} in /proc/meminfo")


class MemoryGuard:
    """Ends vexel-host when the machine's available memory falls below
    `floor` MiB, so that a load that does not fit stops before the kernel's
    OOM killer picks a process; looks every 50 ms. `tripped` then holds the
    seconds since the guard started and vexel-host's RSS growth in MiB over
    `base` KiB."""

    def __init__(self, proc, pid, floor, base):
        self.proc, self.pid, self.floor, self.base = proc, pid, floor, base
        self.tripped = None
        self.t0 = time.monotonic()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def _watch(self):
        while not self.done.wait(0.05):
            if meminfo_mib("MemAvailable") < self.floor:
                try:
                    grown = (rss_kib(self.pid) - self.base) / 1024
                except (OSError, RuntimeError):
                    grown = float("nan")
                self.tripped = (time.monotonic() - self.t0, grown)
                self.proc.kill()
                return

    def close(self):
        self.done.set()
        self.thread.join()


def host_pid(proc):
    """vexel-host's process id: ip netns exec runs it in its own process,
    or in a child when it forks."""
    for _ in range(50):
        try:
            with open(f"/proc/{proc.pid}/comm") as f:
                if f.read().strip().startswith("vexel-host"):
                    return proc.pid
            with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
                for child in f.read().split():
                    with open(f"/proc/{child}/comm") as g:
                        if g.read().strip().startswith("vexel-host"):
                            return int(child)
        except OSError:
            pass
        time.sleep(0.1)
    raise RuntimeError("vexel-host's process not found")


def udp_pair(ns):
    """A udp: port argument for a data port in ns, its local end a free
    port, and its peer: a socket of this script, to be closed."""
    peer = socket_in(ns, socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind(("127.0.0.1", 0))
    probe = socket_in(ns, socket.AF_INET, socket.SOCK_DGRAM)
    probe.bind(("127.0.0.1", 0))
    local = probe.getsockname()[1]
    probe.close()
    return f"udp:127.0.0.1:{local}:127.0.0.1:{peer.getsockname()[1]}", peer


def compaction_stalls():
    """Page faults of the whole machine that waited for the kernel to
    compact memory into a huge page (compact_stall of /proc/vmstat)."""
    with open("/proc/vmstat") as f:
        for line in f:
            if line.startswith("compact_stall "):
                return int(line.split()[1])
    return 0


def timed_send(cp, parts, pid):
    """Sends the chunks and the barrier; returns the wall time until the
    barrier's answer, the wall and CPU time of the sending, and the
    resident memory after."""
    t0, c0 = time.monotonic(), time.thread_time()
    for part in parts:
        cp.conn.sendall(part)
    cp.conn.sendall(b"stats 0\n")
    sent, cpu = time.monotonic() - t0, time.thread_time() - c0
    cp.wait_for("stats_end 0", timeout=3600)
    took = time.monotonic() - t0
    return took, sent, cpu, rss_kib(pid)


def measure(load, args, log):
    """One run of a load in a fresh vexel-host: a dict of its figures."""
    ns = namespace("rl")
    port, peer = udp_pair(ns)
    closing = REAPER.add(peer.close)
    try:
        host = VexelHost(ns, args.vexel_host, [], ports=[port], log=log, timeout=30)
    except BaseException:
        REAPER.run_one(closing)
        raise
    reap = REAPER.add(host.close)
    try:
        pid = host_pid(host.proc)
        cp = host.cp
        cp.send("portvrf_add_0_1", *load.setup, "stats 0")
        cp.wait_for("stats_end 0", timeout=600)
        base = rss_kib(pid)
        guard = MemoryGuard(host.proc, pid, args.min_free, base)
        stalls = compaction_stalls()
        try:
            add, add_sent, add_cpu, loaded = timed_send(cp, load.adds, pid)
            stalls = compaction_stalls() - stalls
            dele, del_sent, del_cpu, left = timed_send(cp, load.dels, pid)
        except (RuntimeError, OSError):
            if guard.tripped is None:
                raise
            return {"stopped": guard.tripped, "base": base / 1024}
        finally:
            guard.close()
        if host.proc.poll() is not None:
            raise RuntimeError(f"vexel-host ended with {host.proc.returncode}")
        return {"add": add, "add_sent": add_sent, "add_cpu": add_cpu, "del": dele,
                "del_sent": del_sent, "del_cpu": del_cpu, "base": base / 1024, "stalls": stalls,
                "grown": (loaded - base) / 1024, "left": (left - base) / 1024}
    finally:
        REAPER.run_one(reap)
        REAPER.run_one(closing)
        run("ip", "netns", "del", ns, check=False)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--vexel-host", default=os.path.join(here, "..", "build", "vexel-host"))
    p.add_argument("--runs", type=int, default=3, help="fresh vexel-host processes per load")
    p.add_argument("--only", default=",".join(LOADS), help="loads to measure, of " +
                   ",".join(LOADS))
    p.add_argument("--scale", type=float, default=1.0, help="multiplies every route count")
    p.add_argument("--keep-logs", action="store_true", help="keep vexel-host's log")
    p.add_argument("--min-free", type=float, default=None,
                   help="MiB of available memory below which vexel-host is ended and the "
                        "load reported as stopped (default: a quarter of the machine's)")
    args = checked(p.parse_args(), "route_load")
    only = [w for w in args.only.split(",") if w]
    bad = [w for w in only if w not in LOADS]
    if bad or not only or args.runs < 1 or args.scale <= 0:
        sys.exit(f"route_load: --only takes {','.join(LOADS)}; --runs and --scale must be "
                 f"positive")
    if args.min_free is None:
        args.min_free = meminfo_mib("MemTotal") / 4
    ensure_tools({"ip": "iproute2"})
    # A termination signal unwinds like an error: everything made goes.
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, lambda *_: sys.exit(1))
    tmp = tempfile.mkdtemp(prefix="vexel-load-")
    if args.keep_logs:
        print(f"vexel-host's log in {tmp}")
    else:
        REAPER.add(lambda: shutil.rmtree(tmp, ignore_errors=True))
    table = []
    try:
        with open(os.path.join(tmp, "vexel-host.log"), "w") as log:
            for name in only:
                load = make_load(name, args.scale)
                size = sum(map(len, load.adds)) / 1048576
                print(f"{name}: {load.routes:,} route lines ({size:.1f} MiB in {len(load.adds)} "
                      f"chunks) generated in {load.made:.1f} s", flush=True)
                runs = []
                for i in range(args.runs):
                    r = measure(load, args, log)
                    runs.append(r)
                    if "stopped" in r:
                        took, grown = r["stopped"]
                        print(f"  run {i + 1}: stopped after {took:.1f} s, RSS +{grown:.0f} MiB: "
                              f"less than {args.min_free:.0f} MiB of memory left", flush=True)
                        break
                    print(f"  run {i + 1}: load {r['add']:.2f} s (sent in {r['add_sent']:.2f} s, "
                          f"script CPU {r['add_cpu']:.2f} s, {r['stalls']} compaction stalls), "
                          f"withdraw {r['del']:.2f} s (sent in "
                          f"{r['del_sent']:.2f} s, script CPU {r['del_cpu']:.2f} s), RSS "
                          f"{r['base']:.0f} MiB before, +{r['grown']:.0f} MiB loaded, "
                          f"+{r['left']:.0f} MiB after withdrawal", flush=True)
                stopped = [r for r in runs if "stopped" in r]
                table.append((load, stopped[0] if stopped else
                              {k: statistics.median(r[k] for r in runs) for k in runs[0]}))
    finally:
        REAPER.all()
    print(f"\nmedians of {args.runs} run{'s' if args.runs > 1 else ''}, each in a fresh "
          f"vexel-host (RSS after withdrawal: over the RSS before the load)")
    head = ("load", "routes", "load s", "lines/s", "RSS +MiB", "withdraw s", "lines/s",
            "RSS after withdraw +MiB")
    rows = []
    for load, m in table:
        if "stopped" in m:
            took, grown = m["stopped"]
            rows.append((load.name, f"{load.routes:,}", f">{took:.2f}", "stopped", f">{grown:.0f}",
                         "-", "-", "-"))
        else:
            rows.append((load.name, f"{load.routes:,}", f"{m['add']:.2f}",
                         f"{load.routes / m['add']:,.0f}", f"{m['grown']:.0f}", f"{m['del']:.2f}",
                         f"{load.routes / m['del']:,.0f}", f"{m['left']:.0f}"))
    widths = [max(len(r[c]) for r in rows + [head]) for c in range(len(head))]
    for r in [head] + rows:
        print("  ".join(v.rjust(w) if c else v.ljust(w) for c, (v, w) in
                        enumerate(zip(r, widths))))


if __name__ == "__main__":
    main()
