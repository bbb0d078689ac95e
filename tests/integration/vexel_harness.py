"""Scripted control plane and vexel-host runner for the integration tests.

ControlPlane listens on a free loopback TCP port, accepts vexel-host's
connection, reads the hello, sends command lines and collects the lines that
come back. VexelHost starts vexel-host with UDP ports on loopback whose peers
are sockets owned by the test, so a test injects frames and reads what comes
out; stdout and stderr go to files that can be read at any time, and the
process is always killed at the end.
"""

import itertools
import os
import queue
import socket
import struct
import subprocess
import tempfile
import threading
import time

VEXEL_HOST = os.environ.get(
    "VEXEL_HOST",
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "vexel-host"),
)

CAPABILITIES = (
    "packout punting copp acl nat vlan bundle bridge pppoe hairpin gre l2tp l3tp tmux route "
    "mpls vpls evpn eompls gretap pppoetap l2tptap l3tptap tmuxtap ipiptap ipsectap vxlan "
    "etherip eoip sreth ipip pckoudp srv6 pbr qos flwspc mroute duplab bier amt nsh racl "
    "inspect sgt vrfysrc gtp loconn tcpmss ttlset pmtud mpolka polka pwhe mgre pppwhe"
).split()

LOOPBACK = {socket.AF_INET: "127.0.0.1", socket.AF_INET6: "::1"}


def endpoint_text(family, addr, port):
    """HOST:PORT as vexel-host takes it, IPv6 in brackets."""
    return f"[{addr}]:{port}" if family == socket.AF_INET6 else f"{addr}:{port}"


def _ports_below_ephemeral():
    """Ports that a test hands to a process it starts (vexel-host's own UDP
    ends, vexelctl's listener), taken below the kernel's ephemeral range: a
    socket bound to port 0 or a connection's local end (a test's peer, the
    control listener, the host's channel) can never be given one of them
    while that process is still starting."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    top = max(low, 2048)
    base = max(1024, top - 12000)
    start = base + (os.getpid() * 7919) % (top - base)
    for i in itertools.count():
        yield base + (start - base + i) % (top - base)


_next_port = _ports_below_ephemeral()


def free_port(family=socket.AF_INET, kind=socket.SOCK_DGRAM):
    """A loopback port of the kind (UDP or TCP) that no socket holds now and
    that this process has not handed out among its last 12 000 or so."""
    for _ in range(20000):
        port = next(_next_port)
        with socket.socket(family, kind) as s:
            try:
                s.bind((LOOPBACK[family], port))
            except OSError:
                continue
        return port
    raise RuntimeError("no free port below the ephemeral range")


def free_udp_port(family=socket.AF_INET):
    return free_port(family, socket.SOCK_DGRAM)


def ether_frame(size=60, vlan=None):
    """A broadcast Ethernet frame of `size` bytes with the local experimental
    ethertype 0x88b5, optionally behind an 802.1Q tag."""
    from scapy.layers.l2 import Dot1Q, Ether
    from scapy.packet import Raw

    eth = Ether(dst="ff:ff:ff:ff:ff:ff", src="02:00:00:00:00:01")
    if vlan is None:
        eth.type = 0x88B5
        head = eth
    else:
        head = eth / Dot1Q(vlan=vlan, type=0x88B5)
    return bytes(head / Raw(b"\x00" * (size - len(head))))


def wait_until(predicate, timeout, step=0.02):
    """Polls predicate until it returns something true; returns that or None."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


