"""make install: the tree installed into a temporary prefix (and under
DESTDIR), and the installed vexel-host and vexelctl run from there."""

import json
import os
import shutil
import subprocess

import pytest

from vexel_harness import VEXEL_HOST, VexelHost

BUILD = os.path.dirname(os.path.abspath(VEXEL_HOST))

FILES = [
    "bin/vexel-host",
    "bin/vexelctl",
    "include/vexel.h",
    "lib/libvexel.so",
    "lib/pkgconfig/vexel.pc",
    "share/vexel/commands.json",
    "share/doc/vexel/commands.md",
    "share/doc/vexel/vexel-host.conf.example",
    "lib/systemd/system/vexel-host@.service",
]

# A host of its own, built against the installed library through pkg-config.
TINY_HOST = r"""
#include <stdio.h>
#include <vexel.h>
int allocPack(void **h, unsigned char **b, int size, void *scar) { return -1; }
int sendPack(void *h, unsigned char *start, int len, int port) { return 0; }
int getState(int port) { return 1; }
int setState(int port, int state) { return 0; }
int setMtu(int port, int mtu) { return 0; }
void getStats(int port, char *buf, char *prefix, int *len) {}
void getXcvrs(int port, char *buf, char *prefix, int *len) {}
int main(void) {
    unsigned char line[] = "route4 add 10.0.0.0/8 4096 10.0.0.1 1";
    initTables();
    printf("%d\n", doOneCommand(0, line));
    return 0;
}
"""


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    if not os.path.exists(os.path.join(BUILD, "cmake_install.cmake")):
        pytest.skip(f"{BUILD} is not a CMake build tree")
    where = tmp_path_factory.mktemp("prefix")
    subprocess.run(["cmake", "--install", BUILD, "--prefix", str(where)], check=True,
                   capture_output=True, text=True)
    return where


def test_install_puts_everything_in_place(prefix):
    for f in FILES:
        assert os.path.exists(prefix / f), f
    unit = (prefix / "lib/systemd/system/vexel-host@.service").read_text()
    assert f"ExecStart={prefix}/bin/vexel-host --control ${{VEXEL_CONTROL}}" in unit
    assert f"EnvironmentFile={prefix}/etc/vexel/%i.conf" in unit and "Restart=always" in unit


def test_destdir_install(tmp_path):
    if not os.path.exists(os.path.join(BUILD, "cmake_install.cmake")):
        pytest.skip(f"{BUILD} is not a CMake build tree")
    env = dict(os.environ, DESTDIR=str(tmp_path))
    subprocess.run(["cmake", "--install", BUILD, "--prefix", "/opt/vexel"], check=True,
                   capture_output=True, env=env)
    for f in FILES:
        assert os.path.exists(tmp_path / "opt/vexel" / f), f
    unit = (tmp_path / "opt/vexel/lib/systemd/system/vexel-host@.service").read_text()
    assert "ExecStart=/opt/vexel/bin/vexel-host " in unit


def test_installed_vexel_host_runs(prefix, control):
    r = subprocess.run([prefix / "bin/vexel-host", "--version"], capture_output=True, text=True)
    assert r.returncode == 0 and r.stdout.startswith("vexel-host ")
    host = VexelHost(control, nports=1, args=["--cpu-port", "0"],
                     binary=str(prefix / "bin/vexel-host"))
    try:
        control.accept()
        hello = [l.decode().split()[0] for l in control.hello()]
        assert hello[0] == "platform" and "portname" in hello
        control.send("quit")
        assert host.wait_exit(5.0) == 1
        assert host.stderr().endswith("vexel-host: command thread exited\n")
    finally:
        host.kill()


def test_installed_vexelctl_reads_the_installed_reference(prefix, tmp_path):
    ctl = prefix / "bin/vexelctl"
    r = subprocess.run([ctl, "--version"], capture_output=True, text=True)
    reference = json.loads((prefix / "share/vexel/commands.json").read_text())
    assert r.returncode == 0 and r.stdout == f"vexelctl {reference['version']}\n"
    cmds = tmp_path / "r.cmds"
    cmds.write_text("route4 delete 10.0.0.0/8 4096 10.0.0.1 1\n")
    r = subprocess.run([ctl, "--check", cmds], capture_output=True, text=True)
    assert r.returncode == 1 and "'delete' is not add, mod or del" in r.stdout


def build_setting(name):
    """A value from the build tree's CMake cache, or ""."""
    with open(os.path.join(BUILD, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    return ""


def test_a_host_built_with_pkg_config(prefix, tmp_path):
    # The build's own compiler, and its sanitizers, which an instrumented
    # library needs in the program too.
    cc = build_setting("CMAKE_C_COMPILER") or "cc"
    cxx = build_setting("CMAKE_CXX_COMPILER") or "c++"
    sanitize = build_setting("VEXEL_SANITIZE")
    if shutil.which("pkg-config") is None or shutil.which(cc) is None:
        pytest.skip("no pkg-config or C compiler")
    env = dict(os.environ, PKG_CONFIG_PATH=str(prefix / "lib/pkgconfig"))
    def pkg(what):
        return subprocess.run(["pkg-config", what, "vexel"], check=True, env=env,
                              capture_output=True, text=True).stdout.split()

    src = tmp_path / "host.c"
    src.write_text(TINY_HOST)
    obj, exe = tmp_path / "host.o", tmp_path / "host"
    extra = [f"-fsanitize={sanitize}"] if sanitize else []
    subprocess.run([cc, *extra, "-c", "-o", obj, src, *pkg("--cflags")], check=True)
    # The C++ driver links in the runtimes an instrumented C++ library needs.
    subprocess.run([cxx, *extra, "-o", exe, obj, *pkg("--libs"), f"-Wl,-rpath,{prefix}/lib"],
                   check=True)
    r = subprocess.run([exe], capture_output=True, text=True, timeout=10)
    # The engine's echo of the line, then doOneCommand's result.
    assert r.returncode == 0, r
    assert r.stdout == "rx: 'route4' 'add' '10.0.0.0' '8' '4096' '10.0.0.1' '1' \n0\n", r.stdout
