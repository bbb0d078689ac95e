"""Linux hosts in network namespaces, wired to vexel-host's raw ports.

A Lab owns every namespace and veth pair it made and removes them all in
close(). Each Host is a namespace with one or more veth links; the outer end
of each link stays in the root namespace for a raw: port of vexel-host. The
outer ends carry no address, no IPv6 and no ARP, so the root namespace's own
stack never answers or forwards what the hosts send: frames to the router's
MAC address reach vexel-host only (the raw socket is promiscuous).
"""

import ctypes
import os
import shutil
import socket
import subprocess

_libc = ctypes.CDLL(None, use_errno=True)
_CLONE_NEWNET = 0x40000000

# Addresses of the labs' hosts: the benchmarking ranges, which never leave
# this machine's namespaces.
NET4 = "198.18.{}.{}"
NET6 = "2001:db8:{}::{}"


def run(*args, check=True, timeout=30, **kw):
    r = subprocess.run(list(args), capture_output=True, text=True, timeout=timeout, **kw)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(args)} failed ({r.returncode}): {r.stderr.strip()}")
    return r


def can_make_labs():
    """None when namespaces and veth pairs can be made here, else the reason."""
    if os.geteuid() != 0:
        return "needs root (network namespaces, veth pairs, raw sockets)"
    for tool in ("ip", "ping"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    probe = f"vxprobe{os.getpid() % 100000}"
    r = run("ip", "netns", "add", probe, check=False)
    if r.returncode != 0:
        return f"cannot create a network namespace: {r.stderr.strip()}"
    try:
        r = run("ip", "-n", probe, "link", "add", "vxpa", "type", "veth", "peer", "name", "vxpb", check=False)
        if r.returncode != 0:
            return f"cannot create a veth pair: {r.stderr.strip()}"
    finally:
        run("ip", "netns", "del", probe, check=False)
    return None


def mac_of(ifname, ns=None):
    prefix = ["ip", "-n", ns] if ns else ["ip"]
    out = run(*prefix, "-o", "link", "show", "dev", ifname).stdout
    words = out.split()
    return words[words.index("link/ether") + 1]


class Host:
    """A network namespace standing for one Linux host."""

    def __init__(self, lab, name):
        self.lab = lab
        self.ns = f"{lab.tag}{name}"
        run("ip", "netns", "add", self.ns)
        lab.namespaces.append(self.ns)
        self.sh("ip", "link", "set", "lo", "up")
        # Addresses are usable at once: no duplicate address detection, and
        # no router solicitations.
        for conf in ("all", "default"):
            self.sysctl(f"net.ipv6.conf.{conf}.accept_dad", "0")
            self.sysctl(f"net.ipv6.conf.{conf}.dad_transmits", "0")
            self.sysctl(f"net.ipv6.conf.{conf}.router_solicitations", "0")

    def sh(self, *args, check=True, timeout=30):
        """Runs a command inside the namespace."""
        return run("ip", "netns", "exec", self.ns, *args, check=check, timeout=timeout)

    def packet_socket(self, dev):
        """A raw packet socket bound to `dev` inside the namespace. It sees
        what the host receives on `dev`; vexel-host bypasses the qdisc, so a
        socket on the outer end would not see what it sends."""
        with open("/proc/self/ns/net") as own, open(f"/run/netns/{self.ns}") as target:
            if _libc.setns(target.fileno(), _CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
            try:
                s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
                s.bind((dev, 0))
            finally:
                _libc.setns(own.fileno(), _CLONE_NEWNET)
        return s

    def sysctl(self, key, value):
        self.sh("sysctl", "-q", "-w", f"{key}={value}")

    def popen(self, *args, **kw):
        return subprocess.Popen(["ip", "netns", "exec", self.ns, *args], **kw)

    def python(self, code, *args, timeout=30, check=True):
        return self.sh("/usr/bin/python3", "-c", code, *map(str, args), timeout=timeout, check=check)

    def addr(self, dev, cidr):
        extra = ["nodad"] if ":" in cidr else []
        self.sh("ip", "addr", "add", cidr, "dev", dev, *extra)

    def neigh(self, dev, addr, mac):
        """A static neighbour entry: the router does not answer ARP or ND."""
        self.sh("ip", "neigh", "replace", addr, "lladdr", mac, "dev", dev, "nud", "permanent")

    def route(self, dest, via):
        self.sh("ip", "-6" if ":" in via else "-4", "route", "replace", dest, "via", via)

    def ping(self, addr, count=3, interval=0.2, timeout=10, size=56):
        """(transmitted, received) of a ping run."""
        r = self.sh(
            "ping", "-n", "-q", "-c", str(count), "-i", str(interval), "-W", "2",
            "-s", str(size), addr,
            check=False, timeout=timeout,
        )
        for line in r.stdout.splitlines():
            if "packets transmitted" in line:
                words = line.replace(",", "").split()
                return int(words[0]), int(words[3])
        raise RuntimeError(f"no ping summary: {r.stdout} {r.stderr}")


class Link:
    """A veth pair: `outer` in the root namespace, `inner` in the host."""

    def __init__(self, lab, host, name):
        self.outer = f"{lab.tag}{name}"
        self.inner = f"{lab.tag}{name}i"
        self.host = host
        run("ip", "link", "add", self.outer, "type", "veth", "peer", "name", self.inner,
            "netns", host.ns)
        lab.links.append(self.outer)
        with open(f"/proc/sys/net/ipv6/conf/{self.outer}/disable_ipv6", "w") as f:
            f.write("1")
        run("ip", "link", "set", self.outer, "arp", "off", "up")
        host.sh("ip", "link", "set", self.inner, "up")
        self.inner_mac = mac_of(self.inner, host.ns)


class Lab:
    """Namespaces and veth pairs with names unique to this process and tag."""

    def __init__(self, tag):
        self.tag = f"v{os.getpid() % 10000}{tag}"[:9]
        self.namespaces = []
        self.links = []

    def host(self, name):
        return Host(self, name)

    def link(self, host, name):
        return Link(self, host, name)

    def close(self):
        for ns in self.namespaces:
            run("ip", "netns", "del", ns, check=False)  # takes the inner ends along
        for outer in self.links:
            if os.path.exists(f"/sys/class/net/{outer}"):
                run("ip", "link", "del", outer, check=False)
        self.namespaces, self.links = [], []


# Programs run inside the namespaces ------------------------------------------

TCP_SERVER = r"""
import hashlib, socket, sys
s = socket.socket(socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(1)
s.settimeout(float(sys.argv[3]))
print("listening", flush=True)
c, _ = s.accept()
c.settimeout(float(sys.argv[3]))
h, n = hashlib.sha256(), 0
while True:
    d = c.recv(65536)
    if not d:
        break
    h.update(d)
    n += len(d)
print(n, h.hexdigest(), flush=True)
"""

TCP_CLIENT = r"""
import hashlib, os, socket, sys
data = os.urandom(int(sys.argv[3]))
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=float(sys.argv[4]))
s.sendall(data)
s.shutdown(socket.SHUT_WR)
s.recv(1)
print(len(data), hashlib.sha256(data).hexdigest(), flush=True)
"""

TCP_CONNECT = r"""
import socket, sys
try:
    socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=float(sys.argv[3])).close()
    print("connected")
except OSError as e:
    print("failed", type(e).__name__)
"""

UDP_SINK = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], int(sys.argv[2])))
s.settimeout(float(sys.argv[3]))
print("listening", flush=True)
n = 0
try:
    while True:
        s.recv(65536)
        n += 1
        s.settimeout(1.0)
except socket.timeout:
    pass
print(n, flush=True)
"""

UDP_BURST = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
count, size, gap = int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
for i in range(count):
    s.sendto(b"x" * size, (sys.argv[1], int(sys.argv[2])))
    time.sleep(gap)
print(count, flush=True)
"""


def tcp_transfer(server, server_addr, client, size, port=5001, timeout=20):
    """Sends `size` random bytes over TCP from client to server; returns the
    (bytes, sha256) seen by the sender and by the receiver."""
    srv = server.popen(
        "/usr/bin/python3", "-c", TCP_SERVER, server_addr, str(port), str(timeout),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        assert srv.stdout.readline().strip() == "listening", srv.stderr.read()
        sent = client.python(TCP_CLIENT, server_addr, port, size, timeout, timeout=timeout + 5)
        out, err = srv.communicate(timeout=timeout)
    finally:
        if srv.poll() is None:
            srv.kill()
            srv.wait()
    got = out.split()
    want = sent.stdout.split()
    return (int(want[0]), want[1]), (int(got[0]), got[1]) if len(got) == 2 else (None, err)