class ControlPlane:
    """The control plane side of the channel: one accepted connection."""

    def __init__(self, family=socket.AF_INET, listen=True):
        self.family = family
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((LOOPBACK[family], 0))
        self.port = self.listener.getsockname()[1]
        if listen:
            self.listener.listen(1)
        self.conn = None
        self.host = None  # the VexelHost last started against this control plane
        self.lines = queue.Queue()  # raw lines with their terminators; None at end of stream
        self.seen = []  # every line read so far, decoded, without CR LF
        self.ended = False

    @property
    def address(self):
        return endpoint_text(self.family, LOOPBACK[self.family], self.port)

    def listen(self):
        self.listener.listen(1)

    def accept(self, timeout=5.0):
        """Takes vexel-host's connection. A timeout says whether the host last
        started against this control plane still runs, and what it wrote."""
        host = self.host
        self.listener.settimeout(timeout)
        try:
            self.conn, _ = self.listener.accept()
        except TimeoutError:
            if host is None:
                raise
            raise TimeoutError(
                f"vexel-host did not connect within {timeout} s (exit status "
                f"{host.proc.poll()}): {' '.join(host.argv)}\nstderr:\n{host.stderr()}"
            ) from None
        self.conn.settimeout(None)
        threading.Thread(target=self._reader, daemon=True).start()

    def _reader(self):
        buf = b""
        try:
            while True:
                data = self.conn.recv(65536)
                if not data:
                    break
                buf += data
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    self.lines.put(line + b"\n")
        except OSError:
            pass
        if buf:
            self.lines.put(buf)
        self.lines.put(None)

    def read_raw(self, timeout=5.0):
        """Next raw line (terminator included), None at end of stream."""
        if self.ended:
            return None
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError(f"no line from vexel-host within {timeout} s") from None
        if line is None:
            self.ended = True
            return None
        self.seen.append(line.decode(errors="replace").rstrip("\r\n"))
        return line

    def read_line(self, timeout=5.0):
        """Next line as text without its CR LF, None at end of stream."""
        line = self.read_raw(timeout)
        return None if line is None else self.seen[-1]

    def hello(self, timeout=5.0):
        """Raw lines of the hello, "nomore" included."""
        lines = []
        while True:
            line = self.read_raw(timeout)
            assert line is not None, f"stream ended inside the hello: {lines}"
            lines.append(line)
            if line.rstrip(b"\r\n") == b"nomore":
                return lines

    def send(self, *lines):
        self.conn.sendall(b"".join(line.encode() + b"\n" for line in lines))

    def expect(self, match, timeout=3.0):
        """Skips lines until one matches (a prefix text or a predicate)."""
        pred = match if callable(match) else (lambda line: line.startswith(match))
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no line matching {match!r} within {timeout} s")
            line = self.read_line(left)
            if line is None:
                raise EOFError(f"stream ended before a line matching {match!r}")
            if pred(line):
                return line

    def answer(self, kind, port, timeout=5.0):
        """The lines of a framed answer, kind_beg .. kind_end, as they came."""
        first = self.expect(lambda l: l.startswith(kind + "_beg "), timeout)
        block = [first]
        while not block[-1].startswith(kind + "_end "):
            line = self.read_line(timeout)
            assert line is not None, f"stream ended inside the answer: {block}"
            block.append(line)
        assert first == f"{kind}_beg {port}", block
        return block

    def counters(self, port, timeout=6.0):
        """The next "counter" line of a port, as integers."""
        line = self.expect(lambda l: l.startswith(f"counter {port} "), timeout)
        return [int(w) for w in line.split()[2:]]

    def hang_up(self):
        """Closes the connection from the control plane's side."""
        self.conn.shutdown(socket.SHUT_RDWR)
        self.conn.close()

    def close(self):
        for s in (self.conn, self.listener):
            if s is not None:
                try:
                    s.close()
                except OSError:
                    pass


