"""vexelctl, the operator's stand-in control plane, against the real vexel-host."""

import json
import os
import socket
import subprocess
import time

import pytest

from vexel_harness import VexelHost, ether_frame, free_port, wait_until

VEXELCTL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "vexelctl")


def free_tcp_port():
    return free_port(socket.AF_INET, socket.SOCK_STREAM)


class Listening:
    """Where vexelctl listens, in the shape VexelHost takes a control plane."""

    family = socket.AF_INET

    def __init__(self):
        self.port = free_tcp_port()
        self.address = f"127.0.0.1:{self.port}"


@pytest.fixture
def ctl(tmp_path):
    """Starts vexelctl (and, with nports, a vexel-host for it); every process
    is ended at the end."""
    procs, hosts = [], []

    def start(*args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, nports=2, commands=None):
        where = Listening()
        argv = [VEXELCTL, "--listen", where.address, "--accept-timeout", "10", *args]
        if commands is not None:
            path = tmp_path / f"cmds{len(procs)}"
            path.write_text("\n".join(commands) + "\n")
            argv += ["-f", str(path)]
        p = subprocess.Popen(argv, stdin=stdin, stdout=stdout, stderr=stdout, text=True)
        procs.append(p)
        # vexel-host retries until vexelctl listens.
        host = VexelHost(where, nports=nports) if nports else None
        if host:
            hosts.append(host)
        return p, host

    yield start
    for p in procs:
        if p.poll() is None:
            p.kill()
        p.communicate()
    for h in hosts:
        h.kill()


def finish(p, timeout=10):
    out, err = p.communicate(timeout=timeout)
    return p.returncode, out, err


def test_json_hello_commands_and_one_report(ctl):
    p, host = ctl("--json", "--once", "--echo",
                  commands=["# a comment, then a blank line", "", "state 1 0", "stats 0"])
    rc, out, err = finish(p)
    assert rc == 0, err
    objs = [json.loads(l) for l in out.splitlines()]
    hello = objs[0]
    assert hello["type"] == "hello" and hello["platform"] == "vexel/vexel-host"
    assert [q["name"] for q in hello["ports"]] == host.port_args
    assert hello["cpuport"] == 0 and len(hello["capabilities"]) == 55
    assert [o["line"] for o in objs if o["type"] == "sent"] == ["state 1 0", "stats 0"]
    stats = [o for o in objs if o["type"] == "stats"]
    assert stats and stats[0]["port"] == 0 and "kind udp" in stats[0]["lines"]
    last = [o for o in objs if o["type"] == "report"][-1]
    ports = {q["port"]: q for q in last["ports"]}
    assert ports[0]["state"] == 1 and ports[1]["state"] == 0
    assert set(ports[0]) >= {"name", "rx_packets", "rx_bytes", "tx_packets", "tx_bytes",
                             "drop_packets", "drop_bytes"}
    # vexelctl closed the connection, so the data plane stopped.
    assert host.wait_exit(5) == 1


def test_table_shows_live_counters_until_the_duration_ends(ctl):
    p, host = ctl("--duration", "3")
    # Frames on port 1 without any configuration are counted, then dropped
    # or punted: either way they show in the received column.
    time.sleep(1.0)
    for _ in range(4):
        host.inject(1, ether_frame(60))
    started = time.monotonic()
    rc, out, err = finish(p)
    assert rc == 0, err
    assert time.monotonic() - started < 5
    assert "data plane connected from 127.0.0.1:" in out
    assert "platform      vexel/vexel-host" in out
    tables = out.split("vexel vexel/vexel-host  report ")[1:]
    assert len(tables) >= 2, out
    rows = [l.split() for l in tables[-1].splitlines()]
    assert rows[1][:3] == ["port", "name", "state"]
    port1 = [r for r in rows if r and r[0] == "1"][0]
    assert port1[1] == host.port_args[1] and port1[2] == "up"
    assert port1[3:5] == ["4", "240"], tables[-1]


def test_commands_from_a_pipe_and_quit(ctl):
    p, host = ctl("--json", stdin=subprocess.PIPE)
    p.stdin.write("nosuchcommand 1\nstate 1 0\n")
    p.stdin.flush()
    time.sleep(2.5)
    assert p.poll() is None and host.proc.poll() is None
    p.stdin.write("quit\n")
    p.stdin.flush()
    rc, out, err = finish(p)
    # "quit" stops the data plane; that ending is the expected one.
    assert rc == 0, err
    assert "<stdin>:1: unknown command 'nosuchcommand' (sent anyway)" in err
    reports = [json.loads(l) for l in out.splitlines() if '"report"' in l]
    assert any(q["port"] == 1 and q["state"] == 0 for r in reports for q in r["ports"])
    assert host.wait_exit(5) == 1


