"""Port numbers for the programs the tests start, safe beside any other work.

A number from the kernel's ephemeral range can be taken by anybody's
connect() or bind to port 0 between the moment a test reads it and the moment
its program binds it. So the numbers come from a block outside that range,
and each one is reserved by an exclusive flock on its own file in LOCK_DIR,
held by the test process until it ends: every test process on the machine,
of any checkout, skips a number another one holds (the unit tests'
platform/ports_test_util.h keeps the same block and files). A number something else
has bound (outside this scheme) is skipped too.

    from ports import free_port
    udp_port = free_port()     # free for UDP and TCP on every address
"""

import fcntl
import os
import random
import socket

LOCK_DIR = "/tmp/routerd-test-ports"
SPAN = 12000  # numbers in the block
GAP = 768  # kept between the block and the ephemeral range

_held: dict[int, int] = {}  # number -> descriptor of its lock file, open until the process ends


def ephemeral_range() -> tuple[int, int]:
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            lo, hi = map(int, f.read().split())
            return lo, hi
    except (OSError, ValueError):
        return 32768, 60999


def block() -> tuple[int, int]:
    """The first and last number handed out: below the ephemeral range, or
    above it when there is more room there."""
    lo, hi = ephemeral_range()
    below = (max(1024, lo - GAP - SPAN), lo - GAP - 1)
    above = (hi + GAP + 1, min(65535, hi + GAP + SPAN))
    return max(below, above, key=lambda b: b[1] - b[0])


def _bindable(port: int) -> bool:
    """Nothing holds the number on any address, for UDP nor for TCP."""
    for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                return False
    return True


def _lock(port: int) -> int | None:
    """The descriptor of the number's lock file, locked; None when another process holds it."""
    try:
        fd = os.open(os.path.join(LOCK_DIR, f"{port}.lock"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    except OSError:
        return None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        return None
    return fd


def _lock_dir():
    if not os.path.isdir(LOCK_DIR):
        os.makedirs(LOCK_DIR, exist_ok=True)
        try:
            os.chmod(LOCK_DIR, 0o1777)  # shared by every user's runs
        except OSError:
            pass


def free_port() -> int:
    """A port number free on every address for UDP and TCP, reserved for this
    process until it ends; AssertionError when the whole block is taken."""
    _lock_dir()
    first, last = block()
    count = last - first + 1
    if count <= 0:
        raise AssertionError(f"no room for test ports beside the ephemeral range {ephemeral_range()}")
    start = random.randrange(count)
    for i in range(count):
        port = first + (start + i) % count
        if port in _held:
            continue
        fd = _lock(port)
        if fd is None:
            continue
        if _bindable(port):
            _held[port] = fd
            return port
        os.close(fd)
    raise AssertionError(f"no free port in {first}..{last}: every number is reserved in {LOCK_DIR} or bound")
