"""The operator console of vexel-host on standard input and output, driven
through a pipe: displays after real control lines, the help, unknown words,
the exit, and what happens without input or with "vexelNOCONS" set."""

import subprocess
import time

from vexel_harness import wait_until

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
    assert "exit requested" in host.stderr()


def test_end_of_input_keeps_prompting(control, start_host):
    host = start(control, start_host, stdin=subprocess.DEVNULL)
    # A prompt a second, the process and its reports going on.
    assert wait_until(lambda: host.stdout().count("> ") >= 3, 10.0)
    assert host.wait_exit(0.1) is None
    control.expect("counter 0 ", 10.0)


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
