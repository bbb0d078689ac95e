"""The port-level commands and how the channel ends."""

import pytest

from vexel_harness import ether_frame as frame
from vexel_harness import wait_until


@pytest.mark.parametrize(
    "env, echoed", [({}, True), ({"vexelNOCMDS": ""}, False), ({"vexelNOCMDS": "1"}, False)]
)
def test_echo_of_command_lines(control, start_host, env, echoed):
    host = start_host(control, nports=2, env=env)
    control.accept()
    control.hello()
    control.send("state_1_1", "stats 0")
    control.answer("stats", 0)  # both lines have been executed
    out = host.stdout()
    if echoed:
        assert "rx: 'state' '1' '1' \nrx: 'stats' '0' \n" in out
    else:
        assert "rx:" not in out


def test_state_reaches_the_port(engine):
    control, host = engine
    control.send("state 1 0", "stats 1")
    assert "stats_txt 1 state 0" in control.answer("stats", 1)
    host.inject(1, frame())  # dropped: the port is down
    host.inject(0, frame())
    assert wait_until(lambda: control.counters(0)[:2] == [1, 60], 3.0)
    assert control.counters(1)[:2] == [0, 0]
    assert control.expect("state ") == "state 1 0"
    control.send("stats 1")
    assert "stats_txt 1 host_rx_dropped_down 1" in control.answer("stats", 1)
    control.send("state 1 1", "stats 1")
    assert "stats_txt 1 state 1" in control.answer("stats", 1)
    host.inject(1, frame(100))
    assert wait_until(lambda: control.counters(1)[:2] == [1, 100], 3.0)
    assert control.expect("state ") == "state 1 1"


def test_mtu_reaches_the_port(engine):
    control, host = engine
    for command, shown in [("mtu 0 9000", 9000), ("mtu 0 20", 9000), ("mtu_0_1280", 1280)]:
        control.send(command, "stats 0")
        text = control.answer("stats", 0)
        assert f"stats_txt 0 mtu {shown}" in text, (command, text)
    control.send("stats 1")
    assert "stats_txt 1 mtu 1500" in control.answer("stats", 1)


@pytest.mark.parametrize(
    "kind, must_have",
    [("stats", ["kind udp", "mtu 1500", "host_rx_packets 0"]), ("xcvrs", ["kind udp", "link up"])],
)
def test_answers_are_framed(engine, kind, must_have):
    control, host = engine
    control.send(f"{kind} 1")
    block = control.answer(kind, 1)
    assert block[-1] == f"{kind}_end 1"
    body = block[1:-1]
    assert body and all(l.startswith(f"{kind}_txt 1 ") for l in body), block
    texts = [l[len(f"{kind}_txt 1 "):] for l in body]
    for t in must_have:
        assert t in texts, block
    assert f"peer 127.0.0.1:{host.peers[1].getsockname()[1]}" in texts


def test_out_of_range_ports_answer_nothing(engine):
    control, host = engine
    control.send("stats -1", "xcvrs_-1", "stats 2", "xcvrs 2", "state 2 0", "mtu 2 1000",
                 "state -1 0")
    control.send("xcvrs 0")  # sentinel: executed after all the lines above
    block = control.answer("xcvrs", 0)
    assert not [l for l in control.seen if "_beg" in l and l != "xcvrs_beg 0"]
    assert block[-1] == "xcvrs_end 0"


@pytest.mark.parametrize("ending", ["quit", "quit now please", "close"])
def test_channel_end_stops_the_process(engine, ending):
    control, host = engine
    if ending == "close":
        control.hang_up()
    else:
        control.send(ending)
    status = host.wait_exit(3.0)
    assert status is not None and status != 0
    assert "command thread exited" in host.stderr()
