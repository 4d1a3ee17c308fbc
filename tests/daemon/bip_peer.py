"""BACnet/IP peers of the daemon tests: BVLL and NPDU bytes, and a UDP peer
that keeps what it received so a test can count copies up to a barrier.

A barrier is a datagram that routerd sends to a peer from the same socket as
the copies being counted, caused by a trigger the test sends only after the
copies it expects have arrived. routerd serves its sockets on one thread, one
datagram at a time, so everything the first datagram made it send has left
before the barrier; UDP between two sockets on one link keeps its order.
"""

import socket
import struct
import threading
import time

BVLC = 0x81
RESULT, WRITE_BDT, READ_BDT, READ_BDT_ACK, FORWARDED, REGISTER, READ_FDT, READ_FDT_ACK, \
    DELETE_FDT, DISTRIBUTE, UNICAST, BROADCAST = range(12)
GLOBAL = 0xFFFF


def bvll(function: int, body: bytes = b"", length: int | None = None) -> bytes:
    """A BVLL message; `length` overrides the length field."""
    return struct.pack(">BBH", BVLC, function, len(body) + 4 if length is None else length) + body


def mac(ip: str, port: int = 47808) -> bytes:
    """The 6-byte B/IP address."""
    return socket.inet_aton(ip) + struct.pack(">H", port)


def forwarded(orig_ip: str, orig_port: int, npdu_bytes: bytes) -> bytes:
    return bvll(FORWARDED, mac(orig_ip, orig_port) + npdu_bytes)


def npdu(apdu: bytes = b"", dnet: int | None = None, dadr: bytes = b"", snet: int | None = None,
         sadr: bytes = b"", hop: int = 255, expecting_reply: bool = False, msg_type: int | None = None) -> bytes:
    """An NPDU: version 1, control, DNET/DLEN/DADR, SNET/SLEN/SADR, hop count, then
    the network message type or the APDU."""
    control = (0x80 if msg_type is not None else 0) | (0x20 if dnet is not None else 0) | \
        (0x08 if snet is not None else 0) | (0x04 if expecting_reply else 0)
    out = bytes([1, control])
    if dnet is not None:
        out += struct.pack(">HB", dnet, len(dadr)) + dadr
    if snet is not None:
        out += struct.pack(">HB", snet, len(sadr)) + sadr
    if dnet is not None:
        out += bytes([hop])
    if msg_type is not None:
        out += bytes([msg_type])
    return out + apdu


def tagged_apdu(tag: int) -> bytes:
    """An unconfirmed request (private transfer) carrying a number that names one test message."""
    return bytes([0x10, 0x04, 0x09, 0x7F, 0x1A]) + struct.pack(">H", tag & 0xFFFF)


def function_of(d: bytes) -> int:
    return d[1] if len(d) >= 2 and d[0] == BVLC else -1


def result_code(d: bytes) -> int | None:
    return struct.unpack(">H", d[4:6])[0] if function_of(d) == RESULT and len(d) == 6 else None


def entries(d: bytes, size: int = 10) -> list[bytes]:
    """The table entries of a Read-BDT-Ack, Read-FDT-Ack or Write-BDT."""
    body = d[4:]
    return [body[i:i + size] for i in range(0, len(body), size)]


def bdt_entry(ip: str, port: int = 47808, mask: str = "255.255.255.255") -> bytes:
    return mac(ip, port) + socket.inet_aton(mask)


def fdt_entry(e: bytes) -> tuple[str, int, int, int]:
    """(address, UDP port, time-to-live, seconds remaining) of a Read-FDT-Ack entry."""
    ip = socket.inet_ntoa(e[:4])
    port, ttl, left = struct.unpack(">HHH", e[4:10])
    return ip, port, ttl, left


class Peer:
    """A UDP socket and every datagram it received, read in order."""

    def __init__(self, sock: socket.socket, name: str = ""):
        self.sock = sock
        self.name = name or "%s:%d" % sock.getsockname()
        self.seen: list[tuple[bytes, tuple]] = []

    @property
    def addr(self) -> tuple[str, int]:
        return self.sock.getsockname()

    @property
    def mac(self) -> bytes:
        return mac(*self.addr)

    def send(self, data: bytes, to: tuple[str, int]):
        self.sock.sendto(data, to)

    def until(self, match, timeout: float = 5.0) -> list[bytes]:
        """The datagrams received from now up to and including the first one for
        which match(datagram) is true; AssertionError after `timeout` seconds."""
        got = []
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{self.name}: nothing matching after {[g.hex() for g in got]}")
            self.sock.settimeout(left)
            try:
                data, sender = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            self.seen.append((data, sender))
            got.append(data)
            if match(data):
                return got

    def expect(self, match, timeout: float = 5.0) -> bytes:
        return self.until(match, timeout)[-1]

    def request(self, data: bytes, to: tuple[str, int], match, timeout: float = 5.0) -> bytes:
        self.send(data, to)
        return self.expect(match, timeout)

    def result(self, data: bytes, to: tuple[str, int]) -> int:
        """Sends a request and returns the code of the BVLC-Result that answers it."""
        return result_code(self.request(data, to, lambda d: result_code(d) is not None))


