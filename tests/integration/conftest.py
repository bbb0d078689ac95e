import contextlib
import os
import socket

import pytest

from vexel_harness import VEXEL_HOST, ControlPlane, VexelHost


def pytest_configure(config):
    if not os.access(VEXEL_HOST, os.X_OK):
        raise pytest.UsageError(f"vexel-host not found at {VEXEL_HOST} (set VEXEL_HOST)")


@pytest.fixture
def control():
    cp = ControlPlane()
    yield cp
    cp.close()


@pytest.fixture
def start_host():
    """Starts vexel-host against a control plane; always killed at the end."""
    started = []

    def start(control, nports=2, args=(), env=None, **kw):
        h = VexelHost(control, nports=nports, args=args, env=env, **kw)
        started.append(h)
        return h

    yield start
    for h in started:
        h.kill()
        # Shown by pytest only when the test failed.
        print(f"{' '.join(h.argv)}\nstdout:\n{h.stdout()}\nstderr:\n{h.stderr()}")


@pytest.fixture
def engine(control, start_host):
    """A running vexel-host with two UDP ports, its hello already read."""
    host = start_host(control, nports=2)
    control.accept()
    control.hello()
    return control, host


@pytest.fixture
def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
            s.bind(("::1", 0))
    except OSError:
        pytest.skip("no IPv6 loopback")


@contextlib.contextmanager
def running_router(router_class, nports, config=(), env=None):
    """A module's router: vexel-host with `nports` UDP ports, its hello read
    and `config` sent through `router_class(control, host)`; killed at the end,
    its stderr printed (pytest shows it for a failed test)."""
    control = ControlPlane()
    host = VexelHost(control, nports=nports, env=env)
    try:
        control.accept()
        control.hello()
        router = router_class(control, host)
        if config:
            router.configure(*config)
        yield router
    finally:
        host.kill()
        control.close()
        print(f"{' '.join(host.argv)}\nstderr:\n{host.stderr()}")


def drained(router):
    """A test's view of a module's router: what earlier tests left queued is
    read away before and after it."""
    router.drain()
    yield router
    router.drain()
