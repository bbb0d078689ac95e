"""End to end: Linux hosts in network namespaces talk through vexel-host.

vexel-host runs in the root namespace with one raw: port on the outer end of
each host's veth pair and one udp: port, the CPU port, towards the test,
which plays the control plane. The hosts are real Linux stacks: ping,
TCP and a kernel VXLAN device. They get static neighbour entries for the
router, since the router punts ARP and ND to a control plane that would
answer them.
"""

import itertools
import socket
import struct
import subprocess
import time

import pytest
import vexel_harness

from netns import NET4, NET6, TCP_CONNECT, UDP_BURST, UDP_SINK, Lab, can_make_labs, tcp_transfer
from vexel_harness import wait_until

VRF = 1
VNI = 100
_labs = itertools.count()
_lab_reason = []


def router_mac(port):
    return f"02:76:78:00:00:{port + 1:02x}"


@pytest.fixture
def lab():
    if not _lab_reason:
        _lab_reason.append(can_make_labs())
    if _lab_reason[0]:
        pytest.skip(_lab_reason[0])
    lab = Lab(str(next(_labs)))
    try:
        yield lab
    finally:
        lab.close()


class Router(vexel_harness.Router):
    """vexel-host with raw ports on `links` and the CPU port last."""

    def __init__(self, control, start_host, links, args=()):
        self.links = links
        self.cpu = len(links)
        host = start_host(
            control, nports=1, ports=[f"raw:{l.outer}" for l in links],
            args=["--cpu-port", str(self.cpu), *args],
        )
        control.accept()
        hello = b"".join(control.hello()).decode()
        for i, l in enumerate(links):
            assert f"portname {i} {l.outer}\r\n" in hello
        super().__init__(control, host, sync_port=self.cpu)

    def send(self, *lines):
        """Sends command lines and waits until the engine has run them."""
        self.configure(*lines, timeout=3.0)

    def counters(self, port, timeout=6.0):
        return self.control.counters(port, timeout)

    def mark(self):
        """Counters of every raw port now. Frames the hosts sent before the
        configuration was in (IPv6 multicast when their links came up) were
        dropped; the tests count from here."""
        self.base = [self.counters(p) for p in range(len(self.links))]

    def dropped_since_mark(self, port, c):
        return c[4] - self.base[port][4]

    def counters_after(self, port, pred, timeout=5.0):
        """The first counter line of the port that satisfies pred."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            c = self.counters(port)
            if pred(c):
                return c
        raise AssertionError(f"port {port}: counters {c} never satisfied the test")

    def cpu_frames(self, timeout=3.0):
        """Frames punted to the CPU port until `timeout` passes without one:
        (logical port, Ethernet frame bytes)."""
        out = []
        while True:
            f = self.host.receive(0, timeout)
            if f is None:
                return out
            out.append((struct.unpack(">I", f[:4])[0], f[4:]))
            timeout = 0.3

    def cpu_send(self, port, frame):
        """A frame from the control plane out of `port`."""
        self.host.inject(0, struct.pack(">I", port) + bytes(frame))


def routed_host(lab, n):
    """Host n on its own subnets, router at .1, with a static neighbour for it."""
    h = lab.host(f"h{n}")
    link = lab.link(h, f"p{n}")
    h.v4, h.v6 = NET4.format(n, 2), NET6.format(n, 2)
    h.gw4, h.gw6 = NET4.format(n, 1), NET6.format(n, 1)
    h.addr(link.inner, f"{h.v4}/24")
    h.addr(link.inner, f"{h.v6}/64")
    h.link = link
    return h


def host_gateway(h, port):
    h.neigh(h.link.inner, h.gw4, router_mac(port))
    h.neigh(h.link.inner, h.gw6, router_mac(port))
    h.route("default", h.gw4)
    h.route("default", h.gw6)


def routed_port(port, h):
    """Port `port` routed in VRF 1, host h behind it, the router's own
    addresses on it."""
    nei = 4096 + 2 * port
    return [
        f"portvrf add {port} {VRF}",
        f"neigh4 add {nei} {h.v4} {h.link.inner_mac} {VRF} {router_mac(port)} {port}",
        f"neigh6 add {nei + 1} {h.v6} {h.link.inner_mac} {VRF} {router_mac(port)} {port}",
        f"myaddr4 add {h.gw4}/32 0 {VRF}",
        f"myaddr6 add {h.gw6}/128 0 {VRF}",
    ]


@pytest.fixture
def routed(lab, control, start_host):
    """Hosts a (198.18.1.2) and b (198.18.2.2) on routed ports 0 and 1."""
    return routed_pair(lab, control, start_host)


def routed_pair(lab, control, start_host, args=()):
    a, b = routed_host(lab, 1), routed_host(lab, 2)
    host_gateway(a, 0)
    host_gateway(b, 1)
    r = Router(control, start_host, [a.link, b.link], args)
    r.send(*routed_port(0, a), *routed_port(1, b))
    r.mark()
    return r, a, b


def test_routed_ping_and_tcp_both_families(routed):
    r, a, b = routed
    assert a.ping(b.v4, count=3) == (3, 3)
    assert b.ping(a.v6, count=3) == (3, 3)
    for dst in (b.v4, b.v6):
        sent, got = tcp_transfer(b, dst, a, 1 << 20)
        assert got == sent, dst
    # Both directions crossed both ports: the 2 MB went in on port 0 and out
    # on port 1, the acknowledgements the other way.
    c0 = r.counters_after(0, lambda c: c[1] > 2 << 20)
    c1 = r.counters_after(1, lambda c: c[3] > 2 << 20)
    assert c0[2] > 0 and c1[0] > 0
    assert r.dropped_since_mark(0, c0) == 0 and r.dropped_since_mark(1, c1) == 0, (c0, c1)


def test_bridged_port_pair_carries_both_families(lab, control, start_host):
    a, b = lab.host("a"), lab.host("b")
    la, lb = lab.link(a, "pa"), lab.link(b, "pb")
    addrs = {a: (NET4.format(9, 1), NET6.format(9, 1)), b: (NET4.format(9, 2), NET6.format(9, 2))}
    for h, l in ((a, la), (b, lb)):
        h.addr(l.inner, f"{addrs[h][0]}/24")
        h.addr(l.inner, f"{addrs[h][1]}/64")
    a.neigh(la.inner, addrs[b][0], lb.inner_mac)
    a.neigh(la.inner, addrs[b][1], lb.inner_mac)
    b.neigh(lb.inner, addrs[a][0], la.inner_mac)
    b.neigh(lb.inner, addrs[a][1], la.inner_mac)
    r = Router(control, start_host, [la, lb])
    r.send(
        "portbridge add 0 5",
        "portbridge add 1 5",
        f"bridgemac add 5 {la.inner_mac} 0",
        f"bridgemac add 5 {lb.inner_mac} 1",
    )
    assert a.ping(addrs[b][0]) == (3, 3)
    assert b.ping(addrs[a][1]) == (3, 3)
    sent, got = tcp_transfer(b, addrs[b][1], a, 512 << 10)
    assert got == sent
    # A frame from a MAC the bridge does not know goes to the control plane.
    b.sh("ip", "link", "set", lb.inner, "address", "02:00:00:00:99:99")
    b.ping(addrs[a][0], count=1)
    punts = r.cpu_frames()
    assert any(p == 1 and f[6:12] == bytes.fromhex("020000009999") for p, f in punts), punts


def test_vxlan_bridge_to_a_kernel_vxlan_device(lab, control, start_host):
    from scapy.layers.inet import ICMP, IP, UDP
    from scapy.layers.l2 import Ether
    from scapy.layers.vxlan import VXLAN

    from test_egress import tshark_all

    # Host a sits on bridged port 0. Port 1 is routed towards the VTEP host
    # v, whose kernel vxlan device vx0 is the far end of the bridge's tunnel.
    # vx0 keeps the kernel's default source ports, one picked per flow from
    # its own range, as standard VTEPs do; the router's tunnel names the
    # standard port on both ends.
    a, v = lab.host("a"), lab.host("v")
    la, lv = lab.link(a, "pa"), lab.link(v, "pv")
    a_ip, vx_ip = NET4.format(50, 1), NET4.format(50, 2)
    local, remote = NET4.format(3, 1), NET4.format(3, 2)
    a.addr(la.inner, f"{a_ip}/24")
    # The VTEP speaks IPv4 only, so that all it sends is tunnel traffic.
    v.sysctl("net.ipv6.conf.all.disable_ipv6", "1")
    v.addr(lv.inner, f"{remote}/24")
    v.neigh(lv.inner, local, router_mac(1))
    vx = f"{lab.tag}vx"
    v.sh("ip", "link", "add", vx, "type", "vxlan", "id", str(VNI), "local", remote, "remote",
         local, "dstport", "4789", "nolearning")
    v.sh("ip", "link", "set", vx, "up")
    v.addr(vx, f"{vx_ip}/24")
    vx_mac = v.sh("cat", f"/sys/class/net/{vx}/address").stdout.strip()
    a.neigh(la.inner, vx_ip, vx_mac)
    v.neigh(vx, a_ip, la.inner_mac)

    r = Router(control, start_host, [la, lv])
    tunnel_port = 200
    r.send(
        "portbridge add 0 7",
        f"portbridge add {tunnel_port} 7",
        f"portvrf add 1 {VRF}",
        f"myaddr4 add {local}/32 0 {VRF}",
        f"neigh4 add 4200 {remote} {lv.inner_mac} {VRF} {router_mac(1)} 1",
        f"bridgemac add 7 {la.inner_mac} 0",
        f"bridgevxlan4 add 7 {vx_mac} {local} {remote} 4200 {VNI} {VRF} {tunnel_port} 4789 4789",
    )
    r.mark()
    with v.packet_socket(lv.inner) as sniff:
        sniff.settimeout(0.5)
        assert a.ping(vx_ip, count=3) == (3, 3)  # a -> vx0 and back
        assert v.ping(a_ip, count=2) == (2, 2)  # vx0 -> a and back
        frames = []
        try:
            while True:
                frames.append(sniff.recv(2048))
        except socket.timeout:
            pass
    out = [Ether(f) for f in frames]
    # What the router put on the wire towards the VTEP: VXLAN in UDP in IPv4
    # from and to the standard port, VNI 100, carrying a's frames to vx0's
    # MAC, as tshark reads it.
    sent = [f for f, e in zip(frames, out) if e.src == router_mac(1) and VXLAN in e]
    assert sent, [e.summary() for e in out]
    fields = ["ip.src", "ip.dst", "udp.srcport", "udp.dstport", "vxlan.vni", "eth.src",
              "eth.dst"]
    for got in tshark_all(sent, fields):
        # The first value of each field is the outer header's.
        assert (got["ip.src"].split(",")[0], got["ip.dst"].split(",")[0]) == (local, remote)
        ports = (got["udp.srcport"].split(",")[0], got["udp.dstport"].split(",")[0])
        assert ports == ("4789", "4789") and got["vxlan.vni"] == str(VNI)
        # The outer and inner Ethernet addresses, in that order.
        assert got["eth.src"].split(",") == [router_mac(1), la.inner_mac]
        assert got["eth.dst"].split(",") == [lv.inner_mac, vx_mac]
    assert any(ICMP in Ether(f)[VXLAN].payload for f in sent)
    # The kernel's VXLAN packets, from whatever source ports it picked,
    # were terminated: they came in on port 1 and their inner frames left on
    # port 0, with nothing dropped.
    theirs = [e for e in out if e.src == lv.inner_mac and VXLAN in e]
    assert theirs and all(e[UDP].dport == 4789 for e in theirs)
    c1 = r.counters_after(1, lambda c: c[0] >= 5)
    c0 = r.counters_after(0, lambda c: c[2] >= 5)
    assert r.dropped_since_mark(0, c0) == 0 and r.dropped_since_mark(1, c1) == 0, (c0, c1)


def test_inbound_acl_denies_one_tcp_port(routed):
    r, a, b = routed
    any4 = "0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0"
    r.send(
        f"inacl4 add 0 10 deny 6 255 {any4} 0 0 5001 65535 0 0 0 0 0 0",
        f"inacl4 add 0 20 permit 0 0 {any4} 0 0 0 0 0 0 0 0 0 0",
    )
    srv = b.popen("/usr/bin/python3", "-c",
                  "import socket;s=socket.socket();s.bind(('0.0.0.0',5001));s.listen(5);"
                  "import time;time.sleep(8)")
    try:
        time.sleep(0.3)
        denied = a.python(TCP_CONNECT, b.v4, 5001, 2.0).stdout.strip()
    finally:
        srv.kill()
        srv.wait()
    assert denied.startswith("failed"), denied
    # The denied SYNs went to the control plane (the budgeted punt), as
    # received on port 0.
    from scapy.layers.inet import IP, TCP
    from scapy.layers.l2 import Ether

    syns = [Ether(f) for p, f in r.cpu_frames(timeout=1.0) if p == 0]
    assert any(TCP in e and e[TCP].dport == 5001 and e[IP].src == a.v4 for e in syns), syns
    # Everything else still flows.
    sent, got = tcp_transfer(b, b.v4, a, 256 << 10, port=5002)
    assert got == sent
    assert a.ping(b.v4, count=2) == (2, 2)


def test_ingress_rate_limit_drops_the_excess(routed):
    r, a, b = routed
    # Port 1 (host b) may bring in 20000 bytes a second, 2000 per 100 ms.
    r.send("ratein add 1 20000 1000")
    before = r.counters(1)
    sink = a.popen("/usr/bin/python3", "-c", UDP_SINK, "0.0.0.0", "6000", "10",
                   stdout=subprocess.PIPE, text=True)
    try:
        assert sink.stdout.readline().strip() == "listening"
        b.python(UDP_BURST, a.v4, 6000, 300, 1000, 0.002, timeout=30)
        got = int(sink.communicate(timeout=20)[0].split()[-1])
    finally:
        if sink.poll() is None:
            sink.kill()
            sink.wait()
    after = r.counters_after(1, lambda c: c[0] - before[0] >= 300)
    dropped = after[4] - before[4]
    # About one second of bursting at the allowed 20 kB/s lets through at
    # most a few dozen 1042-byte frames; the rest show up as drops.
    assert 0 < got < 100, got
    assert dropped >= 300 - got - 5, (before, after, got)
    assert after[5] - before[5] >= dropped * 1000


def test_punted_arp_reaches_the_cpu_port_and_its_answer_the_host(routed):
    from scapy.layers.l2 import ARP, Ether

    r, a, b = routed
    # a forgets the router's MAC: its next packet starts with an ARP request.
    a.sh("ip", "neigh", "del", a.gw4, "dev", a.link.inner)
    a.ping(b.v4, count=1, timeout=5)
    punts = [(p, Ether(f)) for p, f in r.cpu_frames()]
    requests = [
        e for p, e in punts
        if p == 0 and ARP in e and e[ARP].op == 1 and e[ARP].pdst == a.gw4
    ]
    assert requests, [(p, e.summary()) for p, e in punts]
    req = requests[0]
    assert req.src == a.link.inner_mac and req[ARP].psrc == a.v4
    # The control plane answers through the CPU port, out of port 0.
    reply = Ether(dst=req.src, src=router_mac(0)) / ARP(
        op=2, hwsrc=router_mac(0), psrc=a.gw4, hwdst=req.src, pdst=a.v4)
    r.cpu_send(0, reply)
    assert wait_until(
        lambda: router_mac(0) in a.sh("ip", "neigh", "show", a.gw4).stdout, 3.0)
    assert a.ping(b.v4, count=2) == (2, 2)


def port_stats(r, port):
    """The port's `stats` answer: its NAME VALUE lines as a dict."""
    r.control.send(f"stats {port}")
    prefix = f"stats_txt {port} "
    lines = r.control.answer("stats", port, timeout=3.0)[1:-1]
    return dict(l[len(prefix):].split(" ", 1) for l in lines if l.startswith(prefix))