def carries(apdu: bytes):
    """A match for BVLL messages whose NPDU ends with apdu."""
    return lambda d: function_of(d) in (FORWARDED, DISTRIBUTE, UNICAST, BROADCAST) and d.endswith(apdu)


# ---- the router's two subnets, in private namespaces --------------------------------

ROUTER_1, ROUTER_2 = "10.77.1.1", "10.77.2.1"  # routerd's ports 0 (network 1) and 1 (network 2)
BCAST_1, BCAST_2 = "10.77.1.255", "10.77.2.255"
RESOURCES = {"n1": {"type": "ETH", "ifname": "r1"}, "n2": {"type": "ETH", "ifname": "r2"}}


def bip_port(net: int, resource: str, **kinds) -> dict:
    return {"enable": True, "net_num": net, "dl_type": "BIP", "resource_name": resource, "udp_port": 47808, **kinds}


class Subnets:
    """Namespace r holds routerd with r1 10.77.1.1/24 (subnet 1, towards namespace a)
    and r2 10.77.2.1/24 (subnet 2, towards b). With `remote` a third link rf
    10.77.9.1/24 leads to namespace f, the far side of an IP router: f holds
    10.77.9.2/24 and takes any further address given, and r sends everything
    it has no link for to f (so foreign devices and peer BBMDs may sit at
    addresses across the whole private IPv4 range). The calling thread is
    moved into r, so routerd started next runs there."""

    def __init__(self, lab, remote: list[str] | None = None):
        self.lab = lab
        self.r, self.a, self.b = lab.ns("r"), lab.ns("a"), lab.ns("b")
        lab.veth(self.r, "r1", "10.77.1.1/24", self.a, "a1", "10.77.1.2/24")
        lab.veth(self.r, "r2", "10.77.2.1/24", self.b, "b2", "10.77.2.2/24")
        self.f = None
        if remote is not None:
            self.f = lab.ns("f")
            lab.veth(self.r, "rf", "10.77.9.1/24", self.f, "f9", "10.77.9.2/24")
            for addr in remote:
                self.f.ip("addr", "add", addr + "/32", "dev", "f9")
            self.f.ip("route", "add", "10.77.0.0/16", "via", "10.77.9.1")
            self.r.ip("route", "add", "default", "via", "10.77.9.2")
        lab.enter(self.r)

    def station_1(self, ip: str = "10.77.1.2", port: int = 47808) -> Peer:
        return Peer(self.a.udp(ip, port), f"station {ip}")

    def station_2(self, ip: str = "10.77.2.2", port: int = 47808) -> Peer:
        return Peer(self.b.udp(ip, port), f"station {ip}")

    def subnet_1(self) -> Peer:
        """What is broadcast on subnet 1."""
        return Peer(self.a.udp(BCAST_1), "subnet 1")

    def subnet_2(self) -> Peer:
        return Peer(self.b.udp(BCAST_2), "subnet 2")

    def remote(self, ip: str, port: int = 47808) -> Peer:
        return Peer(self.f.udp(ip, port), f"remote {ip}:{port}")


class Lines:
    """The lines a program writes to a pipe, read by a thread; wait() for one."""

    def __init__(self, pipe):
        self.lines, self.cond = [], threading.Condition()
        threading.Thread(target=self._read, args=(pipe,), daemon=True).start()

    def _read(self, pipe):
        for raw in iter(pipe.readline, b""):
            with self.cond:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))
                self.cond.notify_all()

    def wait(self, text: str, timeout: float = 10.0) -> str:
        with self.cond:
            ok = self.cond.wait_for(lambda: any(text in s for s in self.lines), timeout)
            assert ok, f"no {text!r} in {self.lines}"
            return next(s for s in self.lines if text in s)

    def count(self, pred, n: int, timeout: float = 10.0) -> list[str]:
        """The lines for which pred holds, once there are n of them (or after timeout)."""
        with self.cond:
            self.cond.wait_for(lambda: sum(1 for s in self.lines if pred(s)) >= n, timeout)
            return [s for s in self.lines if pred(s)]
