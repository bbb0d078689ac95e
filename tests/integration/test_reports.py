"""What vexel-host reports to the control plane while it forwards: the
"counter" and "state" lines of every port each second, and the full report
of every table every 15 seconds, whose counters add up with the frames sent.

vexel-host runs with three UDP ports: port 0 is the CPU port, ports 1 and 2
are routed in VRF 1 with a route towards a neighbour on port 2.
"""

import time

from scapy.layers.inet import IP, UDP
from scapy.layers.l2 import Ether
from scapy.packet import Raw

from vexel_harness import wait_until

SENDER, ROUTER = "02:00:00:00:01:01", "02:00:00:00:01:02"
NDST, NSRC = "02:00:00:00:02:01", "02:00:00:00:02:02"

CONFIG = [
    "portvrf_add_1_1",
    "portvrf_add_2_1",
    f"neigh4_add_10_10.0.2.1_{NDST}_1_{NSRC}_2",
    "route4_add_198.51.100.0_24_10_10.0.2.1_1",
]


def frame(i):
    return bytes(
        Ether(dst=ROUTER, src=SENDER)
        / IP(src="192.0.2.7", dst="198.51.100.9", ttl=64)
        / UDP(sport=1000 + i, dport=53)
        / Raw(b"r" * (20 + i))
    )


def start(control, start_host):
    host = start_host(control, nports=3)
    control.accept()
    control.hello()
    control.send("cpuport_0", *CONFIG)
    return host


def sync(control, port=1):
    """Returns once every line sent before has been carried out: the
    command thread answers in order."""
    control.send(f"xcvrs_{port}")
    control.answer("xcvrs", port)


def forward(host, count):
    """Sends `count` frames into port 1; returns their total size once every
    one came out of port 2."""
    total = 0
    for i in range(count):
        f = frame(i)
        total += len(f)
        host.inject(1, f)
        out = host.receive(2)
        assert out is not None, f"frame {i} was not forwarded"
        assert len(out) == len(f)
    return total


def second_of_lines(control, ports):
    """The next complete set of per-second lines: counter and state of every
    port, in port order, as (kind, port, values)."""
    first = control.expect("counter 0 ", 6.0)
    lines = [first]
    while len(lines) < 2 * ports:
        lines.append(control.read_line(1.0))
    return [(l.split()[0], int(l.split()[1]), [int(w) for w in l.split()[2:]]) for l in lines]


def test_counter_and_state_lines_each_second_add_up(control, start_host):
    host = start(control, start_host)
    sync(control)
    total = forward(host, 5)
    # Counters of the reports after the frames went through.
    deadline = time.monotonic() + 4
    while True:
        report = second_of_lines(control, 3)
        if report[2][2][:2] == [5, total] or time.monotonic() > deadline:
            break
    assert [(k, p) for k, p, _ in report] == [
        ("counter", 0), ("state", 0), ("counter", 1), ("state", 1), ("counter", 2), ("state", 2)
    ]
    counters = {p: v for k, p, v in report if k == "counter"}
    # received on 1 = sent on 2, nothing dropped, the CPU port idle
    assert counters[1] == [5, total, 0, 0, 0, 0]
    assert counters[2] == [0, 0, 5, total, 0, 0]
    assert counters[0] == [0, 0, 0, 0, 0, 0]
    assert all(len(v) == 1 for k, p, v in report if k == "state")
    # Lines come once a second: the next set about a second later.
    t0 = time.monotonic()
    second_of_lines(control, 3)
    second_of_lines(control, 3)
    assert 0.5 < time.monotonic() - t0 < 3.0


def test_full_report_counts_the_forwarded_frames(control, start_host):
    host = start(control, start_host)
    sync(control)
    total = forward(host, 4)
    # Within 15 s of the start, then every 15 s; every line ends in CR LF.
    control.expect("ethertype 0 ", 17.0)
    lines = [control.seen[-1]]
    while True:
        raw = control.read_raw(2.0)
        assert raw.endswith(b"\r\n"), raw
        line = control.seen[-1]
        if line.startswith("counter 0 "):  # the next second's lines
            break
        lines.append(line)
    full = {}
    for line in lines:
        full.setdefault(line.split()[0], []).append(line)
    assert len(full["ethertype"]) == 3 * 8
    ether = [l for l in full["ethertype"] if l.startswith("ethertype 1 ")]
    assert [int(l.split()[2]) for l in ether] == [
        34887, 33024, 2048, 34525, 34916, 25944, 34882, 35151
    ]
    assert f"ethertype 1 2048 4 {total}" in ether
    # The VRF, the route and the neighbour each counted every frame.
    assert full["vrf4_cnt"] == [f"vrf4_cnt 1 4 {total}"]
    assert full["neigh_cnt"] == [f"neigh_cnt 10 4 {total}"]
    # Walk order: the neighbour's host route (under 0/1) before 198.51.100.0/24.
    assert full["route4_cnt"] == [
        "route4_cnt 1 10.0.2.1 32 0 0 0 0",
        f"route4_cnt 1 198.51.100.0 24 4 {total} 0 0",
    ]
    assert "vrf6_cnt" not in full and "mpls_cnt" not in full
