#!/usr/bin/python3
"""TCP throughput between two Linux hosts with default offloads, routed by
vexel-host's raw: ports, beside the Linux kernel routing the same hosts.

    ns a                    router ns                    ns b
    a0 -------------------- r0          r1 -------------------- b0
    10.0.1.2, 2001:db8:1::2 (vexel-host or forwarding)  10.0.2.2, 2001:db8:2::2

The hosts keep every offload their veth ends have by default: their stacks
hand over TSO/GSO super-frames and leave checksums for the device, as
containers do. iperf3 runs one TCP stream from a to b and one from b to a
(-R), over IPv4 and over IPv6, RUNS times for SECONDS seconds each; the
medians are printed for vexel-host and for the kernel, with their ratio.

Run as root: ./bench/tcp_throughput.py [--vexel-host PATH] [--seconds 5]
[--runs 3]. Needs ip (iproute2) and iperf3, installed with apt-get when
missing. The namespaces are removed at the end, also on failure.
"""

import json
import os
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from forward_throughput import VexelHost, bench_arguments, checked, ensure_tools, run  # noqa: E402

MAC = {
    "a0": "02:00:00:00:01:02",
    "r0": "02:00:00:00:01:01",
    "r1": "02:00:00:00:02:01",
    "b0": "02:00:00:00:02:02",
}
HOSTS = {
    # host: (its device, the router's device, IPv4 net, IPv6 net)
    "a": ("a0", "r0", "10.0.1", "2001:db8:1:"),
    "b": ("b0", "r1", "10.0.2", "2001:db8:2:"),
}


class Lab:
    """The hosts, the router namespace and the two veth pairs, with every
    offload left as the kernel sets it; removed by close()."""

    def __init__(self):
        tag = os.getpid() % 100000
        self.ns = {n: f"vxt{tag}{n}" for n in ("a", "b", "rtr")}
        self.made = []

    def sh(self, who, *args, check=True, timeout=60):
        return run("ip", "netns", "exec", self.ns[who], *args, check=check, timeout=timeout)

    def sysctl(self, who, key, value):
        self.sh(who, "sysctl", "-qw", f"{key}={value}")

    def create(self):
        for ns in self.ns.values():
            run("ip", "netns", "add", ns)
            self.made.append(ns)
            run("ip", "-n", ns, "link", "set", "lo", "up")
        for host, (dev, rdev, net4, net6) in HOSTS.items():
            run("ip", "-n", self.ns[host], "link", "add", dev, "type", "veth", "peer", "name",
                rdev, "netns", self.ns["rtr"])
            for who, d in ((host, dev), ("rtr", rdev)):
                run("ip", "-n", self.ns[who], "link", "set", d, "address", MAC[d])
            self.sysctl(host, f"net.ipv6.conf.{dev}.accept_dad", 0)
            run("ip", "-n", self.ns[host], "link", "set", dev, "up")
            run("ip", "-n", self.ns[host], "addr", "add", f"{net4}.2/24", "dev", dev)
            run("ip", "-n", self.ns[host], "addr", "add", f"{net6}:2/64", "dev", dev, "nodad")
            # The router answers no ARP or ND in vexel-host's case: static
            # entries for it, the same in both cases.
            for gw in (f"{net4}.1", f"{net6}:1"):
                run("ip", "-n", self.ns[host], "neigh", "replace", gw, "lladdr", MAC[rdev],
                    "dev", dev, "nud", "permanent")
                run("ip", "-n", self.ns[host], "route", "replace", "default", "via", gw)
        self.vexel_mode()

    def vexel_mode(self):
        """The router namespace's own stack stays out of the way."""
        for _, rdev, _, _ in HOSTS.values():
            run("ip", "-n", self.ns["rtr"], "addr", "flush", "dev", rdev)
            self.sysctl("rtr", f"net.ipv6.conf.{rdev}.disable_ipv6", 1)
            run("ip", "-n", self.ns["rtr"], "link", "set", rdev, "arp", "off", "up")
        self.sysctl("rtr", "net.ipv4.ip_forward", 0)
        self.sysctl("rtr", "net.ipv6.conf.all.forwarding", 0)

    def kernel_mode(self):
        """The router namespace's stack routes between the two links."""
        for host, (dev, rdev, net4, net6) in HOSTS.items():
            self.sysctl("rtr", f"net.ipv6.conf.{rdev}.disable_ipv6", 0)
            self.sysctl("rtr", f"net.ipv6.conf.{rdev}.accept_dad", 0)
            run("ip", "-n", self.ns["rtr"], "link", "set", rdev, "arp", "on", "up")
            run("ip", "-n", self.ns["rtr"], "addr", "add", f"{net4}.1/24", "dev", rdev)
            run("ip", "-n", self.ns["rtr"], "addr", "add", f"{net6}:1/64", "dev", rdev, "nodad")
            for addr in (f"{net4}.2", f"{net6}:2"):
                run("ip", "-n", self.ns["rtr"], "neigh", "replace", addr, "lladdr", MAC[dev],
                    "dev", rdev, "nud", "permanent")
        self.sysctl("rtr", "net.ipv4.ip_forward", 1)
        self.sysctl("rtr", "net.ipv6.conf.all.forwarding", 1)

    def close(self):
        for ns in self.made:
            run("ip", "netns", "del", ns, check=False)
        self.made = []


