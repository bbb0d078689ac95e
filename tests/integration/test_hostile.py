"""A hostile control plane: random bytes, lines of 16383 characters and
longer, lines with 130 separators and a burst of 1 000 000 commands. The
data plane survives every one of them, keeps answering, and keeps forwarding
through a configured route meanwhile.

vexel-host runs with three UDP ports: port 0 is the CPU port, port 1 receives
and port 2 sends, both routed in VRF 1.
"""

import random
import threading
import time

import pytest
import vexel_harness
from scapy.layers.inet import IP, UDP
from scapy.layers.l2 import Ether
from scapy.packet import Raw

from conftest import running_router
from vexel_harness import wait_until

SENDER, ROUTER = "02:00:00:00:01:01", "02:00:00:00:01:02"
NDST, NSRC = "02:00:00:00:02:01", "02:00:00:00:02:02"
CONFIG = [
    "portvrf_add_1_1",
    "portvrf_add_2_1",
    f"neigh4_add_10_10.0.2.1_{NDST}_1_{NSRC}_2",
    "route4_add_198.51.100.0_24_10_10.0.2.1_1",
]


def frame(seq):
    return bytes(
        Ether(dst=ROUTER, src=SENDER)
        / IP(src="192.0.2.7", dst="198.51.100.9", ttl=64, id=seq & 0xFFFF)
        / UDP(sport=1234, dport=53)
        / Raw(b"hostile-%08d" % seq)
    )


def is_forwarded(got, seq):
    return got is not None and got[:6] == bytes.fromhex(NDST.replace(":", "")) and got.endswith(
        b"hostile-%08d" % seq
    )


class Router(vexel_harness.Router):
    def __init__(self, control, host):
        super().__init__(control, host)
        self.seq = 0

    def sync(self, timeout=10.0):
        """Every line sent so far has been executed."""
        self.configure(timeout=timeout)

    def alive(self):
        assert self.host.proc.poll() is None, f"vexel-host exited:\n{self.host.stderr()}"

    def forwards(self):
        self.seq += 1
        self.host.inject(1, frame(self.seq))
        deadline = time.monotonic() + 3.0
        while time.monotonic() < deadline:
            got = self.host.receive(2, 0.5)
            if is_forwarded(got, self.seq):
                return
        pytest.fail(f"frame {self.seq} did not come out of port 2")

    def survives(self, payload):
        """Sends raw bytes, then checks that the engine still answers and
        forwards."""
        self.control.conn.sendall(payload)
        # A line break ends whatever partial line the payload left behind.
        self.control.conn.sendall(b"\n")
        self.sync()
        self.alive()
        self.forwards()


@pytest.fixture(scope="module")
def router():
    with running_router(Router, nports=3, env={"vexelNOCMDS": ""}) as r:
        r.control.send(*CONFIG)
        r.sync()
        r.forwards()
        yield r


def test_random_bytes(router):
    rng = random.Random(1)
    for size in (1, 100, 4096, 65536, 1 << 20):
        router.survives(rng.randbytes(size))
    # Random bytes without line breaks, then printable noise with separators.
    router.survives(bytes(b for b in rng.randbytes(200000) if b not in b"\r\n"))
    router.survives("".join(rng.choice("abcdefxyz0123456789_/ .:-") for _ in range(300000)).encode())


@pytest.mark.parametrize("length", [16382, 16383, 16384, 16385, 32767, 32768, 100000, 1 << 20])
def test_long_lines(router, length):
    # A long word, a long run of separators, and a long line of many words.
    router.survives(b"x" * length)
    router.survives(b"_" * length)
    router.survives(b"route4_add_" + b"9" * length)
    router.survives(b"_".join([b"neigh4", b"add"] + [b"7"] * (length // 2)))


def test_the_tail_of_an_overlong_line_never_runs(router):
    # Cut at the line buffer's size, this line's tail would delete the route
    # the frames take; it is discarded whole, and said so on stderr.
    tail = b"route4_del_198.51.100.0_24_10_10.0.2.1_1"
    for pad in (b" " * 16383, b"x" * 16383, b"_" * 40000):
        router.survives(pad + tail)
    assert wait_until(lambda: "command line longer than 16383 bytes discarded" in router.host.stderr(), 3.0)


def test_lines_with_130_separators(router):
    for sep in "_/ ":
        lines = [
            sep * 130,
            sep * 129 + "x",
            "neigh4" + sep + "add" + sep + "99" + sep * 127 + "zz",
            sep.join(["route4", "add", "203.0.113.0", "24", "10", "x", "1"] + ["9"] * 123),
            sep.join(["inacl4", "add", "2"] + ["1"] * 140),
            sep.join(["stats"] + ["1"] * 135),
        ]
        router.survives("\n".join(lines).encode())


def test_million_command_burst_keeps_forwarding(router):
    # Half a million add/delete pairs of routes and neighbours beside the
    # configured route: the tables grow and shrink, the route stays.
    lines = []
    for i in range(250000):
        net = f"10.{(i >> 8) & 255}.{i & 255}.0"
        lines.append(f"route4_add_{net}_24_10_10.0.2.1_1")
        lines.append(f"route4_del_{net}_24_10_10.0.2.1_1")
        nid = 1000 + (i & 4095)
        lines.append(f"neigh4_add_{nid}_10.0.9.1_{NDST}_1_{NSRC}_2")
        lines.append(f"neigh4_del_{nid}_10.0.9.1_{NDST}_1_{NSRC}_2")
    assert len(lines) == 1000000
    burst = ("\n".join(lines) + "\n").encode()

    sent, got, done = [], set(), threading.Event()

    def traffic():
        seq = 10000000
        while not done.is_set():
            seq += 1
            sent.append((seq, time.monotonic()))
            router.host.inject(1, frame(seq))
            time.sleep(0.005)

    def receive():
        idle = 0
        while not done.is_set() or idle < 3:
            pkt = router.host.receive(2, 0.1)
            idle = idle + 1 if pkt is None else 0
            if pkt is not None and pkt.startswith(bytes.fromhex(NDST.replace(":", ""))):
                got.add((int(pkt[-8:]), time.monotonic()))

    threads = [threading.Thread(target=traffic), threading.Thread(target=receive)]
    for t in threads:
        t.start()
    try:
        start = time.monotonic()
        router.control.conn.sendall(burst)
        router.sync(timeout=600)
        finished = time.monotonic()
        time.sleep(0.3)
    finally:
        done.set()
        for t in threads:
            t.join()
    router.alive()
    print(f"burst of {len(lines)} lines executed in {finished - start:.1f} s")
    during = [s for s, at in sent if start <= at <= finished]
    arrived = {s for s, _ in got}
    assert during, "the burst ended before any frame was sent during it"
    lost = [s for s in during if s not in arrived]
    # Loopback UDP may drop a frame under load; forwarding must not stop.
    assert len(lost) <= max(2, len(during) // 50), f"{len(lost)} of {len(during)} frames lost"
    router.forwards()