OFFLOAD_COUNTERS = ("host_rx_gso_frames", "host_rx_gso_segments", "host_rx_csum_completed",
                    "host_rx_offload_errors", "host_tx_dropped_mtu")
TX_COUNTERS = ("host_tx_gso_frames", "host_tx_gso_segments", "host_tx_errors",
               "host_tx_dropped_mtu")


def test_tcp_from_hosts_that_keep_their_offloads(routed):
    # The hosts' veths keep the kernel's defaults: their stacks hand the raw
    # sockets TCP super-frames of up to 64 KiB and leave checksums to the
    # device. vexel-host cuts and completes them before the engine forwards
    # them, so every transfer arrives whole, each way and in both families.
    # The segments leave the server's port in runs handed to the kernel as
    # super-frames again.
    r, a, b = routed
    for n, (client, server, dst, port) in enumerate(
            ((a, b, b.v4, 0), (b, a, a.v4, 1), (a, b, b.v6, 0), (b, a, a.v6, 1))):
        before, out_before = port_stats(r, port), port_stats(r, 1 - port)
        sent, got = tcp_transfer(server, dst, client, 8 << 20, port=5100 + n, timeout=60)
        assert got == sent, dst
        after, out_after = port_stats(r, port), port_stats(r, 1 - port)
        d = {k: int(after[k]) - int(before[k]) for k in OFFLOAD_COUNTERS}
        out = {k: int(out_after[k]) - int(out_before[k]) for k in TX_COUNTERS}
        if after["offload_facts"] == "vnet_header":
            assert out["host_tx_gso_frames"] > 0, (dst, out)
            assert out["host_tx_gso_segments"] >= 2 * out["host_tx_gso_frames"], (dst, out)
        assert out["host_tx_errors"] == 0 and out["host_tx_dropped_mtu"] == 0, (dst, out)
        # The client's port received its super-frames and cut each into
        # several segments; its handshake and closing segments only needed
        # their checksums.
        frames, segments = d["host_rx_gso_frames"], d["host_rx_gso_segments"]
        assert frames > 0 and segments > 2 * frames, (dst, d)
        assert d["host_rx_csum_completed"] > 0, (dst, d)
        assert d["host_rx_offload_errors"] == 0 and d["host_tx_dropped_mtu"] == 0, (dst, d)
    for port in (0, 1):
        c = r.counters(port)
        assert r.dropped_since_mark(port, c) == 0, c


