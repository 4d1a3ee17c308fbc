"""Broken Modbus TCP servers cannot make the gateway log at their request
rate: each slave logs how it fails and that it is offline, then stays quiet
while it fails the same way, however fast it is probed. The same way is the
same kind: a server that gives another exception code each time, or that
refuses the connect and resets the connection by turns, fails one way too;
so does a server that reads well and answers every write with a wrong echo."""

import collections
import re
import socket
import struct
import threading
import time

from tcp_server import TcpServer, mbap_request

SERVERS_PER_MODE = 3
WARM = 5  # probes each server takes after its slave went offline (or online)
MEASURED = 20  # probes each server takes while the lines are counted
MAX_LINES_PER_S = 1
OFFLINE_MS = 200
CYCLE = (1, 2, 3, 4, 5, 6)  # the exception codes of "exception_cycle", in turn
AO_VALUE = 7  # written once; the field keeps 1, so the read-back asks for it again and again
# How long a listener of "refuse_reset" stays shut after a reset: long enough
# for a probe or two to be refused even when the probes come late.
REFUSING_S = 2.5 * OFFLINE_MS / 1000


def _bad_pid(req):
    return req[:2] + b"\x00\x01\x00\x05" + req[6:7] + b"\x03\x02\x00\x01"


def _bad_tid(req):
    return bytes([req[0] ^ 0xFF, req[1]]) + b"\x00\x00\x00\x05" + req[6:7] + b"\x03\x02\x00\x01"


def _zero_len(req):
    return req[:2] + b"\x00\x00\x00\x00"


def _exception(req, code=4):
    return req[:4] + b"\x00\x03" + req[6:7] + bytes([req[7] | 0x80, code])


def _other_unit(req):
    return req[:4] + b"\x00\x05" + bytes([req[6] + 1]) + b"\x03\x02\x00\x01"


def _read_reply(req):
    return req[:4] + b"\x00\x05" + req[6:8] + b"\x02\x00\x01"


def _echo_function(req):
    return req[:4] + b"\x00\x06" + req[6:7] + bytes([0x06 if req[7] == 0x10 else 0x10]) + req[8:12]


def _echo_address(req):
    other = (struct.unpack(">H", req[8:10])[0] + 1) & 0xFFFF
    return req[:4] + b"\x00\x06" + req[6:8] + struct.pack(">H", other) + req[10:12]


# Reads answered well, writes with the echo of another function or address.
ECHOES = {"echo_function": _echo_function, "echo_address": _echo_address}
MODES = {"bad_pid": _bad_pid, "bad_tid": _bad_tid, "zero_len": _zero_len, "exception": _exception,
         "other_unit": _other_unit, "close": None, "silent": None, "exception_cycle": None, **ECHOES,
         "refuse_reset": None}


class Broken(TcpServer):
    """A TCP server that answers each request the way of its mode; `shown`
    counts the probes by the way each was failed."""

    def __init__(self, mode):
        self.mode = mode
        self.kinds = CYCLE if mode == "exception_cycle" else (mode,)
        self.shown = collections.Counter(dict.fromkeys(self.kinds, 0))
        super().__init__()

    @property
    def requests(self):
        return sum(self.shown.values())

    def accepted(self, conn):
        threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, c):
        with c:
            while req := mbap_request(c):
                if self.mode in ECHOES and req[7] <= 4:
                    reply = _read_reply(req)
                elif self.mode == "exception_cycle":
                    code = CYCLE[self.requests % len(CYCLE)]
                    self.shown[code] += 1
                    reply = _exception(req, code)
                else:
                    self.shown[self.mode] += 1
                    if self.mode == "close":
                        return
                    if self.mode == "silent":
                        continue
                    reply = MODES[self.mode](req)
                try:
                    c.sendall(reply)
                except OSError:
                    return


