"""Broken Modbus TCP servers cannot make the gateway log at their request
rate: each slave logs how it fails and that it is offline, then stays quiet
while it fails the same way, however fast it is probed."""

import threading
import time

from tcp_server import TcpServer

SERVERS_PER_MODE = 3
WARM = 5  # probes each server takes after its slave went offline
MEASURED = 20  # probes each server takes while the lines are counted
MAX_LINES_PER_S = 3


def _bad_pid(req):
    return req[:2] + b"\x00\x01\x00\x05" + req[6:7] + b"\x03\x02\x00\x01"


def _bad_tid(req):
    return bytes([req[0] ^ 0xFF, req[1]]) + b"\x00\x00\x00\x05" + req[6:7] + b"\x03\x02\x00\x01"


def _zero_len(req):
    return req[:2] + b"\x00\x00\x00\x00"


def _exception(req):
    return req[:4] + b"\x00\x03" + req[6:7] + bytes([req[7] | 0x80, 4])


def _other_unit(req):
    return req[:4] + b"\x00\x05" + bytes([req[6] + 1]) + b"\x03\x02\x00\x01"


MODES = {"bad_pid": _bad_pid, "bad_tid": _bad_tid, "zero_len": _zero_len, "exception": _exception,
         "other_unit": _other_unit, "close": None, "silent": None}


class Broken(TcpServer):
    """A TCP server that answers each request of 12 octets the way of its mode."""

    def __init__(self, mode):
        self.mode = mode
        self.requests = 0
        super().__init__()

    def accepted(self, conn):
        threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, c):
        with c:
            while True:
                try:
                    req = c.recv(260)
                except OSError:
                    return
                if len(req) < 12:
                    return
                self.requests += 1
                if self.mode == "close":
                    return
                if self.mode == "silent":
                    continue
                try:
                    c.sendall(MODES[self.mode](req))
                except OSError:
                    return


def test_broken_servers_log_a_few_lines_then_hold_still(routerd):
    servers = [Broken(mode) for mode in MODES for _ in range(SERVERS_PER_MODE)]
    try:
        masters = [{"name": f"m{i}", "server": f"127.0.0.1:{s.port}", "reconnect_interval": 0,
                    "connect_timeout": 300,
                    "slaves": [{"name": "s", "instance": 3000 + 1000 * i, "station": 1, "update_ms": 200,
                                "offline_ms": 200, "timeout_ms": 300,
                                "points": [{"name": "t", "instance": 1, "object_type": "AI",
                                            "address_type": "holding", "address": 0, "data_type": "u16"}]}]}
                   for i, s in enumerate(servers)]
        d = routerd(app={"default_device": {"instance": 260001, "name": "gw"},
                         "mappings": {"modbus_master": masters}})
        d.wait_started()
        for i, s in enumerate(servers):
            d.wait_log(f"device(m{i}|s) offline", timeout=10)

        def probed(counts, n):
            deadline = time.monotonic() + 60
            while any(s.requests < c + n for s, c in zip(servers, counts)):
                assert time.monotonic() < deadline, [s.requests - c for s, c in zip(servers, counts)]
                time.sleep(0.05)

        probed([s.requests for s in servers], WARM)
        start, t0, counts = len(d.lines), time.monotonic(), [s.requests for s in servers]
        probed(counts, MEASURED)
        seconds = time.monotonic() - t0
        lines = d.lines[start:]
        rate = len(lines) / seconds
        requests = sum(s.requests for s in servers) - sum(counts)
        print(f"{len(servers)} broken servers, offline_ms 200: {requests / seconds:.0f} requests/s, "
              f"{rate:.1f} log lines/s at steady state")
        assert rate <= MAX_LINES_PER_S, "\n".join(lines[:40])
        assert d.request({"method": "echo"}) == {"method": "echo"}
    finally:
        for s in servers:
            s.close()
