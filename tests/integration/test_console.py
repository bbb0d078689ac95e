"""The operator console of vexel-host on standard input and output, driven
through a pipe: displays after real control lines, the help, unknown words,
the exit, and what happens without input or with "vexelNOCONS" set; and the
same console on a UNIX socket (--console unix:PATH)."""

import os
import socket
import stat
import subprocess
import time

from vexel_harness import wait_until

VEXELCTL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "vexelctl")

# Without the command echo, standard output is the console's alone.
CONSOLE = {"vexelNOCONS": None, "vexelNOCMDS": ""}

HELP = (
    "commands:\n"
    "h - this help\n"
    "x - exit process\n"
    "i - interface counters\n"
    "p - display portvrf table\n"
    "b - display bridge table\n"
    "m - display mpls table\n"
    "4 - display ipv4 table\n"
    "6 - display ipv6 table\n"
    "n - display nexthop table\n"
    "q - display qos table\n"
    "o - display pppoe table\n"
    "v - display vlan table\n"
)


def start(control, start_host, env=CONSOLE, stdin=subprocess.PIPE, nports=2):
    host = start_host(control, nports=nports, env=env, stdin=stdin)
    control.accept()
    hello = [l.decode().rstrip("\r\n").split() for l in control.hello()]
    host.names = [w[2] for w in hello if w[0] == "portname"]
    return host


def sync(control):
    """Returns once the lines sent before have been carried out."""
    control.send("xcvrs_0")
    control.answer("xcvrs", 0)


class Console:
    def __init__(self, host):
        self.host = host
        self.seen = 0

    def say(self, *words):
        """Types words; returns what the console wrote for them, up to the
        prompt that follows the last one."""
        self.host.proc.stdin.write("".join(w + "\n" for w in words).encode())
        self.host.proc.stdin.flush()
        want = len(words)

        def answered():
            out = self.host.stdout()[self.seen :]
            # Each word's answer ends with the next prompt.
            return out if out.count("> ") >= want + (1 if self.seen == 0 else 0) else None

        out = wait_until(answered, 15.0)
        assert out is not None, self.host.stdout()
        self.seen += len(out)
        return out


def test_displays_after_real_commands(control, start_host):
    host = start(control, start_host)
    control.send(
        "portvrf_add_1_3",
        "route4_add_10.0.0.0_8_5_10.0.0.1_3",
        "route6_add_2001:db8::_32_5_x_3",
        "label4_add_100_5_x_200",
        "portvlan_add_10_1_100",
    )
    sync(control)
    con = Console(host)
    out = con.say("4")
    assert out == (
        "> "
        "            addr msk        vrf cmd    nexthop     label1     label2\n"
        "        10.0.0.0   8          3   1          5          0          0\n"
        "> "
    )
    assert con.say("6") == (
        "                                    addr msk        vrf cmd    nexthop     label1"
        "     label2\n"
        "                              2001:db8::  32          3   1          5          0"
        "          0\n"
        "> "
    )
    assert con.say("p") == (
        "      port cmd        vrf     bridge\n"
        "         1   1          3          0\n"
        "> "
    )
    assert con.say("M") == (
        "     label ip        vrf cmd       swap    nexthop\n"
        "       100  4          0   3        200          5\n"
        "> "
    )
    assert con.say("v") == (
        "        id       vlan       port\n"
        "        10        100          1\n"
        "> "
    )
    out = con.say("i").splitlines()
    assert out[0] == (
        "                           iface         rx         tx       drop         rx"
        "         tx       drop"
    )
    # One row per port in port order, no traffic yet; then the prompt.
    assert out[1:] == [f"{name:>32}" + "          0" * 6 for name in host.names] + ["> "]
    for word in ("b", "n", "q", "o"):
        assert con.say(word).count("\n") == 1  # empty tables: the header only


def test_help_unknown_words_and_exit(control, start_host):
    host = start(control, start_host)
    con = Console(host)
    assert con.say("help", "h", "?", "hello") == "> " + (HELP + "> ") * 4
    assert con.say("exit") == "unknown command 'exit', try ?\n> "
    assert host.wait_exit(0.3) is None  # "exit" does not end the process
    host.proc.stdin.write(b"x\n")
    host.proc.stdin.flush()
    assert host.wait_exit(3.0) == 1
    # Nothing failed in the system: no ": Success" behind the message.
    assert host.stderr().endswith("vexel-host: exit requested\n"), host.stderr()


def test_end_of_input_stops_prompting(control, start_host):
    """At the end of standard input (a service's /dev/null) the console
    writes its prompt once and then nothing, while the process and its
    reports go on."""
    host = start(control, start_host, stdin=subprocess.DEVNULL)
    control.expect("counter 0 ", 10.0)
    time.sleep(2.5)
    assert host.stdout() == "> "
    assert host.wait_exit(0.1) is None
    control.expect("counter 0 ", 10.0)