def test_tcp_out_of_a_device_that_cuts_no_super_frames(routed):
    # The kernel cuts no super-frame for a packet socket that passes by the
    # queueing discipline: out of a device without TCP segmentation it
    # refuses the runs, and they go again segment by segment.
    import shutil

    if shutil.which("ethtool") is None:
        pytest.skip("ethtool is not installed")
    r, a, b = routed
    subprocess.run(["ethtool", "-K", b.link.outer, "tso", "off"], check=True, capture_output=True)
    for n, dst in enumerate((b.v4, b.v6)):
        before = port_stats(r, 1)
        sent, got = tcp_transfer(b, dst, a, 2 << 20, port=5200 + n, timeout=60)
        assert got == sent, dst
        after = port_stats(r, 1)
        out = {k: int(after[k]) - int(before[k]) for k in TX_COUNTERS}
        assert out == dict.fromkeys(TX_COUNTERS, 0), (dst, out)
        assert int(after["host_tx_packets"]) - int(before["host_tx_packets"]) > (2 << 20) // 1500


# One TCP/IPv4 super-frame of SEGS segments of MSS bytes, handed to the
# veth as a stack hands one to its device: a virtio_net header in front,
# the TCP checksum left for the device.
GSO_SEND = r"""
import socket, struct, sys
dev, dmac, smac, src, dst = sys.argv[1:6]
segs, mss = int(sys.argv[6]), int(sys.argv[7])
def words(b):
    return sum(struct.unpack(f"!{len(b) // 2}H", b))
def fold(v):
    while v >> 16:
        v = (v & 0xffff) + (v >> 16)
    return v
payload = bytes((i * 7 + (i >> 8)) & 255 for i in range(segs * mss))
tcp_len = 20 + len(payload)
s, d = socket.inet_aton(src), socket.inet_aton(dst)
ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + tcp_len, 7, 0x4000, 64, 6, 0, s, d)
ip = ip[:10] + struct.pack("!H", ~fold(words(ip)) & 0xffff) + ip[12:]
tcp = struct.pack("!HHIIBBHHH", 40000, 5300, 1000, 1, 5 << 4, 0x10, 500,
                  fold(words(s + d) + 6 + tcp_len), 0)
eth = bytes.fromhex(dmac.replace(":", "") + smac.replace(":", "")) + b"\x08\x00"
sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, 0)
sock.setsockopt(263, 15, 1)  # PACKET_VNET_HDR
sock.bind((dev, 0))
sock.send(struct.pack("=BBHHHH", 1, 1, 54, mss, 34, 16) + eth + ip + tcp + payload)
"""


