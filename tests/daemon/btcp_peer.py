"""A BACnet station on a routerd TCP datalink port ("BTCP"), for the routing
daemon tests: it connects to the port's server, says hello with its MAC, and
sends and receives frames {"BAC", destination MAC (255 broadcast), source
MAC, u16 big-endian NPDU length, NPDU}. A thread reads everything the router
sends, so the router never waits on a full socket.
"""

import socket
import struct
import threading
import time

BROADCAST = 255


def btcp_port(tcp_port: int, net: int, station: int = 1) -> dict:
    """A network.conf "port" element: a BTCP server on loopback."""
    return {"enable": True, "net_num": net, "dl_type": "BTCP",
            "listen": f"127.0.0.1:{tcp_port}", "this_station": station}


def frame(dst: int, src: int, npdu: bytes) -> bytes:
    return b"BAC" + bytes([dst, src]) + struct.pack(">H", len(npdu)) + npdu


class Peer:
    """One station with MAC `mac` on the BTCP port listening at `tcp_port`."""

    def __init__(self, tcp_port: int, mac: int, timeout: float = 5.0):
        self.mac = mac
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", tcp_port), timeout=1.0)
                break
            except OSError as e:
                if time.monotonic() > deadline:
                    raise AssertionError(f"no BTCP server on 127.0.0.1:{tcp_port} within {timeout:g} s: {e}") from e
                time.sleep(0.002)
        self.cond = threading.Condition()
        self.frames: list[tuple[float, int, int, bytes]] = []  # (time, dst, src, npdu)
        self.closed = False
        self.sock.sendall(frame(BROADCAST, mac, b""))
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        buf = bytearray()
        self.sock.settimeout(None)
        while True:
            try:
                part = self.sock.recv(65536)
            except OSError:
                part = b""
            if not part:
                with self.cond:
                    self.closed = True
                    self.cond.notify_all()
                return
            buf += part
            while len(buf) >= 7:
                assert buf[:3] == b"BAC", f"bad frame {bytes(buf[:16])!r}"
                n = struct.unpack(">H", buf[5:7])[0]
                if len(buf) < 7 + n:
                    break
                with self.cond:
                    self.frames.append((time.monotonic(), buf[3], buf[4], bytes(buf[7:7 + n])))
                    self.cond.notify_all()
                del buf[:7 + n]

    def send(self, dst: int, npdu: bytes):
        self.sock.sendall(frame(dst, self.mac, npdu))

    def wait_for(self, pred, timeout: float = 5.0, start: int = 0):
        """The first frame (dst, src, npdu) from index `start` on for which pred(npdu) holds."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for _, dst, src, npdu in self.frames[start:]:
                    if pred(npdu):
                        return dst, src, npdu
                left = deadline - time.monotonic()
                if left <= 0 or self.closed:
                    seen = [f.hex(" ") for _, _, _, f in self.frames[-20:]]
                    raise AssertionError(f"no such frame ({'closed' if self.closed else 'timeout'}); last: {seen}")
                self.cond.wait(left)

    def mark(self) -> int:
        """An index for wait_for's `start`: frames from now on."""
        with self.cond:
            return len(self.frames)

    def received(self, pred, start: int = 0) -> list[tuple[float, int, int, bytes]]:
        with self.cond:
            return [f for f in self.frames[start:] if pred(f[3])]

    def settle(self, timeout: float = 30.0):
        """Returns once the router has handled everything this peer sent and
        knows its MAC: a unicast message of an unknown type sent last is
        answered with Reject-Message-To-Network reason 3."""
        mark = self.mark()
        self.send(1, bytes.fromhex("01 80 80 05 a1 7e"))
        self.wait_for(lambda n: n == bytes.fromhex("01 80 03 03 00 00"), timeout=timeout, start=mark)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def is_msg(msg_type: int):
    """A predicate: a local network-layer message of this type (no SNET, no DNET)."""
    return lambda npdu: len(npdu) >= 3 and npdu[0] == 1 and npdu[1] & 0xA8 == 0x80 and npdu[2] == msg_type
