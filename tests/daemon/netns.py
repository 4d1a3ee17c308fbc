"""Private network namespaces for the daemon tests (root only).

A test gets a `Lab` from the `lab` fixture; everything it makes lives in
namespaces created for this test, so the host's interfaces are never touched
and parallel tests cannot collide even when they use the same addresses:

    def test_two_subnets(lab, routerd):
        r, a = lab.ns("r"), lab.ns("a")
        lab.veth(r, "r1", "10.77.1.1/24", a, "a1", "10.77.1.2/24")
        lab.enter(r)                       # this thread (and routerd) live in r
        d = routerd(...)
        peer = a.udp("10.77.1.2")          # a socket inside namespace a

`Lab.enter` moves the calling thread (pytest's main thread) into a namespace
until the end of the test: processes it starts then run there, and so does the
daemon's abstract management socket. `Netns.udp`/`Netns.sock` make a socket
inside another namespace; a socket keeps its namespace for life. `Netns.popen`
runs a program inside. At the end the fixture kills the programs, moves the
thread back and deletes the namespaces (and with them their links), also when
the test failed. Only private addresses are used inside these namespaces.
"""

import contextlib
import ctypes
import itertools
import os
import re
import signal
import socket
import subprocess

import pytest

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)
_serial = itertools.count()


def _setns(fd: int):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        e = ctypes.get_errno()
        raise OSError(e, f"setns: {os.strerror(e)}")


def _current_ns_fd() -> int:
    return os.open("/proc/thread-self/ns/net", os.O_RDONLY | os.O_CLOEXEC)


def ip(*args: str):
    """Runs ip(8); a failure raises with its message."""
    r = subprocess.run(["ip", *args], capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"ip {' '.join(args)}: {r.stderr.strip()}")


def available() -> str | None:
    """None when namespaces can be made here, else why not."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    if not os.path.exists("/proc/thread-self/ns/net"):
        return "no network namespaces"
    return None


class Netns:
    """One namespace made by a Lab."""

    def __init__(self, lab: "Lab", name: str):
        self.lab, self.name = lab, name

    def ip(self, *args: str):
        ip("-n", self.name, *args)

    @contextlib.contextmanager
    def entered(self):
        """The calling thread is inside this namespace within the block."""
        back = _current_ns_fd()
        fd = os.open(f"/run/netns/{self.name}", os.O_RDONLY | os.O_CLOEXEC)
        try:
            _setns(fd)
            yield self
        finally:
            os.close(fd)
            _setns(back)
            os.close(back)

    def sock(self, family=socket.AF_INET, type=socket.SOCK_DGRAM) -> socket.socket:
        with self.entered():
            s = socket.socket(family, type)
        self.lab._sockets.append(s)
        return s

    def udp(self, addr: str, port: int = 47808, broadcast: bool = True, reuse: bool = False,
            timeout: float = 5.0) -> socket.socket:
        """A UDP socket bound to addr:port inside this namespace."""
        s = self.sock()
        if broadcast:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        if reuse:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((addr, port))
        s.settimeout(timeout)
        return s

    def popen(self, argv: list[str], **kw) -> subprocess.Popen:
        """Starts a program inside this namespace; killed at the end of the test."""
        with self.entered():
            p = subprocess.Popen(argv, **kw)
        self.lab._procs.append(p)
        return p

    def run(self, argv: list[str], **kw) -> subprocess.CompletedProcess:
        with self.entered():
            return subprocess.run(argv, **kw)


class Lab:
    """The namespaces and links of one test; `close` undoes everything."""

    def __init__(self):
        self.prefix = f"rdt{os.getpid()}x{next(_serial)}"
        self.spaces: list[Netns] = []
        self._procs: list[subprocess.Popen] = []
        self._sockets: list[socket.socket] = []
        self._home: int | None = None

    def ns(self, tag: str) -> Netns:
        """A new namespace with its loopback up."""
        n = Netns(self, f"{self.prefix}{tag}")
        ip("netns", "add", n.name)
        self.spaces.append(n)
        n.ip("link", "set", "lo", "up")
        return n

    def veth(self, a: Netns, a_if: str, a_addr: str | None, b: Netns, b_if: str, b_addr: str | None):
        """A veth pair from a to b, both ends up, with an address each (CIDR) or none.
        It is made inside a, so no name ever appears in the host's namespace."""
        a.ip("link", "add", a_if, "type", "veth", "peer", "name", b_if, "netns", b.name)
        for n, ifname, addr in ((a, a_if, a_addr), (b, b_if, b_addr)):
            if addr:
                n.ip("addr", "add", addr, "dev", ifname)
            n.ip("link", "set", ifname, "up")

    def bridge(self, n: Netns, name: str, addr: str | None, members: list[str]):
        """A bridge in n joining the given interfaces of n, up, with an address or none."""
        n.ip("link", "add", name, "type", "bridge")
        for m in members:
            n.ip("link", "set", m, "master", name)
        if addr:
            n.ip("addr", "add", addr, "dev", name)
        n.ip("link", "set", name, "up")

    def enter(self, n: Netns):
        """Moves the calling thread into n until close()."""
        if self._home is None:
            self._home = _current_ns_fd()
        fd = os.open(f"/run/netns/{n.name}", os.O_RDONLY | os.O_CLOEXEC)
        try:
            _setns(fd)
        finally:
            os.close(fd)

    def close(self):
        for p in self._procs:
            if p.poll() is None:
                p.send_signal(signal.SIGKILL)
            with contextlib.suppress(Exception):
                p.wait(5)
        for s in self._sockets:
            s.close()
        if self._home is not None:
            _setns(self._home)
            os.close(self._home)
            self._home = None
        errors = []
        for n in reversed(self.spaces):
            try:
                ip("netns", "del", n.name)
            except RuntimeError as e:
                errors.append(str(e))
        self.spaces.clear()
        if errors:
            raise RuntimeError("; ".join(errors))


def sweep_stale():
    """Deletes the namespaces of test processes that died without cleaning up (killed
    by a timeout); their names carry the process id."""
    listing = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    for name in re.findall(r"^(rdt(\d+)x\S*)", listing, re.M):
        if not os.path.exists(f"/proc/{name[1]}"):
            subprocess.run(["ip", "netns", "del", name[0]], capture_output=True)


@pytest.fixture
def lab():
    """A Lab for this test (skipped without root); cleaned up even on failure."""
    why = available()
    if why:
        pytest.skip(why)
    sweep_stale()
    lab = Lab()
    try:
        yield lab
    finally:
        lab.close()