def test_runs_keep_to_the_mtu_the_interface_has_now(routed):
    # The kernel holds no super-frame to the MTU: the host holds each segment
    # of a run to the MTU of its interface as it is now, set from outside or
    # by the control plane. A super-frame from a is cut into ten segments of
    # 1500 bytes of IP packet, to leave port 1 as one run again.
    r, a, b = routed
    keys = TX_COUNTERS + ("host_tx_packets",)

    def send():
        before = port_stats(r, 1)
        a.python(GSO_SEND, a.link.inner, router_mac(0), a.link.inner_mac, a.v4, b.v4, 10, 1460)

        def done():
            after = port_stats(r, 1)
            d = {k: int(after[k]) - int(before[k]) for k in keys}
            return d if d["host_tx_packets"] + d["host_tx_dropped_mtu"] >= 10 else None

        return wait_until(done, 5.0)

    run_of_ten = {"host_tx_gso_frames": 1, "host_tx_gso_segments": 10, "host_tx_errors": 0,
                  "host_tx_dropped_mtu": 0, "host_tx_packets": 10}
    too_long = dict(run_of_ten, host_tx_gso_frames=0, host_tx_gso_segments=0,
                    host_tx_dropped_mtu=10, host_tx_packets=0)
    assert send() == run_of_ten
    subprocess.run(["ip", "link", "set", b.link.outer, "mtu", "1499"], check=True)
    assert wait_until(lambda: send() == too_long, 5.0)
    r.send("mtu 1 1500")
    assert wait_until(lambda: send() == run_of_ten, 5.0)