class RefuseReset:
    """Refuses the connect and resets the connection by turns: a connection
    is reset once its request came (so the request was sent, and the reset is
    the send's failure, never the connect's), then the listener is shut down
    for REFUSING_S. Bound by its number, the listener keeps its port when
    shut down; the holder that picked the number only lends it.
    A refused probe is never seen: the gap in the transaction identifiers of
    the next request counts it."""

    def __init__(self, listening):
        self.mode, self.listening = "refuse_reset", listening
        self.kinds = ("refused", "reset")
        self.shown = collections.Counter(dict.fromkeys(self.kinds, 0))
        hold = socket.socket()
        hold.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        hold.bind(("127.0.0.1", 0))
        self.port = hold.getsockname()[1]
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        self.sock.bind(("127.0.0.1", self.port))
        hold.close()
        self.opened, self.closed = threading.Event(), threading.Event()
        if listening:
            self.opened.set()
        threading.Thread(target=self._run, daemon=True).start()

    @property
    def requests(self):
        return sum(self.shown.values())

    def listen(self):
        self.opened.set()

    def _run(self):
        self.opened.wait()
        tid = None
        try:
            while not self.closed.is_set():
                self.sock.listen(1)
                c, _ = self.sock.accept()
                with c:
                    c.settimeout(5)
                    req = mbap_request(c)
                    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.sock.shutdown(socket.SHUT_RD)
                if req:
                    if tid is not None:
                        self.shown["refused"] += (struct.unpack(">H", req[:2])[0] - tid - 1) & 0xFFFF
                    tid = struct.unpack(">H", req[:2])[0]
                    self.shown["reset"] += 1
                self.closed.wait(REFUSING_S)
        except OSError:
            return

    def close(self):
        self.closed.set()
        self.opened.set()
        try:
            self.sock.shutdown(socket.SHUT_RD)
        except OSError:
            pass
        self.sock.close()


def _server(mode, k):
    # Of the servers that refuse and reset, some refuse first and some reset
    # first: either way the first is told and the other held back with it.
    return RefuseReset(listening=k % 2 == 1) if mode == "refuse_reset" else Broken(mode)


def test_broken_servers_log_a_few_lines_then_hold_still(routerd):
    servers = [_server(mode, k) for mode in MODES for k in range(SERVERS_PER_MODE)]
    try:
        # A reply that comes is never a time-out, however loaded the machine.
        masters = [{"name": f"m{i}", "server": f"127.0.0.1:{s.port}", "reconnect_interval": 0,
                    "connect_timeout": 300,
                    "slaves": [{"name": "s", "instance": 3000 + 1000 * i, "station": 1, "update_ms": 200,
                                "offline_ms": OFFLINE_MS, "timeout_ms": 300 if s.mode == "silent" else 2000,
                                "points": [{"name": "t", "instance": 1,
                                            "object_type": "AO" if s.mode in ECHOES else "AI",
                                            "address_type": "holding", "address": 0, "data_type": "u16"}]}]}
                   for i, s in enumerate(servers)]
        d = routerd(app={"default_device": {"instance": 260001, "name": "gw"},
                         "mappings": {"modbus_master": masters}})
        d.wait_started()
        for i, s in enumerate(servers):
            if s.mode in ECHOES:
                assert d.request({"method": "read/write object", "object": f"AO{3001 + 1000 * i}",
                                  "write": {"value": AO_VALUE}}) == {"result": ""}
        for i, s in enumerate(servers):
            d.wait_log(f"device(m{i}|s) {'online' if s.mode in ECHOES else 'offline'}", timeout=10)
            if s.mode == "refuse_reset":
                s.listen()

        def probed(n):
            # n more probes of each server, each kind among them
            base = [collections.Counter(s.shown) for s in servers]
            deadline = time.monotonic() + 60
            while not all(s.requests >= sum(b.values()) + n and all(s.shown[k] > b[k] for k in s.kinds)
                          for s, b in zip(servers, base)):
                assert time.monotonic() < deadline, [(s.mode, s.shown - b) for s, b in zip(servers, base)]
                time.sleep(0.05)
            return base

        probed(WARM)
        start, t0 = len(d.lines), time.monotonic()
        base = probed(MEASURED)
        seconds = time.monotonic() - t0
        lines = d.lines[start:]
        rate = len(lines) / seconds
        requests = sum(s.requests for s in servers) - sum(sum(b.values()) for b in base)
        by_mode, held = collections.Counter(), 0
        for line in lines:
            m = re.search(r"device\(m(\d+)\|", line)
            by_mode[servers[int(m[1])].mode if m else "(no device)"] += 1
            if m := re.search(r"held back (\d+) more lines", line):
                held += int(m[1])
        print(f"{len(servers)} broken servers, offline_ms {OFFLINE_MS}: {requests / seconds:.0f} requests/s, "
              f"{rate:.2f} log lines/s at steady state over {seconds:.1f} s, by mode (lines/s): "
              + ", ".join(f"{k} {v / seconds:.2f}" for k, v in sorted(by_mode.items()))
              + f"; {held} more lines counted as held back by the per-site limit")
        assert rate <= MAX_LINES_PER_S, "\n".join(lines[:40])
        assert d.request({"method": "echo"}) == {"method": "echo"}
    finally:
        for s in servers:
            s.close()
