"""Raw Modbus exchanges of "get mapping mib" against a server that accepts
and never answers cannot lock management out: clients that send them and
hang up give their slots back at once, the waiting exchanges are dropped,
and the requests past the cap on waiting ones are refused at once, so that
`echo` is always answered."""

import socket
import time

from routerd_harness import SERVICE_JSON, frame, json_body, mgmt_address
from tcp_server import TcpServer

RAW_TIMEOUT_MS = 3000
CONNECT_TIMEOUT_MS = 1000
# How long one raw exchange may keep its request: its time-out, the connect
# time-out and the module's margin.
EXCHANGE_S = (RAW_TIMEOUT_MS + CONNECT_TIMEOUT_MS + 2000) / 1000
HUNG_UP = 300
BURST = 30  # the connection limit


def raw_read(station=1):
    return {"method": "get mapping mib", "name": "modbus_master", "master": "m1", "station": station,
            "address": 0, "is_reg": True, "data_len": 1, "timeout_ms": RAW_TIMEOUT_MS}


def test_hung_up_raw_requests_never_keep_echo_waiting(routerd):
    # Accepts every connection and never reads or answers.
    hole = TcpServer(backlog=64)
    try:
        master = {"name": "m1", "server": f"127.0.0.1:{hole.port}", "reconnect_interval": 0,
                  "connect_timeout": CONNECT_TIMEOUT_MS,
                  "slaves": [{"name": "s1", "instance": 3000, "station": 1, "update_ms": 1000,
                              "offline_ms": 1000, "timeout_ms": 300,
                              "points": [{"name": "t", "instance": 1, "object_type": "AI",
                                          "address_type": "holding", "address": 0, "data_type": "u16"}]}]}
        d = routerd(app={"default_device": {"instance": 260001, "name": "gw"},
                         "mappings": {"modbus_master": [master]}})
        d.wait_started()
        start = len(d.lines)
        request = frame(SERVICE_JSON, json_body(raw_read()))
        worst = 0.0
        begin = time.monotonic()
        for _ in range(HUNG_UP // BURST):
            clients = []
            for _ in range(BURST):
                c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                c.connect(mgmt_address(d.pid))
                c.sendall(request)
                clients.append(c)
            for c in clients:
                c.close()
            t0 = time.monotonic()
            assert d.request({"method": "echo"}, timeout=2 * EXCHANGE_S) == {"method": "echo"}
            worst = max(worst, time.monotonic() - t0)
        seconds = time.monotonic() - begin
        print(f"{HUNG_UP} hung-up raw requests: echo answered within {worst * 1000:.0f} ms at worst "
              f"(bound: one exchange time-out, {EXCHANGE_S:.0f} s)")
        assert worst < EXCHANGE_S, worst
        # A client that waits still gets its exchange, answered with the TCP time-out.
        with d.connect(timeout=2 * EXCHANGE_S) as c:
            assert c.request_json(raw_read()) == {"result": {"error": -98}}
        # Nothing per hung-up request beyond the rate-limited lines of the management socket.
        lines = [ln for ln in d.lines[start:] if "mb_callback" not in ln and "mbtcp" not in ln]
        assert len(lines) < 10 * 3 * (int(seconds) + 2), "\n".join(lines[:50])
    finally:
        hole.close()