def merging_offloads(ifname):
    """{feature: "on"/"off"} of the receive offloads that merge frames."""
    out = subprocess.run(["ethtool", "-k", ifname], capture_output=True, text=True).stdout
    names = {"generic-receive-offload", "large-receive-offload", "rx-gro-hw"}
    return {k: v.split()[0] for k, v in (l.strip().split(": ", 1) for l in out.splitlines()
                                         if ": " in l) if k in names}


@pytest.mark.parametrize("ending", ["SIGTERM", "control plane gone"])
def test_gro_is_off_while_the_host_owns_the_interface(lab, control, start_host, ending):
    import shutil
    import signal

    if shutil.which("ethtool") is None:
        pytest.skip("ethtool is not installed")
    h = routed_host(lab, 1)
    subprocess.run(["ethtool", "-K", h.link.outer, "gro", "on"], check=True, capture_output=True)
    assert merging_offloads(h.link.outer)["generic-receive-offload"] == "on"
    r = Router(control, start_host, [h.link])
    assert merging_offloads(h.link.outer)["generic-receive-offload"] == "off"
    said = [l for l in r.host.stderr().splitlines() if "turned off" in l]
    assert said == [f"vexel-host: interface {h.link.outer}: turned off rx-gro until exit"], said
    # A normal end turns it back on.
    if ending == "SIGTERM":
        r.host.proc.send_signal(signal.SIGTERM)
        assert r.host.wait_exit(5.0) == 128 + signal.SIGTERM
    else:
        control.close()
        assert r.host.wait_exit(5.0) == 1
    assert merging_offloads(h.link.outer)["generic-receive-offload"] == "on"


