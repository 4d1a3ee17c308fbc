"""Shared by the daemon tests of the Ethernet port and of the capture services.

`veth_namespace` moves the test process into a network namespace of its own
holding the veth pair eth_port (the daemon's port, resource "lan") and
eth_peer, so every routerd started meanwhile runs there (the management
socket is namespaced too, and the test reaches it from inside); the process
returns to its own namespace afterwards. `far_namespace` adds a veth pair
whose far end lies in a second namespace, which `entered` runs a block in.
`Peer` is a raw socket on a veth end (eth_peer by default) that keeps every
frame it reads, a capture of the link that `pcap_file` writes out.
`read_capture` reads a port's whole capture with binary requests 3 and 4, and
`tshark` reads a pcap file back.
"""

import contextlib
import ctypes
import os
import socket
import struct
import subprocess
import tempfile
import time

import pytest

from routerd_harness import ConnectionClosed

CLONE_NEWNET = 0x40000000
ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4

PORT_MAC = bytes.fromhex("02005e100001")
PEER_MAC = bytes.fromhex("02005e100002")
OTHER_MAC = bytes.fromhex("02005e100003")
BCAST = b"\xff" * 6

RESOURCES = {"lan": {"type": "ETH", "ifname": "eth_port"}, "usb0": {"type": "USB", "ifname": "0:1"}}

_libc = ctypes.CDLL(None, use_errno=True)


def wait_links_up(*ifnames, timeout: float = 5.0):
    """Waits until each link of the current namespace is up and carries frames:
    the kernel turns a new veth pair on a moment after "ip link set up" (later
    still while other tests make links), and drops what is sent before."""
    deadline = time.monotonic() + timeout
    for ifname in ifnames:
        while True:
            out = subprocess.run(["ip", "-o", "link", "show", ifname], check=True,
                                 capture_output=True, text=True).stdout
            if "state UP" in out and "qdisc noop" not in out:
                break
            assert time.monotonic() < deadline, f"link {ifname} not up: {out}"
            time.sleep(0.01)


@contextlib.contextmanager
def veth_namespace():
    if os.geteuid() != 0:
        pytest.skip("needs root")
    home = os.open("/proc/self/ns/net", os.O_RDONLY)
    try:
        if _libc.unshare(CLONE_NEWNET) != 0:
            pytest.skip("no network namespaces: " + os.strerror(ctypes.get_errno()))
        for cmd in ("ip link add eth_port type veth peer name eth_peer",
                    "ip link set eth_port address 02:00:5e:10:00:01 up",
                    "ip link set eth_peer address 02:00:5e:10:00:02 up",
                    "ip link set lo up"):
            subprocess.run(cmd.split(), check=True, capture_output=True)
        wait_links_up("eth_port", "eth_peer")
        yield
    finally:
        assert _libc.setns(home, CLONE_NEWNET) == 0
        os.close(home)


@contextlib.contextmanager
def entered(ns_fd: int):
    """Runs the block in the network namespace ns_fd: the sockets it opens and
    the programs it starts stay there."""
    back = os.open("/proc/self/ns/net", os.O_RDONLY)
    try:
        assert _libc.setns(ns_fd, CLONE_NEWNET) == 0, os.strerror(ctypes.get_errno())
        yield
    finally:
        assert _libc.setns(back, CLONE_NEWNET) == 0
        os.close(back)


@contextlib.contextmanager
def far_namespace(near: str, far: str):
    """A veth pair with its end `near` in the current namespace and `far` in a
    new one (loopback up there); yields the new namespace for `entered`. The
    pair is deleted afterwards and the namespace ends with its last socket."""
    here = os.open("/proc/self/ns/net", os.O_RDONLY)
    try:
        if _libc.unshare(CLONE_NEWNET) != 0:
            pytest.skip("no network namespaces: " + os.strerror(ctypes.get_errno()))
        ns = os.open("/proc/self/ns/net", os.O_RDONLY)
    finally:
        assert _libc.setns(here, CLONE_NEWNET) == 0
        os.close(here)
    try:
        subprocess.run(["ip", "link", "add", near, "type", "veth", "peer", "name", far,
                        "netns", f"/proc/self/fd/{ns}"], pass_fds=(ns,), check=True, capture_output=True)
        with entered(ns):
            subprocess.run("ip link set lo up".split(), check=True, capture_output=True)
        yield ns
    finally:
        subprocess.run(["ip", "link", "del", near], capture_output=True)
        os.close(ns)