def test_terminal_session_redraws_with_hello_and_answers(ctl):
    """On a terminal: typed lines are sent at once, every redraw keeps the
    hello above the table and the latest answers below it, Ctrl-D ends."""
    import pty
    import select

    master, slave = pty.openpty()
    p, host = ctl(stdin=slave, stdout=slave)
    buf = b""

    def pump(seconds):
        nonlocal buf
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if select.select([master], [], [], 0.1)[0]:
                buf += os.read(master, 65536)

    try:
        pump(2.0)
        os.write(master, b"state 1 0\nstats 1\n")
        pump(2.5)
        os.write(master, b"\x04")
        pump(0.5)
        assert p.wait(5) == 0
    finally:
        os.close(master)
        os.close(slave)
    screen = buf.decode(errors="replace").split("\x1b[H\x1b[2J")[-1]
    assert "platform      vexel/vexel-host" in screen
    assert "> state 1 0" in screen and "stats of port 1:" in screen
    down = [l.split() for l in screen.splitlines() if l.startswith("   1  ")]
    assert down and down[0][2] == "down", screen


def test_quiet_prints_the_last_table_at_the_end(ctl):
    p, host = ctl("--quiet", "--duration", "2.5", commands=["state 1 0"])
    rc, out, err = finish(p)
    assert rc == 0, err
    assert out.count("report ") == 1
    assert [l.split()[2] for l in out.splitlines() if l.startswith("   1  ")] == ["down"]


@pytest.mark.parametrize(
    "args, message",
    [
        (["-f", "/nonexistent/cmds"], "cannot read command file /nonexistent/cmds: No such file"),
        (["-f", "/"], "cannot read command file /: Is a directory"),
        (["--listen", "127.0.0.1:99999"], "bad port"),
        (["--duration", "0"], "must be positive"),
    ],
)
def test_bad_input_fails_before_listening(ctl, args, message):
    p, _ = ctl(*args, nports=0)
    rc, out, err = finish(p)
    assert rc == 2 and message in err, (rc, err)
    assert "waiting for the data plane" not in err


def test_connection_dropped_by_the_data_plane_fails(ctl):
    p, host = ctl()
    time.sleep(1.5)
    host.proc.kill()
    rc, out, err = finish(p)
    assert rc == 1 and "the data plane closed the connection" in err, (rc, err)


def test_logical_ports_table_counters_and_answers(ctl):
    """A scripted data plane: lines vexel-host sends rarely or only with some
    configuration."""
    p, _ = ctl("--no-stdin", nports=0)
    where = p.args[p.args.index("--listen") + 1].split(":")
    conn = wait_until(lambda: _connect(("127.0.0.1", int(where[1]))), 5.0)
    hello = ["platform vexel/fake", "capabilities route bridge", "portname 0 eth0",
             "cpuport 0", "nomore"]
    report = ["counter 0 1 2 3 4 5 6", "state 0 1", "counter 130 7 8 9 10 0 0",
              "ethertype 0 2048 5 500", "route4_cnt 1 10.0.0.0 8 3 300 0 0"]
    with conn:
        conn.sendall("".join(l + "\r\n" for l in hello + report).encode())
        time.sleep(0.5)
        conn.sendall(b"xcvrs_beg 0\r\nxcvrs_txt 0 link up\r\nxcvrs_end 0\r\n")
        time.sleep(0.3)
    rc, out, err = finish(p)
    assert rc == 1 and "the data plane closed the connection" in err
    rows = [l.split() for l in out.splitlines()]
    assert ["0", "eth0", "(cpu)", "up", "1", "2", "3", "4", "5", "6"] in rows
    assert ["130", "-", "7", "8", "9", "10", "0", "0"] in rows
    assert ["route4_cnt", "1", "10.0.0.0", "8", "3", "300", "0", "0"] in rows
    assert "xcvrs of port 0:\n  link up\n" in out


def _connect(addr):
    try:
        return socket.create_connection(addr, timeout=1.0)
    except OSError:
        return None


def test_no_data_plane_within_the_accept_timeout(ctl):
    p, _ = ctl("--accept-timeout", "0.5", nports=0)
    rc, out, err = finish(p)
    assert rc == 1 and "no data plane connected within 0.5 s" in err, err


def test_address_in_use_fails(ctl):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen(1)
        r = subprocess.run([VEXELCTL, "--listen", f"127.0.0.1:{s.getsockname()[1]}"],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=10)
    assert r.returncode == 1 and "cannot listen on 127.0.0.1:" in r.stderr, r.stderr


def test_help():
    r = subprocess.run([VEXELCTL, "--help"], capture_output=True, text=True, timeout=10)
    assert r.returncode == 0
    for word in ("--listen", "--file", "--json", "--once", "--duration", "exit status"):
        assert word in r.stdout
