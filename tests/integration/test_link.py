"""A raw port outlives its interface: the interface is deleted while
vexel-host runs, and an interface of the same name comes back.

Two hosts in namespaces are routed through vexel-host as in test_e2e; host
a's veth pair is deleted from the root namespace and made again.
"""

import pytest

from netns import run
from test_e2e import host_gateway, lab, routed_pair, routed_port  # noqa: F401 (fixtures)


@pytest.fixture(params=[1, 3], ids=["1-worker", "3-workers"])
def routed(request, lab, control, start_host):
    """As test_e2e's, with one worker, or three sharing each port's
    interface through a ring each."""
    return routed_pair(lab, control, start_host, ["--workers", str(request.param)])


def stats(r, port):
    r.control.send(f"stats {port}")
    lines = r.control.answer("stats", port)[1:-1]
    return dict(l[len(f"stats_txt {port} "):].split(" ", 1) for l in lines)


def count(s, name):
    return int(s[name])


def test_raw_port_detaches_when_its_interface_goes_and_reattaches_when_it_returns(routed, lab):
    r, a, b = routed
    with open(f"/proc/{r.host.proc.pid}/status") as f:
        uids = [l.split()[1:] for l in f if l.startswith("Uid:")][0]
    assert uids == ["1"] * 4  # the re-attach below happens after root was dropped
    assert a.ping(b.v4, count=2) == (2, 2)
    first = stats(r, 0)
    assert first["attached"] == "yes" and first["host_reattached"] == "0", first

    run("ip", "link", "del", a.link.outer)
    r.control.expect("state 0 0", timeout=6.0)
    gone = stats(r, 0)
    assert (gone["attached"], gone["ifindex"]) == ("no", "0"), gone
    # b's echo requests are routed out of port 0 and go nowhere: counted as
    # dropped, none as sent.
    assert b.ping(a.v4, count=3) == (3, 0)
    assert b.ping(a.v6, count=2) == (2, 0)
    still = stats(r, 0)
    assert count(still, "host_tx_packets") == count(gone, "host_tx_packets"), (gone, still)
    assert count(still, "host_tx_dropped_down") - count(gone, "host_tx_dropped_down") >= 5

    # The same outer name again; the inner end is new, with a new MAC.
    a.link = lab.link(a, a.link.outer[len(lab.tag):])
    a.addr(a.link.inner, f"{a.v4}/24")
    a.addr(a.link.inner, f"{a.v6}/64")
    host_gateway(a, 0)
    r.send(*[line for line in routed_port(0, a) if line.startswith("neigh")])
    r.control.expect("state 0 1", timeout=6.0)
    assert a.ping(b.v4, count=3) == (3, 3)
    assert b.ping(a.v6, count=2) == (2, 2)
    back = stats(r, 0)
    assert back["attached"] == "yes" and back["host_reattached"] == "1", back
    assert back["ifindex"] != "0", back
    assert count(back, "host_tx_packets") >= count(still, "host_tx_packets") + 5, (still, back)
    # Port 1 never noticed.
    assert stats(r, 1)["host_reattached"] == "0"

    said = r.host.stderr()
    ifname = a.link.outer
    assert said.count(f"port 0 ({ifname}): interface gone") == 1, said
    assert said.count(f"port 0 ({ifname}): re-attached, ifindex {back['ifindex']}") == 1, said
    assert said.count(": port ") == 2, said