class Peer:
    """A raw socket on one veth end. `seen` keeps every frame read, sent or
    received there, with its time: a capture of the link."""

    def __init__(self, ifname: str = "eth_peer"):
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        self.sock.bind((ifname, 0))
        self.sock.settimeout(3)
        self.seen: list[tuple[float, bytes]] = []

    def close(self):
        self.sock.close()

    def send(self, frame: bytes):
        assert self.sock.send(frame) == len(frame)

    def _read(self) -> tuple[bytes, int]:
        data, addr = self.sock.recvfrom(10000)
        self.seen.append((time.time(), data))
        return data, addr[2]

    def wait_for(self, match) -> bytes:
        """The next frame that came in over the link (not sent from this end)
        for which match(frame) holds; socket.timeout after 3 s without frames."""
        while True:
            data, kind = self._read()
            if kind != PACKET_OUTGOING and match(data):
                return data

    def next_from_port(self) -> bytes:
        """The next BACnet frame the port sent (802.3 with LLC 0x82)."""
        return self.wait_for(lambda d: len(d) >= 17 and d[6:12] == PORT_MAC
                             and struct.unpack(">H", d[12:14])[0] < 0x600 and d[14] == 0x82)

    def drain(self) -> list[tuple[float, bytes]]:
        """Reads what is queued without waiting; every record seen so far."""
        self.sock.setblocking(False)
        try:
            while True:
                self._read()
        except BlockingIOError:
            pass
        finally:
            self.sock.settimeout(3)
        return list(self.seen)


def frame(dst: bytes, npdu: bytes, length: int | None = None, dsap: int = 0x82, pad_to: int = 60,
          src: bytes = PEER_MAC) -> bytes:
    f = dst + src + struct.pack(">H", len(npdu) + 3 if length is None else length) + bytes([dsap, 0x82, 3]) + npdu
    return f + b"\0" * max(0, pad_to - len(f))


def whois(low: int) -> bytes:
    """A Who-Is NPDU for the device range low..low."""
    return bytes([1, 0x20, 0xFF, 0xFF, 0, 0xFF, 0x10, 0x08, 0x0A]) + struct.pack(">H", low) + b"\x1a" + struct.pack(">H", low)


def req3(port: int, ctype: int, milestone: int | None = None) -> bytes:
    return bytes([port, ctype, milestone is not None, 0]) + struct.pack(">I", milestone or 0)


def req4(port: int, ctype: int, nxt: int, end: int, clock: int) -> bytes:
    return bytes([port, ctype, 0, 0]) + struct.pack(">IIII", nxt, end, clock >> 32, clock & 0xFFFFFFFF)


def read_capture(c, port: int, ctype: int = 0, milestone: int | None = None):
    """A whole read: (pcap file, the first reply's (end, next sn, start sn), replies),
    or (status byte, None, 1)."""
    body = c.request_bin(3, req3(port, ctype, milestone))
    if len(body) == 1:
        return body[0], None, 1
    nxt, hi, lo, end, next_sn, start_sn = struct.unpack(">6I", body[:24])
    pcap = bytearray(body[24:])
    replies = 1
    while nxt != end:
        body = c.request_bin(4, req4(port, ctype, nxt, end, hi << 32 | lo))
        if len(body) == 1:
            return body[0], None, replies
        nxt, hi, lo = struct.unpack(">3I", body[:12])
        pcap += body[12:]
        replies += 1
    return bytes(pcap), (end, next_sn, start_sn), replies


def pcap_records(pcap: bytes) -> list[bytes]:
    """The packets of a pcap file, every length checked."""
    assert struct.unpack("<IHH", pcap[:8]) == (0xA1B2C3D4, 2, 4)
    out, at = [], 24
    while at < len(pcap):
        _, _, incl, orig = struct.unpack("<4I", pcap[at:at + 16])
        assert incl == orig and at + 16 + incl <= len(pcap)
        out.append(pcap[at + 16:at + 16 + incl])
        at += 16 + incl
    return out


def pcap_file(records: list[tuple[float, bytes]], link_type: int = 1) -> bytes:
    """A pcap file (microsecond stamps) of (time, packet) records."""
    out = bytearray(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, link_type))
    for t, p in records:
        us = int(t * 1e6)
        out += struct.pack("<4I", us // 1000000, us % 1000000, len(p), len(p)) + p
    return bytes(out)


def tshark(pcap: bytes, *args: str, malformed: int = 0) -> list[str]:
    """tshark's lines for the file; fails unless it reads the file to the end
    with `malformed` malformed packets (those a peer sent as they were)."""
    with tempfile.NamedTemporaryFile(suffix=".pcap") as f:
        f.write(pcap)
        f.flush()
        run = subprocess.run(["tshark", "-r", f.name, *args], capture_output=True, text=True)
        assert run.returncode == 0, run.stderr
        bad = subprocess.run(["tshark", "-r", f.name, "-Y", "_ws.malformed"], capture_output=True, text=True)
        assert len(bad.stdout.splitlines()) == malformed, bad.stdout
        assert "cut short" not in run.stderr and "damaged" not in run.stderr, run.stderr
        return run.stdout.splitlines()


def still_serves(d):
    """A fresh connection still gets its echo."""
    assert d.request({"method": "echo"}) == {"method": "echo"}


def closed(c) -> bool:
    """True when the daemon has closed the connection."""
    try:
        c.recv_exact(1, timeout=2)
    except ConnectionClosed:
        return True
    return False