def test_prompting_again_after_more_input(control, start_host):
    """A pipe that ends after a word: the answer, one prompt, then silence."""
    host = start(control, start_host)
    host.proc.stdin.write(b"q\n")
    host.proc.stdin.close()
    assert wait_until(lambda: host.stdout().count("> ") == 2, 10.0), host.stdout()
    time.sleep(2.5)
    assert host.stdout() == "> " + "       vrf      meter dir       rate\n" + "> "


def test_no_console_when_vexelnocons_is_set(control, start_host):
    host = start(control, start_host, env={"vexelNOCMDS": ""})
    host.proc.stdin.write(b"help\n4\n")
    host.proc.stdin.flush()
    control.expect("counter 0 ", 10.0)
    time.sleep(0.5)
    assert host.stdout() == ""
    host.proc.stdin.write(b"x\n")
    host.proc.stdin.flush()
    assert host.wait_exit(0.5) is None


class SocketConsole:
    """A client of the console socket."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.sock.settimeout(0.2)
        self.buf = b""

    def read_until_prompts(self, prompts, timeout=10.0):
        """What came, once it holds this many prompts; None if it did not."""

        def enough():
            try:
                data = self.sock.recv(65536)
                self.buf += data
                if not data:
                    return self.buf.decode()
            except socket.timeout:
                pass
            text = self.buf.decode()
            return text if text.count("> ") >= prompts else None

        return wait_until(enough, timeout)

    def say(self, *words):
        self.sock.sendall("".join(w + "\n" for w in words).encode())

    def close(self):
        self.sock.close()


def start_with_socket(control, start_host, path, *args):
    host = start_host(control, nports=2, env=CONSOLE,
                      args=["--console", f"unix:{path}", *args])
    control.accept()
    control.hello()
    return host


def test_console_socket_serves_clients_one_at_a_time(control, start_host, tmp_path):
    path = str(tmp_path / "console.sock")
    host = start_with_socket(control, start_host, path)
    control.send("portvrf_add_1_3", "route4_add_10.0.0.0_8_4100_10.0.0.1_3")
    sync(control)
    # The owner alone may attach.
    assert stat.S_ISSOCK(os.stat(path).st_mode)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    first = SocketConsole(path)
    assert first.read_until_prompts(1) == "> "
    first.say("4")
    assert first.read_until_prompts(2) == (
        "> "
        "            addr msk        vrf cmd    nexthop     label1     label2\n"
        "        10.0.0.0   8          3   1       4100          0          0\n"
        "> "
    )
    # A second client waits for the first to leave.
    second = SocketConsole(path)
    second.say("p")
    assert second.read_until_prompts(1, timeout=1.0) is None
    first.close()
    assert second.read_until_prompts(2) == (
        "> " "      port cmd        vrf     bridge\n" "         1   1          3          0\n" "> "
    )
    second.close()
    # Standard input stays a console, and neither wrote there.
    assert host.stdout() == "> "
    # vexelctl attaches too, with words from a pipe.
    r = subprocess.run([VEXELCTL, "console", path], input="v\nhelp\n", capture_output=True,
                       text=True, timeout=10)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "> " + "        id       vlan       port\n" + "> " + HELP + "> "
    # Its "x" ends the process, as on standard input; the socket goes with it
    # where the process may still remove it (run as root it has become
    # --user, and the next start replaces the file).
    last = SocketConsole(path)
    last.say("x")
    assert host.wait_exit(5.0) == 1
    assert host.stderr().endswith("vexel-host: exit requested\n"), host.stderr()
    assert os.path.exists(path) == (os.geteuid() == 0)


def test_console_socket_mode_and_a_stale_socket(control, start_host, tmp_path):
    """A socket file left behind by a process that is gone is taken over;
    --console-mode sets the permission bits."""
    path = str(tmp_path / "console.sock")
    stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    stale.bind(path)
    stale.close()
    host = start_with_socket(control, start_host, path, "--console-mode", "0660")
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o660
    client = SocketConsole(path)
    client.say("o")
    assert client.read_until_prompts(2) == (
        "> " "   session       port    aclport   neighbor\n" "> "
    )
    client.close()
    assert host.wait_exit(0.1) is None


def test_vexelctl_console_without_a_socket(tmp_path):
    r = subprocess.run([VEXELCTL, "console", str(tmp_path / "none")], input="",
                       capture_output=True, text=True, timeout=10)
    assert r.returncode == 1 and "cannot attach to" in r.stderr, r.stderr