UDP_SIZES = r"""
import socket, sys
s = socket.socket(socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], int(sys.argv[2])))
s.settimeout(5.0)
print("listening", flush=True)
sizes = []
try:
    while True:
        sizes.append(len(s.recv(65536)))
        s.settimeout(1.0)
except socket.timeout:
    pass
print(*sizes, flush=True)
"""

UDP_GSO_SEND = r"""
import socket, sys
s = socket.socket(socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_UDP, 103, int(sys.argv[3]))  # UDP_SEGMENT
s.sendto(bytes(range(256)) * 40 + b"end", (sys.argv[1], int(sys.argv[2])))
"""


def test_udp_gso_datagrams_arrive_as_the_sender_cut_them(routed):
    # One send of 10243 bytes cut into 1200-byte datagrams (UDP_SEGMENT):
    # handed over as one super-frame, it leaves vexel-host as nine datagrams.
    r, a, b = routed
    if port_stats(r, 0)["offload_facts"] != "vnet_header":
        pytest.skip("without the virtio_net header a UDP super-frame cannot be cut")
    for dst in (b.v4, b.v6):
        before = port_stats(r, 0)
        sink = b.popen("/usr/bin/python3", "-c", UDP_SIZES, dst, "7000",
                       stdout=subprocess.PIPE, text=True)
        try:
            assert sink.stdout.readline().strip() == "listening"
            a.python(UDP_GSO_SEND, dst, 7000, 1200)
            sizes = [int(n) for n in sink.communicate(timeout=10)[0].split()]
        finally:
            if sink.poll() is None:
                sink.kill()
                sink.wait()
        after = port_stats(r, 0)
        if not sizes and int(after["ring_drops"]) > int(before["ring_drops"]):
            pytest.skip("this kernel's virtio_net header has no UDP GSO kind: "
                        "it drops UDP super-frames itself")
        assert sizes == [1200] * 8 + [643], (dst, sizes)
        d = {k: int(after[k]) - int(before[k]) for k in OFFLOAD_COUNTERS}
        assert d["host_rx_gso_segments"] == 9 * d["host_rx_gso_frames"], (dst, d)
        assert d["host_rx_offload_errors"] == 0, (dst, d)


def test_a_frame_from_the_control_plane_leaves_a_raw_port_as_sent(routed):
    # packout runs on the command thread, which hands each frame to the
    # port's own socket at once: the socket's offload header goes in front
    # of it, and the frame leaves as it was given, once per copy.
    from scapy.layers.inet import IP, UDP
    from scapy.layers.l2 import Ether

    r, a, b = routed
    frame = bytes(Ether(dst=a.link.inner_mac, src=router_mac(0)) /
                  IP(src=a.gw4, dst=a.v4) / UDP(sport=1234, dport=5678) / (b"p" * 30))
    with a.packet_socket(a.link.inner) as sniff:
        sniff.settimeout(0.5)
        r.send(f"packout add 2 {len(frame)} 0 0 0 0 {frame.hex()}")
        got = []
        try:
            while True:
                f = sniff.recv(2048)
                if f[6:12] == frame[6:12]:
                    got.append(f)
        except socket.timeout:
            pass
    assert got == [frame, frame], [f.hex() for f in got]
