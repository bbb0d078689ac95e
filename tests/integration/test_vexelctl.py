"""vexelctl, the operator's stand-in control plane, against the real vexel-host."""

import fcntl
import json
import os
import pty
import select
import shutil
import socket
import struct
import subprocess
import termios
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
    # 80 columns: the long UDP names cut in the middle, counts and rates.
    assert max(len(l) for l in tables[-1].splitlines()) <= 80, tables[-1]
    rows = [l.split() for l in tables[-1].splitlines()]
    assert rows[1] == ["port", "name", "state", "rx", "rx/s", "rx", "b/s", "tx", "tx/s", "tx",
                       "b/s", "drop"]
    port1 = [r for r in rows if r and r[0] == "1"][0]
    name = host.port_args[1]
    assert port1[1] == name[:6] + ".." + name[-6:] and port1[2] == "up"
    assert port1[3] == "4", tables[-1]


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


class Terminal:
    """What a program writes to the terminal `master` is the master end of."""

    def __init__(self, master):
        self.master = master
        self.buf = b""

    def pump(self, seconds):
        """Collects what comes for this long."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if select.select([self.master], [], [], 0.1)[0]:
                self.buf += os.read(self.master, 65536)

    def text(self):
        return self.buf.decode(errors="replace")


def test_terminal_session_redraws_with_hello_and_answers(ctl):
    """On a terminal: typed lines are sent at once, every redraw keeps the
    hello above the table and the latest answers below it, Ctrl-D ends."""
    master, slave = pty.openpty()
    # A terminal with room for the table, the answer and the lines typed.
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 60, 80, 0, 0))
    p, host = ctl(stdin=slave, stdout=slave)
    term = Terminal(master)
    pump = term.pump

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
    screen = term.text().split("\x1b[H\x1b[2J")[-1]
    assert "vexel/vexel-host from 127.0.0.1:" in screen and "2 ports, cpu port 0" in screen
    assert "> state 1 0" in screen and "stats of port 1:" in screen
    down = [l.split() for l in screen.splitlines() if l.split()[:1] == ["1"]]
    assert down and down[0][2] == "down", screen


def test_quiet_prints_the_last_table_at_the_end(ctl):
    p, host = ctl("--quiet", "--duration", "2.5", commands=["state 1 0"])
    rc, out, err = finish(p)
    assert rc == 0, err
    assert out.count("report ") == 1
    assert [l.split()[2] for l in out.splitlines() if l.split()[:1] == ["1"]] == ["down"]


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
    p, _ = ctl("--no-stdin", "--wide", "--tables", nports=0)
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
    for word in ("--listen", "--file", "--json", "--once", "--duration", "exit status",
                 "--check", "--strict", "--tables", "--wide", "docs/commands.md", "console PATH"):
        assert word in r.stdout


# vexelctl --check: each kind of error and warning, with the file, the line
# and the word in its message. None: a good line, nothing said.
CHECKED = [
    ("portvrf add 0 1", None),
    ("neigh4 add 4096 198.18.1.2 52:54:00:00:00:02 1 02:00:00:00:00:01 0", None),
    ("route4 add 10.1.0.0/16 4096 198.18.1.2 1", None),
    ("route4_del_10.1.0.0_16_4096_198.18.1.2_1", None),
    ("route6 mod 2001:db8::/32 4096 :: 1", None),
    ("portvlan add 200 1 100", None),
    ("neigh6 add 4097 2001:db8::2 52:54:00:00:00:02 1 02:00:00:00:00:01 200", None),
    ("ratein add 1 125000 100", None),
    ("inacl4 add 1 10 permit 6 255 10.0.0.0 255.0.0.0 0.0.0.0 0.0.0.0 0 0 80 65535 0 0 0 0 0 0",
     None),
    ("tcpmss4in del 0 0", None),
    ("quit", None),
    ("rute4 add 10.0.0.0/8 4096 1.2.3.4 1", "error: unknown command 'rute4'"),
    ("route4 delete 10.0.0.0/8 4096 1.2.3.4 1", "error: route4 word 1 (operation: add, mod or "
     "del): 'delete' is not add, mod or del (the data plane takes it as add)"),
    ("route4 remove 10.0.0.0/8 4096 1.2.3.4 1", "'remove' is not add, mod or del"),
    ("route4 ad 10.0.0.0/8 4096 1.2.3.4 1", "'ad' is not add, mod or del"),
    ("route4 add 10.0.0.0/8 4096 1.2.3.4", "error: route4 has 5 words after its name, it takes "
     "6: word 6 (VRF) is missing"),
    ("route4 add 10.0.0.0/8 4096 1.2.3.4 1 9", "error: route4 has 7 words after its name, it "
     "takes 6: '9' too many"),
    ("route4 add 300.1.2.3/8 4096 1.2.3.4 1", "error: route4 word 2 (prefix address): "
     "'300.1.2.3' is not an IPv4 address"),
    ("route4 add 10.0.0.0/33 4096 1.2.3.4 1", "route4 word 3 (prefix length): '33' is out of "
     "range (0 to 32)"),
    ("route6 add 2001:db8::/129 4096 :: 1", "'129' is out of range (0 to 128)"),
    ("route6 add 2001:db8:::1/64 4096 :: 1", "'2001:db8:::1' is not an IPv6 address"),
    ("neigh4 add 4098 10.0.0.5 zz:zz 1 02:00:00:00:00:01 0", "error: neigh4 word 4 (neighbour's "
     "MAC): 'zz:zz' is not a MAC address"),
    ("neigh4 add 4098 10.0.0.5 52:54:00:00:00 1 02:00:00:00:00:01 0",
     "'52:54:00:00:00' is not a MAC address"),
    ("route4 add 10.0.0.0/8 x 1.2.3.4 1", "'x' is not a decimal number"),
    ("label4 add 1048576 4096 0 20", "'1048576' is out of range (0 to 1048575)"),
    ("portvlan add 201 1 4096", "'4096' is out of range (0 to 4095)"),
    ("ratein add 1 125000 0", "'0' is not above 0"),
    ("inacl4 add 1 10 allow 6 255 10.0.0.0 255.0.0.0 0.0.0.0 0.0.0.0 0 0 80 65535 0 0 0 0 0 0",
     "'allow' is not permit, deny or punt"),
    ("polroute4 add 10.5.0.0/16 4096 1.2.3.4 1 00112", "'00112' is not hex text of whole bytes"),
    ("neigh4 add 4099 10.0.0.5 52:54:00:00:00:02 1 02:00:00:00:00:01 5", "error: neigh4 word 7 "
     "(port): '5' is not a port of this data plane (ports 0 to 1, logical ports from 128)"),
    ("portvlan add 1 0 7", "'1' is a data port, not a new logical port"),
    ("route4 add 10.9.0.0/16 4500 1.2.3.4 1", "warning: route4 word 4 (neighbour): '4500' is a "
     "neighbour no line made"),
    ("neigh4 add 4100 10.0.0.5 52:54:00:00:00:02 1 02:00:00:00:00:01 300", "warning: neigh4 word "
     "7 (port): '300' is a port no line made"),
]


def test_check_finds_each_kind_of_error(tmp_path):
    path = tmp_path / "router.cmds"
    path.write_text("# a router\n\n" + "\n".join(line for line, _ in CHECKED) + "\n")
    r = subprocess.run([VEXELCTL, "--check", "--ports", "2", str(path)], capture_output=True,
                       text=True, timeout=10)
    said = {}
    for l in r.stdout.splitlines():
        where, _, message = l.partition(": ")
        said.setdefault(where, []).append(message)
    for n, (line, expected) in enumerate(CHECKED, 3):
        got = said.pop(f"{path}:{n}", [])
        if expected is None:
            assert got == [], (line, got)
        else:
            assert len(got) == 1 and expected in got[0], (line, got)
    assert said == {}
    assert r.returncode == 1
    errors = sum(1 for _, e in CHECKED if e and not e.startswith("warning"))
    assert f"{len(CHECKED)} lines checked, {errors} errors, 2 warnings" in r.stderr, r.stderr


def test_check_takes_the_files_together(tmp_path):
    """What one file makes the next may use; warnings pass unless --strict;
    every example of the reference is a good line."""
    made = tmp_path / "neighbours.cmds"
    made.write_text("neigh4 add 4096 198.18.1.2 52:54:00:00:00:02 1 02:00:00:00:00:01 0\n")
    used = tmp_path / "routes.cmds"
    used.write_text("route4 add 10.1.0.0/16 4096 198.18.1.2 1\n"
                    "route4 add 10.2.0.0/16 4097 198.18.1.3 1\n")

    def check(*args):
        return subprocess.run([VEXELCTL, "--check", *args], capture_output=True, text=True,
                              timeout=10)

    r = check(str(used), str(made))
    assert r.returncode == 0 and r.stdout == (
        f"{used}:2: warning: route4 word 4 (neighbour): '4097' is a neighbour no line made\n")
    assert check("--strict", str(used), str(made)).returncode == 1
    assert check(str(tmp_path / "none")).returncode == 2
    reference = json.load(open(os.path.join(os.path.dirname(VEXELCTL), "..", "docs",
                                            "commands.json")))
    examples = tmp_path / "examples.cmds"
    examples.write_text("".join(c["example"] + "\n" for c in reference["commands"]))
    r = check("--ports", "3", str(examples))
    assert r.returncode == 0 and " 0 errors" in r.stderr, r.stdout


def test_lines_sent_are_checked(ctl):
    """A line that fails the checks is sent with a warning, or kept back
    with --strict."""
    lines = ["route4 delete 10.0.0.0/8 4096 1.2.3.4 1", "state 1 0"]
    for strict in (False, True):
        p, host = ctl("--json", "--once", "--echo", *(["--strict"] if strict else []),
                      commands=lines)
        rc, out, err = finish(p)
        assert rc == 0, err
        sent = [json.loads(l)["line"] for l in out.splitlines() if '"sent"' in l]
        word = "error" if strict else "warning"
        assert (f"vexelctl: {word}: {p.args[-1]}:1: route4 word 1 (operation: add, mod or del): "
                "'delete' is not add, mod or del") in err, err
        assert sent == (lines[1:] if strict else lines)
        assert ("not sent: route4 delete" in err) == strict


def test_narrow_table_human_units_and_table_summary(ctl):
    """A scripted data plane with long names and large counters: the table
    fits 80 columns, with K, M and G, a rate column from two reports, and one
    line per kind of 15-second counters; --json carries every line."""
    for args in ([], ["--json"]):
        p, _ = ctl("--no-stdin", *args, nports=0)
        where = p.args[p.args.index("--listen") + 1].split(":")
        conn = wait_until(lambda: _connect(("127.0.0.1", int(where[1]))), 5.0)
        hello = ["platform vexel/fake", "capabilities route", "portname 0 eth0",
                 "portname 1 udp:127.0.0.1:60250:127.0.0.1:57160", "cpuport 0", "nomore"]
        first = ["counter 1 1000000 1500000000 2000 3000 0 0", "state 1 1"]
        second = ["counter 1 1100000 1650000000 2000 3000 7 700", "state 1 1",
                  "route4_cnt 1 10.0.0.0 8 3 300 0 0", "route4_cnt 1 10.1.0.0 16 4 400 0 0",
                  "neigh_cnt 4096 5 500"]
        with conn:
            conn.sendall("".join(l + "\r\n" for l in hello + first).encode())
            time.sleep(1.0)
            conn.sendall("".join(l + "\r\n" for l in second).encode())
            time.sleep(0.5)
        rc, out, err = finish(p)
        assert rc == 1, err
        if args:
            reports = [json.loads(l) for l in out.splitlines() if '"report"' in l]
            assert reports[-1]["lines"] == second
            port1 = [q for q in reports[-1]["ports"] if q["port"] == 1][0]
            assert port1["rx_packets"] == 1100000 and port1["drop_bytes"] == 700
            assert 50000 < port1["rx_pps"] < 200000
            continue
        table = out.split("report 2 at")[1]
        assert max(len(l) for l in table.splitlines()) <= 80, table
        row = [l.split() for l in table.splitlines() if l.split()[:1] == ["1"]][0]
        assert row[:4] == ["1", "udp:12..:57160", "up", "1.10M"], row
        assert row[4].endswith("K") and row[5].endswith("G") and row[-1] == "7", row
        assert ["route4_cnt", "2", "7", "700"] in [l.split() for l in table.splitlines()]
        assert ["neigh_cnt", "1", "5", "500"] in [l.split() for l in table.splitlines()]
        assert "10.1.0.0" not in table


def test_version():
    r = subprocess.run([VEXELCTL, "--version"], capture_output=True, text=True, timeout=10)
    assert r.returncode == 0 and r.stdout.startswith("vexelctl ") and r.stdout[9].isdigit()


def test_background_job_on_a_terminal_is_not_stopped(tmp_path):
    """The README's way: `vexelctl ... &` from an interactive shell. The job
    neither reads the terminal (which would stop it) nor redraws over the
    shell; it sends its files and keeps the data plane running."""
    if shutil.which("bash") is None:
        pytest.skip("no bash")
    cmds = tmp_path / "router.cmds"
    cmds.write_text("state 1 0\n")
    where = Listening()
    master, slave = pty.openpty()

    def own_terminal():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    shell = subprocess.Popen(["bash", "--norc", "--noprofile", "-i"], stdin=slave, stdout=slave,
                             stderr=slave, preexec_fn=own_terminal, env=dict(os.environ, PS1="$ "))
    term = Terminal(master)
    pump = term.pump

    host = None
    try:
        os.write(master, f"{VEXELCTL} --listen {where.address} -f {cmds} &\n".encode())
        pump(1.0)
        host = VexelHost(where, nports=2)
        pump(3.0)
        os.write(master, b"jobs -l; echo jobs-listed\n")
        pump(1.0)
        jobs = term.text().split("jobs -l; echo jobs-listed")[-1]
        assert "jobs-listed" in jobs and "Running" in jobs and "Stopped" not in jobs, jobs
        assert "\x1b[2J" not in term.text()
        assert host.proc.poll() is None
        os.write(master, b"kill %1; exit\n")
        pump(1.0)
        assert host.wait_exit(5) == 1
    finally:
        shell.kill()
        shell.wait()
        os.close(master)
        os.close(slave)
        if host:
            host.kill()