class VexelHost:
    """A running vexel-host with `nports` UDP ports whose peers the test owns."""

    def __init__(
        self,
        control,
        nports=2,
        args=(),
        env=None,
        family=None,
        ports=None,
        stdin=subprocess.DEVNULL,
        binary=VEXEL_HOST,
    ):
        self.family = family if family is not None else control.family
        addr = LOOPBACK[self.family]
        self.peers = []  # the test's end of each UDP port
        self.targets = []  # where the host receives each port's frames
        port_args = list(ports or [])
        for _ in range(nports):
            peer = socket.socket(self.family, socket.SOCK_DGRAM)
            peer.bind((addr, 0))
            peer.settimeout(2.0)
            local = free_udp_port(self.family)
            self.peers.append(peer)
            self.targets.append((addr, local))
            port_args.append(
                "udp:"
                + endpoint_text(self.family, addr, local)
                + ":"
                + endpoint_text(self.family, addr, peer.getsockname()[1])
            )
        self.port_args = port_args
        self._out = tempfile.TemporaryFile()
        self._err = tempfile.TemporaryFile()
        full_env = dict(os.environ)
        full_env.pop("vexelNOCMDS", None)
        full_env["vexelNOCONS"] = ""
        for k, v in (env or {}).items():  # a value of None removes the variable
            if v is None:
                full_env.pop(k, None)
            else:
                full_env[k] = v
        self.argv = [binary, "--control", control.address, *args, *port_args]
        self.proc = subprocess.Popen(
            self.argv, stdin=stdin, stdout=self._out, stderr=self._err, env=full_env
        )
        control.host = self

    def inject(self, port, frame):
        self.peers[port].sendto(bytes(frame), self.targets[port])

    def receive(self, port, timeout=5.0):
        """Next frame the host sent on a port, None after the timeout."""
        self.peers[port].settimeout(timeout)
        try:
            return self.peers[port].recv(70000)
        except socket.timeout:
            return None

    def _read(self, f):
        # The file's offset is shared with vexel-host, which writes at it:
        # read from the start without moving it (a seek here could let the
        # host's next lines land over the first ones).
        fd = f.fileno()
        return os.pread(fd, os.fstat(fd).st_size, 0).decode(errors="replace")

    def stdout(self):
        return self._read(self._out)

    def stderr(self):
        return self._read(self._err)

    def wait_exit(self, timeout=3.0):
        """Exit status, or None when the process is still running."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc.stdin is not None:
            self.proc.stdin.close()
        for s in self.peers:
            s.close()


def run_host(args, timeout=5.0):
    """Runs vexel-host to completion with the given arguments."""
    return subprocess.run(
        [VEXEL_HOST, *args],
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


class Router:
    """A vexel-host and its control plane as a test drives them: command
    lines sent and waited for, frames in and out of its UDP ports (peer i is
    port i). `sync_port` is the port whose "stats" answer shows that every line
    sent before it has run."""

    def __init__(self, control, host, sync_port=1):
        self.control = control
        self.host = host
        self.sync_port = sync_port

    def configure(self, *lines, timeout=5.0):
        """Sends the lines and waits until the engine has executed them."""
        self.control.send(*lines, f"stats {self.sync_port}")
        self.control.answer("stats", self.sync_port, timeout=timeout)

    def inject(self, port, frame):
        self.host.inject(port, bytes(frame))

    def receive(self, port, timeout=5.0):
        frame = self.host.receive(port, timeout)
        assert frame is not None, f"nothing came out of port {port}"
        return frame

    def collect(self, port, quiet=0.3):
        """Every frame that comes out of a port until it stays quiet."""
        frames = []
        while (f := self.host.receive(port, quiet)) is not None:
            frames.append(f)
        return frames

    def silent(self, ports, timeout=0.15):
        """Nothing comes out of these ports for a while."""
        for p in ports:
            got = self.host.receive(p, timeout)
            assert got is None, f"port {p} sent {got.hex()}"

    def drain(self):
        for p in range(len(self.host.peers)):
            while self.host.receive(p, 0.01) is not None:
                pass

    def punted(self, cpu, timeout=5.0):
        """The next frame punted to the control plane out of CPU port `cpu`:
        its port word and the frame behind it."""
        got = self.receive(cpu, timeout)
        return struct.unpack(">I", got[:4])[0], got[4:]

    def counters_until(self, port, want, timeout=5.0):
        """Reads the counter lines of a port (rx packets, rx bytes, tx
        packets, tx bytes, drop packets, drop bytes) until one satisfies
        `want`; returns the last one read."""
        deadline = time.monotonic() + timeout
        values = None
        while time.monotonic() < deadline:
            try:
                values = self.control.counters(port, timeout=deadline - time.monotonic())
            except TimeoutError:
                break
            if want(values):
                break
        return values