def iperf(lab, family, reverse, seconds):
    """One iperf3 stream between a and b; bits per second the receiver got."""
    dst = "10.0.2.2" if family == 4 else "2001:db8:2::2"
    server = subprocess.Popen(["ip", "netns", "exec", lab.ns["b"], "iperf3", "-s", "-1", "-p",
                               "5201"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        for _ in range(100):  # until the server listens
            r = lab.sh("a", "iperf3", "-c", dst, "-p", "5201", "-t", str(seconds), "-J",
                       "--connect-timeout", "3000", *(["-R"] if reverse else []), check=False,
                       timeout=seconds + 30)
            try:
                out = json.loads(r.stdout)
            except ValueError:
                raise RuntimeError(f"iperf3 failed: {r.stdout[-500:]} {r.stderr.strip()}")
            if "refused" not in out.get("error", ""):
                break
            time.sleep(0.05)
        if "error" in out or "sum_received" not in out.get("end", {}):
            raise RuntimeError(f"iperf3: {out.get('error', 'no result')}")
        return out["end"]["sum_received"]["bits_per_second"]
    finally:
        if server.poll() is None:
            server.kill()
        server.wait()


CASES = [(4, False), (4, True), (6, False), (6, True)]


def case_name(family, reverse):
    return f"IPv{family} {'b->a' if reverse else 'a->b'}"


def measure(lab, args, who):
    results = {c: [] for c in CASES}
    for i in range(args.runs):
        for c in CASES:
            results[c].append(iperf(lab, c[0], c[1], args.seconds))
            print(f"  {who} run {i + 1} {case_name(*c)}: {results[c][-1] / 1e9:.2f} Gbit/s",
                  flush=True)
    return results


def measure_vexel(lab, args):
    host = VexelHost(lab.ns["rtr"], args.vexel_host, ["r0", "r1"])
    cp = host.cp
    try:
        lines = []
        for port, (host_name, (dev, rdev, net4, net6)) in enumerate(HOSTS.items()):
            nei = 4096 + 2 * port
            lines += [
                f"portvrf add {port} 1",
                f"neigh4 add {nei} {net4}.2 {MAC[dev]} 1 {MAC[rdev]} {port}",
                f"neigh6 add {nei + 1} {net6}:2 {MAC[dev]} 1 {MAC[rdev]} {port}",
                f"route4 add {net4}.0/24 {nei} {net4}.2 1",
                f"route6 add {net6}:/64 {nei + 1} {net6}:2 1",
            ]
        cp.send(*lines, "stats 0")
        cp.wait_for("stats_end 0")
        results = measure(lab, args, "vexel")
        cp.send("stats 0")
        for line in cp.wait_for("stats_end 0"):
            if " host_rx_gso" in line or " host_rx_csum" in line or " ring_drops " in line:
                print(f"  vexel r0 {line.split(' ', 2)[2]}", flush=True)
        return results
    finally:
        host.close()


def main():
    args = checked(bench_arguments(__doc__, 5).parse_args(), "tcp_throughput")
    ensure_tools({"ip": "iproute2", "iperf3": "iperf3"})
    # A termination signal unwinds like an error, so the namespaces go.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    lab = Lab()
    try:
        lab.create()
        print(f"{args.runs} runs of {args.seconds} s per case, one TCP stream, default offloads",
              flush=True)
        vexel = measure_vexel(lab, args)
        lab.kernel_mode()
        kernel = measure(lab, args, "kernel")
    finally:
        lab.close()
    print(f"{'case':<12} {'vexel-host':>12} {'kernel':>12} {'ratio':>6}")
    for c in CASES:
        v, k = statistics.median(vexel[c]), statistics.median(kernel[c])
        print(f"{case_name(*c):<12} {v / 1e9:>8.2f} Gb/s {k / 1e9:>8.2f} Gb/s "
              f"{v / k if k else 0:>6.2f}")


if __name__ == "__main__":
    main()
